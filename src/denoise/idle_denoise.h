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

// The idle-denoise settings a controller is attached with.
struct IdleDenoiseSettings {
  bool enabled = true;
  std::int32_t delayMs = 250;   // resting time before the idle image starts, 0..5000
  std::int32_t quality = 0;     // 0 high, 1 balanced, 2 fast
  std::int32_t fadeBaseMs = 250;
  std::int32_t firstSamples = 0;  // samples of an epoch's first denoise; 0: the first milestone
  std::int32_t firstQuality = 0;  // quality floor of an epoch's first denoise
};

namespace idle_denoise {

struct SharedOidnDevice;

class Controller {
 public:
  // The state the controller shares with its worker thread (idle_denoise_impl.h).
  struct Impl;

  // Reads HALVANE_OIDN_KEEP, HALVANE_OIDN_RELEASE_MS and HALVANE_IDLE_OIDN_MAX_MB.
  Controller();
  ~Controller() { shutdown(); }
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Takes the settings; settings that turn the denoiser off release its device.
  void attach(const IdleDenoiseSettings& settings);
  // Before a frame: whether the resting view is due for the idle image (written into the renderer's
  // idle flag), the denoiser's memory created or released, a due capture passed on.
  bool updateMemory(Renderer& renderer, bool allow);
  // After a frame: the idle epoch followed, a finished result shown and faded in, the next snapshot
  // asked for or handed to the worker.
  void update(Renderer& renderer, const LightingSettings& lighting);
  // Stops the worker and tears the controller down: waits for a snapshot copy, and at most 2 seconds
  // for a denoiser run, after which the worker is left to end on its own.
  void shutdown();
  // "off", "unavailable", "idle:" and the samples shown, or "waiting".
  std::string statusText() const;

  // Starts the worker thread once.
  void ensureWorker();
  Impl& impl() { return *impl_; }

 private:
  static void runWorker(const std::shared_ptr<Impl>& impl, const std::shared_ptr<SharedOidnDevice>& device);
  static void runJob(Impl& impl, IdleDenoiseJob& job, IdleDenoiseResult& result, OidnDenoiser& denoiser,
                     std::uint64_t& warmKey);
  void setMemoryState(std::uint8_t target, const char* reason, std::int32_t width, std::int32_t height);
  void submitJob(IdleDenoiseJob job);
  void showResult(Renderer& renderer, const IdleDenoiseResult& result, const LightingSettings& lighting);

  std::shared_ptr<Impl> impl_;
};

// The smallest milestone (sample count at which a snapshot is denoised) above samples, 0 when none.
std::uint32_t nextIdleMilestone(std::uint32_t samples);
// The duration of a fade in milliseconds.
double idleFadeMs(std::uint32_t baseMs, float step, bool slow);

// The process-wide slow-fade switch.
void enableSlowFade(bool on);
bool slowFadeEnabled();

// Releases the shared denoiser device when its lock comes free within the time; true when released.
bool releaseSharedDevice(int milliseconds);
// The program's end: drops the program's hold on the shared device's record, which is freed now or when
// the last worker still holding it (one left inside the denoiser at teardown) ends.
void endSharedDevice();

}  // namespace idle_denoise
