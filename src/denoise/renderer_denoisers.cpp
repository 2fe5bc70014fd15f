// The Renderer's side of the real-time denoisers, the upscaler and frame generation, in the frame's
// terms: the background start-up and the denoisers' memory; the viewport denoiser switched on
// (Renderer::enableNrd wires an NRD instance into the renderer; Renderer::setDenoiserEnabled is the
// switch the player turns) and its forms; the DLSS Ray Reconstruction gate, its feature, its passes
// and its failure back-off; the upscaler made ready and its passes; the frame's NRD path; the standby
// release of idle denoiser memory; and frame generation: the supported multiplier, the frame's
// decision and step, the hand-over of a frame's job to the presenter, the present staging textures and
// the capture of two jobs as image files.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "denoise/denoiser_choice.h"
#include "denoise/denoiser_frame_rules.h"
#include "denoise/denoiser_passes.h"
#include "denoise/denoiser_startup.h"
#include "denoise/dlss_probe.h"
#include "denoise/frame_generation.h"
#include "denoise/ngx_pin.h"
#include "denoise/ngx_status.h"
#include "denoise/upscaler.h"
#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "kernels/bindings.h"
#include "platform/clock.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/frame_decisions.h"
#include "renderer/image_encoding.h"
#include "renderer/render_elements.h"
#include "renderer/renderer.h"
#include "renderer/view_projection.h"

namespace {
namespace renderer_denoisers_local {

double msOf(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::uint32_t groupsOf(std::uint32_t pixels) { return (pixels + 7) / 8; }

// The DLSS Ray Reconstruction guides the evaluation reads (of colour, diffuse albedo, specular albedo,
// normals and roughness, depth, motion, specular hit distance).
constexpr std::size_t kDepthGuide = 4, kMotionGuide = 5;
// The jobs whose images the capture keeps.
constexpr std::uint64_t kFirstCapturedJob = 120, kLastCapturedJob = 121;

struct CaptureState {
  std::filesystem::path folder;
  std::uint64_t jobs = 0;
  std::vector<std::pair<std::filesystem::path, FloatImage>> pending;
};

CaptureState& captureState() {
  static CaptureState state = [] {
    CaptureState s;
    const std::optional<std::string> value = platform::environmentValue("HALVANE_FG_CAPTURE");
    if (value && platform::utf16Length(*value) <= 259) s.folder = std::filesystem::path(*value);
    return s;
  }();
  return state;
}

}  // namespace renderer_denoisers_local
}  // namespace

// --- What the denoisers' pass recording takes of the renderer ----------------------------------------

DenoiserPassContext Renderer::denoiserPassContext(FrameDecisions& frame) {
  DenoiserPassContext c;
  c.device = device.Get();
  c.list = commandList.Get();
  c.heap = uavHeap.Get();
  c.heapBase = static_cast<std::uint32_t>(uavHeapBase);
  c.frame = &traceBindings_.frameConstants().frame;
  c.jitterIndex = static_cast<std::uint32_t>(accumulation_.jitterIndex());
  c.jitter = accumulation_.frameJitter();
  c.frameTimeMs = frameCameraState_.frameTimeStep();
  c.uavBarrier = [this](ID3D12Resource* resource) { uavBarrier(resource); };
  c.transition = [this](ID3D12Resource* resource, D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after) {
    transitionResource(resource, before, after);
  };
  c.bindShared = [this, &frame] { recordBindings(frame, false); };
  return c;
}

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
  fsrBytes = upscaler_->memoryBytes();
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
    upscaler_->noteUse(now);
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
  if (!upscaler_->inStandby() && allowRelease && now - upscaler_->lastUseMs() >= standbyMs) {
    upscaler_->releaseForStandby(device.Get(), denoiserSession_.takeFinishedStartupFsr(),
                                [this](std::uint32_t slot, DXGI_FORMAT format) { writeTextureUav(slot, format); });
  }

