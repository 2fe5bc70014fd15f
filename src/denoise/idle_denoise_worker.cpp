// The idle-denoise worker of a controller, the shared denoiser device and the controller's teardown.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "denoise/idle_denoise_impl.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/thread_priority.h"

using Clock = std::chrono::steady_clock;

// Runs denoise jobs on a background thread that belongs to a controller, using one OIDN device
// record that is shared across the program. A job waits in pendingJob until runWorker takes it,
// copies the caller's buffers, holds the device and calls runJob; the result goes back into Impl
// under its mutex. The device passes between users by a busy flag and a condition variable, so its
// mutex is not locked for the length of a job. Impl and the device record are held by shared
// pointers, which lets shutdown detach a worker that is still running.
std::string readGpuSelection() { return platform::environmentString("HALVANE_GPU", 65); }

namespace idle_denoise {
namespace {
namespace idle_denoise_worker_local {

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string formatMs(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", ms);
  return text;
}

bool energyMatchOn() {
  // The variable is read once, on the first call, so a later change has no effect. Only the exact
  // value "0" turns matching off; an unset variable becomes "" and counts as on.
  static const bool on = platform::environmentValue("HALVANE_IDLE_ENERGY_MATCH").value_or("") != "0";
  return on;
}

// Holds the shared device for a scope, waiting as long as it takes.
class DeviceHold {
 public:
  explicit DeviceHold(SharedOidnDevice& device) : device_(device) {
    acquireSharedDevice(device_, Clock::time_point::max());
  }
  // Giving the device back in the destructor also covers exceptions: runWorker catches them
  // outside the hold's scope, so the device is free again by then.
  ~DeviceHold() { giveBackSharedDevice(device_); }
  DeviceHold(const DeviceHold&) = delete;
  DeviceHold& operator=(const DeviceHold&) = delete;

 private:
  SharedOidnDevice& device_;
};

// A device made for another GPU selection is released, so the next job makes it again.
void followGpuSelection(SharedOidnDevice& device) {
  // Runs with the device held, because it may release the denoiser under the feet of another user
  // otherwise.
  const std::string selection = readGpuSelection();
  if (selection == device.gpuSelection) return;
  device.denoiser.releaseAll();
  device.warmKey = 0;
  device.gpuSelection = selection;
}

// Scales the output so that its luminance sum matches the input's (within 0.9..1.3).
float matchEnergy(const float* input, std::vector<float>& output, std::size_t pixels) {
  double in = 0.0, out = 0.0;
  auto luminance = [](const float* p) { return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]; };
  // The input has four floats per pixel and the output three, hence the two strides. Pixels with a
  // negative, zero or non-finite luminance are left out, so a single NaN cannot spoil a sum.
  for (std::size_t i = 0; i < pixels; ++i) {
    const double a = luminance(input + i * 4), b = luminance(output.data() + i * 3);
    if (std::isfinite(a) && a > 0.0) in += a;
    if (std::isfinite(b) && b > 0.0) out += b;
  }
  // A black image on either side gives no usable ratio, so the output stays as it is.
  if (!(out > 1e-12) || !(in > 0.0)) return 1.0f;
  // With in = 200 and out = 100 the ratio 2.0 is cut to 1.3; with in = 95 it is 0.95 and is used
  // as it stands.
  const float scale = std::clamp(static_cast<float>(in / out), 0.9f, 1.3f);
  if (scale != 1.0f) {
    for (float& v : output) v *= scale;
  }
  return scale;
}

}  // namespace idle_denoise_worker_local
}  // namespace

namespace {
namespace idle_denoise_worker_local {

// The program's hold on the shared record, and the mutex that guards that hold.
std::mutex& sharedHoldMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<SharedOidnDevice>& sharedHold() {
  static std::shared_ptr<SharedOidnDevice> hold;
  return hold;
}

}  // namespace idle_denoise_worker_local
}  // namespace

