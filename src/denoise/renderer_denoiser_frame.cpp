// The per-frame decisions around the real-time denoisers: the DLSS Ray Reconstruction gate and its
// failure back-off, the standby release of idle denoiser memory, and the frame-generation decision.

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

double Renderer::denoiserClockMs() const { return msOf(platform::steadyNow() - denoiserEpoch); }

// --- DLSS Ray Reconstruction ------------------------------------------------------------------------

bool Renderer::dlssRrUsableThisFrame() const {
  if (viewportDenoiserChoice().mode == 2) return false;
  if (!denoiserEnabled_) return false;
  if (nrdBypass) return false;
  if (request_.highQualityFrame) return false;
  if (dlssRrAvailability() == 0) return false;
  if (vramFit.dlssReleased) return false;
  if (dlssRrFailed && !dlssRrBackoffElapsed()) return false;
  return true;
}

void Renderer::noteDlssRrFailure(std::string& status, const std::string& reason) {
  dlssRrFailed = true;
  dlssRrLastFailure = platform::steadyNow();
  const std::uint32_t n = dlssRrBackoffCount++;
  if (n <= 2) {
    status = "DLSS-RR failed, using NRD (retry in " + platform::formatUInt(dlssRrBackoffSeconds(n + 1)) + " s): " + reason;
  } else {
    dlssRrGivenUp = true;
    status = "DLSS-RR failed " + platform::formatUInt(n + 1) + " times, using NRD for the rest of the session: " + reason;
  }
}

bool Renderer::dlssRrBackoffElapsed() const {
  if (dlssRrGivenUp) return false;
  return msOf(platform::steadyNow() - dlssRrLastFailure) >= 1000.0 * dlssRrBackoffSeconds(dlssRrBackoffCount);
}

void Renderer::noteDlssRrCreateFailure(const std::string& message) {
  dlssFeature.reset();
  ++dlssRrConsecutiveFailures;
  std::string& status = dlssRrStatusText();
  if (dlssRrConsecutiveFailures < 3) {
    status = "DLSS-RR retrying after: " + message;
  } else {
    noteDlssRrFailure(status, message);
  }
  platform::writeLogLine(status + " failures=" + platform::formatInt(dlssRrConsecutiveFailures));
}

void Renderer::noteDlssRrEvaluateFailure(const std::string& message, std::uint32_t traceW, std::uint32_t traceH) {
  dlssRrLastError = message;
  ++dlssRrConsecutiveFailures;
  std::string& status = dlssRrStatusText();
  if (dlssRrConsecutiveFailures < 3) {
    dlssRrRecreateRequested = true;
    dlssRrResetHistory = true;
    status = "DLSS-RR retrying after: " + message;
  } else {
    noteDlssRrFailure(status, message);
  }
  platform::writeLogLine(status + " trace=" + size(traceW, traceH) + " feature=" + size(dlssRrRenderWidth, dlssRrRenderHeight) +
                         " min=" + size(dlssRrMinWidth, dlssRrMinHeight) +
                         " failures=" + platform::formatInt(dlssRrConsecutiveFailures));
}

bool Renderer::dlssRrRetryWhenDue() {
  if (!dlssRrFailed) return true;
  if (!dlssRrBackoffElapsed()) return false;
  dlssRrFailed = false;
  dlssRrConsecutiveFailures = 2;  // one more failure takes the next back-off step at once
  dlssFeature.reset();
  dlssRrResetHistory = true;
  platform::writeLogLine("DLSS-RR retrying after " + platform::formatUInt(dlssRrBackoffSeconds(dlssRrBackoffCount)) +
                         " s on NRD (give-up " + platform::formatUInt(dlssRrBackoffCount) + ")");
  return true;
}

// --- Standby ----------------------------------------------------------------------------------------

void Renderer::releaseDenoisersForStandby(bool allowRelease, bool highQualityStill) {
  const double standbyMs = standbyReleaseMs >= 0.0 ? standbyReleaseMs : vram_accounting::standbyReleaseSeconds();
  if (standbyMs <= 0.0 || highQualityStill || !adaptiveEnabled_) return;
  const double now = denoiserClockMs();
  if (lastNrdUseMs == 0.0) lastNrdUseMs = lastFsrUseMs = now;

  // The NRD pools come back the next time NRD runs.
  if (nrdDenoiser && !nrdDenoiser->texturePoolsReleased() && allowRelease && now - lastNrdUseMs >= standbyMs) {
    const std::uint64_t before = nrdDenoiser->memoryBytes();
    nrdDenoiser->releaseTexturePools();
    const std::uint64_t after = nrdDenoiser->memoryBytes();
    platform::writeLogLine("STANDBY NRD pools released mb=" + platform::formatUInt((before > after ? before - after : 0) >> 20));
  }

  // The upscaler (the start-up's too) and its inputs; the output stays. ensureFsr rebuilds it.
  if (!fsrStandby && allowRelease && now - lastFsrUseMs >= standbyMs) {
    FsrUpscalerPtr held{nullptr, &deleteFsrUpscaler};
    if (denoiserStartup) {
      std::lock_guard lock(denoiserStartup->mutex);
      if (denoiserStartup->fsrDone) held = std::move(denoiserStartup->fsr);
    }
    if (held || fsrUpscaler) {
      std::uint64_t bytes = (held ? held->memoryBytes() : 0) + (fsrUpscaler ? fsrUpscaler->memoryBytes() : 0);
      held.reset();
      fsrUpscaler.reset();
      fsrUpscalerExists = false;
      const std::pair<ComPtr<ID3D12Resource>*, DXGI_FORMAT> inputs[] = {{&fsrColor, DXGI_FORMAT_R16G16B16A16_FLOAT},
                                                                        {&fsrDepth, DXGI_FORMAT_R32_FLOAT},
                                                                        {&fsrMotion, DXGI_FORMAT_R16G16_FLOAT},
                                                                        {&fsrReactive, DXGI_FORMAT_R8_UNORM}};
      std::uint32_t slot = kernels::kFsrFirstInputSlot;
      for (const auto& [texture, format] : inputs) {
        if (*texture) {
          const D3D12_RESOURCE_DESC desc = (*texture)->GetDesc();
          bytes += device->GetResourceAllocationInfo(0, 1, &desc).SizeInBytes;
          texture->Reset();
          writeTextureUav(slot, format);  // no view is left on a released texture
        }
        ++slot;
      }
      fsrStandby = true;
      platform::writeLogLine("STANDBY FSR released mb=" + platform::formatUInt(bytes >> 20));
    }
  }

  // Frame generation, after the standby time without camera movement.
  if (frameGenerationFeatureMade && !frameGenerationActive) {
    const double nowMs = msOf(platform::steadyNow().time_since_epoch());
    if (nowMs - cameraChangeTimeMs >= standbyMs) {
      releaseFrameGeneration();
      frameGenerationFeatureMade = false;
      platform::writeLogLine("STANDBY FRAME GENERATION released");
    }
  }
}

// --- Frame generation ---------------------------------------------------------------------------------

void Renderer::decideFrameGeneration(const FrameDecisions& frame) {
  FrameGenerationFrameInfo info;
  info.viewportSession = frameGenerationSettings.viewportSession;
  info.supportedMultiplier = frameGenerationFailed ? 0 : frameGenerationSupported();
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
  frameGenerationLast = frameGenerationDecision(frameGenerationSettings, info, frameGenerationRunning);
}