  // Frame generation, after the standby time without camera movement.
  if (frameGeneration_->featureMade() && !frameGeneration_->presenting()) {
    const double nowMs = renderer_denoisers_local::msOf(platform::steadyNow().time_since_epoch());
    if (nowMs - frameCameraState_.cameraChangeTimeMs() >= standbyMs) {
      frameGeneration_->releaseForStandby();
      platform::writeLogLine("STANDBY FRAME GENERATION released");
    }
  }
}

bool Renderer::ensureDlssRr(std::uint32_t& renderWidth, std::uint32_t& renderHeight) {
  renderWidth = renderHeight = 0;
  // 1. The take-over of the NGX status, once per renderer.
  if (!rayReconstruction().probed()) {
    NgxStatus status;
    bool copied = false;
    if (!denoiserSession_.startupNgxStatus(status, copied)) return false;  // NRD carries the frame meanwhile
    rayReconstruction().markProbed();
    const std::filesystem::path dataFolder = ngxDataFolder();
    if (!copied) status = initNgx(device.Get(), dataFolder, kernelSets_.folder(), ngxLogEnabled());
    probeDlss(device.Get(), status, kernelSets_.folder(), dataFolder);
    setDlssRrAvailability(status.rrAvailable ? 1 : 0);
    denoiserSession_.noteRrProbe(status.rrAvailable, status.rrText);
  }
  // 2, 3. Available, and no back-off in force (one whose delay has passed is retried).
  if (dlssRrAvailability() != 1) return false;
  if (!denoiserSession_.rrRetryWhenDue(viewportDenoiser_->rayReconstruction())) return false;

  try {
    // 4. The render size of the quality.
    const auto [outW, outH] = frameOutputSize();
    const std::uint32_t quality = std::min<std::uint32_t>(request_.denoiserChoice.dlssQuality, 4);
    std::uint32_t rw = 0, rh = 0;
    if (!dlssOptimalRenderSize(false, quality, outW, outH, rw, rh)) {
      throw std::runtime_error("DLSS-RR has no render size for this output");
    }
    // 5, 6. Kept while nothing changed.
    RayReconstructionDenoiser& rr = rayReconstruction();
    if (rr.takeRecreateRequest()) rr.releaseFeature();
    ID3D12Resource* kept = upscaler_->output();
    const bool outputKept = kept && kept->GetDesc().Width == outW && kept->GetDesc().Height == outH;
    if (!(rr.feature() && rr.feature()->isCreated() && rr.quality() == quality && rr.renderWidth() == rw &&
          rr.renderHeight() == rh && outputKept)) {
      // 7. Built again.
      rr.releaseFeature();
      const DenoiserBuildContext build{device.Get(), commandList.Get(), kernelSets_.folder(),
                                       [this](const std::string& name) { return loadComputePipeline(name); },
                                       [this](std::uint32_t slot) {
                                         return uavCpuDescriptor(static_cast<std::uint32_t>(uavHeapBase) + slot);
                                       }};
      denoiser_passes::buildRayReconstruction(build, rr, *upscaler_, quality, rw, rh, outW, outH);
      // The governor hears of the new feature (the frame guard takes this slow frame as a one-off).
      traceSizeGovernor_.noteNewFeature();
      denoiserSession_.noteRrReady(denoiser_passes::dlssQualityName(quality), rw, rh);
    }
  } catch (const std::exception& e) {
    denoiserSession_.noteRrCreateFailure(rayReconstruction(), e.what(),
                                         [this](std::string& status, const std::string& reason) {
                                           noteDlssRrFailure(status, reason);
                                         });
    return false;
  }
  renderWidth = rayReconstruction().renderWidth();
  renderHeight = rayReconstruction().renderHeight();
  return true;
}