std::shared_ptr<SharedOidnDevice> sharedOidnDevice() {
  std::lock_guard lock(idle_denoise_worker_local::sharedHoldMutex());
  std::shared_ptr<SharedOidnDevice>& hold = idle_denoise_worker_local::sharedHold();
  // The record is made on first use, and again if it is asked for after endSharedDevice.
  if (!hold) hold = std::make_shared<SharedOidnDevice>();
  return hold;
}

void endSharedDevice() {
  // Declared outside the locked block so that, if this was the last reference, the record is
  // destroyed after the mutex is free. A worker that holds its own reference keeps the record
  // alive beyond this call.
  std::shared_ptr<SharedOidnDevice> dropped;
  {
    std::lock_guard lock(idle_denoise_worker_local::sharedHoldMutex());
    dropped = std::move(idle_denoise_worker_local::sharedHold());
  }
}

bool acquireSharedDevice(SharedOidnDevice& device, Clock::time_point deadline) {
  std::unique_lock lock(device.mutex);
  // The predicate is tested before the deadline, so a deadline already past still succeeds when
  // the device is free. On false the caller holds nothing and must not give the device back.
  if (!device.cv.wait_until(lock, deadline, [&] { return !device.busy; })) return false;
  device.busy = true;
  return true;
}

void giveBackSharedDevice(SharedOidnDevice& device) {
  {
    std::lock_guard lock(device.mutex);
    device.busy = false;
  }
  device.cv.notify_all();
}

bool releaseSharedDevice(int milliseconds) {
  const Clock::time_point now = Clock::now();
  // Zero or negative milliseconds leave the deadline at now, which makes this a single try without
  // waiting.
  Clock::time_point deadline = now;
  if (milliseconds > 0) deadline = now + std::chrono::milliseconds(milliseconds);
  const std::shared_ptr<SharedOidnDevice> held = sharedOidnDevice();
  SharedOidnDevice& device = *held;
  if (!acquireSharedDevice(device, deadline)) {
    platform::writeLogLine("IDLE DENOISE shared device busy (a worker is still in OIDN): not released");
    return false;
  }
  device.denoiser.releaseAll();
  // The filters went with the device, so the key of the last warmed size must not match any more.
  device.warmKey = 0;
  giveBackSharedDevice(device);
  return true;
}


void Controller::ensureWorker() {
  if (impl_->worker.joinable()) return;
  // The thread captures its own shared pointers, so both records live until runWorker returns,
  // even if the controller has gone.
  impl_->worker = std::thread([impl = impl_, device = sharedOidnDevice()] { runWorker(impl, device); });
}

