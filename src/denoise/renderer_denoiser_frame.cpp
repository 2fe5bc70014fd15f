// The per-frame decisions around the real-time denoisers: the DLSS Ray Reconstruction gate and its
// failure back-off, the standby release of idle denoiser memory, and the frame-generation decision.

#include <array>
#include <chrono>
#include <mutex>
#include <string>

#include "denoise/denoiser_choice.h"
#include "denoise/denoiser_startup.h"
#include "gpu/vram_accounting.h"
#include "kernels/bindings.h"
#include "platform/clock.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/frame_decisions.h"
#include "renderer/renderer.h"

namespace {

double msOf(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string size(std::uint32_t w, std::uint32_t h) { return platform::formatUInt(w) + "x" + platform::formatUInt(h); }

}  // namespace

// Milliseconds since denoiserEpoch. The last-use stamps that the standby release compares are
// taken on this clock, and 0 among them means that no use was noted yet.
double Renderer::denoiserClockMs() const { return msOf(platform::steadyNow() - denoiserEpoch); }

// --- DLSS Ray Reconstruction ------------------------------------------------------------------------

bool Renderer::dlssRrUsableThisFrame() const {
  if (viewportDenoiserChoice().mode == 2) return false;
  if (!viewportDenoiser_->enabled()) return false;
  if (viewportDenoiser_->options().bypass) return false;
  if (request_.highQualityFrame) return false;
  // Only 0 closes the gate. ensureDlssRr, which probes first where needed, insists on 1.
  if (dlssRrAvailability() == 0) return false;
  if (vramFit.dlssReleased) return false;
  const RayReconstructionDenoiser* rr = viewportDenoiser_->rayReconstruction();
  // A past failure closes the gate only while its delay runs. Afterwards failed() is still true,
  // and the gate must open so that the retry step can end the back-off.
  if (rr && rr->failed() && !dlssRrBackoffElapsed()) return false;
  return true;
}

// Steps the back-off and words the status from the returned n: 0, 1 and 2 announce the delay of
// step n + 1, and from 3 on the text gives up for the session, so n = 3 reads "failed 4 times".
void Renderer::noteDlssRrFailure(std::string& status, const std::string& reason) {
  const std::uint32_t n = rayReconstruction().stepBackoff(platform::steadyNow());
  if (n <= 2) {
    status = "DLSS-RR failed, using NRD (retry in " + platform::formatUInt(dlssRrBackoffSeconds(n + 1)) + " s): " + reason;
  } else {
    status = "DLSS-RR failed " + platform::formatUInt(n + 1) + " times, using NRD for the rest of the session: " + reason;
  }
}

bool Renderer::dlssRrBackoffElapsed() const {
  // Without the Ray Reconstruction form nothing has failed: no delay since the clock's epoch.
  const RayReconstructionDenoiser* rr = viewportDenoiser_->rayReconstruction();
  const auto now = platform::steadyNow();
  return rr ? rr->backoffElapsed(now) : now >= std::chrono::steady_clock::time_point{};
}

void Renderer::noteDlssRrCreateFailure(const std::string& message) {
  rayReconstruction().releaseFeature();
  const std::int32_t failures = rayReconstruction().countFailure();
  std::string& status = dlssRrStatusText();
  // A count of 1 or 2 leaves the back-off alone, so a later frame may try again without a delay; 3
  // starts it.
  if (failures < 3) {
    status = "DLSS-RR retrying after: " + message;
  } else {
    noteDlssRrFailure(status, message);
  }
  platform::writeLogLine(status + " failures=" + platform::formatInt(failures));
}

// Counts like the creation failure, with the same limit of 3, but does not release the feature
// itself. The log sets the traced size beside the feature's render and minimum sizes, so a
// mismatch can be read from one line.
void Renderer::noteDlssRrEvaluateFailure(const std::string& message, std::uint32_t traceW, std::uint32_t traceH) {
  RayReconstructionDenoiser& rr = rayReconstruction();
  const std::int32_t failures = rr.countFailure();
  rr.noteEvaluateError(message, failures < 3);
  std::string& status = dlssRrStatusText();
  if (failures < 3) {
    status = "DLSS-RR retrying after: " + message;
  } else {
    noteDlssRrFailure(status, message);
  }
  platform::writeLogLine(status + " trace=" + size(traceW, traceH) + " feature=" + size(rr.renderWidth(), rr.renderHeight()) +
                         " min=" + size(rr.minWidth(), rr.minHeight()) + " failures=" + platform::formatInt(failures));
}

// True means that creation may go ahead: nothing failed, or the delay is over and the old feature
// was released. False keeps the frame on NRD.
bool Renderer::dlssRrRetryWhenDue() {
  const RayReconstructionDenoiser* state = viewportDenoiser_->rayReconstruction();
  if (!state || !state->failed()) return true;
  if (!dlssRrBackoffElapsed()) return false;
  RayReconstructionDenoiser& rr = rayReconstruction();
  rr.endBackoff();
  rr.releaseFeature();
  platform::writeLogLine("DLSS-RR retrying after " + platform::formatUInt(dlssRrBackoffSeconds(rr.backoffCount())) +
                         " s on NRD (give-up " + platform::formatUInt(rr.backoffCount()) + ")");
  return true;
}

std::array<std::uint32_t, 2> Renderer::dlssRrRenderSize() const {
  const RayReconstructionDenoiser* rr = viewportDenoiser_->rayReconstruction();
  return rr ? std::array<std::uint32_t, 2>{rr->renderWidth(), rr->renderHeight()} : std::array<std::uint32_t, 2>{};
}

std::array<std::uint32_t, 2> Renderer::dlssRrMinimumSize() const {
  const RayReconstructionDenoiser* rr = viewportDenoiser_->rayReconstruction();
  return rr ? std::array<std::uint32_t, 2>{rr->minWidth(), rr->minHeight()} : std::array<std::uint32_t, 2>{};
}

bool Renderer::dlssRrUsedPrevious() const {
  const RayReconstructionDenoiser* rr = viewportDenoiser_->rayReconstruction();
  return rr && rr->usedPrevious();
}

// --- Standby ----------------------------------------------------------------------------------------

void Renderer::releaseDenoisersForStandby(bool allowRelease, bool highQualityStill) {
  // A renderer value of 0 or more wins, and a negative one defers to the shared setting. An
  // outcome of 0 or less switches the release off in the next line.
  const double standbyMs = standbyReleaseMs >= 0.0 ? standbyReleaseMs : vram_accounting::standbyReleaseSeconds();
  if (standbyMs <= 0.0 || highQualityStill || !adaptiveEnabled()) return;
  const double now = denoiserClockMs();
  // No use noted yet: both idle times start now. Measured from 0 instead, a first call at 90000 ms
  // with a 60000 ms standby could release at once.
  if (viewportDenoiser_->lastNrdUseMs() == 0.0) {
    viewportDenoiser_->noteNrdUse(now);
    upscaler->noteUse(now);
  }

  // The NRD pools come back the next time NRD runs.
  NrdDenoiser* nrd = viewportDenoiser_->nrd();
  // chooseDenoiser passes frame.dlssRr as allowRelease, so the pools go only while Ray
  // Reconstruction carries the frame and NRD has rested long enough.
  if (nrd && !nrd->texturePoolsReleased() && allowRelease && now - viewportDenoiser_->lastNrdUseMs() >= standbyMs) {
    const std::uint64_t before = nrd->memoryBytes();
    nrd->releaseTexturePools();
    const std::uint64_t after = nrd->memoryBytes();
    // The subtraction is unsigned, so a grown total is logged as 0 rather than wrapping. The shift
    // by 20 turns bytes into whole MiB, rounded down.
    platform::writeLogLine("STANDBY NRD pools released mb=" + platform::formatUInt((before > after ? before - after : 0) >> 20));
  }

  // The upscaler (the start-up's too) and its inputs; the output stays. ensureFsr rebuilds it.
  if (!upscaler->inStandby() && allowRelease && now - upscaler->lastUseMs() >= standbyMs) {
    // Stays null unless the start-up has finished its upscaler step; an unfinished one is left to
    // the background thread. The lock covers only the move, not the release below.
    FsrUpscalerPtr held{nullptr, &deleteFsrUpscaler};
    if (denoiserStartup) {
      std::lock_guard lock(denoiserStartup->mutex);
      if (denoiserStartup->fsrDone) held = std::move(denoiserStartup->fsr);
    }
    upscaler->releaseForStandby(device.Get(), std::move(held),
                                [this](std::uint32_t slot, DXGI_FORMAT format) { writeTextureUav(slot, format); });
  }

  // Frame generation, after the standby time without camera movement.
  if (frameGeneration->featureMade() && !frameGeneration->presenting()) {
    // cameraChangeTimeMs counts from the steady clock's own epoch, so it must not be compared with
    // now, which counts from denoiserEpoch. This release does not ask allowRelease.
    const double nowMs = msOf(platform::steadyNow().time_since_epoch());
    if (nowMs - cameraChangeTimeMs >= standbyMs) {
      frameGeneration->releaseForStandby();
      platform::writeLogLine("STANDBY FRAME GENERATION released");
    }
  }
}

// --- Frame generation ---------------------------------------------------------------------------------

void Renderer::decideFrameGeneration(const FrameDecisions& frame) {
  FrameGenerationFrameInfo info;
  info.viewportSession = frameGeneration->settings().viewportSession;
  // A failed frame generation reports a multiplier of 0, whatever the support query would answer.
  info.supportedMultiplier = frameGeneration->failed() ? 0 : frameGenerationSupported();
  info.dlssRrCarried = frame.dlssRr;
  info.finalRender = frame.highQuality;
  info.idleImageShown = frame.idle;
  info.specialFrame = frame.panoramaMode != 0;
  info.cameraMoving = frame.cameraMoved;
  info.stillMs = msOf(platform::steadyNow().time_since_epoch()) - cameraChangeTimeMs;
  info.historyReset = frame.resetHistoryForSettings || frame.traceSizeChanged;
  info.cameraCut = frame.bigMove;
  info.frameTimeMs = frameTimeStep;
  info.minimumFrameRate = frameGenerationMinimumFps();
  frameGeneration->decide(info);
}
