/*
 * Runs an HTTPS server and a CONNECT proxy on loopback, inside the test process. Each owns a State
 * holding a Listener, which accepts connections and calls State::serve on a thread per connection.
 * The HTTPS side does the handshake, reads one request, logs it, looks up its route and plays that
 * route's behaviour; the proxy logs the request line and then copies bytes both ways. A State's
 * mutex guards what the test thread and connection threads share. The Listener must be stopped,
 * which joins its threads, before the rest of its State goes away.
 */
#include "support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string_view>
#include <set>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test HTTPS server: " + what); }

std::string pemOf(const std::function<int(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || write(bio) != 1) fail("cannot write PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // The data pointer belongs to the BIO, so the text is copied out before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

bool isAddress(const std::string& name) { return name.find_first_not_of("0123456789.") == std::string::npos; }

void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (!ext || X509_add_ext(cert, ext, -1) != 1) fail("cannot add a certificate extension");
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// Without an issuer the result is a self-signed authority; with one it is a server certificate for
// the given names. The caller owns the returned certificate.
X509* makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                      const std::vector<std::string>& names, long serial) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, which tolerates a clock slightly behind, until seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  // The hash is taken from the public key, so the key must be set before this. The authority gets
  // this identifier too, and the "keyid" of the certificates it signs refers to it.
  addExtension(cert, &ctx, NID_subject_key_identifier, "hash");
  if (issuer) {
    addExtension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
    addExtension(cert, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, &ctx, NID_key_usage, "critical,digitalSignature");
    addExtension(cert, &ctx, NID_ext_key_usage, "serverAuth");
    std::string alternative;
    for (const std::string& name : names) alternative += (alternative.empty() ? "" : ",") + std::string(isAddress(name) ? "IP:" : "DNS:") + name;
    addExtension(cert, &ctx, NID_subject_alt_name, alternative);
  } else {
    addExtension(cert, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Signing comes last because the signature covers every field and extension set above. The call
  // returns the signature's length, hence the test for zero or less.
  if (X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256()) <= 0) fail("cannot sign a certificate");
  return cert;
}

// Numbers both the authority files and the server certificates' serials, so neither repeats within
// a process.
std::atomic<int> g_fileCounter{0};

// Accepts connections on 127.0.0.1 and runs the handler for each on a thread of its own.
class Listener {
 public:
  explicit Listener(std::function<void(int fd, const std::atomic<bool>& stopping)> handler)
      : handler_(std::move(handler)) {
    // Applies to the whole process. OpenSSL writes to the socket without MSG_NOSIGNAL, so a client
    // that hangs up early would otherwise kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one and getsockname reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      fail("cannot listen");
    port_ = ntohs(address.sin_port);
    // Started last, when the socket is listening and every member the thread uses is built.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~Listener() {
    // The order matters: once the acceptor has been joined no connection can be added, so the
    // shutdown below reaches all that are open and connections_ can be walked without the lock.
    stopping_ = true;
    acceptor_.join();
    ::close(fd_);
    {
      std::lock_guard lock(mutex_);
      // Shutdown wakes a handler blocked on its socket but leaves the descriptor open, since the
      // connection's own thread closes it.
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without holding the mutex, because each thread takes it to leave open_ before it
    // ends.
    for (std::thread& t : connections_) t.join();
  }

  std::uint16_t port() const { return port_; }
  const std::atomic<bool>& stopping() const { return stopping_; }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long the destructor waits for this loop to notice stopping_.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Held until the thread is stored, so the connection is registered in open_ before its
      // thread can try to erase it.
      std::lock_guard lock(mutex_);
      open_.insert(client);
      connections_.emplace_back([this, client] {
        handler_(client, stopping_);
        {
          // Erased before the close: once closed, the number may be reused by the process, and the
          // destructor would shut down an unrelated descriptor.
          std::lock_guard inner(mutex_);
          open_.erase(client);
        }
        ::close(client);
      });
    }
  }

  std::function<void(int, const std::atomic<bool>&)> handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::set<int> open_;
  // Finished threads stay here too, until the destructor joins them.
  std::vector<std::thread> connections_;
};

