/*
 * Builds the denoiser and upscaler objects on a background thread and hands them to the frame's
 * thread through a shared record, and words the Ray Reconstruction status as failures, back-offs
 * and retries occur. The job fills the record in a fixed order (NRD, upscaler, DLSS report, all
 * done), setting a flag under the mutex after each result. The take functions test those flags and
 * move the objects out, so each object has one owner at a time. Failures one and two in a row ask
 * for a plain retry; from the third on, the caller's back-off step decides.
 */
#include "denoise/denoiser_session.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "denoise/denoiser_frame_rules.h"
#include "denoise/denoiser_startup.h"
#include "denoise/dlss_probe.h"
#include "denoise/viewport_denoiser.h"
#include "gpu/vram_accounting.h"
#include "platform/clock.h"
#include "platform/log_line.h"
#include "platform/text.h"

namespace {
namespace denoiser_session_local {

// What the start-up thread owns; released when the job ends.
struct StartupJob {
  // Shared with the session, so the record stays valid for the whole job even if the session lets
  // go of it first.
  std::shared_ptr<DenoiserStartup> record;
  ComPtr<ID3D12Device> device;
  bool dlss = false;
  std::filesystem::path ngxDataFolder;
  std::filesystem::path kernelFolder;
};

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The format must take exactly one double; text beyond 63 characters is cut off rather than
// overflowing the buffer.
std::string seconds(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string size(std::uint32_t w, std::uint32_t h) { return platform::formatUInt(w) + "x" + platform::formatUInt(h); }

bool deviceRemoved(ID3D12Device* device) { return device->GetDeviceRemovedReason() != S_OK; }

// Runs the slow creation calls without the mutex and takes it only to publish, so the frame's
// thread is never held up by a creation through the lock. Creation errors are caught at each step,
// because an exception leaving a thread function ends the process, and a failed step still sets
// its done flag so that no waiter hangs.
void runDenoiserStartup(std::unique_ptr<StartupJob> job) {
  const auto t0 = std::chrono::steady_clock::now();
  DenoiserStartup& record = *job->record;

  // 1. NRD.
  NrdDenoiserPtr nrd{nullptr, &deleteNrdDenoiser};
  std::string failure;
  try {
    // The size is read without the lock because it was set before the thread began and the job
    // never changes it. The instance is made with 0.0f, which is why takeStartupNrd refuses it to
    // a caller with a fixed frame duration.
    nrd = NrdDenoiser::create(job->device.Get(), record.width, record.height, 0.0f);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  // Read before the move below, which leaves nrd null even after a success.
  const bool nrdFailed = !nrd;
  {
    std::unique_lock lock(record.mutex);
    record.nrd = std::move(nrd);
    record.nrdDone = true;
  }
  // Wakes a frame thread waiting in takeStartupNrd, which can go on while the upscaler is still
  // being built.
  record.change.notify_all();
  const double nrdSeconds = secondsSince(t0);
  platform::writeLogLine(seconds("DENOISER STARTUP nrd_s=%.2f", nrdSeconds) +
                         (nrdFailed ? " failed (built on the UI thread later)" : ""));

  // 2. The upscaler, for the largest trace the frame hands it.
  FsrUpscalerPtr fsr{nullptr, &deleteFsrUpscaler};
  // NRD creation may have taken long enough for the device to be lost; the step is then skipped
  // but still marked done, with a null context.
  if (!deviceRemoved(job->device.Get())) {
    try {
      fsr.reset(new FsrUpscaler);
      fsr->create(job->device.Get(), fsrOutputDesc(record.width, record.height));
      // A create that returns without throwing can still leave no context, and such an object must
      // not be handed on.
      if (!fsr->isCreated()) fsr.reset();
    } catch (const std::exception& e) {
      fsr.reset();
      platform::writeLogLine(std::string("DENOISER STARTUP fsr failed: ") + e.what());
    } catch (...) {
      fsr.reset();
    }
  }
  {
    std::lock_guard lock(record.mutex);
    record.fsr = std::move(fsr);
    record.fsrDone = true;
  }
  // The NRD time is taken off the total: 1.80 s since the start with 1.20 s for NRD logs 0.60.
  platform::writeLogLine(seconds("DENOISER STARTUP fsr_s=%.2f", secondsSince(t0) - nrdSeconds));

  // 3. The DLSS availability report.
  if (job->dlss) {
    if (deviceRemoved(job->device.Get())) {
      platform::writeLogLine("DENOISER STARTUP dlss skipped: GPU device removed");
    } else {
      NgxStatus status;
      try {
        status = initNgx(job->device.Get(), job->ngxDataFolder, job->kernelFolder, ngxLogEnabled());
      } catch (const std::exception& e) {
        // The error text travels in the status itself, and the report is still marked done, so the
        // frame's thread receives the reason.
        status.rrText = e.what();
      } catch (...) {
        status.rrText = "unknown error";
      }
      std::lock_guard lock(record.mutex);
      record.ngxStatus = std::move(status);
      record.ngxStatusDone = true;
    }
  }

  // 4. Done.
  {
    std::lock_guard lock(record.mutex);
    record.allDone = true;
  }
  record.change.notify_all();
  platform::writeLogLine(seconds("DENOISER STARTUP done s=%.2f", secondsSince(t0)));
}

}  // namespace denoiser_session_local
}  // namespace

DenoiserSession::DenoiserSession() : epoch_(platform::steadyNow()) {}

double DenoiserSession::clockMs() const {
  return std::chrono::duration<double, std::milli>(platform::steadyNow() - epoch_).count();
}

double DenoiserSession::standbyMs() const {
  return standbyMs_ >= 0.0 ? standbyMs_ : vram_accounting::standbyReleaseSeconds();
}

// --- The background start-up ------------------------------------------------------------------------

void DenoiserSession::start(const ComPtr<ID3D12Device>& device, std::uint32_t width, std::uint32_t height, bool dlss,
                            const std::filesystem::path& ngxDataFolder, const std::filesystem::path& kernelFolder) {
  if (startup_) return;
  auto record = std::make_shared<DenoiserStartup>();
  record->width = width;
  record->height = height;
  auto job = std::make_unique<denoiser_session_local::StartupJob>();
  job->record = record;
  job->device = device;
  job->dlss = dlss;
  if (dlss) {
    job->ngxDataFolder = ngxDataFolder;
    job->kernelFolder = kernelFolder;
  }
  platform::writeLogLine(std::string("DENOISER STARTUP background nrd=1 dlss=") + (dlss ? "1" : "0"));
  // The job is complete before the thread starts, and the record is kept only afterwards: if
  // thread creation throws, startup_ stays null and a later start can try again.
  record->thread = std::thread(denoiser_session_local::runDenoiserStartup, std::move(job));
  startup_ = std::move(record);
}

void DenoiserSession::adoptStartup(std::shared_ptr<DenoiserStartup> record) {
  if (!startup_) startup_ = std::move(record);
}

bool DenoiserSession::startupRunning() const {
  if (!startup_) return false;
  std::lock_guard lock(startup_->mutex);
  return !startup_->nrdDone;
}

void DenoiserSession::joinStartup() {
  // A record adopted without a thread, or one already joined, is not joinable, so repeated calls
  // do nothing.
  if (!startup_ || !startup_->thread.joinable()) return;
  if (startup_->thread.get_id() == std::this_thread::get_id())
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  startup_->thread.join();
}

void DenoiserSession::joinStartupIfOver() {
  if (!startup_ || !startup_->thread.joinable()) return;
  bool over = false;
  {
    std::lock_guard lock(startup_->mutex);
    over = startup_->allDone;
  }
  // The join comes after the lock is released, because it may have to wait for the thread to
  // finish its last log line.
  if (over) joinStartup();
}

NrdDenoiserPtr DenoiserSession::takeStartupNrd(std::uint32_t width, std::uint32_t height, bool fixedFrameDuration) {
  NrdDenoiserPtr nrd{nullptr, &deleteNrdDenoiser};
  if (!startup_) return nrd;
  DenoiserStartup& record = *startup_;
  std::unique_lock lock(record.mutex);
  // The wait gives up the mutex so the job can publish, and the predicate covers a notification
  // sent before the wait began. An adopted record needs nrdDone set, or someone to set it, or this
  // blocks forever.
  record.change.wait(lock, [&record] { return record.nrdDone; });
  if (!fixedFrameDuration && record.width == width && record.height == height) nrd = std::move(record.nrd);
  // Destroys an instance that did not fit, so its memory is not held for a size nobody asked for;
  // after a successful move this does nothing.
  record.nrd.reset();
  return nrd;
}

bool DenoiserSession::takeStartupFsr(std::uint32_t width, std::uint32_t height, FsrUpscalerPtr& taken) {
  if (!startup_) return true;
  std::lock_guard lock(startup_->mutex);
  if (!startup_->fsrDone) return false;
  // On a size mismatch taken is left as it was and the context is destroyed below: one made for
  // 1920x1080 and asked for at 2560x1440 yields true without a context, so the caller must test
  // taken.
  if (startup_->width == width && startup_->height == height) taken = std::move(startup_->fsr);
  startup_->fsr.reset();
  return true;
}

// Unlike takeStartupFsr, this checks no size and never discards: a context still being built stays
// with the job and lands in the record later.
FsrUpscalerPtr DenoiserSession::takeFinishedStartupFsr() {
  FsrUpscalerPtr held{nullptr, &deleteFsrUpscaler};
  if (startup_) {
    std::lock_guard lock(startup_->mutex);
    if (startup_->fsrDone) held = std::move(startup_->fsr);
  }
  return held;
}

bool DenoiserSession::startupNgxStatus(NgxStatus& status, bool& copied) const {
  copied = false;
  if (!startup_) return true;
  std::lock_guard lock(startup_->mutex);
  // Tests allDone and not ngxStatusDone, since a job without DLSS or with a removed device never
  // sets the latter; such a job gives true with copied false.
  if (!startup_->allDone) return false;
  if (startup_->ngxStatusDone) {
    // Copied and not moved, so the report can be read again.
    status = startup_->ngxStatus;
    copied = true;
  }
  return true;
}

// Adds to the caller's totals without resetting them; objects already taken are no longer counted
// here.
void DenoiserSession::addStartupMemory(std::uint64_t& nrdBytes, std::uint64_t& fsrBytes) const {
  if (!startup_) return;
  std::lock_guard lock(startup_->mutex);
  if (startup_->nrd) nrdBytes += startup_->nrd->memoryBytes();
  if (startup_->fsr) fsrBytes += startup_->fsr->memoryBytes();
}

// --- DLSS Ray Reconstruction's status and failures ----------------------------------------------------

void DenoiserSession::noteRrProbe(bool available, const std::string& unavailableText) {
  rrStatus_ = available ? std::string("DLSS Ray Reconstruction available") : unavailableText;
  platform::writeLogLine("DLSS-RR " + (available ? std::string("available") : "unavailable: " + unavailableText));
}

void DenoiserSession::noteRrReady(const char* qualityName, std::uint32_t renderWidth, std::uint32_t renderHeight) {
  rrStatus_ = std::string("DLSS Ray Reconstruction ") + qualityName + " " +
              denoiser_session_local::size(renderWidth, renderHeight);
}

void DenoiserSession::rrBackoffStep(RayReconstructionDenoiser& rr, std::string& status, const std::string& reason) {
  // With n at 0 to 2 the text promises a retry after the delay of step n + 1; n = 3 reads "failed
  // 4 times" and gives up for the session.
  const std::uint32_t n = rr.stepBackoff(platform::steadyNow());
  if (n <= 2) {
    status =
        "DLSS-RR failed, using NRD (retry in " + platform::formatUInt(dlssRrBackoffSeconds(n + 1)) + " s): " + reason;
  } else {
    status =
        "DLSS-RR failed " + platform::formatUInt(n + 1) + " times, using NRD for the rest of the session: " + reason;
  }
}

bool DenoiserSession::rrBackoffElapsed(const RayReconstructionDenoiser* rr) {
  // Without the Ray Reconstruction form nothing has failed: no delay since the clock's epoch.
  const auto now = platform::steadyNow();
  return rr ? rr->backoffElapsed(now) : now >= std::chrono::steady_clock::time_point{};
}

void DenoiserSession::noteRrCreateFailure(RayReconstructionDenoiser& rr, const std::string& message,
                                          const RrBackoff& backoff) {
  // Released before the failure is counted, so a half-built feature is gone whichever branch
  // follows.
  rr.releaseFeature();
  const std::int32_t failures = rr.countFailure();
  if (failures < 3) {
    rrStatus_ = "DLSS-RR retrying after: " + message;
  } else {
    // The callback writes straight into rrStatus_, so it must fill the text before returning for
    // the log line below to carry it. It must not be empty, since calling an empty function
    // throws.
    backoff(rrStatus_, message);
  }
  platform::writeLogLine(rrStatus_ + " failures=" + platform::formatInt(failures));
}

void DenoiserSession::noteRrEvaluateFailure(RayReconstructionDenoiser& rr, const std::string& message,
                                            std::uint32_t traceWidth, std::uint32_t traceHeight,
                                            const RrBackoff& backoff) {
  using denoiser_session_local::size;
  const std::int32_t failures = rr.countFailure();
  // The flag is true for the first two failures in a row, matching the retry text below, and false
  // once the back-off takes over.
  rr.noteEvaluateError(message, failures < 3);
  if (failures < 3) {
    rrStatus_ = "DLSS-RR retrying after: " + message;
  } else {
    backoff(rrStatus_, message);
  }
  platform::writeLogLine(rrStatus_ + " trace=" + size(traceWidth, traceHeight) +
                         " feature=" + size(rr.renderWidth(), rr.renderHeight()) +
                         " min=" + size(rr.minWidth(), rr.minHeight()) + " failures=" + platform::formatInt(failures));
}

bool DenoiserSession::rrRetryWhenDue(RayReconstructionDenoiser* rr) {
  // True means Ray Reconstruction may be tried now; false keeps the caller on NRD for this frame.
  if (!rr || !rr->failed()) return true;
  if (!rrBackoffElapsed(rr)) return false;
  rr->endBackoff();
  // The feature is dropped as the back-off ends, so the retry has to build a new one and cannot
  // reuse the one that failed.
  rr->releaseFeature();
  platform::writeLogLine("DLSS-RR retrying after " + platform::formatUInt(dlssRrBackoffSeconds(rr->backoffCount())) +
                         " s on NRD (give-up " + platform::formatUInt(rr->backoffCount()) + ")");
  return true;
}
