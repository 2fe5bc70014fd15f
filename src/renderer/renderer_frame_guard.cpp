// The frame guard: what keeps the frames a window waits for short on a slow device.
//
// - Resting frames (a still view at full size, outside idle refinement) trace each sample pass in
//   bands, as idle frames do: the pass is cut into bands of whole 8-row groups so that a band fits the
//   frame budget (24 ms, 64 ms once the view has rested a second), bands are merged up to the budget
//   only while no input waits, and a pass that starts afresh (a restart) is banded too. While a pass
//   runs its sample count stays, so every pixel gets one sample a pass and the image converges to the
//   same mean as unbanded passes. When the cost of a sample is unknown the first pass probes with the
//   most bands, one 8-row group each. A pick does not make the frame whole: when the pick pixel lies
//   outside the band, one more group traces that pixel alone for the pick record.
// - Governed-moving frames (the view moves, and the first frames of a scene) trace at a scale whose
//   expected time fits the settled budget: the time per traced pixel of the moving frames so far, or
//   of the resting passes, times the pixels of the frame. Before any frame was measured the trace is
//   a probe at 1/16 of each side. The governor's own steps still apply; this only lowers the scale
//   further where even its last step would run long.

#include <algorithm>
#include <cmath>

#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/frame_decisions.h"
#include "renderer/frame_rules.h"
#include "renderer/renderer.h"

namespace {

// The scale of a probe frame, before the time of a frame is known.
constexpr float kProbeScale = 1.0f / 16.0f;
// The rows of the smallest band: one thread group.
constexpr std::uint32_t kBandRowsMin = 8;
// The governor's figures change the scale only by a step that matters.
constexpr float kScaleEpsilon = 0.0001f;

double msBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

bool Renderer::restingFrame(const FrameDecisions& frame) const {
  return frameGuard && frame.recording && !frame.moving && !frame.idle && !frame.highQuality &&
         frame.panoramaMode == 0;
}

void Renderer::decideRestingBands(FrameDecisions& frame) {
  const bool wasResting = restingPrevious;
  restingPrevious = false;
  if (!frame.resting) return;
  const auto [outW, outH] = frameOutputSize();
  if (frame.reduced || frame.governedMoving || frame.traceWidth != outW || frame.traceHeight != outH) {
    // Still traced small while the view settles: no pass to band yet.
    frame.resting = false;
    frame.midPass = false;
    idleBands.bandIndex = 0;
    return;
  }
  restingPrevious = true;
  if (!frame.restartReason.empty()) {
    // A restart begins a new pass.
    idleBands.bandIndex = 0;
    frame.midPass = false;
  }
  if (!wasResting) restStartTime = frame.start;
  float budget = idleFrameMs;
  if (idleFrameMs > 0.0f && idleFrameSettledMs > idleFrameMs && msBetween(restStartTime, frame.start) >= 1000.0) {
    budget = idleFrameSettledMs;
  }
  const std::uint32_t height = std::max(frame.traceHeight, 1u);
  std::uint32_t planned = 0;
  if (idleBands.bandIndex == 0) {
    if (!(idleBands.idleSampleMs > 0.0)) idleBands.costUnknown = true;
    planned = restingBandCount(height, idleBands.idleSampleMs, budget, idleBands.bandCount > 1 ? idleBands.bandRows : 0);
  }
  planBandPass(frame, budget, height, planned, (height + kBandRowsMin - 1) / kBandRowsMin, "still");
}

float Renderer::frameGuardScale(const FrameDecisions& frame) {
  if (!frameGuard || !frame.governedMoving) return 1.0f;
  const float budget = std::max(idleFrameMs, idleFrameSettledMs);
  if (!(budget > 0.0f)) return 1.0f;
  const auto [outW, outH] = frameOutputSize();
  const double pixels = static_cast<double>(outW) * outH;
  // Both figures hold a frame's fixed cost spread over its pixels, so each is above the cost of a pixel,
  // the small frames' much more: the lower one is the nearer.
  double perPixel = guardMsPerPixel;
  const double restingPerPixel = idleBands.idleSampleMs > 0.0 ? idleBands.idleSampleMs / pixels : 0.0;
  if (restingPerPixel > 0.0 && !(perPixel > 0.0 && perPixel <= restingPerPixel)) perPixel = restingPerPixel;
  float scale = kProbeScale;
  if (perPixel > 0.0) {
    const double expected = perPixel * pixels;
    scale = expected <= budget ? 1.0f : static_cast<float>(std::sqrt(budget / expected));
  }
  if (scale < 1.0f - kScaleEpsilon && guardLines < 8 && frameScale >= 1.0f - kScaleEpsilon) {
    ++guardLines;
    platform::writeLogLine("FRAME GUARD moving scale=" + platform::formatGeneral(scale, 3) +
                           " frame_ms=" + platform::formatGeneral(perPixel * pixels, 4) +
                           " budget_ms=" + platform::formatGeneral(budget) +
                           (perPixel > 0.0 ? "" : " reason=cost-unknown"));
  }
  return scale;
}

void Renderer::finishGuardedFrame(FrameDecisions& frame, double frameMsValue) {
  if (frame.resting) finishIdleFrame(frame, frameMsValue);
  if (!frameGuard || !frame.governedMoving || !(frameMsValue > 0.0)) return;
  const double traced = static_cast<double>(frame.traceWidth) * frame.traceHeight;
  if (!(traced > 0.0)) return;
  // Follows a dearer frame at once and a cheaper one slowly.
  const double perPixel = frameMsValue / traced;
  guardMsPerPixel = !(guardMsPerPixel > 0.0) || perPixel > guardMsPerPixel ? perPixel
                                                                            : 0.3 * perPixel + 0.7 * guardMsPerPixel;
}