void Renderer::recordDlssRrPasses(FrameDecisions& frame) {
  const std::uint32_t tw = frame.traceWidth, th = frame.traceHeight;
  const auto [outW, outH] = frameOutputSize();
  bool evaluated = false;
  bool historyReset = false;
  RayReconstructionDenoiser& rr = rayReconstruction();
  try {
    // The inputs pass over the trace and the evaluation into the output; then success.
    denoiser_passes::recordRayReconstruction(denoiserPassContext(frame), rr, viewportDenoiser_->resources(),
                                             upscaler_->output(), traceRootView(kernels::kRootScene), tw, th,
                                             historyReset);
    evaluated = true;
    rr.noteEvaluated();
  } catch (const std::exception& e) {
    denoiserSession_.noteRrEvaluateFailure(rr, e.what(), tw, th, [this](std::string& status, const std::string& reason) {
      noteDlssRrFailure(status, reason);
    });
  }
  // The energy correction of the evaluated output.
  recordFrameRrEnergy(frame, evaluated, historyReset);

  // The display pass over the output on the shared bindings: the evaluated image, or the trace itself
  // brought to the output by the tone map when the evaluation failed.
  if (timestampQueries) commandList->EndQuery(timestampQueries.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 3);
  uavBarrier(nullptr);
  recordBindings(frame, false);
  commandList->SetPipelineState(evaluated ? upscaler_->displayPipeline() : tonemapPipeline.Get());
  commandList->Dispatch(renderer_denoisers_local::groupsOf(outW), renderer_denoisers_local::groupsOf(outH), 1);
}

bool Renderer::ensureFsr() {
  const auto [outW, outH] = frameOutputSize();
  // 1. Ready (for this output; an output of another size builds it again below).
  if (upscaler_->readyFor(outW, outH)) return true;
  // 2.
  if (upscaler_->failed() || !device) return false;

  // 3. The start-up's context, once its step is over, when it was made for this output.
  FsrUpscalerPtr taken{nullptr, &deleteFsrUpscaler};
  if (!denoiserSession_.takeStartupFsr(outW, outH, taken)) return false;

  // 4. to 9. The background rebuild after a standby release, the textures, kernels, context and views.
  UpscalerSetup setup;
  setup.device = device.Get();
  setup.kernelFolder = kernelSets_.folder();
  setup.loadPipeline = [this](const std::string& name) { return loadComputePipeline(name); };
  setup.viewSlot = [this](std::uint32_t slot) { return uavCpuDescriptor(static_cast<std::uint32_t>(uavHeapBase) + slot); };
  return upscaler_->build(setup, outW, outH, std::move(taken));
}

void Renderer::chooseDenoiser(FrameDecisions& frame) {
  frame.denoiserKind = 0;
  // 1. DLSS Ray Reconstruction carries the frame when it may and its feature is ready.
  std::uint32_t rw = 0, rh = 0;
  frame.dlssRr = !frame.idle && frame.panoramaMode == 0 && dlssRrUsableThisFrame() && ensureDlssRr(rw, rh);
  if (frame.dlssRr) frame.dlssRenderSize = {rw, rh};
  // The output changed size: the NRD instance and the per-pixel buffers are made again at the new one,
  // whichever denoiser carries the frame (the trace writes those buffers for Ray Reconstruction's
  // inputs pass too).
  if (frame.viewportDenoiser && viewportDenoiser_->kind() != 0) {
    const auto [outW, outH] = frameOutputSize();
    const NrdDenoiser& nrd = *viewportDenoiser_->nrd();
    if (nrd.width() != outW || nrd.height() != outH) {
      const NrdOptions options = viewportDenoiser_->options();
      viewportDenoiser_->dropNrd();
      enableNrd(options.bypass, options.fixedFrameDuration, options.thirdFlag);
    }
  }
  // 2. The kind; 3. the standby step.
  if (frame.viewportDenoiser && frame.dlssRr) {
    frame.denoiserKind = 3;
  } else if (frame.viewportDenoiser && viewportDenoiser_->kind() != 0) {
    frame.denoiserKind = viewportDenoiser_->options().bypass ? 2 : 1;
  }
  releaseDenoisersForStandby(frame.dlssRr, frame.highQuality);
}

