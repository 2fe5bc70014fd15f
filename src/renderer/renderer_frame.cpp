// The frame: Renderer::draw as its steps, in order. The accumulation rules, the kernel choice and
// trace, the bindings, the trace size and governor and the end of the frame live in their own files.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "denoise/denoiser_frame_rules.h"
#include "documents/camera_basis.h"
#include "gpu/failure.h"
#include "kernels/camera_lens.h"
#include "kernels/panorama.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/frame_decisions.h"
#include "renderer/frame_rules.h"
#include "renderer/render_size.h"
#include "renderer/renderer.h"
#include "renderer/view_projection.h"

namespace {
namespace renderer_frame_local {

// The refresh interval of the display a synchronised present waits for.
constexpr std::chrono::nanoseconds kRefreshInterval{16666667};

// A normalised vector: NaN for an infinite length, 0 for a zero length.
std::array<float, 3> normalised(const std::array<float, 3>& v) {
  const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (length == 0.0f) return {0.0f, 0.0f, 0.0f};
  if (std::isinf(length)) return {NAN, NAN, NAN};
  return {v[0] / length, v[1] / length, v[2] / length};
}

std::array<float, 3> cross(const std::array<float, 3>& a, const std::array<float, 3>& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// The camera of a frame of outW x outH pixels: its basis from the explicit vectors or from the angles
// around the focus, and the half field of view (of the whole panorama in a panorama mode).
Renderer::FrameCamera frameCameraOf(const CameraState& camera, const LightingSettings& settings,
                                    std::int32_t panoramaMode, std::uint32_t outW, std::uint32_t outH) {
  Renderer::FrameCamera frameCamera;
  const CameraBasis basis = cameraBasisFromAngles(camera.azimuth, camera.elevation, camera.roll);
  if (camera.explicitVectors) {
    frameCamera.eye = camera.eye;
    frameCamera.forward = normalised(camera.forward);
    frameCamera.right = normalised(cross(frameCamera.forward, camera.up));
    frameCamera.up = cross(frameCamera.right, frameCamera.forward);
  } else {
    for (int i = 0; i < 3; ++i) frameCamera.eye[i] = camera.focus[i] + camera.distance * basis.back[i];
    frameCamera.forward = basis.forward;
    frameCamera.right = basis.right;
    frameCamera.up = basis.up;
  }
  frameCamera.tanHalfFov = std::tan(settings.fieldOfView * 0.017453292f * 0.5f);
  if (panoramaMode != 0) {
    const float w = static_cast<float>(std::max<std::uint32_t>(outW, 1));
    float wPrime = w;
    if (panoramaStereoLayout(settings) == 1) wPrime *= 0.5f;
    if (panoramaMode != 1 && panoramaMode != 5) wPrime /= 6.0f;
    const float a = panoramaMode == 1 ? 6.2831855f : panoramaMode == 5 ? 3.1415927f : 2.0f;
    frameCamera.tanHalfFov = w * (a / wPrime) * 0.5f;
  }
  frameCamera.aspect = static_cast<float>(outW) / static_cast<float>(std::max<std::uint32_t>(outH, 1));
  return frameCamera;
}

// The view-projection matrix of the frame camera (row-major, view times projection).
std::array<float, 16> viewProjectionOf(const Renderer::FrameCamera& camera) {
  const Vec3f eye{camera.eye[0], camera.eye[1], camera.eye[2]};
  const Vec3f forward{camera.forward[0], camera.forward[1], camera.forward[2]};
  const Vec3f up{camera.up[0], camera.up[1], camera.up[2]};
  // The trace's rays span tanHalfFov across half the width and tanHalfFov / aspect across half the height.
  const ViewProjection vp = viewProjectionMatrices(eye, forward, up, camera.tanHalfFov, camera.aspect);
  std::array<float, 16> product{};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += vp.view[r * 4 + k] * vp.projection[k * 4 + c];
      product[r * 4 + c] = sum;
    }
  }
  return product;
}

}  // namespace renderer_frame_local
}  // namespace

std::array<std::uint32_t, 2> Renderer::frameOutputSize() const {
  return renderSize_.frame();
}

