/*
 * Makes blocking HTTPS requests through libcurl, which is loaded at run time, and hands out the
 * body piece by piece. HttpResponse::open pumps a transfer until its headers are complete and
 * starts a new one for each https redirect it follows; read pumps the last transfer until body
 * bytes are held or it ends. libcurl's callbacks store what arrives in the Transfer, and a full
 * buffer pauses it until the reader has drained it. Transfer failures are thrown as HttpError,
 * with their code also kept per thread for httpLastError.
 */
#include "platform/http.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/clock.h"
#include "platform/library_symbols.h"
#include "platform/text.h"

namespace platform {

namespace {
namespace http_local {

// The most body bytes held between reads.
constexpr std::size_t kHeldBytes = 65536;
// Ten redirects are followed, so one open makes up to eleven requests; a further redirect answer
// is returned to the caller as it is.
constexpr int kMaxRedirects = 10;
// The longest single wait in pump, and so how late a passed time limit may be noticed while
// nothing arrives.
constexpr std::chrono::milliseconds kPollSlice{50};

// Set by open and read: the error's code when an HttpError is thrown, 0 on success. Each thread
// sees only its own calls.
thread_local std::uint32_t t_lastError = 0;

// Guards the two settings below, which tests may change while other threads start requests.
std::mutex& seamMutex() {
  static std::mutex mutex;
  return mutex;
}
HttpTimeouts& timeoutsInForce() {
  static HttpTimeouts timeouts;
  return timeouts;
}
std::filesystem::path& extraCaFile() {
  static std::filesystem::path file;
  return file;
}

// libcurl's calls, loaded when a URL is first split or a request first made: a program that makes
// none does not load libcurl and what it depends on at start.
struct Curl {
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  // This call is variadic, so the compiler converts no argument to the type an option expects: an
  // option that takes a long must be given one, as in 1L.
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
};

// The library of the ABI the header describes, initialised once; null when it cannot be loaded.
const Curl* loadCurl() {
  // The initialiser runs once, even when threads race to it. A failure is remembered as well:
  // later calls return null without trying again.
  static const Curl* loaded = []() -> const Curl* {
    // RTLD_NOW makes unresolved symbols fail here and not at a later call; RTLD_LOCAL keeps
    // libcurl's symbols out of the lookups of other libraries.
    void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    static Curl table;
    bool complete = true;
    void* const handles[] = {handle};
    // The lookup stands before the &&, so it is made for each name even after one has failed, and
    // complete stays false once it is false.
    auto bind = [&](auto& function, const char* name) { complete = bindSymbol(handles, function, name) && complete; };
    bind(table.easy_cleanup, "curl_easy_cleanup");
    bind(table.easy_getinfo, "curl_easy_getinfo");
    bind(table.easy_init, "curl_easy_init");
    bind(table.easy_pause, "curl_easy_pause");
    bind(table.easy_setopt, "curl_easy_setopt");
    bind(table.easy_strerror, "curl_easy_strerror");
    bind(table.free, "curl_free");
    bind(table.global_init, "curl_global_init");
    bind(table.multi_add_handle, "curl_multi_add_handle");
    bind(table.multi_cleanup, "curl_multi_cleanup");
    bind(table.multi_info_read, "curl_multi_info_read");
    bind(table.multi_init, "curl_multi_init");
    bind(table.multi_perform, "curl_multi_perform");
    bind(table.multi_poll, "curl_multi_poll");
    bind(table.multi_remove_handle, "curl_multi_remove_handle");
    bind(table.slist_append, "curl_slist_append");
    bind(table.slist_free_all, "curl_slist_free_all");
    bind(table.url, "curl_url");
    bind(table.url_cleanup, "curl_url_cleanup");
    bind(table.url_get, "curl_url_get");
    bind(table.url_set, "curl_url_set");
    // The test of complete comes first because global_init itself may be among the symbols not
    // found.
    if (!complete || table.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    return &table;
  }();
  return loaded;
}

// Only after loadCurl() has returned the table.
const Curl& curl() { return *loadCurl(); }

// The flag is set in the call that creates the socket, so a program started by another thread at
// that moment cannot inherit it.
curl_socket_t openCloseOnExecSocket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The URL with its blanks percent-encoded, as the system's HTTP service escapes them: a file named
// "Halvane Setup.run" is asked for as "Halvane%20Setup.run". Non-ASCII bytes are encoded by libcurl
// itself; control characters stay, and make the URL invalid.
std::string escapeBlanks(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (const char c : url) {
    if (c == ' ') {
      out += "%20";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A URL that cannot be split counts as having no dot.
bool hostHasDot(std::string_view url) {
  const std::optional<UrlParts> parts = splitUrl(url);
  return parts && parts->host.find('.') != std::string::npos;
}

}  // namespace http_local
}  // namespace

std::uint32_t httpLastError() { return http_local::t_lastError; }

std::optional<UrlParts> splitUrl(std::string_view url) {
  if (!http_local::loadCurl()) return std::nullopt;
  CURLU* handle = http_local::curl().url();
  if (!handle) return std::nullopt;
  const std::string text = http_local::escapeBlanks(url);
  std::optional<UrlParts> out;
  // The flag accepts schemes libcurl cannot transfer, so a caller that needs https must compare
  // the scheme itself, as open does.
  if (http_local::curl().url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    UrlParts parts;
    bool ok = true;
    // A missing optional part leaves its text empty, while a missing required one discards the
    // whole result. The text libcurl returns is allocated for the caller, so it is copied and then
    // freed.
    const auto get = [&](CURLUPart part, std::string& into, unsigned flags, bool required) {
      char* value = nullptr;
      const CURLUcode rc = http_local::curl().url_get(handle, part, &value, flags);
      if (rc == CURLUE_OK && value) into = value;
      else if (required) ok = false;
      http_local::curl().free(value);
    };
    // The default-port flag fills in the scheme's port when the URL names none: 443 for https.
    std::string port;
    get(CURLUPART_SCHEME, parts.scheme, 0, true);
    get(CURLUPART_HOST, parts.host, 0, true);
    get(CURLUPART_PORT, port, CURLU_DEFAULT_PORT, false);
    get(CURLUPART_PATH, parts.path, 0, false);
    get(CURLUPART_QUERY, parts.query, 0, false);
    // With its "?" back in front, the query can be appended directly to the path: "/a" and "?x=1"
    // give "/a?x=1".
    if (!parts.query.empty()) parts.query.insert(0, "?");
    if (parts.path.empty()) parts.path = "/";
    std::uint64_t number = 0;
    // A port that is missing or out of range leaves parts.port at its initial value.
    if (!port.empty() && parseUInt(port, number) && number <= 65535) parts.port = static_cast<std::uint16_t>(number);
    parts.scheme = asciiFold(parts.scheme);
    if (ok) out = std::move(parts);
  }
  http_local::curl().url_cleanup(handle);
  return out;
}

// No value restores the defaults. A request already opened keeps the copy it took at its start.
void setHttpTimeoutsForTesting(std::optional<HttpTimeouts> timeouts) {
  std::lock_guard lock(http_local::seamMutex());
  http_local::timeoutsInForce() = timeouts.value_or(HttpTimeouts{});
}

// Each transfer reads this afresh, so a change can apply from the next redirect on. An empty path
// turns the extra file off.
void setHttpExtraCaFileForTesting(const std::filesystem::path& pemFile) {
  std::lock_guard lock(http_local::seamMutex());
  http_local::extraCaFile() = pemFile;
}

// One request to one URL, with the libcurl handles it owns. It must not move in memory while they
// exist: libcurl holds pointers to it for the callbacks and to errorText. That is why it is kept
// behind a unique_ptr.
struct HttpResponse::Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  HttpTimeouts timeouts;
  HttpPace pace = HttpPace::deadline;
  std::chrono::steady_clock::time_point deadline;  // HttpPace::deadline

  // HttpPace::lowSpeed: the time spent waiting in pump() since the connection stood, and the body
  // bytes that had arrived at moments of it (oldest first, a sample every 1/32 of the window).
  struct PaceSample {
    // Measured in waiting time and not on the clock, so pauses the caller makes between reads do
    // not count as slowness.
    std::chrono::steady_clock::duration waited;
    curl_off_t bytes;
  };
  std::chrono::steady_clock::duration waited{0};
  std::deque<PaceSample> paceSamples;

  std::string held;  // body bytes not read yet, from heldStart
  // Reading only advances this index; onBody drops the consumed front when new bytes arrive, so
  // small reads do not shift the buffer each time.
  std::size_t heldStart = 0;
  // Set when onBody refuses a chunk and cleared by read just before it resumes the transfer.
  bool paused = false;
  bool headersDone = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  long status = 0;
  std::uint64_t contentLength = 0;
  // The last moment bytes moved once the connection stood.
  std::chrono::steady_clock::time_point lastProgress;
  // No real count is -1, so the first progress call is taken as movement.
  curl_off_t lastDown = -1;
  curl_off_t lastUp = -1;
  char errorText[CURL_ERROR_SIZE] = {};

  // The easy handle must leave the multi handle before either is cleaned up. The header list goes
  // last because libcurl uses it without copying it. The null tests cover a transfer whose set-up
  // failed halfway.
  ~Transfer() {
    if (multi && easy) http_local::curl().multi_remove_handle(multi, easy);
    if (easy) http_local::curl().easy_cleanup(easy);
    if (multi) http_local::curl().multi_cleanup(multi);
    http_local::curl().slist_free_all(headers);
  }

  std::size_t available() const { return held.size() - heldStart; }

  // libcurl passes an item size of 1 and then the count, so the third parameter is the number of
  // bytes.
  static std::size_t onBody(char* data, std::size_t, std::size_t size, void* self) {
    auto* t = static_cast<Transfer*>(self);
    // With 60000 bytes held, a chunk of 16384 would exceed 65536 and pauses the transfer. libcurl
    // keeps the refused chunk and delivers it again after the resume. When nothing is held, a
    // chunk of whatever size is taken, since refusing it then could never end.
    if (t->available() > 0 && t->available() + size > http_local::kHeldBytes) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->heldStart > 0) {
      t->held.erase(0, t->heldStart);
      t->heldStart = 0;
    }
    t->held.append(data, size);
    return size;
  }

  static std::size_t onHeader(char* data, std::size_t, std::size_t size, void* self) {
    auto* t = static_cast<Transfer*>(self);
    // The empty line ends a header block. Interim answers such as 100 end with one too, so only a
    // status of 200 or more completes the headers.
    if (size == 2 && data[0] == '\r' && data[1] == '\n') {
      long code = 0;
      http_local::curl().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        t->status = code;
        t->headersDone = true;
        curl_off_t length = -1;
        http_local::curl().easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // libcurl reports -1 for an unknown length, so 0 here means either an empty body or a
        // length not given.
        t->contentLength = length > 0 ? static_cast<std::uint64_t>(length) : 0;
      }
    }
    return size;
  }