void Renderer::holdRestingDenoiser(FrameDecisions& frame) {
  const auto [outW, outH] = frameOutputSize();
  const bool still = (frame.denoiserKind == 1 || frame.denoiserKind == 2) && !frame.moving && !frame.idle &&
                     !frame.highQuality && frame.panoramaMode == 0 && !frame.fsrUsed && frame.traceWidth == outW &&
                     frame.traceHeight == outH && !frame.resetHistoryForSettings && !frame.traceSizeChanged &&
                     !frame.bigMove && elementRange(stills_.elements()) == 0;
  // The accumulation of a view already at rest starts again (the switch to the resting path depth):
  // the denoiser's history starts again with it, or the image kept later would hold the samples of the
  // depth before.
  const RestingFrames::DenoiserHold hold =
      resting_.holdDenoiser(still, accumulation_.sampleCount(), frame.settings, postChain.exposure().offset);
  frame.denoiserRestartsAtRest = hold.restartsAtRest;
  if (!hold.hold) return;
  frame.denoiserKind = 0;
  frame.denoiserHeld = true;
}

void Renderer::recordNrdPasses(FrameDecisions& frame) {
  const std::uint32_t tw = frame.traceWidth, th = frame.traceHeight;
  if (!frame.moving) {
    resting_.denoisedAtRest(frame.settings, postChain.exposure().offset);
  }
  uavBarrier(nullptr);
  NrdDenoiser& nrd = *viewportDenoiser_->nrd();
  const double poolMs = nrd.ensureTexturePools();
  if (poolMs > 0.0) platform::writeLogLine("STANDBY NRD pools restored ms=" + platform::formatInt(std::llround(poolMs)));
  viewportDenoiser_->noteNrdUse(denoiserSession_.clockMs());
  if (frame.fsrUsed) upscaler_->noteUse(viewportDenoiser_->lastNrdUseMs());

  const kernels::NrdCamera camera = kernels::nrdCamera(traceBindings_.frameConstants().frame);
  const bool reset = frame.resetHistoryForSettings || frame.traceSizeChanged || frame.bigMove || frame.denoiserRestartsAtRest;
  nrd.dispatch(commandList.Get(), camera.worldToView.data(), camera.viewToClip.data(), accumulation_.frameJitter().data(), reset, tw, th);
  if (timestampQueries) commandList->EndQuery(timestampQueries.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 3);

  // The compose kernel on the shared bindings (the denoiser's passes set their own), over the trace;
  // a reduced trace is brought to the output by the upscaler, or else composed again, scaled over it.
  recordBindings(frame, false);
  commandList->SetPipelineState(viewportDenoiser_->resources().compose.Get());
  commandList->SetComputeRoot32BitConstant(kernels::kRootPassConstant, kernels::kComposeOnly, 0);
  commandList->Dispatch(renderer_denoisers_local::groupsOf(tw), renderer_denoisers_local::groupsOf(th), 1);
  const auto [outW, outH] = frameOutputSize();
  if (frame.fsrUsed) {
    denoiser_passes::recordUpscale(denoiserPassContext(frame), *upscaler_,
                                   viewportDenoiser_->resources().surfaceRecords.Get(), tw, th, outW, outH);
  } else if (frame.reduced) {
    uavBarrier(nullptr);
    commandList->SetComputeRoot32BitConstant(kernels::kRootPassConstant, kernels::kComposeAndScale, 0);
    commandList->Dispatch(renderer_denoisers_local::groupsOf(outW), renderer_denoisers_local::groupsOf(outH), 1);
  }
}

std::int32_t Renderer::frameGenerationSupported() const {
  static const std::int32_t variable = frameGenerationSupportFromText(platform::environmentValue("HALVANE_FRAME_GENERATION_SUPPORT"));
  const bool ready = isNgxReady();
  const NgxStatus status = ready ? ngxStatus() : NgxStatus{};
  return supportedFrameGenerationMultiplier(variable, ready, status.fgAvailable, status.fgMaxMultiplier, dlssRrAvailability());
}

