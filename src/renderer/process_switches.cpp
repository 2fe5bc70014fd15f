/*
 * Keeps two process-wide values behind setter and getter pairs. The lone flag is an atomic, while
 * the caustics struct is copied in and out whole under a mutex, so a reader never gets half of an
 * update.
 */
#include "renderer/process_switches.h"

#include <atomic>
#include <mutex>

namespace {
namespace process_switches_local {

std::atomic<bool> gCameraClipping{true};
std::mutex gCausticsMutex;
CausticsSettings gCaustics;

}  // namespace process_switches_local
}  // namespace

void setCameraClippingEnabled(bool enabled) { process_switches_local::gCameraClipping.store(enabled); }
bool cameraClippingEnabled() { return process_switches_local::gCameraClipping.load(); }

void setCausticsEnabled(const CausticsSettings& settings) {
  std::lock_guard<std::mutex> lock(process_switches_local::gCausticsMutex);
  process_switches_local::gCaustics = settings;
}

CausticsSettings causticsSettings() {
  std::lock_guard<std::mutex> lock(process_switches_local::gCausticsMutex);
  return process_switches_local::gCaustics;
}
