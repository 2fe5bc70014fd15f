#include "gpu/device_recovery.h"

// The recovery needs a device that can be probed afresh and a relaunch path; until they exist every
// loss is declined and ends on the error page.
bool recoverFromDeviceLoss(player::PlayerApp&, const std::string&) { return false; }

// The CPU kernel set installs no denoiser family.
bool denoiserKernelsPresent() { return false; }
