#pragma once

// The update check: asks the update hosts for the signed manifest of the user's channel (and of the
// other channel where it applies), verifies what they serve and decides what is offered.

#include "update/check_result.h"
#include "update/update_context.h"
#include "update/update_settings.h"

namespace halvane_update {

// Runs one check with the caller's copies. Updates the settings' newestSigned and lastCheck (the
// caller decides what to store). Failures of hosts and manifests end in the result; only failures
// outside that handling (memory, SHA-256 of the rollout bucket) leave as exceptions.
CheckResult checkForUpdate(const Context& context, Settings& settings, bool userInitiated);

}  // namespace halvane_update