void Renderer::submitFrameGenerationJob() {
  if (!frameGeneration_->jobReady()) return;
  // 1 to 4. The times, the smoothed render interval and the job's present settings.
  frameGeneration_->forgetJob();
  frameGeneration_->pace(perfCounterMs(), request_.highQualityFrame, request_.vsync, presenter_.tearingSupported());
  // 5. The presenter, made on the first job; without one the rendered image is presented directly.
  if (!frameGeneration_->ensurePresenter({device.Get(), presentQueue.Get(), presenter_.swapChain(),
                                         presenter_.backBuffer(0), presenter_.backBuffer(1),
                                         presenter_.frameLatencyHandle()})) {
    const FrameGenerationJob& job = frameGeneration_->job();
    ID3D12Resource* rendered = job.images[static_cast<std::size_t>(std::max(job.count, 1) - 1)];
    resetCommandList();
    ID3D12Resource* staging = presentThroughStaging();
    if (staging && rendered) d3d12::copyImage(commandList.Get(), staging, D3D12_RESOURCE_STATE_COMMON, rendered);
    submitAndWait();
    presentFrame("Present");
    return;
  }
  // 6. The capture.
  captureFrameGenerationJob();
  // 7. The alpha check of the job's images.
  if (presenter_.alphaCheckDue()) {
    const FrameGenerationJob& job = frameGeneration_->job();
    for (std::int32_t i = 0; i < job.count; ++i) {
      checkPresentAlpha(i + 1 == job.count ? "FG rendered" : "FG generated", job.images[static_cast<std::size_t>(i)],
                        D3D12_RESOURCE_STATE_COMMON);
    }
  }
  // 8. The composition size and the pose check.
  resizeSwapChain();
  checkPresentPose("FG job");
  // 9, 10. The presenter presents from here on.
  presenter_.rearmLatencyWait();
  frameGeneration_->submit();
  // 11. The present watch, once per new sample of the presenter.
  if (presenter_.watchOn()) {
    if (const auto sample = frameGeneration_->newPresentSample()) watchPresent(sample->newest, sample->shown, sample->valid);
  }
}

void Renderer::releaseFrameGeneration() { frameGeneration_->release(); }

ID3D12Resource* Renderer::presentThroughStaging() {
  // 1. The UI thread presents again once the presenter is idle.
  if (frameGeneration_->takePresentingBack()) presenter_.rearmLatencyWait();
  if (!presenter_.swapChain() || !presenter_.backBuffer(0) || !presentQueue) return nullptr;
  // 2. The present fence on first use; 3, 4. the staging texture of the slot once its last present is done.
  if (!presentFence) {
    ComPtr<ID3D12Device> owner;
    throwIfFailed(presentQueue->GetDevice(IID_PPV_ARGS(owner.GetAddressOf())), "Present staging texture");
    throwIfFailed(owner->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(presentFence.GetAddressOf())),
                  "Present fence");
  }
  return presenter_.prepareStaging(presentQueue.Get(), presentFence.Get());
}

// --- The frame's decision and step -------------------------------------------------------------------

void Renderer::decideFrameGeneration(const FrameDecisions& frame) {
  FrameGenerationFrameInfo info;
  info.viewportSession = frameGeneration_->settings().viewportSession;
  info.supportedMultiplier = frameGeneration_->failed() ? 0 : frameGenerationSupported();
  info.dlssRrCarried = frame.dlssRr;
  info.finalRender = frame.highQuality;
  info.idleImageShown = frame.idle;
  info.specialFrame = frame.panoramaMode != 0;
  info.cameraMoving = frame.cameraMoved;
  info.stillMs = renderer_denoisers_local::msOf(platform::steadyNow().time_since_epoch()) - frameCameraState_.cameraChangeTimeMs();
  info.historyReset = frame.resetHistoryForSettings || frame.traceSizeChanged;
  info.cameraCut = frame.bigMove;
  info.frameTimeMs = frameCameraState_.frameTimeStep();
  info.minimumFrameRate = frameGenerationMinimumFps();
  frameGeneration_->decide(info);
}

bool Renderer::frameGenerationReady() const {
  return frameGeneration_->ready(dlssRrRenderSize()[0], dlssRrRenderSize()[1]);
}

bool Renderer::ensureFrameGeneration(std::int32_t generated) {
  if (frameGeneration_->failed()) return false;
  FrameGenerationTargets t;
  t.device = device.Get();
  t.list = commandList.Get();
  t.output = rayOutput->GetDesc();
  t.outputWidth = outputWidth();
  t.outputHeight = outputHeight();
  t.renderWidth = dlssRrRenderSize()[0];
  t.renderHeight = dlssRrRenderSize()[1];
  t.supportedMultiplier = frameGenerationSupported();
  bool newFeature = false;
  const bool ok = frameGeneration_->ensure(t, generated, newFeature);
  if (newFeature) traceSizeGovernor_.noteNewFeature();  // the frame guard takes this slow frame as a one-off
  return ok;
}

