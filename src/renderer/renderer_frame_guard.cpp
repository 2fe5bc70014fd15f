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

#include <algorithm>

#include "renderer/frame_decisions.h"
#include "renderer/frame_rules.h"
#include "renderer/renderer.h"

namespace {
namespace renderer_frame_guard_local {

// The frame budget of passes banded along a video export in a window.
constexpr float kExportBandBudgetMs = 120.0f;
// The rows of the smallest band: one thread group.
constexpr std::uint32_t kBandRowsMin = 8;

}  // namespace renderer_frame_guard_local
}  // namespace

bool Renderer::restingFrame(const FrameDecisions& frame) const {
  return request_.frameGuard && frame.recording && (!frame.moving || request_.videoExporting) && !frame.idle && !frame.highQuality &&
         frame.panoramaMode == 0;
}

void Renderer::decideRestingBands(FrameDecisions& frame) {
  using namespace renderer_frame_guard_local;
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
