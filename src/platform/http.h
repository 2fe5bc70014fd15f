#pragma once

// HTTPS GET requests over libcurl with the contract of the system's HTTP service: https only, TLS 1.2
// or later with the peer's certificate and host name always verified, redirects followed only to
// https addresses (at most 10; any other redirect is the answer), the response's status and length
// once its headers are in, then the body pulled in reads, never held whole. Failures carry the HTTP
// service's error numbers, and the thread's last error is kept as that service keeps it.
//
// The phase time-outs count silence only, so a host that sends a byte now and then would hold a
// request for ever; a request therefore asks for one of two bounds besides them: a deadline for the
// whole request (a small answer read into memory), or a lowest rate (a large file).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Error numbers of the HTTP service.
inline constexpr std::uint32_t kHttpErrorTimeout = 12002;
inline constexpr std::uint32_t kHttpErrorInternal = 12004;
inline constexpr std::uint32_t kHttpErrorNameNotResolved = 12007;
inline constexpr std::uint32_t kHttpErrorCannotConnect = 12029;
inline constexpr std::uint32_t kHttpErrorConnectionReset = 12030;
inline constexpr std::uint32_t kHttpErrorInvalidServerResponse = 12152;
inline constexpr std::uint32_t kHttpErrorSecureFailure = 12175;

// Where a request failed: reaching the host (name resolution, connecting), the exchange up to the
// response headers (TLS, sending, waiting), or reading the body.
enum class HttpPhase { connect, request, read };

class HttpError : public std::runtime_error {
 public:
  HttpError(std::uint32_t code, HttpPhase phase, const std::string& message)
      : std::runtime_error(message), code_(code), phase_(phase) {}
  std::uint32_t code() const noexcept { return code_; }
  HttpPhase phase() const noexcept { return phase_; }

 private:
  std::uint32_t code_;
  HttpPhase phase_;
};

// The last error number of an HTTP call on this thread (0 after a call that succeeded).
std::uint32_t httpLastError();

// The parts of an absolute URL; nothing when it cannot be split.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;
  std::uint16_t port = 0;  // the scheme's port when none is given
  std::string path;        // "/" when none is given
  std::string query;       // with its "?", or empty
};
std::optional<UrlParts> splitUrl(std::string_view url);

enum class HttpProxyMode {
  none,         // straight to the host; proxy variables are ignored
  environment,  // the proxy variables of the environment (https_proxy, all_proxy, no_proxy)
  named,        // the given proxy, except for host names without a dot, which are reached directly
};

// What ends a request that keeps sending too slowly to be of use; both end it with a time-out.
enum class HttpPace {
  // The whole request, redirects and body included, ends within the sum of the four phase time-outs.
  deadline,
  // The request ends when less than 1 KiB a second arrives over 60 s of waiting for it (time the
  // caller spends between reads does not count).
  lowSpeed,
};

struct HttpRequest {
  std::string url;  // must be https; blanks in it are sent percent-encoded
  HttpPace pace = HttpPace::deadline;
  std::string userAgent;
  HttpProxyMode proxyMode = HttpProxyMode::environment;
  std::string proxy;  // named mode: "host:port" as the user gave it
  // Header lines ("Name: value") besides "Cache-Control: no-cache" and "Pragma: no-cache", which
  // every request carries so that no cache on the way answers it.
  std::vector<std::string> headers;
};

// One GET: open() returns once the response headers are in.
class HttpResponse {
 public:
  // Throws HttpError (and std::invalid_argument for a URL that is not https).
  static std::unique_ptr<HttpResponse> open(const HttpRequest& request);
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  std::uint32_t status() const;
  // The Content-Length header; 0 when there is none.
  std::uint64_t contentLength() const;
  // The URL that answered (after followed redirects).
  const std::string& url() const;

  // Reads up to size bytes of the body (at most 65536 are held at a time); 0 at its end. Throws
  // HttpError (phase read).
  std::size_t read(char* data, std::size_t size);

  struct Transfer;

 private:
  explicit HttpResponse(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

// Test seams: shorter time-outs (milliseconds; nothing restores the standard ones), and one more
// trusted certificate authority (a PEM file) beside the system's store (an empty path removes it).
struct HttpTimeouts {
  long resolveMs = 15000;
  long connectMs = 15000;
  long sendMs = 30000;
  long receiveMs = 60000;
  long deadlineMs = resolveMs + connectMs + sendMs + receiveMs;  // HttpPace::deadline
  long lowSpeedWindowMs = 60000;                                  // HttpPace::lowSpeed
  long lowSpeedBytesPerSecond = 1024;
};
void setHttpTimeoutsForTesting(std::optional<HttpTimeouts> timeouts);
void setHttpExtraCaFileForTesting(const std::filesystem::path& pemFile);

}  // namespace platform
