/*
 * Builds the NRD instance, then the upscaler and, where wanted, the DLSS availability report on a
 * background thread. The renderer and that thread share one DenoiserStartup record, whose mutex
 * guards the results and their done flags. startDenoiserStartup fills the record and launches the
 * job, which publishes each result as soon as it exists; a failed build leaves a null pointer with
 * its flag set. The thread must be joined before the record goes, because destroying a joinable
 * std::thread ends the process.
 */
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "denoise/denoiser_choice.h"
#include "denoise/denoiser_startup.h"
#include "denoise/dlss_probe.h"
#include "platform/log_line.h"
#include "renderer/renderer.h"

namespace {

// What the start-up thread owns; released when the job ends.
struct StartupJob {
  std::shared_ptr<Renderer::DenoiserStartup> record;
  ComPtr<ID3D12Device> device;
  bool dlss = false;
  std::filesystem::path ngxDataFolder;
  std::filesystem::path kernelFolder;
};

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string seconds(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

bool deviceRemoved(ID3D12Device* device) { return device->GetDeviceRemovedReason() != S_OK; }

void runDenoiserStartup(std::unique_ptr<StartupJob> job) {
  const auto t0 = std::chrono::steady_clock::now();
  Renderer::DenoiserStartup& record = *job->record;

  // 1. NRD.
  NrdDenoiserPtr nrd{nullptr, &deleteNrdDenoiser};
  std::string failure;
  // An exception that left the thread's function would end the process, so each building step
  // catches its own.
  try {
    nrd = NrdDenoiser::create(job->device.Get(), record.width, record.height, 0.0f);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  // Read before the move below, which empties nrd; tested afterwards, each run would be logged as
  // failed.
  const bool nrdFailed = !nrd;
  {
    // Pointer and flag change under one lock, so a reader that sees nrdDone also sees the outcome;
    // null then means that the build failed.
    std::unique_lock lock(record.mutex);
    record.nrd = std::move(nrd);
    record.nrdDone = true;
  }
  record.change.notify_all();
  const double nrdSeconds = secondsSince(t0);
  platform::writeLogLine(seconds("DENOISER STARTUP nrd_s=%.2f", nrdSeconds) +
          (nrdFailed ? " failed (built on the UI thread later)" : ""));

  // 2. The upscaler, for the largest trace the frame hands it.
  FsrUpscalerPtr fsr{nullptr, &deleteFsrUpscaler};
  if (!deviceRemoved(job->device.Get())) {
    try {
      fsr.reset(new FsrUpscaler);
      fsr->create(job->device.Get(), fsrOutputDesc(record.width, record.height));
      // The upscaler can come back from create without being created and without an exception, so
      // it is dropped here and null covers both failures.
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
  // The NRD share is taken off: 3.5 s in total with 2.0 s for NRD logs 1.50.
  platform::writeLogLine(seconds("DENOISER STARTUP fsr_s=%.2f", secondsSince(t0) - nrdSeconds));

  // 3. The DLSS availability report.
  if (job->dlss) {
    if (deviceRemoved(job->device.Get())) {
      // ngxStatusDone stays false on this path, so only allDone tells that no report will come.
      platform::writeLogLine("DENOISER STARTUP dlss skipped: GPU device removed");
    } else {
      NgxStatus status;
      try {
        status = initNgx(job->device.Get(), job->ngxDataFolder, job->kernelFolder, ngxLogEnabled());
      } catch (const std::exception& e) {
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

}  // namespace

void Renderer::startDenoiserStartup() {
  // A renderer without a device (one made empty) has nothing to build on.
  if (denoiserStartup || viewportDenoiser_->nrd() || !device) return;
  auto record = std::make_shared<DenoiserStartup>();
  const auto [outW, outH] = frameOutputSize();
  record->width = outW;
  record->height = outH;
  auto job = std::make_unique<StartupJob>();
  job->record = record;
  job->device = device;
  const RayReconstructionDenoiser* rr = viewportDenoiser_->rayReconstruction();
  job->dlss = viewportDenoiserChoice().mode != 2 && !(rr && rr->probed());
  if (job->dlss) {
    job->ngxDataFolder = ngxDataFolder();
    job->kernelFolder = kernelSets_.folder();
  }
  platform::writeLogLine(std::string("DENOISER STARTUP background nrd=1 dlss=") + (job->dlss ? "1" : "0"));
  // The size and the job are complete before the thread starts, so it reads them without the lock.
  record->thread = std::thread(runDenoiserStartup, std::move(job));
  denoiserStartup = std::move(record);
}

bool Renderer::denoiserStartupRunning() const {
  if (!denoiserStartup) return false;
  std::lock_guard lock(denoiserStartup->mutex);
  // Covers the NRD step alone: the upscaler and the report may still be under way when this turns
  // false.
  return !denoiserStartup->nrdDone;
}

void Renderer::joinDenoiserStartup() {
  if (!denoiserStartup || !denoiserStartup->thread.joinable()) return;
  if (denoiserStartup->thread.get_id() == std::this_thread::get_id())
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  denoiserStartup->thread.join();
}

// The compose kernel is needed in each case, the delta kernel only with the delta pipeline, in the
// same shadow or plain variant that enableNrd loads.
bool denoiserKernelsPresent(Renderer& renderer) {
  const KernelSets& kernels = renderer.kernelSets();
  if (!renderer.isPipelineReady(kernels.folder() / "ray-nrd-compose.dxil")) return false;
  if (!kernels.deltaPipeline()) return true;
  return renderer.isPipelineReady(kernels.folder() /
                                  (kernels.transparentShadows() ? "ray-delta-shadow.dxil" : "ray-delta.dxil"));
}
