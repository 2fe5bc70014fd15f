#include "renderer/startup_switches.h"

#include <mutex>

#include "platform/cpu_features.h"
#include "platform/environment.h"
#include "renderer/read_env_digit.h"

namespace player {
namespace {
namespace startup_switches_local {

std::mutex& statusMutex() {
  static std::mutex m;
  return m;
}

std::string& statusText() {
  static std::string text = "DLSS Ray Reconstruction not probed yet";
  return text;
}

// Read before main runs, so that every later reader sees the values the process started with.
[[maybe_unused]] const bool switchesReadAtStart = (startupSwitches(), true);

}  // namespace startup_switches_local
}  // namespace

StartupSwitches readStartupSwitches() {
  StartupSwitches s;
  s.deepNeeMovingLevel = readEnvDigit("HALVANE_DEEP_NEE_MOVING", 1);
  s.deepNeeLevel = readEnvDigit("HALVANE_DEEP_NEE", 0);
  // A value of up to 7 bytes that begins with "1" keeps the encoder scalar.
  const std::string scalar = platform::environmentString("HALVANE_BC_SCALAR", 8, platform::EnvUnits::bytes);
  s.bcEncoderAvx2 = (!scalar.empty() && scalar[0] == '1') ? false : platform::processorHasAvx2();
  return s;
}

const StartupSwitches& startupSwitches() {
  static const StartupSwitches switches = readStartupSwitches();
  return switches;
}

std::string dlssRayReconstructionStatus() {
  std::lock_guard lock(startup_switches_local::statusMutex());
  return startup_switches_local::statusText();
}

void setDlssRayReconstructionStatus(std::string text) {
  std::lock_guard lock(startup_switches_local::statusMutex());
  startup_switches_local::statusText() = std::move(text);
}

}  // namespace player