// Limits each single receive or send, not the connection as a whole. 1500 ms becomes 1 s and
// 500000 us; a limit of zero would mean no timeout at all.
void setTimeLimit(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<long>(limit.count() / 1000);
  tv.tv_usec = static_cast<long>(limit.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string headerValue(const std::string& head, const std::string& name) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    // The search starts after a line break, so the request line is never taken for a header.
    // Comparing the colon as well keeps "Host" from matching "Hostname:".
    if (strncasecmp(head.c_str() + at, (name + ":").c_str(), name.size() + 1) == 0) {
      std::size_t begin = at + name.size() + 1;
      while (begin < head.size() && head[begin] == ' ') ++begin;
      return head.substr(begin, head.find("\r\n", begin) - begin);
    }
  }
  return {};
}

const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

struct TestCertificateAuthority::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Both free functions accept null, so a half-filled Keys can be destroyed when the authority's
  // constructor throws.
  ~Keys() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCertificateAuthority::TestCertificateAuthority() : keys_(std::make_unique<Keys>()) {
  keys_->key = EVP_EC_gen("prime256v1");
  if (!keys_->key) fail("cannot make a key");
  keys_->cert = makeCertificate(keys_->key, "Halvane Test CA", nullptr, nullptr, {}, 1);
  const char* tmp = std::getenv("TMPDIR");
  caFile_ = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
            ("halvane-test-ca-" + std::to_string(::getpid()) + "-" + std::to_string(++g_fileCounter) + ".pem");
  // The temporary stream closes at the end of this statement, so the file is complete when the
  // constructor returns.
  std::ofstream(caFile_) << pemOf([&](BIO* bio) { return PEM_write_bio_X509(bio, keys_->cert); });
}

TestCertificateAuthority::~TestCertificateAuthority() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove(caFile_, ignored);
}

std::pair<std::string, std::string> TestCertificateAuthority::serverCertificate(
    const std::vector<std::string>& names) const {
  EVP_PKEY* key = EVP_EC_gen("prime256v1");
  // The first name also becomes the common name. Serials start above 100, clear of the authority's
  // own 1.
  X509* cert = makeCertificate(key, names.empty() ? "server" : names.front(), keys_->cert, keys_->key, names,
                               ++g_fileCounter + 100);
  std::pair<std::string, std::string> out{
      pemOf([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); }),
      pemOf([&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); })};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

struct TestHttpsServer::State {
  SSL_CTX* ctx = nullptr;
  // Guards routes, log and timeLimit.
  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<const HttpsRoute>> routes;  // shared: a body is never copied
  std::vector<HttpsRequestRecord> log;
  std::chrono::milliseconds timeLimit{10000};
  std::unique_ptr<Listener> listener;

  ~State() {
    // Joins the connection threads, which still use ctx, before it is freed.
    listener.reset();
    SSL_CTX_free(ctx);
  }

  void serve(int fd, const std::atomic<bool>& stopping) {
    std::chrono::milliseconds limit;
    {
      // The limit is copied once, so a later change affects only connections that start after it.
      std::lock_guard lock(mutex);
      limit = timeLimit;
    }
    setTimeLimit(fd, limit);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // A failed handshake, such as a client refusing the certificate, leaves no entry in the log.
    if (SSL_accept(ssl) == 1) exchange(ssl, stopping, limit);
    // SSL_set_fd does not hand over ownership, so the socket stays open here and the Listener
    // closes it.
    SSL_free(ssl);
  }