  static int onProgress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* t = static_cast<Transfer*>(self);
    // libcurl also calls this while nothing moves; only a changed count may restart the idle time,
    // or a stalled connection would never time out.
    if (down != t->lastDown || up != t->lastUp) {
      t->lastDown = down;
      t->lastUp = up;
      t->lastProgress = steadyNow();
    }
    // A non-zero result would make libcurl abort the transfer.
    return 0;
  }

  // This time is set once the TLS handshake is complete, which is later than the moment
  // tcpConnected tests.
  bool connected() const {
    curl_off_t at = 0;
    return http_local::curl().easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &at) == CURLE_OK && at > 0;
  }

  // Codes not listed stay internal errors. The phase given by the caller may be changed below: a
  // time-out before the TCP connection stands is reported as connect, while one during the TLS
  // handshake stays a request failure.
  HttpError error(CURLcode rc, HttpPhase phase) const {
    std::uint32_t code = kHttpErrorInternal;
    switch (rc) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY: code = kHttpErrorNameNotResolved; break;
      case CURLE_COULDNT_CONNECT: code = kHttpErrorCannotConnect; break;
      case CURLE_OPERATION_TIMEDOUT: code = kHttpErrorTimeout; break;
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS: code = kHttpErrorSecureFailure; break;
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE: code = kHttpErrorConnectionReset; break;
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
      case CURLE_BAD_CONTENT_ENCODING:
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_TOO_MANY_REDIRECTS: code = kHttpErrorInvalidServerResponse; break;
      default: break;
    }
    // Before the connection stands, a failure is one of reaching the host.
    if (phase == HttpPhase::request && (code == kHttpErrorNameNotResolved || code == kHttpErrorCannotConnect ||
                                        (code == kHttpErrorTimeout && !tcpConnected())))
      phase = HttpPhase::connect;
    return HttpError(code, phase, std::string(http_local::curl().easy_strerror(rc)) + (errorText[0] ? ": " : "") + errorText);
  }

  bool tcpConnected() const {
    curl_off_t at = 0;
    return http_local::curl().easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &at) == CURLE_OK && at > 0;
  }

  // Whether the body has come too slowly over the last low-speed window of waiting; counts the
  // waiting since the previous call (from `since`).
  bool tooSlow(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now) {
    const std::chrono::milliseconds window(timeouts.lowSpeedWindowMs);
    // Setting up the connection is not measured; counting starts from nothing once it stands.
    if (!connected()) {
      waited = {};
      paceSamples.clear();
      return false;
    }
    waited += std::max(now - since, std::chrono::steady_clock::duration::zero());
    curl_off_t bytes = 0;
    http_local::curl().easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &bytes);
    // With a window of 32 seconds this takes about one sample per second, which keeps the list
    // short however often pump comes round.
    if (paceSamples.empty() || waited - paceSamples.back().waited >= window / 32)
      paceSamples.push_back({waited, bytes});
    // Keep the newest sample that lies a whole window back, and those after it.
    while (paceSamples.size() >= 2 && waited - paceSamples[1].waited >= window) paceSamples.pop_front();
    const PaceSample& start = paceSamples.front();
    // There is no verdict until a full window of waiting has been measured, so a slow start alone
    // does not fail the request.
    if (waited - start.waited < window) return false;
    const auto seconds = std::chrono::duration<double>(waited - start.waited).count();
    // At 1000 bytes per second over 30 seconds, 29999 bytes are too slow and 30000 are enough. A
    // limit of 0 never fails.
    return static_cast<double>(bytes - start.bytes) < static_cast<double>(timeouts.lowSpeedBytesPerSecond) * seconds;
  }

  // Runs the transfer until ready() holds or it ends; a connection that moves no bytes for longer
  // than the receive time-out fails with a time-out, and so does one past its pace's bound.
  template <typename Ready>
  void pump(Ready ready, HttpPhase phase) {
    // Each round lets libcurl work, collects its end message, counts the time and then tests
    // ready() before the limits, so data that arrived just in time is still used.
    auto since = steadyNow();
    for (;;) {
      int running = 0;
      // The callbacks run inside this call, so held, paused and headersDone may all change here.
      http_local::curl().multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = http_local::curl().multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
          done = true;
          result = message->data.result;
        }
      }
      // Every moment spent here counts against the pace, up to the return.
      const auto now = steadyNow();
      // tooSlow also records the time and samples, so it has to run in each round, including the
      // one that returns below.
      const bool outOfTime = pace == HttpPace::deadline ? now >= deadline : tooSlow(since, now);
      since = now;
      if (ready() || done) return;
      // While connecting, the idle time is held at zero; libcurl's connect time-out applies
      // instead, together with the deadline if the pace has one.
      if (!connected()) lastProgress = now;
      // Until the headers are in, the request may still be on its way out, so the larger limit
      // applies: 30000 to send and 20000 to receive allow 30000 ms.
      const long limit = headersDone ? timeouts.receiveMs : std::max(timeouts.sendMs, timeouts.receiveMs);
      if (outOfTime || now - lastProgress > std::chrono::milliseconds(limit)) {
        // Recording the end before throwing makes a later read report this result again and not
        // pump a transfer that was given up.
        done = true;
        result = CURLE_OPERATION_TIMEDOUT;
        throw error(result, phase);
      }
      http_local::curl().multi_poll(multi, nullptr, 0, static_cast<int>(http_local::kPollSlice.count()), nullptr);
    }
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::~HttpResponse() = default;

