#include "renderer/process_switches.h"

#include <atomic>
#include <mutex>

namespace {

std::atomic<bool> gCameraClipping{true};
std::mutex gCausticsMutex;
CausticsSettings gCaustics;

}  // namespace

void setCameraClippingEnabled(bool enabled) { gCameraClipping.store(enabled); }
bool cameraClippingEnabled() { return gCameraClipping.load(); }

void setCausticsEnabled(const CausticsSettings& settings) {
  std::lock_guard<std::mutex> lock(gCausticsMutex);
  gCaustics = settings;
}

CausticsSettings causticsSettings() {
  std::lock_guard<std::mutex> lock(gCausticsMutex);
  return gCaustics;
}
