#pragma once

// The idle-image refinement: a controller per open scene and the process-wide denoiser device.

#include <cstdint>
#include <memory>
#include <string>

class Renderer;
class OidnDenoiser;
struct LightingSettings;
struct IdleDenoiseJob;
struct IdleDenoiseResult;

namespace idle_denoise {

// The application's idle-denoise settings, which the controller reads while it runs.
struct Link {
  const bool* enabled = nullptr;
  const std::int32_t* delayMs = nullptr;
  const std::int32_t* quality = nullptr;  // 0 high, 1 balanced, 2 fast
};

class Controller {
 public:
  // The state the controller shares with its worker thread (idle_denoise_impl.h).
  struct Impl;

  Controller();
  ~Controller() { shutdown(); }
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Links the controller to the application's settings (and would start its worker the first time).
  void attach(const Link& link) { link_ = link; }
  // Creates or releases the idle denoiser's memory; allowed tells whether it may run in this frame.
  void updateMemory(Renderer& renderer, bool allowed);
  // The per-frame decision of the idle-image refinement.
  void update(Renderer& renderer, const LightingSettings& lighting, bool force);
  // Stops the worker and tears the controller down: waits for a snapshot copy, and at most 2 seconds
  // for a denoiser run, after which the worker is left to end on its own.
  void shutdown();
  // A short text of the controller's state for the status log line.
  std::string statusText() const;

  bool attached() const { return link_.enabled != nullptr; }
  bool memoryHeld() const { return memoryHeld_; }

  // Starts the worker thread once.
  void ensureWorker();
  Impl& impl() { return *impl_; }

 private:
  static void runWorker(const std::shared_ptr<Impl>& impl);
  static void runJob(Impl& impl, IdleDenoiseJob& job, IdleDenoiseResult& result, OidnDenoiser& denoiser,
                     std::uint64_t& warmKey);

  Link link_;
  bool memoryHeld_ = false;
  std::shared_ptr<Impl> impl_;
};

// The process-wide slow-fade switch.
void enableSlowFade(bool on);
bool slowFadeEnabled();

// Releases the shared denoiser device when its lock comes free within the time; true when released.
bool releaseSharedDevice(int milliseconds);

}  // namespace idle_denoise
