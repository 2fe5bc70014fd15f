#pragma once

// Expiry, selection and the offer decision of an update check, and the rollout bucket of an
// installation. Times are 100-ns ticks since 1601-01-01 UTC.

#include <cstdint>
#include <string_view>
#include <vector>

#include "update/check_result.h"
#include "update/manifest.h"
#include "update/update_context.h"
#include "update/update_settings.h"

namespace halvane_update {

// One day: the grace after a manifest's expiry and the tolerance of the clock check.
inline constexpr std::uint64_t kExpiryGraceTicks = 864000000000ull;

// 0..99 from the SHA-256 of "<installId>:<version>". Throws "SHA-256 unavailable" or "SHA-256 failed".
int rolloutBucket(std::string_view installId, std::string_view version);

// The current UTC time.
std::uint64_t nowFileTime();
// The later of the current time and the settings' newestSigned.
std::uint64_t trustedNow(const Settings& settings);
// True when the manifest has an expiry and that expiry plus one day lies before now.
bool isManifestExpired(const Manifest& manifest, std::uint64_t now);

// A tick count stored as decimal text: its leading digits; 0 when there are none.
std::uint64_t ticksFromText(std::string_view text);

// The last stage of a check: picks among the candidate manifests (in fetch order, the user's channel
// first) and decides what is offered. Sets the result's status, manifest, mandatory and message and
// the settings' lastCheck, and logs the summary line; leaves the result alone (an error) when no
// manifest was chosen and none had expired.
void decideOffer(const std::vector<Manifest>& candidates, const Context& context, Settings& settings,
                 bool userInitiated, CheckResult& result);

}  // namespace halvane_update
