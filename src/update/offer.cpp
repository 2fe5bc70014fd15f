/*
 * Chooses the newest unexpired manifest among the candidates and decides whether this installation
 * is offered it. decideOffer sorts out expired candidates against trustedNow, compares the winner
 * with the installed version, and then lets the user's skip, the staged rollout and the reminder
 * hold back an optional update. The outcome goes into result, the time of the check into
 * settings.lastCheck, and a summary line into the log.
 */
#include "update/offer.h"

#include <atomic>
#include <limits>

#include "platform/files.h"
#include "platform/text.h"
#include "update/update_log.h"
#include "update/version.h"

namespace halvane_update {

namespace {
namespace offer_local {

// Set once the first manifest without expiry has been logged in this process.
std::atomic<bool> g_noExpiryLogged{false};

std::string describe(const Manifest& m, ProductKind product) {
  return productSlug(product) + " " + m.channel + " " + m.version + " (key " + m.keyId + ")";
}

std::string checkLinePrefix(const Context& context, const Settings& settings) {
  return "check " + productSlug(context.product) + " channel=" + settings.channel +
         " current=" + context.installedVersion;
}

}  // namespace offer_local
}  // namespace

const char* checkStatusName(CheckStatus status) {
  switch (status) {
    case CheckStatus::upToDate: return "up-to-date";
    case CheckStatus::available: return "available";
    case CheckStatus::skipped: return "skipped";
    case CheckStatus::deferred: return "deferred";
    case CheckStatus::notInRollout: return "not-in-rollout";
    case CheckStatus::error: return "error";
    case CheckStatus::disabled: return "disabled";
    case CheckStatus::expired: return "expired";
  }
  return "?";
}

// The same install and version land in the same bucket, 0 to 99, on every check, while a new
// version deals the buckets afresh. The first four digest bytes are read high byte first: 00 00 01
// 05 is 261, bucket 61.
int rolloutBucket(std::string_view installId, std::string_view version) {
  Sha256 hash;
  hash.update(std::string(installId) + ":" + std::string(version));
  const platform::Sha256Hasher::Digest digest = hash.finish();
  const std::uint32_t head = static_cast<std::uint32_t>(digest[0]) << 24 | static_cast<std::uint32_t>(digest[1]) << 16 |
                             static_cast<std::uint32_t>(digest[2]) << 8 | static_cast<std::uint32_t>(digest[3]);
  return static_cast<int>(head % 100);
}

// Reads leading digits only: "12x" gives 12 and empty text gives 0, which acts as "not set".
std::uint64_t ticksFromText(std::string_view text) {
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so a number too large for 64 bits becomes the maximum instead of
    // wrapping to a small one.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::numeric_limits<std::uint64_t>::max();
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t nowFileTime() { return platform::fileTimeNow(); }

// Taking the later of the two keeps a clock that was set back from making an expired manifest look
// current.
std::uint64_t trustedNow(const Settings& settings) {
  return std::max(nowFileTime(), ticksFromText(settings.newestSigned));
}

bool isManifestExpired(const Manifest& manifest, std::uint64_t now) {
  // An expiry of 0 means none was given, so such a manifest does not expire. Others stay usable
  // until the grace period has passed as well.
  return manifest.expires != 0 && manifest.expires + kExpiryGraceTicks < now;
}

// With no candidates at all, result and settings.lastCheck stay as they were.
void decideOffer(const std::vector<Manifest>& candidates, const Context& context, Settings& settings,
                 bool userInitiated, CheckResult& result) {
  const std::uint64_t trusted = trustedNow(settings);
  if (trusted > nowFileTime() + kExpiryGraceTicks)
    appendLog("the system clock is behind the newest signed manifest: expiry uses the signing time instead");

  const Manifest* chosen = nullptr;
  bool oldExpired = false, newerExpired = false;
  for (const Manifest& m : candidates) {
    // The exchange runs only for a manifest without expiry, so others do not use up the one log
    // line.
    if (m.expires == 0 && !offer_local::g_noExpiryLogged.exchange(true))
      appendLog("manifest " + offer_local::describe(m, context.product) + " carries no expiry (normal)");
    if (isManifestExpired(m, trusted)) {
      if (compareVersions(m.version, context.installedVersion) < 1) {
        appendLog("manifest " + offer_local::describe(m, context.product) + " expired, not newer than the installed version: ignored");
        oldExpired = true;
      } else {
        appendLog("manifest " + offer_local::describe(m, context.product) +
                  " EXPIRED: its signature is valid but it is too old to trust; not offered");
        newerExpired = true;
      }
      continue;
    }
    // Strictly greater, so among equal versions the earlier candidate wins. The pointer refers
    // into candidates, which must not change during the call.
    if (!chosen || compareVersions(m.version, chosen->version) > 0) chosen = &m;
  }

  if (!chosen) {
    // An expired newer version outranks an expired old one: reporting "up to date" would hide that
    // a newer release exists.
    if (newerExpired) {
      settings.lastCheck = platform::formatUInt(nowFileTime());
      result.status = CheckStatus::expired;
      result.message = "the update manifest has expired";
      appendLog(offer_local::checkLinePrefix(context, settings) + " status=expired");
    } else if (oldExpired) {
      settings.lastCheck = platform::formatUInt(nowFileTime());
      result.status = CheckStatus::upToDate;
      appendLog(offer_local::checkLinePrefix(context, settings) + " status=up-to-date (expired manifest, same or older version)");
    }
    return;
  }

  settings.lastCheck = platform::formatUInt(nowFileTime());
  result.manifest = *chosen;
  const int order = compareVersions(chosen->version, context.installedVersion);
  // Installed 1.2 with a minimum of 1.5 makes an offered 2.0 required even without the mandatory
  // flag. A version that is not newer is not required, whatever its flags say.
  const bool required = order > 0 && (chosen->mandatory || (!chosen->minimumSupportedVersion.empty() &&
                                                            compareVersions(context.installedVersion,
                                                                            chosen->minimumSupportedVersion) < 0));
  result.mandatory = required;
  // A required update, or a newer one found by a check the user started, bypasses skip, rollout
  // and reminder.
  if (required || (order > 0 && userInitiated)) {
    result.status = CheckStatus::available;
  } else if (order > 0) {
    result.status = CheckStatus::available;
    if (!settings.skippedVersion.empty() && compareVersions(settings.skippedVersion, chosen->version) == 0) {
      // At 25 percent, buckets 0 to 24 get the update and 25 to 99 wait; at 0 percent all wait.
      // The bucket is worked out only for a partial rollout.
      result.status = CheckStatus::skipped;
    } else if (const int bucket = chosen->rolloutPercent < 100 ? rolloutBucket(settings.installId, chosen->version) : 0;
               chosen->rolloutPercent < 100 && bucket >= chosen->rolloutPercent) {
      result.status = CheckStatus::notInRollout;
      result.message = "staged rollout " + platform::formatInt(chosen->rolloutPercent) + "%, bucket " +
                       platform::formatInt(bucket);
    } else if (!settings.remindAfter.empty() && ticksFromText(settings.remindAfter) > nowFileTime()) {
      // The reminder is measured against the plain clock, not trustedNow, and counts only when
      // neither skip nor rollout has already held the update back.
      result.status = CheckStatus::deferred;
    }
  } else {
    result.status = CheckStatus::upToDate;
    if (order < 0)
      result.message = "The " + settings.channel + " channel has " + chosen->version + ", older than " +
                       context.installedVersion + " (no downgrade).";
  }
  appendLog(offer_local::checkLinePrefix(context, settings) + " latest=" + chosen->version + " status=" +
            checkStatusName(result.status) + (result.mandatory ? " mandatory" : "") +
            (result.message.empty() ? "" : " (" + result.message + ")"));
}

}  // namespace halvane_update
