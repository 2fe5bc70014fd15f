#pragma once

// The updater's HTTP access: the manifest addresses of the update hosts, a GET session through the
// user's proxy setting, the GET into memory with a size cap, body reading in pieces, and the error
// texts. HostUnavailable says that this host could not be reached or does not serve the file, so
// that the next host is asked; every other failure is a std::runtime_error.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "update/update_context.h"
#include "update/update_settings.h"

namespace halvane_update {

class HostUnavailable : public std::exception {
 public:
  explicit HostUnavailable(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// One request with its answer's status and length. The request is the only handle this layer holds:
// the session and the connection belong to it.
struct HttpHandles {
  std::unique_ptr<platform::HttpResponse> request;
  std::uint32_t statusCode = 0;
  std::uint64_t contentLength = 0;  // 0 when the answer has no Content-Length
};

// Closes the request (and with it the connection and the session) and frees the record.
void closeHttpHandles(HttpHandles* handles);

struct HttpHandlesCloser {
  void operator()(HttpHandles* handles) const { closeHttpHandles(handles); }
};
using OwnedHttpHandles = std::unique_ptr<HttpHandles, HttpHandlesCloser>;

// "<host>/halvane/<channel>/<product>/latest.json" for each update host, in host order.
std::vector<std::string> manifestUrl(const Settings& settings, ProductKind product);

// A GET of the URL through the proxy setting ("system", "none" or a proxy name), from rangeStart (0:
// the whole file), asking caches not to answer when noCache is set; returns once the answer's headers
// are in. Besides the time-outs of each phase, which count silence only, the pace bounds the request:
// a GET into memory ends within their sum as a whole, a download ends when it stays under 1 KiB/s for
// 60 s; either ends with the time-out error of the phase it is in.
OwnedHttpHandles openSession(const std::string& url, const std::string& proxySetting, std::uint64_t rangeStart,
                             bool noCache, platform::HttpPace pace);
// The body of a 200 answer, at most maxBytes of it.
std::string httpGet(const std::string& url, const std::string& proxySetting, std::uint64_t maxBytes);
// Appends the answer's body to body in pieces of at most 64 KiB; "response too large" beyond maxBytes,
// "canceled" when the flag is set.
void readBody(HttpHandles& handles, std::string& body, std::uint64_t maxBytes, const std::atomic<bool>* cancelFlag);

// "<step> failed (error <number>[, reason])" for the thread's last HTTP error.
std::string describeWinHttpError(std::string_view step);

}  // namespace halvane_update