void Controller::runWorker(const std::shared_ptr<Impl>& shared, const std::shared_ptr<SharedOidnDevice>& held) {
  platform::setThreadBelowNormal(platform::currentThreadId(), true);
  Impl& s = *shared;
  SharedOidnDevice& device = *held;
  std::vector<float> colorCopy, auxCopy;
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.cv.wait(lock, [&] { return s.stop || s.pendingJob || s.releaseDevice || s.releaseFilters; });
    // A stop wins over a pending job, and a pending job wins over a release request, whose flags
    // stay set until no job is waiting.
    if (s.stop) return;
    if (!s.pendingJob) {
      // When both releases are asked for, the whole device goes, which includes the filters.
      const bool wholeDevice = s.releaseDevice;
      s.releaseDevice = s.releaseFilters = false;
      s.spareResult = {};
      // Waiting for the device can take long, so the controller's mutex is not kept meanwhile.
      lock.unlock();
      const Clock::time_point start = Clock::now();
      {
        idle_denoise_worker_local::DeviceHold hold(device);
        idle_denoise_worker_local::followGpuSelection(device);
        if (wholeDevice) device.denoiser.releaseAll();
        else device.denoiser.releaseFilters();
        device.warmKey = 0;
      }
      platform::writeLogLine(std::string("IDLE DENOISE memory released=") + (wholeDevice ? "device" : "filters") +
                             " ms=" + idle_denoise_worker_local::formatMs(idle_denoise_worker_local::msSince(start)));
      lock.lock();
      if (wholeDevice) s.statusText = "released";
      continue;
    }
    IdleDenoiseJob job = std::move(*s.pendingJob);
    s.pendingJob.reset();
    s.busy = true;
    // A real job reads the caller's buffers through raw pointers. This flag makes shutdown wait
    // until they have been copied; a warm-up brings its own zeros and needs no such wait.
    s.copying = !job.warmUp;
    // Reuses the allocation of an earlier result for the new pixels.
    std::vector<float> pixels = std::move(s.spareResult);
    lock.unlock();
    IdleDenoiseResult result;
    result.pixels = std::move(pixels);
    result.epoch = job.epoch;
    result.samples = job.samples;
    try {
      if (job.color) {
        // Four floats per pixel: 1920 x 1080 gives 8,294,400. auxCopy is twice that long, with
        // albedo in the first half and normals in the second.
        const std::size_t floats = static_cast<std::size_t>(job.width) * job.height * 4;
        colorCopy.assign(job.color, job.color + floats);
        auxCopy.resize(floats * 2);  // the parts the job reads are copied over whole
        if (job.albedo) std::copy(job.albedo, job.albedo + floats, auxCopy.begin());
        if (job.normal) std::copy(job.normal, job.normal + floats, auxCopy.begin() + floats);
        if (s.copyHookForTesting) s.copyHookForTesting();
        job.color = colorCopy.data();
        job.albedo = job.albedo ? auxCopy.data() : nullptr;
        job.normal = job.normal ? auxCopy.data() + floats : nullptr;
      }
    } catch (const std::exception& e) {
      // A failed copy, such as one out of memory, leaves no pointer to the caller's buffers, and
      // the error text makes the run below be skipped.
      job.color = job.albedo = job.normal = nullptr;
      result.error = e.what();
    }
    lock.lock();
    // From here the job reads only the worker's copies, so a shutdown waiting on this flag may go
    // on.
    s.copying = false;
    s.cv.notify_all();
    lock.unlock();
    if (result.error.empty()) {
      try {
        idle_denoise_worker_local::DeviceHold hold(device);
        idle_denoise_worker_local::followGpuSelection(device);
        runJob(s, job, result, device.denoiser, device.warmKey);
      } catch (const std::exception& e) {
        result.ok = false;
        result.error = e.what();
      }
    }
    if (job.warmUp) {
      if (result.ok) {
        platform::writeLogLine("IDLE DENOISE warm-up setup_ms=" + idle_denoise_worker_local::formatMs(result.setupMs) +
                               " total_ms=" + idle_denoise_worker_local::formatMs(result.jobMs));
      }
      // A warm-up delivers no image: it reaches s.result as not ok, without pixels and with epoch
      // 0.
      result.ok = false;
      result.pixels.clear();
      result.epoch = 0;
    }
    lock.lock();
    // The busy flag and the result change under one lock, so whoever sees the worker idle also
    // sees its result.
    s.busy = false;
    s.result = std::move(result);
    s.cv.notify_all();
  }
}

