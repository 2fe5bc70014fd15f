// The frame: Renderer::draw as its steps, in order. The accumulation rules, the kernel choice and
// trace, the bindings, the trace size and governor and the end of the frame live in their own files.

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "gpu/failure.h"
#include "documents/camera_basis.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "renderer/frame_decisions.h"
#include "renderer/frame_rules.h"
#include "kernels/panorama.h"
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