void Renderer::draw(const CameraState& camera, const std::array<float, 3>& offset, const LightingSettings& lighting) {
  FrameDecisions frame;
  frame.recording = device && commandList && queue && commandAllocator;
  if (device) gpu::throwIfDeviceRemoved(device.Get(), "Present");
  if (device) vramMonitorTick();

  startFrame(frame, lighting);      // 1
  refreshSceneData(frame);          // 2, 3
  applyWorldOffset(frame, offset);  // 4
  noteFrameCamera(frame, camera);   // 5, 6
  decideFrame(frame);               // 7 to 12
  recordFramePasses(frame);         // 13 to 18
  endFrame(frame);                  // 19
}

// 1. Start: the light cache's statistics of the previous frame, settings, panorama, time step, command list.
void Renderer::startFrame(FrameDecisions& frame, const LightingSettings& lighting) {
  lightCache.logStatistics();
  frame.start = platform::steadyNow();
  frame.settings = elementLightingSettings(stills_.elements(), lighting);
  frame.highQuality = request_.highQualityFrame;
  frame.panoramaMode = static_cast<std::int32_t>(std::clamp(std::round(lighting.panoramaMode), 0.0f, 5.0f));
  if (!(lighting.panoramaMode == lighting.panoramaMode)) frame.panoramaMode = 0;
  stills_.noteFrameLighting(lighting);
  if (frame.panoramaMode != 0 && viewportDenoiser_->enabled()) {
    viewportDenoiser_->switchOn(false);
    frameCameraState_.dropPreviousMatrix();
    accumulation_.dropHistory();
  }
  frameCameraState_.startFrame(frame.start, frame.panoramaMode);
  frame.sampleCountAtStart = accumulation_.sampleCount();
  frame.epochAtStart = accumulation_.epoch();
  if (frame.recording) {
    updateWaterShadowKernels();
    resetCommandList();
    if (timestampQueries) commandList->EndQuery(timestampQueries.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 0);
  }
}

// 2. Texture residency; 3. the scene data: material tables, lights, the sky, the post resources, the plate.
void Renderer::refreshSceneData(FrameDecisions& frame) {
  if (sceneInstances.visibilityChangePending() && adaptiveEnabled()) reportUnusedTextures();
  updateStreamedTextures(frame);

  uploadMaterialTables(frame);
  if (lights.lightsChanged() && frame.recording) {
    rebuildLightBuffer();
    lights.consumeLightsChanged();
    requestAccumulationRestart();
    frameCameraState_.noteLightsRebuilt();
  }
  if (frame.recording) {
    const std::uint64_t bakesBefore = skyEnvironment.bakes();
    updateEnvironmentForSky(frame.settings);
    frame.skyBaked = skyEnvironment.bakes() != bakesBefore;
    ensurePostResources(frame.settings);
    ensureBackplate(frame.settings);
  }
}

// 5. The idle decision (idle refinement runs only while the idle denoiser's controller allows it) and
// the camera change; 6. the frame camera and the navigation pick.
void Renderer::noteFrameCamera(FrameDecisions& frame, const CameraState& camera) {
  decideIdle(frame, camera);
  frame.cameraDiffers = frameCameraState_.noteCamera(camera, frame.start);

  const auto [outW, outH] = frameOutputSize();
  frameCameraState_.useFrameCamera(renderer_frame_local::frameCameraOf(camera, frame.settings, frame.panoramaMode, outW, outH));
  traceSizeGovernor_.startTraceSize(outW, outH);
  if (selection_.takeGpuPick(request_.pick, outW, outH, frame.highQuality)) frame.navigationPick = true;
  frame.pickPending = selection_.pickPending();
}

// 7. The denoiser; 8. restart detection, sample count and idle bands; 9. families; 10. trace size;
// 11. kernel choice; 12. jitter and view.
void Renderer::decideFrame(FrameDecisions& frame) {
  frame.viewportDenoiser = viewportDenoiser_->enabled() && !frame.idle && frame.panoramaMode == 0;
  chooseDenoiser(frame);
  decideAccumulation(frame, frame.settings);
  chooseKernels(frame, frame.settings);
  decideTraceSize(frame, frame.settings);
  chooseTraceKernels(frame, frame.settings);
  finishRestartDecision(frame);
  decideRestingBands(frame);
  holdRestingDenoiser(frame);
  advanceJitter(frame);
  const FrameCamera& cam = frameCameraState_.frameCamera();
  frameCameraState_.useViewProjection(renderer_frame_local::viewProjectionOf(cam));
  selection_.prepareCamera(frame.settings, cam.eye, cam.forward, cam.right, cam.up,
                           cam.tanHalfFov, cam.aspect, frame.panoramaMode != 0);
}