void Controller::runJob(Impl& s, IdleDenoiseJob& job, IdleDenoiseResult& result, OidnDenoiser& denoiser,
                        std::uint64_t& warmKey) {
  // Takes the controller's mutex, which is why runWorker unlocks it before calling runJob.
  auto setStatus = [&s](std::string text) {
    std::lock_guard lock(s.mutex);
    s.statusText = std::move(text);
  };
  double creationMs = 0;
  std::string creationError;
  // The device may come from another controller's job; this controller then logs it once as
  // reused.
  if (denoiser.hasDevice() && !s.deviceLogged) {
    s.deviceLogged = true;
    setStatus(denoiser.description());
    platform::writeLogLine("IDLE DENOISE device=" + denoiser.description() + " reused");
  } else if (!denoiser.hasDevice()) {
    s.deviceLogged = true;
    std::string text;
    if (denoiser.createDevice(text, creationMs)) {
      setStatus(denoiser.description());
      platform::writeLogLine("IDLE DENOISE device=" + denoiser.description() + " init_ms=" +
                             idle_denoise_worker_local::formatMs(creationMs) + (text.empty() ? "" : " note=" + text));
    } else {
      s.denoiserFailed.store(true);
      setStatus("unavailable: " + text);
      creationError = text;
    }
  }
  if (!denoiser.hasDevice()) {
    result.error = creationError.empty() ? "OIDN device unavailable" : creationError;
    return;
  }
  // Packs width from bit 32, height from bit 4 and quality + 1 below it. Height 1080 with quality
  // 1 gives low bits 1080 * 16 + 2 = 17282. Quality + 1 has to stay within 0..15 to keep clear of
  // the height.
  const std::uint64_t key = static_cast<std::uint64_t>(job.width) << 32 |
                            static_cast<std::uint64_t>(job.height) << 4 |
                            static_cast<std::uint64_t>(job.quality + 1);
  const std::size_t pixels = static_cast<std::size_t>(std::max(job.width, 0)) * std::max(job.height, 0);
  std::vector<float> zeros;
  if (job.warmUp) {
    if (denoiser.kind() == 2) return;
    if (key == warmKey) {
      platform::writeLogLine("IDLE DENOISE warm-up reused");
      return;
    }
    // One block holds three planes of four floats per pixel: color at 0, albedo at pixels * 4 and
    // normals at pixels * 8. The warm-up then takes the same path as a real job.
    zeros.assign(pixels * 4 * 3, 0.0f);
    job.color = zeros.data();
    job.albedo = zeros.data() + pixels * 4;
    job.normal = zeros.data() + pixels * 8;
  }
  if (!job.color) return;
  OidnFilterRequest request;
  request.width = job.width;
  request.height = job.height;
  request.color = job.color;
  request.albedo = job.albedo;
  request.normal = job.normal;
  request.colorChannels = request.albedoChannels = request.normalChannels = 4;
  request.hdr = true;
  request.cleanAux = true;
  request.quality = job.quality;
  request.cancel = job.cancel.get();
  request.maxMemoryMB = s.memoryLimitMb;
  OidnTimings timings;
  timings.deviceCreation = creationMs;
  if (s.runHookForTesting) s.runHookForTesting();
  std::string error;
  result.ok = denoiser.run(request, result.pixels, timings, error);
  // matchEnergy reads three floats for each pixel, so an output of another size is left unscaled.
  if (result.ok && idle_denoise_worker_local::energyMatchOn() && result.pixels.size() == pixels * 3) {
    result.energyScale = idle_denoise_worker_local::matchEnergy(job.color, result.pixels, pixels);
  }
  result.error = error;
  result.denoiseMs = timings.prefilter + timings.execute;
  result.jobMs = timings.total;
  result.setupMs = timings.filterSetup;
  // A cancelled run also counts as warmed. Any other failure stores 0, so the next warm-up of this
  // size runs again.
  warmKey = result.ok || error == "cancelled" ? key : 0;
}

void Controller::shutdown() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mutex);
  s.stop = true;
  s.pendingJob.reset();
  if (s.cancelFlag) s.cancelFlag->store(true);
  s.cv.notify_all();
  if (!s.worker.joinable()) return;
  // This wait has no time limit, because the caller may free its buffers once shutdown returns.
  s.cv.wait(lock, [&] { return !s.copying; });
  const bool free = s.cv.wait_until(lock, Clock::now() + std::chrono::seconds(2), [&] { return !s.busy; });
  // Moved out under the lock so that Impl no longer holds a joinable thread. The lock must go
  // before the join, since the worker needs it to see the stop flag.
  std::thread worker = std::move(s.worker);
  lock.unlock();
  if (free) {
    worker.join();
  } else {
    platform::writeLogLine("IDLE DENOISE worker still in OIDN at teardown: detached");
    worker.detach();
  }
}

}  // namespace idle_denoise
