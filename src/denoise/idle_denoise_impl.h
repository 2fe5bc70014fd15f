#pragma once

// What an idle-denoise controller shares with its worker thread, the jobs and results they pass, and
// the process-wide denoiser device that all controllers use in turn.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "denoise/idle_denoise.h"
#include "denoise/oidn_denoiser.h"
#include "renderer/idle_image.h"

// A snapshot of the idle image to denoise (four floats per pixel each), or a warm-up without images
// that builds the filters for a size.
struct IdleDenoiseJob : IdleImage::Snapshot {
  std::int32_t quality = 0;
  std::shared_ptr<std::atomic<bool>> cancel;
  bool warmUp = false;
};

struct IdleDenoiseResult {
  std::vector<float> pixels;  // three floats per pixel
  std::uint64_t epoch = 0;    // 0 for a warm-up
  std::uint32_t samples = 0;
  bool ok = false;
  std::string error;
  float energyScale = 1.0f;
  double denoiseMs = 0;  // auxiliary prefilter and main filter
  double jobMs = 0;      // the whole denoiser run
  double setupMs = 0;    // filter creation
};

namespace idle_denoise {

struct Controller::Impl {
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by the mutex:
  std::optional<IdleDenoiseJob> pendingJob;
  std::optional<IdleDenoiseResult> result;
  std::vector<float> spareResult;  // a handled result's pixels, whose memory the next job's result reuses
  bool busy = false;
  bool stop = false;
  bool releaseDevice = false;
  bool releaseFilters = false;
  bool copying = false;
  std::shared_ptr<std::atomic<bool>> cancelFlag;  // the newest job's
  std::string statusText = "not started";

  std::int32_t memoryLimitMb = 0;
  std::thread worker;
  std::atomic<bool> denoiserFailed{false};
  bool deviceLogged = false;  // the worker's

  // The UI thread's:
  using Time = std::chrono::steady_clock::time_point;
  IdleDenoiseSettings settings;
  bool libraryAvailable = false;  // the denoising library was found at construction
  Time stillSince{};
  bool stillValid = false;
  Time enteredAt{};
  std::uint64_t currentEpoch = 0;
  std::uint32_t lastMilestone = 0;
  std::uint32_t lastSamples = 0;
  std::uint64_t lastRestarts = 0;  // the renderer's restart count at the last update
  double releaseDelayMs = 3000.0;
  double interactionSinceMs = -1.0;
  std::uint8_t memoryState = 0;  // 0 none, 1 device without filters and buffers, 2 created
  bool keep = false;
  bool idleDue = false;
  bool fading = false;
  Time fadeStart{};
  std::uint32_t fadeSamples = 0;
  double fadeDurationMs = 0.0;
  Time firstFadeDeadline{};
  Time submittedAt{};
  double captureMs = 0.0;
  std::int32_t submittedQuality = 0;
  double blendMs = 0.0;
  std::uint32_t blendSteps = 0;
  bool captureRequested = false;
  Time captureRequestedAt{};
  std::uint64_t shownEpoch = 0;
  std::uint32_t shownSamples = 0;

  // For tests: called by the worker while it copies a snapshot, and just before a denoiser run.
  std::function<void()> copyHookForTesting;
  std::function<void()> runHookForTesting;
};

// The process-wide device record: busy serialises every use of the denoiser. The program holds it from
// its first use to its end (endSharedDevice); each worker holds it too for as long as its thread runs, so
// a worker left inside the denoiser at teardown keeps it until it returns, and the last holder frees it.
struct SharedOidnDevice {
  std::mutex mutex;
  std::condition_variable cv;
  bool busy = false;
  OidnDenoiser denoiser;
  std::string gpuSelection;  // HALVANE_GPU when the device was made
  std::uint64_t warmKey = 0;  // the filters last built; 0 none
};

// The process-wide record, made on first use (again after endSharedDevice).
std::shared_ptr<SharedOidnDevice> sharedOidnDevice();
// Waits until the device is free or the deadline passes; true when this thread now holds it.
bool acquireSharedDevice(SharedOidnDevice& device, std::chrono::steady_clock::time_point deadline);
void giveBackSharedDevice(SharedOidnDevice& device);

}  // namespace idle_denoise

// The value of HALVANE_GPU (at most 64 characters; empty when unset).
std::string readGpuSelection();
