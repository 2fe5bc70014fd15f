#pragma once

// The idle-image refinement: a controller per open scene and the process-wide denoiser device.

#include <string>

namespace idle_denoise {

class Controller {
 public:
  // Stops the worker and tears the controller down.
  void shutdown() {}
  // A short text of the controller's state for the status log line.
  std::string statusText() const { return "off"; }
};

// Releases the shared denoiser device when its lock comes free within the time; true when released.
bool releaseSharedDevice(unsigned milliseconds);

}  // namespace idle_denoise