bool Renderer::updateFrameGeneration(const FrameGenerationFrame& frame) {
  // 1. A presenter that failed since the last frame ends frame generation.
  if (frameGeneration_->presenterFailed()) return false;
  // 2.
  const std::int32_t n = std::max(frameGeneration_->decision().generatedFrames, 0);
  if (!ensureFrameGeneration(n)) return false;
  // 3. The ring slot, once the presenter is done with it.
  const std::int32_t g = frameGeneration_->claimRingSlot();
  // 4. The inputs readable by the evaluation.
  const RayReconstructionDenoiser* rr = viewportDenoiser_->rayReconstruction();
  ID3D12Resource* depth = rr ? rr->guide(renderer_denoisers_local::kDepthGuide) : nullptr;
  ID3D12Resource* motion = rr ? rr->guide(renderer_denoisers_local::kMotionGuide) : nullptr;
  uavBarrier(nullptr);
  ID3D12Resource* inputs[] = {rayOutput.Get(), depth, motion};
  std::vector<D3D12_RESOURCE_BARRIER> barriers;
  for (ID3D12Resource* r : inputs) {
    if (!r) continue;
    D3D12_RESOURCE_BARRIER b{};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    b.Transition = {r, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                    D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE};
    barriers.push_back(b);
  }
  commandList->ResourceBarrier(static_cast<UINT>(barriers.size()), barriers.data());
  // 5, 6. The evaluations.
  const bool evaluated = frameGeneration_->evaluate(commandList.Get(), rayOutput.Get(), depth, motion, frame);
  // 7. The inputs back, and the renderer's heap and root signature (the runtime sets its own).
  for (D3D12_RESOURCE_BARRIER& b : barriers) std::swap(b.Transition.StateBefore, b.Transition.StateAfter);
  commandList->ResourceBarrier(static_cast<UINT>(barriers.size()), barriers.data());
  ID3D12DescriptorHeap* heaps[] = {uavHeap.Get()};
  commandList->SetDescriptorHeaps(1, heaps);
  commandList->SetComputeRootSignature(kernelSets_.rootSignature());
  if (!evaluated) return false;
  // 8. The present copies into ring slot g.
  uavBarrier(nullptr);
  for (std::int32_t i = 0; i < n; ++i) {
    recordPresentCopy(frameGeneration_->presented(g, i), i == 0 && frame.outlineMask, frameGeneration_->generated(i));
  }
  recordPresentCopy(frameGeneration_->presented(g, n), n == 0 && frame.outlineMask, rayOutput.Get());
  // 9. The job.
  frameGeneration_->makeJob(g, n);
  return true;
}

// --- Capture ----------------------------------------------------------------------------------------