std::uint32_t HttpResponse::status() const { return static_cast<std::uint32_t>(transfer_->status); }
std::uint64_t HttpResponse::contentLength() const { return transfer_->contentLength; }
const std::string& HttpResponse::url() const { return transfer_->url; }

namespace {
namespace http_local {

// Only prepares the transfer: nothing is sent until pump first calls multi_perform. If this
// throws, the Transfer's destructor releases what had been created.
std::unique_ptr<HttpResponse::Transfer> startTransfer(const std::string& url, const HttpRequest& request,
                                                      const HttpTimeouts& timeouts,
                                                      std::chrono::steady_clock::time_point deadline) {
  auto t = std::make_unique<HttpResponse::Transfer>();
  t->url = url;
  t->timeouts = timeouts;
  t->pace = request.pace;
  t->deadline = deadline;
  std::filesystem::path caFile;
  {
    std::lock_guard lock(seamMutex());
    caFile = extraCaFile();
  }
  t->easy = curl().easy_init();
  t->multi = curl().multi_init();
  if (!t->easy || !t->multi) throw HttpError(kHttpErrorInternal, HttpPhase::connect, "no transfer handle");
  CURL* e = t->easy;
  // libcurl copies text options like this one, so url and caFile need not outlive this function.
  // The header list and the error buffer are not copied and therefore live in the Transfer.
  curl().easy_setopt(e, CURLOPT_URL, url.c_str());
  curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  // Keeps libcurl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openCloseOnExecSocket);
  curl().easy_setopt(e, CURLOPT_USERAGENT, request.userAgent.c_str());
  // This sets the lowest version accepted, so TLS 1.3 can still be agreed on.
  curl().easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name.
  curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) {
    // This option replaces the default certificate file; naming the folder next to it keeps the
    // system's certificates there accepted as well.
    curl().easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
    curl().easy_setopt(e, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  curl().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // open follows redirects itself, so that it can check each target for https and keep to one
  // deadline.
  curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  // libcurl has a single limit for the lookup and the connection together, so the two are added.
  curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, t->timeouts.resolveMs + t->timeouts.connectMs);
  // Keeps a proxy's answer to CONNECT away from onHeader, which looks for the end of the server's
  // own headers.
  curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  switch (request.proxyMode) {
    // The empty text turns proxies off even when the environment names one; leaving the option
    // unset, as the next case does, lets libcurl read those variables.
    case HttpProxyMode::none: curl().easy_setopt(e, CURLOPT_PROXY, ""); break;
    case HttpProxyMode::environment: break;
    case HttpProxyMode::named:
      // A host name without a dot is taken as local and reached directly.
      curl().easy_setopt(e, CURLOPT_PROXY, hostHasDot(url) ? request.proxy.c_str() : "");
      break;
  }
  // "Accept:" with no value removes the header libcurl would add by itself. A request line is
  // skipped only if it equals one already present character for character.
  std::vector<std::string> lines = {"Cache-Control: no-cache", "Pragma: no-cache", "Accept:"};
  for (const std::string& line : request.headers) {
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
  }
  for (const std::string& line : lines) t->headers = curl().slist_append(t->headers, line.c_str());
  curl().easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::Transfer::onBody);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::Transfer::onHeader);
  curl().easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &HttpResponse::Transfer::onProgress);
  curl().easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
  // Despite its name, this option must be 0 for onProgress to be called.
  curl().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorText);
  curl().multi_add_handle(t->multi, e);
  t->lastProgress = steadyNow();
  return t;
}

}  // namespace http_local
}  // namespace

