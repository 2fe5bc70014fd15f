#pragma once

// A small HTTPS server on 127.0.0.1 for the updater's tests: a certificate authority and server
// certificates made at start with OpenSSL, routes with a status, headers, a body and a behaviour, a
// log of the requests it was sent, one request per connection with a time limit per connection; and
// a CONNECT proxy that tunnels to 127.0.0.1 whatever host it is asked for. Both stop in their
// destructors.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A certificate authority of its own, and server certificates it signs.
class TestCertificateAuthority {
 public:
  TestCertificateAuthority();
  ~TestCertificateAuthority();
  // The authority's certificate as a PEM file (for the client's trust store).
  const std::filesystem::path& caFile() const { return caFile_; }
  // A certificate and key (PEM texts) for the names (DNS names, or IPv4 addresses).
  std::pair<std::string, std::string> serverCertificate(const std::vector<std::string>& names) const;

  struct Keys;

 private:
  std::unique_ptr<Keys> keys_;
  std::filesystem::path caFile_;
};

struct HttpsRoute {
  enum class Behaviour {
    normal,
    closeAfter,  // the headers and closeAfterBytes of the body, then the connection drops
    stall,       // reads the request and answers nothing until the connection's time limit
    overSend,    // the body and extraBytes more than its Content-Length announces
    trickle,     // the headers and closeAfterBytes of the body, then one byte every trickleEvery
  };
  int status = 200;
  std::string body;
  std::vector<std::string> headers;  // extra header lines ("Name: value")
  std::string location;              // a Location header when not empty
  Behaviour behaviour = Behaviour::normal;
  std::size_t closeAfterBytes = 0;
  std::size_t extraBytes = 0;
  std::chrono::milliseconds trickleEvery{100};
};

struct HttpsRequestRecord {
  std::string requestLine;  // "GET /path?query HTTP/1.1"
  std::string path;         // without the query
  std::string host;
  std::string range;         // the Range header's value, or empty
  std::string cacheControl;  // the Cache-Control header's value, or empty
  std::string userAgent;
};

class TestHttpsServer {
 public:
  // Names in the certificate besides "127.0.0.1" and "localhost".
  explicit TestHttpsServer(const TestCertificateAuthority& ca, const std::vector<std::string>& extraNames = {});
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string baseUrl() const;

  // What a GET of the path (the query ignored) answers; other paths answer 404.
  void route(const std::string& path, HttpsRoute route);
  std::vector<HttpsRequestRecord> requests() const;
  void setConnectionTimeLimit(std::chrono::milliseconds limit);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

// A plain HTTP proxy that answers CONNECT by tunnelling to 127.0.0.1 at the asked port.
class TestConnectProxy {
 public:
  TestConnectProxy();
  ~TestConnectProxy();
  TestConnectProxy(const TestConnectProxy&) = delete;
  TestConnectProxy& operator=(const TestConnectProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // The request lines it was sent ("CONNECT host:port HTTP/1.1").
  std::vector<std::string> requestLines() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

// A port of 127.0.0.1 on which nothing listens.
std::uint16_t closedLocalPort();

}  // namespace testsupport