// 13 to 18: the frame's passes into the command list.
void Renderer::recordFramePasses(FrameDecisions& frame) {
  // 13. Set-up passes: timestamp 1, the caches' begin passes and the bindings.
  if (frame.recording) {
    if (timestampQueries) commandList->EndQuery(timestampQueries.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 1);
    recordCacheBeginPasses(frame);
    recordBindings(frame, true);
  }

  // 14. Texture-streaming pre-pass of a high-quality still.
  runTexturePrepass(frame);

  // 15. Trace (after the NEE visibility begin pass and the caustic photons); 16. the passes without a denoiser.
  holdPictureOverRestart(frame);
  if (frame.recording) recordNeeVisibilityBegin(frame);
  recordFrameCaustics(frame);
  beginIdleTrace(frame);
  if (frame.recording) recordTrace(frame);

  // 17. Post: bloom, glare, the composite and the exposure meter; the caches' resolve passes.
  recordPostPasses(frame);
  restoreHeldPicture(frame);
  recordCacheResolvePasses(frame);
  recordIdleSteps(frame);

  // 18. Frame generation and the present copy: the finished image into the staging texture the
  // present shows.
  decideFrameGeneration(frame);
  frameGeneration_->forgetJob();
  if (frame.recording && !frame.idle) recordFrameGenerationOrPresentCopy(frame);
  if (frame.recording && frame.idle && presentSizeChanged()) {
    // The kept picture (the output holds it again after the idle steps) at the window's new size.
    if (ID3D12Resource* staging = presentThroughStaging()) {
      recordPresentCopy(staging, false, nullptr);
      frame.idleRepresent = true;
    }
  }
}

// 19. End of frame: submit and wait, the frame's figures, the present.
void Renderer::endFrame(FrameDecisions& frame) {
  recordTextureFeedback(frame);
  finishFrame(frame);
  finishStreamedTextures(frame);
  takeExposureReading(frame);

  if (request_.vsync && !frame.idle) {
    // A synchronised present waits for the display's next refresh after the previous one.
    const std::chrono::steady_clock::time_point now = platform::steadyNow();
    const std::chrono::steady_clock::time_point due = lastPresent_ + renderer_frame_local::kRefreshInterval;
    if (due > now) platform::passTime(due - now);
    lastPresent_ = due > now ? due : now;
  }
  // A band of a resting pass shows the last whole picture (or a part of the new one): only the band
  // that ends the pass, with the denoiser's image of it, puts a new picture on screen.
  // (The frame's end has moved the band index on: it is back at 0 when this frame ended the pass.)
  const bool passEnded = accumulation_.bands().bandIndex == 0;
  if (!frame.idle && (!frame.restingBanded || frame.denoisedPassEnd || (!frame.denoiserWaits && passEnded))) figures_.countImageShown();
  if (!frame.idle) {
    if (frameGeneration_->jobReady()) {
      submitFrameGenerationJob();
    } else {
      presentFrame("Present");
    }
  } else if (frame.idleRepresent) {
    presentFrame("Idle resize present");
  }
  if (device && accelerationScenes.takeResidencyRefresh()) {
    updateBlasResidency(true);
  }
  upscaler_->noteFrame(frame.fsrUsed);
  if (RayReconstructionDenoiser* rr = viewportDenoiser_->rayReconstruction()) rr->noteFrame(frame.dlssRr);
  accumulation_.frameEnded(!frame.restartReason.empty(), frame.restingBanded && accumulation_.bands().bandIndex != 0,
                           frame.restingBanded ? std::max(accumulation_.bands().bandCount, 1u) : 1);
  figures_.countFramePresented();
  presenter_.rearmLatencyWait();
}