std::unique_ptr<HttpResponse> HttpResponse::open(const HttpRequest& request) {
  if (!http_local::loadCurl()) {
    http_local::t_lastError = kHttpErrorInternal;
    throw HttpError(kHttpErrorInternal, HttpPhase::connect, "libcurl cannot be loaded");
  }
  std::string url = http_local::escapeBlanks(request.url);
  HttpTimeouts timeouts;
  {
    std::lock_guard lock(http_local::seamMutex());
    timeouts = http_local::timeoutsInForce();
  }
  // One deadline for the whole request, whichever host a redirect leads to.
  const auto deadline = steadyNow() + std::chrono::milliseconds(timeouts.deadlineMs);
  for (int redirects = 0;; ++redirects) {
    // This tests the first URL and each redirect target alike. A bad URL throws
    // std::invalid_argument and leaves the thread's last error as it was.
    const std::optional<UrlParts> parts = splitUrl(url);
    if (!parts || parts->scheme != "https") throw std::invalid_argument("not an https URL: " + url);
    std::unique_ptr<Transfer> t = http_local::startTransfer(url, request, timeouts, deadline);
    try {
      // Body bytes that arrive along with the headers are already held when this returns, and the
      // first read gets them.
      t->pump([&] { return t->headersDone; }, HttpPhase::request);
    } catch (const HttpError& e) {
      http_local::t_lastError = e.code();
      throw;
    }
    // The transfer ended before a final status. If libcurl calls that a success, it is reported as
    // an empty answer, which maps to a connection reset.
    if (!t->headersDone) {
      const HttpError e = t->error(t->result == CURLE_OK ? CURLE_GOT_NOTHING : t->result, HttpPhase::request);
      http_local::t_lastError = e.code();
      throw e;
    }
    if (t->status >= 300 && t->status < 400 && redirects < http_local::kMaxRedirects) {
      char* location = nullptr;
      // libcurl has already made a relative Location absolute here. A redirect without a target,
      // or to another scheme, goes back to the caller as an ordinary response.
      http_local::curl().easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location);
      const std::optional<UrlParts> target = location ? splitUrl(location) : std::nullopt;
      if (target && target->scheme == "https") {
        // The text belongs to the easy handle, so it is copied before continue destroys this
        // transfer.
        url = location;
        continue;
      }
    }
    http_local::t_lastError = 0;
    return std::unique_ptr<HttpResponse>(new HttpResponse(std::move(t)));
  }
}

