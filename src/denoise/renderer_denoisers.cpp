// The Renderer's side of the real-time denoisers: the background start-up and the denoisers' memory;
// the viewport denoiser switched on (Renderer::enableNrd wires an NRD instance, the start-up's or a
// new one, into the renderer with the compose kernel, the per-pixel buffers and the heap views the
// frame's NRD path binds; Renderer::setDenoiserEnabled is the switch the player turns) and the forms
// it takes; the DLSS Ray Reconstruction gate and its failure back-off; and the standby release of
// idle denoiser memory.

#include <array>
#include <chrono>
#include <string>

#include "denoise/denoiser_choice.h"
#include "denoise/denoiser_startup.h"
#include "denoise/dlss_probe.h"
#include "kernels/bindings.h"
#include "platform/clock.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/frame_decisions.h"
#include "renderer/renderer.h"

namespace {
namespace renderer_denoisers_local {

double msOf(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace renderer_denoisers_local
}  // namespace

// --- The background start-up and the denoisers' memory ---------------------------------------------

void Renderer::startDenoiserStartup() {
  // A renderer without a device (one made empty) has nothing to build on.
  if (denoiserSession_.startup() || viewportDenoiser_->nrd() || !device) return;
  const auto [outW, outH] = frameOutputSize();
  const RayReconstructionDenoiser* rr = viewportDenoiser_->rayReconstruction();
  const bool dlss = !ownDenoiserChosen(request_.denoiserChoice) && !(rr && rr->probed());
  denoiserSession_.start(device, outW, outH, dlss, dlss ? ngxDataFolder() : std::filesystem::path(), kernelSets_.folder());
}

bool Renderer::denoiserStartupRunning() const { return denoiserSession_.startupRunning(); }

void Renderer::joinDenoiserStartup() { denoiserSession_.joinStartup(); }

bool denoiserKernelsPresent(Renderer& renderer) {
  const KernelSets& kernels = renderer.kernelSets();
  if (!renderer.isPipelineReady(kernels.folder() / "ray-nrd-compose.dxil")) return false;
  if (!kernels.deltaPipeline()) return true;
  return renderer.isPipelineReady(kernels.folder() /
                                  (kernels.transparentShadows() ? "ray-delta-shadow.dxil" : "ray-delta.dxil"));
}

// The NRD instance's textures and the upscaler's context, with those the start-up still holds.
void Renderer::denoiserMemoryBytes(std::uint64_t& nrdBytes, std::uint64_t& fsrBytes) const {
  const NrdDenoiser* nrd = viewportDenoiser_->nrd();
  nrdBytes = nrd ? nrd->memoryBytes() : 0;
  fsrBytes = upscaler->memoryBytes();
  denoiserSession_.addStartupMemory(nrdBytes, fsrBytes);
}

// --- The viewport denoiser switched on, and its forms ---------------------------------------------

void Renderer::enableNrd(bool bypass, float fixedFrameDuration, bool thirdFlag) {
  // 1. An instance already there: only the switch.
  if (viewportDenoiser_->nrd()) {
    setDenoiserEnabled(true);
    return;
  }
  // 3. The compose kernel; the delta kernel and its image when the renderer traces with them.
  const auto [outW, outH] = frameOutputSize();
  const std::uint64_t pixels = std::uint64_t{outW} * outH;
  ComPtr<ID3D12PipelineState> compose = loadPipeline(kernelSets_.folder() / "ray-nrd-compose.dxil");
  ComPtr<ID3D12Resource> deltaImage;
  if (kernelSets_.deltaPipeline()) {
    const char* delta = kernelSets_.transparentShadows() ? "ray-delta-shadow.dxil" : "ray-delta.dxil";
    kernelSets_.setDeltaPipeline(loadPipeline(kernelSets_.folder() / delta));
    createBuffer(deltaImage, pixels * 16, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true,
                 "delta image");
  }

  // 4. The start-up's instance when it was made for this size without a fixed frame duration.
  NrdDenoiserPtr nrd = denoiserSession_.takeStartupNrd(outW, outH, fixedFrameDuration != 0.0f);
  if (!nrd) nrd = NrdDenoiser::create(device.Get(), outW, outH, fixedFrameDuration);

  // 5. The per-pixel buffers of the trace and the compose kernel.
  ComPtr<ID3D12Resource> pixelRecords, surfaceRecords;
  createBuffer(pixelRecords, pixels * sizeof(kernels::NrdPixelRecord), D3D12_HEAP_TYPE_DEFAULT,
               D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "denoiser pixel records");
  createBuffer(surfaceRecords, pixels * sizeof(kernels::NrdSurfaceRecord), D3D12_HEAP_TYPE_DEFAULT,
               D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "denoiser surface records");

  // 6. The read views at descriptors 3..6 and the write views at 7..13, counted from the heap's start.
  nrd->bindToRendererHeap(uavCpuDescriptor(kernels::kNrdFirstReadSlot), uavCpuDescriptor(kernels::kNrdFirstWriteSlot),
                          bypass);

  // 7. Everything stored; the denoiser on.
  if (deltaImage) traceBindings_.bindRootView(kernels::kRootDelta, deltaImage->GetGPUVirtualAddress());
  NrdResources resources{std::move(compose), std::move(deltaImage), std::move(pixelRecords), std::move(surfaceRecords)};
  if (!resources.deltaImage) resources.deltaImage = viewportDenoiser_->resources().deltaImage;
  setViewportDenoiser(std::make_unique<NrdViewportDenoiser>(std::move(nrd), std::move(resources),
                                                            NrdOptions{bypass, fixedFrameDuration, thirdFlag}));
  viewportDenoiser_->switchOn(true);
  frameCameraState_.dropPreviousMatrix();
}

void Renderer::setDenoiserEnabled(bool on) {
  // A renderer without a device (one made empty) has nothing to build on: only the switch turns.
  if (on && !viewportDenoiser_->nrd() && device) {
    enableNrd(false, 0.0f, true);
    return;
  }
  if (on == viewportDenoiser_->enabled()) return;
  viewportDenoiser_->switchOn(on);
  frameCameraState_.dropPreviousMatrix();
  accumulation_.dropHistory();
}

void Renderer::setViewportDenoiser(std::unique_ptr<ViewportDenoiser> carrier) {
  if (RayReconstructionDenoiser* rr = viewportDenoiser_->rayReconstruction()) {
    rr->setCarrier(std::move(carrier));
  } else {
    std::unique_ptr<ViewportDenoiser> next =
        carrier ? std::move(carrier) : std::make_unique<PassThroughDenoiser>(viewportDenoiser_->options());
    next->takeOverFrom(*viewportDenoiser_);
    viewportDenoiser_ = std::move(next);
  }
}

bool Renderer::dlssInUse() const {
  const RayReconstructionDenoiser* rr = viewportDenoiser_->rayReconstruction();
  return rr && rr->inUse();
}

RayReconstructionDenoiser& Renderer::rayReconstruction() {
  if (!viewportDenoiser_->rayReconstruction()) {
    viewportDenoiser_ = std::make_unique<RayReconstructionDenoiser>(std::move(viewportDenoiser_));
  }
  return *viewportDenoiser_->rayReconstruction();
}

// --- DLSS Ray Reconstruction ------------------------------------------------------------------------

bool Renderer::dlssRrUsableThisFrame() const {
  if (ownDenoiserChosen(request_.denoiserChoice)) return false;
  if (!viewportDenoiser_->enabled()) return false;
  if (viewportDenoiser_->options().bypass) return false;
  if (request_.highQualityFrame) return false;
  if (dlssRrAvailability() == 0) return false;
  if (vramMonitor_.fit().dlssReleased) return false;
  const RayReconstructionDenoiser* rr = viewportDenoiser_->rayReconstruction();
  if (rr && rr->failed() && !dlssRrBackoffElapsed()) return false;
  return true;
}

void Renderer::noteDlssRrFailure(std::string& status, const std::string& reason) {
  DenoiserSession::rrBackoffStep(rayReconstruction(), status, reason);
}

bool Renderer::dlssRrBackoffElapsed() const {
  return DenoiserSession::rrBackoffElapsed(viewportDenoiser_->rayReconstruction());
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
  const double standbyMs = denoiserSession_.standbyMs();
  if (standbyMs <= 0.0 || highQualityStill || !adaptiveEnabled()) return;
  const double now = denoiserSession_.clockMs();
  if (viewportDenoiser_->lastNrdUseMs() == 0.0) {
    viewportDenoiser_->noteNrdUse(now);
    upscaler->noteUse(now);
  }

  // The NRD pools come back the next time NRD runs.
  NrdDenoiser* nrd = viewportDenoiser_->nrd();
  if (nrd && !nrd->texturePoolsReleased() && allowRelease && now - viewportDenoiser_->lastNrdUseMs() >= standbyMs) {
    const std::uint64_t before = nrd->memoryBytes();
    nrd->releaseTexturePools();
    const std::uint64_t after = nrd->memoryBytes();
    platform::writeLogLine("STANDBY NRD pools released mb=" +
                           platform::formatUInt((before > after ? before - after : 0) >> 20));
  }

  // The upscaler (the start-up's too) and its inputs; the output stays. ensureFsr rebuilds it.
  if (!upscaler->inStandby() && allowRelease && now - upscaler->lastUseMs() >= standbyMs) {
    upscaler->releaseForStandby(device.Get(), denoiserSession_.takeFinishedStartupFsr(),
                                [this](std::uint32_t slot, DXGI_FORMAT format) { writeTextureUav(slot, format); });
  }

  // Frame generation, after the standby time without camera movement.
  if (frameGeneration->featureMade() && !frameGeneration->presenting()) {
    const double nowMs = renderer_denoisers_local::msOf(platform::steadyNow().time_since_epoch());
    if (nowMs - frameCameraState_.cameraChangeTimeMs() >= standbyMs) {
      frameGeneration->releaseForStandby();
      platform::writeLogLine("STANDBY FRAME GENERATION released");
    }
  }
}
