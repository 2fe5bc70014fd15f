/*
 * Runs one update check from the choice of channels to the result. For each channel it asks the
 * hosts in order until one serves a manifest that parses or answers with something unusable, then
 * hands the parsed manifests to decideOffer in fetch order. The settings are input and running
 * state at once: newestSigned may rise while manifests arrive, before the decision gets them.
 */
#include "update/update_check.h"

#include <stdexcept>
#include <vector>

#include "platform/text.h"
#include "update/http_access.h"
#include "update/manifest.h"
#include "update/offer.h"
#include "update/update_log.h"
#include "update/version.h"

namespace halvane_update {

namespace {
namespace update_check_local {

// A manifest answer holds at most this many bytes.
constexpr std::uint64_t kManifestLimit = 1048576;

// The URL up to, not including, the first "/" after "://".
std::string originOf(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return url.substr(0, slash);
}

}  // namespace update_check_local
}  // namespace

CheckResult checkForUpdate(const Context& context, Settings& settings, bool userInitiated) {
  CheckResult result;
  if (!context.enabled) {
    result.status = CheckStatus::disabled;
    result.message = context.disabledReason;
    return result;
  }

  std::vector<std::string> channels = {settings.channel};
  // Beta also asks stable, while stable asks beta only when a prerelease is installed. The user's
  // channel stays first because decideOffer relies on that order.
  if (settings.channel == "beta") channels.push_back("stable");
  else if (settings.channel == "stable" && !parseVersion(context.installedVersion).prerelease.empty())
    channels.push_back("beta");

  std::vector<Manifest> candidates;
  std::string firstUnreachable, firstAnswered;
  for (const std::string& channel : channels) {
    // A copy, so that the URL and the manifest check see this channel while the user's own setting
    // stays unchanged.
    Settings asked = settings;
    asked.channel = channel;
    const std::vector<std::string> urls = manifestUrl(asked, context.product);
    for (std::size_t i = 0; i < urls.size(); ++i) {
      const std::string& url = urls[i];
      const bool another = i + 1 < urls.size();
      try {
        // Whole seconds since 1601 make the request URL change from one second to the next; the
        // parser and the log get the plain url.
        const std::string requestUrl = url + "?t=" + platform::formatUInt(nowFileTime() / 10000000u);
        const std::string body = httpGet(requestUrl, settings.proxy, update_check_local::kManifestLimit);
        candidates.push_back(parseSignedManifest(body, url, asked, context.product));
        const Manifest& m = candidates.back();
        appendLog("manifest " + channel + " " + m.version + " from " + update_check_local::originOf(url) + (i > 0 ? " (fallback host)" : ""));
        // Moves forward only, so an older manifest of the second channel cannot lower it.
        if (m.signedAt > ticksFromText(settings.newestSigned)) settings.newestSigned = platform::formatUInt(m.signedAt);
        break;
      } catch (const HostUnavailable& e) {
        appendLog("check " + url + " failed: " + e.what() + (another ? "; trying the next update host" : ""));
        if (firstUnreachable.empty()) firstUnreachable = e.what();
      } catch (const std::runtime_error& e) {
        appendLog("check " + url + " failed: " + e.what() +
                  (another ? " (answered: the next update host is not asked)" : ""));
        if (firstAnswered.empty()) firstAnswered = e.what();
        // Leaves the host loop only; the next channel is still asked.
        break;
      }
    }
  }

  result.newestSigned = settings.newestSigned;
  decideOffer(candidates, context, settings, userInitiated, result);
  // An answer outranks an unreachable host: if the first host is down and the second serves a bad
  // manifest, the user reads about the manifest.
  if (result.status == CheckStatus::error) result.message = firstAnswered.empty() ? firstUnreachable : firstAnswered;
  return result;
}

}  // namespace halvane_update
