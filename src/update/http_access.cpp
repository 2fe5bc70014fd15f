/*
 * Turns the update hosts into manifest addresses and runs HTTPS GETs against them. httpGet calls
 * openSession, which checks the URL, opens the request and records status and length without
 * judging them, then lets readBody collect the body until a read returns nothing. Failures to
 * open, read or be served by a host become HostUnavailable; a bad URL, an oversized body or a
 * cancel becomes std::runtime_error, so callers can tell the two apart by type.
 */
#include "update/http_access.h"

#include <stdexcept>

#include "gpu/trim_whitespace.h"
#include "platform/text.h"
#include "update/manifest.h"

namespace halvane_update {

namespace {
namespace http_access_local {

constexpr const char* kUserAgent = "Halvane-Updater/1";
constexpr std::size_t kReadPiece = 65536;

std::string statusText(std::uint32_t status, const std::string& url) {
  return "HTTP " + platform::formatUInt(status) + " for " + url;
}

}  // namespace http_access_local
}  // namespace

void closeHttpHandles(HttpHandles* handles) {
  if (!handles) return;
  handles->request.reset();
  delete handles;
}

std::vector<std::string> manifestUrl(const Settings& settings, ProductKind product) {
  std::vector<std::string> urls;
  for (const std::string& host : updateHosts())
    urls.push_back(host + "/halvane/" + settings.channel + "/" + productSlug(product) + "/latest.json");
  return urls;
}

// Takes its number from the last-error state, so call it straight after the failure, before
// another HTTP call can replace that state. Codes without a listed reason show the number alone.
std::string describeWinHttpError(std::string_view step) {
  const std::uint32_t code = platform::httpLastError();
  const char* reason = "";
  switch (code) {
    case platform::kHttpErrorTimeout: reason = ", timed out"; break;
    case platform::kHttpErrorNameNotResolved: reason = ", server name not resolved"; break;
    case platform::kHttpErrorCannotConnect: reason = ", cannot connect"; break;
    case platform::kHttpErrorConnectionReset: reason = ", connection reset"; break;
    case platform::kHttpErrorSecureFailure: reason = ", TLS certificate rejected"; break;
    default: break;
  }
  return std::string(step) + " failed (error " + platform::formatUInt(code) + reason + ")";
}

OwnedHttpHandles openSession(const std::string& url, const std::string& proxySetting, std::uint64_t rangeStart,
                             bool noCache, platform::HttpPace pace) {
  const std::optional<platform::UrlParts> parts = platform::splitUrl(url);
  if (!parts || parts->host.size() >= 256 || parts->path.size() >= 4096 || parts->query.size() >= 2048)
    throw std::runtime_error("invalid URL: " + url);
  // Plain http is refused before a request is opened.
  if (parts->scheme != "https") throw std::runtime_error("refusing a non-HTTPS update URL: " + url);

  platform::HttpRequest request;
  request.url = url;
  request.userAgent = http_access_local::kUserAgent;
  request.pace = pace;
  // The trimmed, folded copy only picks the mode, so " None " still means no proxy.
  const std::string proxy = platform::asciiFold(gpu::trimWhitespace(proxySetting));
  if (proxy == "none") {
    request.proxyMode = platform::HttpProxyMode::none;
  } else if (proxy.empty() || proxy == "system") {
    request.proxyMode = platform::HttpProxyMode::environment;
  } else {
    request.proxyMode = platform::HttpProxyMode::named;
    request.proxy = proxySetting;
  }
  if (noCache) request.headers = {"Cache-Control: no-cache", "Pragma: no-cache"};
  // With 0 no Range header is sent and the whole file is asked for; 1000 sends "bytes=1000-". The
  // caller must look at statusCode to learn whether the server honoured the range.
  if (rangeStart > 0) request.headers.push_back("Range: bytes=" + platform::formatUInt(rangeStart) + "-");

  OwnedHttpHandles handles(new HttpHandles);
  try {
    handles->request = platform::HttpResponse::open(request);
  } catch (const platform::HttpError& e) {
    if (e.phase() == platform::HttpPhase::connect) throw HostUnavailable(describeWinHttpError("WinHttpConnect"));
    throw HostUnavailable(describeWinHttpError("HTTP request") + " for " + url);
  }
  handles->statusCode = handles->request->status();
  handles->contentLength = handles->request->contentLength();
  return handles;
}

void readBody(HttpHandles& handles, std::string& body, std::uint64_t maxBytes, const std::atomic<bool>* cancelFlag) {
  std::string buffer(http_access_local::kReadPiece, '\0');
  // The flag is tested between reads, so a cancel takes effect once the read in progress returns.
  while (!cancelFlag || !cancelFlag->load()) {
    std::size_t got = 0;
    try {
      got = handles.request->read(buffer.data(), buffer.size());
    } catch (const platform::HttpError&) {
      throw HostUnavailable(describeWinHttpError("HTTP read"));
    }
    if (got == 0) return;
    // Tested before appending, so body never grows past maxBytes; bytes already in body on entry
    // count too.
    if (body.size() + got > maxBytes) throw std::runtime_error("response too large");
    body.append(buffer.data(), got);
  }
  throw std::runtime_error("canceled");
}

std::string httpGet(const std::string& url, const std::string& proxySetting, std::uint64_t maxBytes) {
  OwnedHttpHandles handles = openSession(url, proxySetting, 0, true, platform::HttpPace::deadline);
  const std::uint32_t status = handles->statusCode;
  // These statuses mean this host cannot serve the file, so 503 lets the caller try another host,
  // while 400 ends in a plain std::runtime_error.
  if (status == 403 || status == 404 || status >= 500) throw HostUnavailable(http_access_local::statusText(status, url));
  if (status != 200) throw std::runtime_error(http_access_local::statusText(status, url));
  std::string body;
  readBody(*handles, body, maxBytes, nullptr);
  return body;
}

}  // namespace halvane_update