// -------------------------------------------------------------------------------------------------
// The end of the frame: the submit and wait, the governor's step, "FRAME LONG", the pick readback,
// the timing record and the present statistics.

namespace {
namespace renderer_frame_local {

double msBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace renderer_frame_local
}  // namespace

void Renderer::finishFrame(FrameDecisions& frame) {
  using namespace renderer_frame_local;
  // 1. The pick result copy.
  const bool pickPending = selection_.pickPending();
  if (frame.recording && pickPending && traceBindings_.accumulationBufferB()) {
    ID3D12Resource* pixelReadback = traceBindings_.ensurePixelReadback(bufferMaker());
    uavBarrier(traceBindings_.accumulationBufferB());
    transitionResource(traceBindings_.accumulationBufferB(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
    const std::uint64_t offset =
        std::uint64_t{frame.traceWidth} * frame.traceHeight * kernels::kAccumulationPixelBytes;
    commandList->CopyBufferRegion(pixelReadback, 0, traceBindings_.accumulationBufferB(), offset, kernels::kPickResultBytes);
    transitionResource(traceBindings_.accumulationBufferB(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  }

  // 3. Timestamp 5; 5. the submit.
  const auto beforeSubmit = platform::steadyNow();
  if (frame.recording) {
    if (timestampQueries) commandList->EndQuery(timestampQueries.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 5);
    submitAndWait();
  }
  const auto afterWait = platform::steadyNow();
  frame.beforeSubmitMs = renderer_frame_local::msBetween(frame.start, beforeSubmit);
  frame.gpuWaitMs = renderer_frame_local::msBetween(beforeSubmit, afterWait);
  const double elapsed = renderer_frame_local::msBetween(frame.start, afterWait);

  // 6. Governor; 7. "FRAME LONG".
  if (frame.recording) finishGovernor(frame, elapsed);  // without a device nothing is traced to govern
  if (elapsed >= 250.0 && !frame.highQuality && frameClock.takeLongLine()) {
    const char* kind = frame.idle ? "idle" : frame.governedMoving ? "moving" : "still";
    platform::writeLogLine(
        "FRAME LONG ms=" + platform::formatInt(static_cast<std::int64_t>(elapsed)) + " kind=" + kind +
        " trace=" + platform::formatUInt(frame.traceWidth) + "x" + platform::formatUInt(frame.traceHeight) +
        " bands=" + platform::formatUInt(frame.idle || frame.resting ? accumulation_.bands().bandsThisFrame : 0) + "/" +
        platform::formatUInt(frame.idle || frame.resting ? accumulation_.bands().bandCount : 0) + " fog=" + (kernelChoice_.familyOn(KernelChoice::Family::fog) ? "1" : "0") +
        " before_submit_ms=" + platform::formatInt(static_cast<std::int64_t>(frame.beforeSubmitMs)) +
        " gpu_wait_ms=" + platform::formatInt(static_cast<std::int64_t>(frame.gpuWaitMs)));
  }

  // 13. The selection readback.
  if (pickPending) readSelection(frame);

  // 15. Frame time; 16. idle frames; 17. the present statistics.
  const double frameMs = renderer_frame_local::msBetween(frame.start, platform::steadyNow());
  if (frame.highQuality && !frame.hqBanded && accumulation_.sampleCount() > 1 && frame.traceHeight != 0) {
    kernelChoice_.noteHqRowCost(frameMs / frame.traceHeight);
  }
  frameClock.endFrame(frameMs, frame.beforeSubmitMs, frame.gpuWaitMs, kernelChoice_.coreVariant());
  finishGuardedFrame(frame, frameMs);
  if (frame.idle) {
    finishIdleFrame(frame, frameMs);
    return;
  }
  frameCameraState_.notePresented();
  const double nowMs = std::chrono::duration<double, std::milli>(platform::steadyNow().time_since_epoch()).count();
  frameClock.countPresent(nowMs);
}

// -------------------------------------------------------------------------------------------------
// The frame guard: what keeps the frames a window waits for short on a slow device.
//
// Every figure is the wall time a frame really took, so that on a machine shared with other work the
// frames shrink instead of the waits stretching.
//
// - Resting frames (a still view at full size, outside idle refinement) trace each sample pass in
//   bands, as idle frames do: the pass is cut into bands of whole 8-row groups so that a band fits the
//   frame budget (24 ms, 64 ms once the view has rested a second) less the frame's work beside the
//   trace (at most half the budget); the trace is timed alone, so a frame's other work (a sky bake,
//   uploads) is no band's cost. Bands are merged up to the budget
//   only while no input waits, and a pass that starts afresh (a restart) is banded too. While a pass
//   runs its sample count stays, so every pixel gets one sample a pass and the image converges to the
//   same mean as unbanded passes. When the cost of a sample is unknown the first pass probes with the
//   most bands, one 8-row group each. A pick does not make the frame whole: when the pick pixel lies
//   outside the band, one more group traces that pixel alone for the pick record.
// - Governed-moving frames (the view moves, and the first frames of a scene) trace at a scale whose
//   expected time fits the settled budget. A moving frame's time is its trace (timed alone, per traced
//   pixel) and the work beside it, which does not shrink with the trace (the passes at the output
//   size, the present): the trace gets what the budget leaves beside that work, and never less than
//   a quarter of the budget, since a frame whose own work takes the whole budget is not helped by a
//   trace of a few pixels. Before any moving frame was measured the resting passes' figures stand in,
//   and before those the trace is a probe at 1/16 of each side. The governor's own steps still apply;
//   this only lowers the scale further where even its last step would run long.

namespace {
namespace renderer_frame_local {

// The frame budget of passes banded along a video export in a window.
constexpr float kExportBandBudgetMs = 120.0f;
// The rows of the smallest band: one thread group.
constexpr std::uint32_t kBandRowsMin = 8;

}  // namespace renderer_frame_local
}  // namespace

bool Renderer::restingFrame(const FrameDecisions& frame) const {
  return request_.frameGuard && frame.recording && (!frame.moving || request_.videoExporting) && !frame.idle && !frame.highQuality &&
         frame.panoramaMode == 0;
}

void Renderer::decideRestingBands(FrameDecisions& frame) {
  using namespace renderer_frame_local;
  const bool wasResting = resting_.endRest();
  if (!frame.resting) return;
  const auto [outW, outH] = frameOutputSize();
  if (frame.reduced || frame.governedMoving || frame.traceWidth != outW || frame.traceHeight != outH) {
    // Still traced small while the view settles: no pass to band yet.
    frame.resting = false;
    frame.midPass = false;
    accumulation_.startPass();
    return;
  }
  const double restedMs = resting_.rest(frame.start, wasResting);
  if (!frame.restartReason.empty()) {
    // A restart begins a new pass.
    accumulation_.startPass();
    frame.midPass = false;
  }
  float budget = switches_.idleFrameMs;
  if (switches_.idleFrameMs > 0.0f && switches_.idleFrameSettledMs > switches_.idleFrameMs && restedMs >= 1000.0) {
    budget = switches_.idleFrameSettledMs;
  }
  // A pass banded while the view moves along an export: the frames need only answer input within a
  // quarter second, and larger bands keep the frame's own work a small share of the export's time.
  if (request_.videoExporting && budget > 0.0f) budget = std::max(budget, kExportBandBudgetMs);
  // The band leaves room for the frame's work beside the trace, but keeps at least half the budget: a
  // frame whose own work takes the whole budget cannot be helped by thinner bands, which would only
  // spread a sample over more frames.
  const Accumulation::Bands& bands = accumulation_.bands();
  if (budget > 0.0f && bands.restFixedMs > 0.0) {
    budget = static_cast<float>(std::max(0.5 * budget, budget - bands.restFixedMs));
  }
  const std::uint32_t height = std::max(frame.traceHeight, 1u);
  std::uint32_t planned = 0;
  if (bands.bandIndex == 0) {
    accumulation_.probeUnknownCost();
    planned = restingBandCount(height, bands.idleSampleMs, budget, bands.bandCount > 1 ? bands.bandRows : 0);
  }
  planBandPass(frame, budget, height, planned, (height + kBandRowsMin - 1) / kBandRowsMin, "still");
}

float Renderer::frameGuardScale(const FrameDecisions& frame) {
  if (!request_.frameGuard || !frame.governedMoving) return 1.0f;
  const float budget = std::max(switches_.idleFrameMs, switches_.idleFrameSettledMs);
  if (!(budget > 0.0f)) return 1.0f;
  const auto [outW, outH] = frameOutputSize();
  const double pixels = static_cast<double>(outW) * outH;
  return frameGuard.movingScale(budget, pixels, {accumulation_.bands().idleSampleMs, accumulation_.bands().restFixedMs},
                                 traceSizeGovernor_.frameScale());
}

void Renderer::finishGuardedFrame(FrameDecisions& frame, double frameMsValue) {
  if (frame.resting) finishIdleFrame(frame, frameMsValue);
  if (!request_.frameGuard || !frame.governedMoving) return;
  const double traceMs = idleTraceGpuMs();
  // A frame that baked the sky measures the bake: taken as the cost of a moving frame, it would trace
  // the moving frames at the smallest size for long after the bake is done.
  if (frame.skyBaked) return;
  frameGuard.measure(traceMs, frameMsValue, static_cast<double>(frame.traceWidth) * frame.traceHeight);
}

// -------------------------------------------------------------------------------------------------
// Trace size, path depth and the resolution governor of the frame.

namespace {
namespace renderer_frame_local {

// Milliseconds on the process clock, for the governor's differences of time.
double governorNowMs(std::chrono::steady_clock::time_point now) {
  return std::chrono::duration<double, std::milli>(now.time_since_epoch()).count();
}

}  // namespace renderer_frame_local
}  // namespace

void Renderer::decideTraceSize(FrameDecisions& frame, const LightingSettings& settings) {
  using namespace renderer_frame_local;
  TraceSizeGovernor& governor = traceSizeGovernor_;
  const auto [outW, outH] = frameOutputSize();
  const auto now = frame.start;

  // 1. Moving.
  const TraceSizeGovernor::Motion motion = governor.noteMotion(now, frame.moving, frame.cameraMoved);
  const double sinceMoving = motion.sinceMovingMs;
  const double sinceCameraMove = motion.sinceCameraMoveMs;

  // 2. Reduced size.
  std::array<std::uint32_t, 2> size{outW, outH};
  bool reduced = false;
  if (governor.reducedSizeMode() != 0 && frame.moving && !frame.highQuality && !frame.pickPending) {
    size = reducedTraceSize(governor.reducedSizeMode(), outW, outH);
    reduced = size[0] != outW || size[1] != outH;
  }

  // 3. Final-depth frames.
  bool finalDepth = false;
  bool restOnly = false;  // rest final depth and no other kind
  if (switches_.liveHistory && switches_.idleFinalDepth && !frame.highQuality && !frame.idle &&
      frame.panoramaMode == 0 && stills_.elements().selected == 0) {
    const bool recent = frame.cameraMoved || sinceCameraMove < 300.0;
    const bool navigation = switches_.navFinalDepth && request_.navigationFinalDepthGate;
    // A video export's frames never go over to the rest depth: each moves the view and takes its
    // samples, and on a slow device one that takes longer than the rest delay would restart at the
    // final depth part-way through them, so that the video's frames differed in depth (and light)
    // with the device's speed.
    const bool rest = switches_.restFinalDepth && !recent && sinceCameraMove >= 1500.0 && !request_.videoExporting;
    finalDepth = navigation || rest;
    restOnly = rest && !navigation;
  }
  const bool finalDepthChanged = governor.switchFinalDepth(finalDepth);
  if (finalDepthChanged && !frame.idle) restartAccumulation(frame, "host-edit-depth");
  noteRrEnergyFrame(frame, finalDepthChanged, restOnly);
  frame.finalDepthFrame = finalDepth;

  // 4. Governed moving, scale and depth cap.
  const bool adaptiveOn = governor.adaptiveOn();
  const AdaptiveSettings& adaptive = governor.settings();
  const bool movingOrRecent = frame.moving || (switches_.liveHistory && sinceMoving < 300.0);
  // A pick keeps the frame whole, except in a window whose frames the frame guard keeps short: the
  // hover pick follows the cursor in nearly every frame of a movement, and a whole frame on a slow
  // device would not answer the input in time. The scaled trace answers the pick at its pixel.
  const bool pickKeepsWhole = frame.pickPending && !request_.frameGuard;
  frame.governedMoving = adaptiveOn && movingOrRecent && !frame.highQuality && !frame.idle &&
                         frame.panoramaMode == 0 && !pickKeepsWhole;
  const bool governorOn = governor.governorOn();
  const bool navigationFinal = switches_.navFinalDepth && request_.navigationFinalDepthGate;
  governor.beginMovement(frame.governedMoving, navigationFinal && adaptive.allowResolution && governorOn,
                         governorNowMs(now));
  float scale = 1.0f;
  if (frame.governedMoving || (adaptiveOn && !pickKeepsWhole && sinceMoving < 1500.0 && navigationFinal)) {
    scale = adaptive.allowResolution && governorOn ? governor.stepScale() : 1.0f;
  }
  scale = std::min(scale, frameGuardScale(frame));
  std::uint32_t cap = 0;
  if (!navigationFinal && adaptive.allowBounces && governorOn && frame.governedMoving) {
    cap = governor.stepDepthCap();
  }
  governor.setFrameScale(scale, cap);

  // 5. Path depth.
  std::uint32_t depth = framePathDepth(settings.pathDepth);
  if (cap != 0) depth = std::min(depth, cap);
  if (finalDepth || (frame.idle && accumulation_.finalDepthStage() && switches_.idleFinalDepth)) {
    if (depth == 3) depth = 8;
  }
  frame.pathDepth = depth;
  traceBindings_.usePathDepth(depth);

  // 6. Scaled trace.
  if (scale < 1.0f && !frame.dlssRr) {
    size = {scaledRenderSize(outW, scale, 64), scaledRenderSize(outH, scale, 64)};
    if (frame.viewportDenoiser && request_.interactiveUpscaling) {
      size[0] = std::min(size[0], upscaleLimitedSide(outW));
      size[1] = std::min(size[1], upscaleLimitedSide(outH));
    }
    reduced = true;
  }

  // 7. DLSS Ray Reconstruction: its render size with its floors, scaled by the governor when adaptive.
  if (frame.dlssRr) {
    const std::array<std::uint32_t, 2> dlssRrMin = dlssRrMinimumSize();
    const DlssTraceSize dlss = dlssTraceSize(frame.dlssRenderSize[0], frame.dlssRenderSize[1], outW, outH, dlssRrMin[0],
                                             dlssRrMin[1], scale, governorOn, adaptiveDlssEnabled());
    size = {dlss.width, dlss.height};
    governor.setFloorRatio(governorOn && adaptiveDlssEnabled() ? dlss.minimumScale : 0.0f);
    if (size != governor.traceSize()) restartAccumulation(frame, "trace-size");
    reduced = size[0] != outW || size[1] != outH;
  }

  // 8. Without DLSS Ray Reconstruction a reduced frame never accumulates; 9. the end of a depth cap
  // restarts.
  const TraceSizeGovernor::SizeRestarts restarts = governor.settleReduced(reduced, frame.dlssRr, cap);
  if (restarts.reduced) restartAccumulation(frame, "reduced-size");
  if (restarts.depthCapOff) restartAccumulation(frame, "depth-cap-off");
  frame.reduced = reduced;

  // 10. The upscaler brings a reduced NRD frame to the output when it is ready.
  frame.fsrUsed = reduced && !frame.dlssRr && frame.viewportDenoiser && frame.denoiserKind == 1 &&
                  request_.interactiveUpscaling && frame.recording && ensureFsr();

  // 11. Trace-size change.
  frame.traceSizeChanged = governor.takeTraceSize(size, frame.idle, frame.governedMoving);
  frame.traceWidth = size[0];
  frame.traceHeight = size[1];
  figures_.noteTraceWidth(size[0]);
}

void Renderer::finishGovernor(FrameDecisions& frame, double frameMsValue) {
  using namespace renderer_frame_local;
  const double nowMs = governorNowMs(platform::steadyNow());
  const bool fullScaleCost =
      frame.finalDepthFrame && switches_.navFinalDepth && !frame.governedMoving && !frame.idle && !frame.pickPending;
  traceSizeGovernor_.endFrame(frame.governedMoving, frame.dlssRr, frameMsValue, nowMs, fullScaleCost);
}
