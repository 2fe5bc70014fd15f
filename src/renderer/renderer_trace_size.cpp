// Trace size, path depth and the resolution governor of the frame.

#include <algorithm>

#include "platform/clock.h"
#include "renderer/frame_decisions.h"
#include "renderer/frame_rules.h"
#include "denoise/denoiser_frame_rules.h"
#include "renderer/render_size.h"
#include "renderer/renderer.h"

namespace {
namespace renderer_trace_size_local {

// Milliseconds on the process clock, for the governor's differences of time.
double governorNowMs(std::chrono::steady_clock::time_point now) {
  return std::chrono::duration<double, std::milli>(now.time_since_epoch()).count();
}

}  // namespace renderer_trace_size_local
}  // namespace

void Renderer::decideTraceSize(FrameDecisions& frame, const LightingSettings& settings) {
  using namespace renderer_trace_size_local;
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
  using namespace renderer_trace_size_local;
  const double nowMs = governorNowMs(platform::steadyNow());
  const bool fullScaleCost =
      frame.finalDepthFrame && switches_.navFinalDepth && !frame.governedMoving && !frame.idle && !frame.pickPending;
  traceSizeGovernor_.endFrame(frame.governedMoving, frame.dlssRr, frameMsValue, nowMs, fullScaleCost);
}
