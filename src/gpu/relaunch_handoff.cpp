#include "gpu/relaunch_handoff.h"

#include "platform/environment.h"

// No relaunch writes a hand-over record yet, so none is ever usable: the variable is only cleared.
std::optional<RelaunchHandoff> readRelaunchHandoff() {
  if (!platform::environmentValue("HALVANE_GPU_RELAUNCH")) return std::nullopt;
  platform::unsetEnvironment("HALVANE_GPU_RELAUNCH");
  return std::nullopt;
}

bool waitForParentExit(std::uint32_t, std::uint32_t) { return true; }

namespace gpu {
int probeFreshDevice(double) { return 0; }
}  // namespace gpu

std::optional<RelaunchHandoff>& pendingRelaunchHandoff() {
  static std::optional<RelaunchHandoff> pending;
  return pending;
}
