#pragma once

// The idle-image refinement: a controller per open scene and the process-wide denoiser device.

#include <cstdint>
#include <string>

class Renderer;
struct LightingSettings;

namespace idle_denoise {

// The application's idle-denoise settings, which the controller reads while it runs.
struct Link {
  const bool* enabled = nullptr;
  const std::int32_t* delayMs = nullptr;
  const std::int32_t* quality = nullptr;  // 0 high, 1 balanced, 2 fast
};

class Controller {
 public:
  // Links the controller to the application's settings (and would start its worker the first time).
  void attach(const Link& link) { link_ = link; }
  // Creates or releases the idle denoiser's memory; allowed tells whether it may run in this frame.
  void updateMemory(Renderer& renderer, bool allowed);
  // The per-frame decision of the idle-image refinement.
  void update(Renderer& renderer, const LightingSettings& lighting, bool force);
  // Stops the worker and tears the controller down.
  void shutdown() { memoryHeld_ = false; }
  // A short text of the controller's state for the status log line.
  std::string statusText() const;

  bool attached() const { return link_.enabled != nullptr; }
  bool memoryHeld() const { return memoryHeld_; }

 private:
  Link link_;
  bool memoryHeld_ = false;
};

// The process-wide slow-fade switch.
void enableSlowFade(bool on);
bool slowFadeEnabled();

// Releases the shared denoiser device when its lock comes free within the time; true when released.
bool releaseSharedDevice(unsigned milliseconds);

}  // namespace idle_denoise
