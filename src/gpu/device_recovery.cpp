/*
 * Brings a running player back after its graphics device is lost, or gives up by relaunching the
 * program. The recovery saves the camera, tears down the idle denoiser and the renderer, releases
 * the objects that outlive them, and then probes whether the adapter hands out a working device
 * before it starts the reload. That order matters: D3D12 keeps one device per adapter in a
 * process, so a reference left behind makes the probe get the removed device again.
 */
#include "gpu/device_recovery.h"

#include <algorithm>
#include <chrono>

#include "renderer/event_log.h"
#include "app/player_app.h"
#include "denoise/denoiser_choice.h"
#include "denoise/idle_denoise.h"
#include "gpu/adapter_selection.h"
#include "gpu/device_object_registry.h"
#include "gpu/failure.h"
#include "gpu/pipeline_registry.h"
#include "gpu/relaunch_handoff.h"
#include "platform/clock.h"
#include "platform/d3d12/d3d12.h"
#include "platform/folders.h"
#include "platform/log_line.h"
#include "platform/text.h"

namespace {
namespace device_recovery_local {

// The relaunch ends this process without destroying the application: the threads that its destructors
// would join are joined here where that takes no time (those still at work are left running).
void joinFinishedThreads(player::PlayerApp& app) {
  // The done flag is tested first, so the join waits at most for a thread that has already
  // finished its job.
  if (app.loadThread.joinable() && app.loadJob && app.loadJob->done.load()) app.loadThread.join();
  if (app.renderer) app.renderer->joinFinishedThreads();
}

}  // namespace device_recovery_local
}  // namespace

bool recoverFromDeviceLoss(player::PlayerApp& app, const std::string& error) {
  if (!app.openedPackage) return false;
  const bool scripted = app.scriptedInput != nullptr;
  const auto beforeRelaunchEnd = [&app] { device_recovery_local::joinFinishedThreads(app); };
  // Tested before the increment: calls one to three recover in place and the fourth relaunches. A
  // scripted run never relaunches; it returns false and leaves the error to the caller.
  if (app.recoveryAttempts >= kMaxDeviceRecoveries) {
    if (!scripted) {
      relaunchAfterDeviceLoss("3 recoveries", app.openedPackage->packagePath, platform::startFolder(),
                              beforeRelaunchEnd);
    }
    return false;
  }
  ++app.recoveryAttempts;

  app.cancelVideoExport("The graphics driver reset; the video export stopped.");
  app.stopPathPlayback("gpu recovery");

  platform::writeLogLine("PLAYER GPU RECOVERY attempt=" + platform::formatUInt(app.recoveryAttempts) +
                         " error=" + error);
  player::writeEvent(app.eventLog, "gpu_recovery",
                     {player::EventField::fromInt("attempt", static_cast<std::int64_t>(app.recoveryAttempts))});

  // Read before the renderer is destroyed below, so the reload can keep the view.
  if (app.renderer) {
    app.restoreCamera = app.camera();
    app.restoreFieldOfView = app.lighting.fieldOfView;
  }
  if (app.idleDenoiser) {
    app.idleDenoiser->shutdown();
    app.idleDenoiser.reset();
  }
  app.renderer.reset();
  // A loss of the next device is recorded and counted anew.
  (void)gpu::takePendingDeviceLoss();
  gpu::releaseDeviceObjects();

  const int probe = gpu::probeFreshDevice(10.0);
  if (probe != 0) {
    if (!scripted) {
      relaunchAfterDeviceLoss(probe == 1 ? "the removed device is still referenced in this process"
                                         : "no new GPU device could be created",
                              app.openedPackage->packagePath, platform::startFolder(), beforeRelaunchEnd);
    }
    return false;
  }
  if (app.recoveryAttempts >= 2) enterGpuSafeMode("second GPU device loss");

  app.recoveryNoticePending = true;
  app.startLoad(app.openedPackage->packagePath, true);
  // Set once the load has begun, which starts from an empty status line.
  app.uiState.statusLine = "The graphics driver reset; reloading the scene";
  return true;
}

namespace gpu {

int probeFreshDevice(double budgetSeconds) {
  const ComPtr<IDXGIAdapter1> adapter = adapterChoice();
  const auto start = platform::steadyNow();
  // Waits run 250, 500, 1000 and then 2000 ms. With a budget of 10 s and attempts that fail at
  // once, tries fall at 0, 0.25, 0.75, 1.75, 3.75, 5.75, 7.75 and 9.75 s; another 2 s wait would
  // pass 10, so the result is 2.
  std::int64_t backoffMs = 250;
  for (std::int32_t attempt = 1;; ++attempt) {
    ComPtr<ID3D12Device> probe;
    const HRESULT hr = adapter ? D3D12CreateDevice(adapter.Get(), D3D_FEATURE_LEVEL_12_0,
                                                   IID_PPV_ARGS(probe.GetAddressOf()))
                               : DXGI_ERROR_NOT_FOUND;
    const double seconds = std::chrono::duration<double>(platform::steadyNow() - start).count();
    const std::string head = "GPU RECOVERY device probe attempt=" + platform::formatInt(attempt);
    if (SUCCEEDED(hr) && probe) {
      // A successful create is not enough: while old references remain, D3D12 returns the existing
      // removed device, which only its removed reason reveals.
      const bool held = FAILED(probe->GetDeviceRemovedReason());
      platform::writeLogLine(head + " result=" + (held ? "still-held" : "fresh") +
                             " seconds=" + platform::formatGeneral(seconds));
      return held ? 1 : 0;
    }
    platform::writeLogLine(head + " create failed hr=0x" + platform::formatHex(static_cast<std::uint32_t>(hr)) +
                           " seconds=" + platform::formatGeneral(seconds));
    // The first two such failures are retried after a wait; from the third attempt on they count
    // as a held device.
    if ((hr == DXGI_ERROR_DEVICE_REMOVED || hr == DXGI_ERROR_DEVICE_HUNG) && attempt >= 3) {
      platform::writeLogLine("GPU RECOVERY device probe result=still-held (the removed device is still referenced)");
      return 1;
    }
    if (budgetSeconds < static_cast<double>(backoffMs) / 1000.0 + seconds) return 2;
    platform::passTime(std::chrono::milliseconds(backoffMs));
    backoffMs = std::min<std::int64_t>(backoffMs * 2, 2000);
  }
}

void releaseDeviceObjects() {
  releaseNgxIfUnused();
  (void)idle_denoise::releaseSharedDevice(2000);
  DeviceObjectRegistry::instance().clear();
  PipelineRegistry::reset();
}

}  // namespace gpu