// Blocks until at least one byte is held or the transfer ends. For a non-zero size, a result of 0
// means the end of the body; a smaller count than asked for does not.
std::size_t HttpResponse::read(char* data, std::size_t size) {
  Transfer& t = *transfer_;
  // The time without data counts from this read: the caller may take its time between reads.
  t.lastProgress = steadyNow();
  try {
    while (t.available() == 0 && !t.done) {
      if (t.paused) {
        // Cleared before resuming, because easy_pause may deliver the refused chunk at once
        // through onBody, which can set it again. That delivery is also why the held bytes are
        // tested before pumping.
        t.paused = false;
        http_local::curl().easy_pause(t.easy, CURLPAUSE_CONT);
        if (t.available() > 0) break;
      }
      t.pump([&] { return t.available() > 0; }, HttpPhase::read);
    }
  } catch (const HttpError& e) {
    http_local::t_lastError = e.code();
    throw;
  }
  // Bytes that arrived before a failure are handed out first: if 100 came, one or more reads
  // return them and the next one throws.
  if (t.available() == 0 && t.result != CURLE_OK) {
    const HttpError e = t.error(t.result, HttpPhase::read);
    http_local::t_lastError = e.code();
    throw HttpError(e.code(), HttpPhase::read, e.what());
  }
  const std::size_t n = std::min({size, t.available(), http_local::kHeldBytes});
  std::memcpy(data, t.held.data() + t.heldStart, n);
  t.heldStart += n;
  http_local::t_lastError = 0;
  return n;
}

}  // namespace platform