void Renderer::captureFrameGenerationJob() {
  renderer_denoisers_local::CaptureState& capture = renderer_denoisers_local::captureState();
  // 1, 2.
  const FrameGenerationJob& job = frameGeneration_->job();
  if (capture.folder.empty() || job.count < 2) return;
  const std::uint64_t counter = ++capture.jobs;
  if (counter != renderer_denoisers_local::kFirstCapturedJob &&
      counter != renderer_denoisers_local::kLastCapturedJob)
    return;
  // 3.
  std::filesystem::create_directories(capture.folder);
  // 4. Each image read back as RGB floats.
  const std::uint32_t w = outputWidth(), h = outputHeight();
  for (std::int32_t i = 0; i < job.count; ++i) {
    ID3D12Resource* image = job.images[static_cast<std::size_t>(i)];
    const D3D12_RESOURCE_DESC desc = image->GetDesc();
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT fp{};
    UINT64 total = 0;
    device->GetCopyableFootprints(&desc, 0, 1, 0, &fp, nullptr, nullptr, &total);
    ComPtr<ID3D12Resource> readback;
    createBuffer(readback, total, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false);
    resetCommandList();
    D3D12_RESOURCE_BARRIER b{};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    b.Transition = {image, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, D3D12_RESOURCE_STATE_COMMON,
                    D3D12_RESOURCE_STATE_COPY_SOURCE};
    commandList->ResourceBarrier(1, &b);
    D3D12_TEXTURE_COPY_LOCATION to{readback.Get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
    to.PlacedFootprint = fp;
    D3D12_TEXTURE_COPY_LOCATION from{image, D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
    commandList->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
    std::swap(b.Transition.StateBefore, b.Transition.StateAfter);
    commandList->ResourceBarrier(1, &b);
    submitAndWait();
    void* mapped = nullptr;
    throwIfFailed(readback->Map(0, nullptr, &mapped), "Frame generation capture");
    FloatImage pixels;
    pixels.width = w;
    pixels.height = h;
    pixels.channels = 3;
    pixels.pixels.resize(std::size_t{w} * h * 3);
    const auto* bytes = static_cast<const std::uint8_t*>(mapped) + fp.Offset;
    for (std::uint32_t y = 0; y < h && y < fp.Footprint.Height; ++y) {
      for (std::uint32_t x = 0; x < w && x < fp.Footprint.Width; ++x) {
        for (int c = 0; c < 3; ++c)
          pixels.pixels[(std::size_t{y} * w + x) * 3 + c] =
              bytes[std::size_t{y} * fp.Footprint.RowPitch + x * 4 + c] / 255.0f;
      }
    }
    readback->Unmap(0, nullptr);
    readback.Reset();
    const std::string name = "fg-" + platform::formatUInt(counter) + "-" + platform::formatInt(i) +
                             (i + 1 == job.count ? "-rendered.png" : "-generated.png");
    capture.pending.emplace_back(capture.folder / name, std::move(pixels));
  }
  // 5.
  platform::writeLogLine("FRAME GENERATION capture " + platform::formatUInt(counter) +
                         " frames=" + platform::formatInt(job.count));
  // 6. All images of both jobs, in order.
  if (counter == renderer_denoisers_local::kLastCapturedJob) {
    for (const auto& [path, image] : capture.pending) writeImageFile(path, image, 8);
    capture.pending.clear();
  }
}

// --- In the frame -------------------------------------------------------------------------------------

void Renderer::recordFrameGenerationOrPresentCopy(const FrameDecisions& frame) {
  if (frameGeneration_->startFrame(frame.idle, frameGenerationReady())) {
    const FrameCamera& cam = frameCameraState_.frameCamera();
    const Vec3f eye{cam.eye[0], cam.eye[1], cam.eye[2]};
    const Vec3f forward{cam.forward[0], cam.forward[1], cam.forward[2]};
    const Vec3f up{cam.up[0], cam.up[1], cam.up[2]};
    const ViewProjection vp = viewProjectionMatrices(eye, forward, up, cam.tanHalfFov, cam.aspect);
    FrameGenerationFrame f;
    f.viewToClip = vp.projection.data();
    f.worldToClip = frameCameraState_.currentViewProjection().data();
    for (int c = 0; c < 3; ++c) {
      f.cameraPosition[c] = cam.eye[c];
      f.cameraForward[c] = cam.forward[c];
      f.cameraRight[c] = cam.right[c];
      f.cameraUp[c] = cam.up[c];
    }
    f.tanHalfFov = std::tan(stills_.frameLighting().fieldOfView * 0.017453292f * 0.5f);
    f.aspectRatio = static_cast<float>(outputWidth()) / static_cast<float>(std::max(outputHeight(), 1u));
    f.renderWidth = dlssRrRenderSize()[0];
    f.renderHeight = dlssRrRenderSize()[1];
    f.jitterX = -accumulation_.frameJitter()[0];
    f.jitterY = -accumulation_.frameJitter()[1];
    f.outlineMask = accumulation_.sampleCount() <= 1;
    frameGeneration_->finishFrame(updateFrameGeneration(f));
  }
  if (!frameGeneration_->jobReady()) {
    if (ID3D12Resource* staging = presentThroughStaging()) recordPresentCopy(staging, accumulation_.sampleCount() <= 1, nullptr);
  }
}