  void exchange(SSL* ssl, const std::atomic<bool>& stopping, std::chrono::milliseconds limit) {
    std::string head;
    char buffer[4096];
    // A read may bring only part of the headers, so reading goes on until the blank line. The size
    // check stops a client that never sends one.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    HttpsRequestRecord record;
    record.requestLine = head.substr(0, head.find("\r\n"));
    // For "GET /a?x=1 HTTP/1.1" the path starts at 4 and the last space is at 10, giving the
    // target "/a?x=1" and the path "/a".
    const std::size_t pathStart = record.requestLine.find(' ') + 1;
    const std::string target = record.requestLine.substr(pathStart, record.requestLine.rfind(' ') - pathStart);
    record.path = target.substr(0, target.find('?'));
    record.host = headerValue(head, "Host");
    record.range = headerValue(head, "Range");
    record.cacheControl = headerValue(head, "Cache-Control");
    record.userAgent = headerValue(head, "User-Agent");
    // Shares ownership of the route, so the test may replace it while this response is still being
    // sent without the lock.
    std::shared_ptr<const HttpsRoute> held;
    {
      std::lock_guard lock(mutex);
      // Logged before the lookup and the answer, so unknown paths and stalled requests are
      // recorded, and a client that has its response can rely on the entry being there.
      log.push_back(record);
      const auto found = routes.find(record.path);
      if (found != routes.end()) held = found->second;
    }
    static const HttpsRoute kNotFound{404};
    const HttpsRoute& route = held ? *held : kNotFound;
    if (route.behaviour == HttpsRoute::Behaviour::stall) {
      const auto until = std::chrono::steady_clock::now() + limit;
      // Sleeps in short steps so that stopping the server need not wait out the limit.
      while (!stopping && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    // Content-Length announces the whole route body whatever the behaviour. With a 100-byte body
    // and closeAfterBytes 10 the client is promised 100 and gets 10; with overSend, the extra
    // bytes go beyond the promise.
    std::string response = "HTTP/1.1 " + std::to_string(route.status) + " " + reasonOf(route.status) + "\r\n" +
                           "Content-Length: " + std::to_string(route.body.size()) + "\r\nConnection: close\r\n";
    if (!route.location.empty()) response += "Location: " + route.location + "\r\n";
    for (const std::string& line : route.headers) response += line + "\r\n";
    response += "\r\n";
    std::string_view body = route.body;
    const bool trickle = route.behaviour == HttpsRoute::Behaviour::trickle;
    if (route.behaviour == HttpsRoute::Behaviour::closeAfter || trickle)
      body = body.substr(0, route.closeAfterBytes);
    const std::string extra(route.behaviour == HttpsRoute::Behaviour::overSend ? route.extraBytes : 0, 'X');
    for (const std::string_view part : {std::string_view(response), body, std::string_view(extra)}) {
      for (std::size_t sent = 0; sent < part.size();) {
        // SSL_write takes an int length, so large bodies go out in pieces of at most 1 MiB.
        const int n = SSL_write(ssl, part.data() + sent, static_cast<int>(std::min<std::size_t>(part.size() - sent, 1 << 20)));
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    }
    if (trickle) {
      // The rest a byte at a time, until the body ends, the client leaves or the time limit passes.
      const auto until = std::chrono::steady_clock::now() + limit;
      // Goes on where the prefix ended: with a 10-byte body and closeAfterBytes 4, bytes 4 to 9
      // follow one by one, taking about 600 ms at the default pace.
      for (std::size_t at = body.size(); at < route.body.size() && !stopping; ++at) {
        std::this_thread::sleep_for(route.trickleEvery);
        if (std::chrono::steady_clock::now() >= until || SSL_write(ssl, route.body.data() + at, 1) <= 0) return;
      }
    }
    // Sends the TLS close notice. closeAfter leaves it out, so the client sees the connection
    // break off rather than end properly.
    if (route.behaviour != HttpsRoute::Behaviour::closeAfter) SSL_shutdown(ssl);
  }
};

TestHttpsServer::TestHttpsServer(const TestCertificateAuthority& ca, const std::vector<std::string>& extraNames)
    : state_(std::make_shared<State>()) {
  std::vector<std::string> names = {"127.0.0.1", "localhost"};
  names.insert(names.end(), extraNames.begin(), extraNames.end());
  const auto [certPem, keyPem] = ca.serverCertificate(names);
  state_->ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(state_->ctx, TLS1_2_VERSION);
  BIO* certBio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  const bool loaded = cert && key && SSL_CTX_use_certificate(state_->ctx, cert) == 1 &&
                      SSL_CTX_use_PrivateKey(state_->ctx, key) == 1;
  // The context holds its own references to the certificate and key, so these are released whether
  // or not loading worked.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(certBio);
  BIO_free(keyBio);
  if (!loaded) fail("cannot load the server certificate");
  // A plain pointer, because a shared one held by the handler would form a cycle through the
  // listener and keep State alive for ever. It stays valid since the listener joins its threads
  // before State is destroyed.
  State* state = state_.get();
  state_->listener = std::make_unique<Listener>(
      [state](int fd, const std::atomic<bool>& stopping) { state->serve(fd, stopping); });
  port_ = state_->listener->port();
}

TestHttpsServer::~TestHttpsServer() { state_->listener.reset(); }

std::string TestHttpsServer::baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TestHttpsServer::route(const std::string& path, HttpsRoute route) {
  std::lock_guard lock(state_->mutex);
  // Replaces an earlier route for the same path.
  state_->routes[path] = std::make_shared<const HttpsRoute>(std::move(route));
}

std::vector<HttpsRequestRecord> TestHttpsServer::requests() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy, so the caller can read it while further requests arrive.
  return state_->log;
}

void TestHttpsServer::setConnectionTimeLimit(std::chrono::milliseconds limit) {
  std::lock_guard lock(state_->mutex);
  state_->timeLimit = limit;
}

struct TestConnectProxy::State {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
  std::unique_ptr<Listener> listener;

  void serve(int fd, const std::atomic<bool>& stopping) {
    setTimeLimit(fd, std::chrono::milliseconds(10000));
    std::string head;
    char buffer[16384];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    }
    // In "CONNECT example.com:8443 HTTP/1.1" this finds the last colon before the final space, and
    // atoi then reads 8443 and stops at the space.
    const std::size_t colon = line.rfind(':', line.rfind(' '));
    // Other requests are logged, then dropped without an answer.
    if (line.rfind("CONNECT ", 0) != 0 || colon == std::string::npos) return;
    const int port = std::atoi(line.c_str() + colon + 1);
    const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The asked host is ignored, so a test can use any host name and still reach a local server.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (target < 0 || ::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      const std::string refused = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      (void)::send(fd, refused.data(), refused.size(), MSG_NOSIGNAL);
      if (target >= 0) ::close(target);
      return;
    }
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)::send(fd, established.data(), established.size(), MSG_NOSIGNAL);
    // A client may send its first tunnel bytes along with the CONNECT request. They are already in
    // head, so they must be forwarded here or the target would never see them.
    const std::string early = head.substr(head.find("\r\n\r\n") + 4);
    if (!early.empty()) (void)::send(target, early.data(), early.size(), MSG_NOSIGNAL);
    pollfd ends[2] = {{fd, POLLIN, 0}, {target, POLLIN, 0}};
    while (!stopping) {
      if (::poll(ends, 2, 50) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        // Hang-ups and errors also go on to recv, whose result then ends the tunnel.
        if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
        // ends[1 - i] is the opposite side. The end of either direction, or a short send, closes
        // the whole tunnel.
        if (n <= 0 || ::send(ends[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) closed = true;
      }
      if (closed) break;
    }
    ::close(target);
  }
};

TestConnectProxy::TestConnectProxy() : state_(std::make_shared<State>()) {
  State* state = state_.get();
  state_->listener = std::make_unique<Listener>(
      [state](int fd, const std::atomic<bool>& stopping) { state->serve(fd, stopping); });
  port_ = state_->listener->port();
}

// Stops and joins the threads while the State they point to still exists.
TestConnectProxy::~TestConnectProxy() { state_->listener.reset(); }

std::vector<std::string> TestConnectProxy::requestLines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

std::uint16_t closedLocalPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);  // bound but never listening: connections are refused
  return ntohs(address.sin_port);
}

}  // namespace testsupport
