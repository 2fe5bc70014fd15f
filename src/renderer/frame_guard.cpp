// The frame guard's scale for governed-moving frames and its measure of them.

#include "renderer/frame_guard.h"

#include <algorithm>
#include <cmath>

#include "platform/log_line.h"
#include "platform/text.h"

namespace {
namespace frame_guard_local {

// The scale of a probe frame, before the time of a frame is known.
constexpr float kProbeScale = 1.0f / 16.0f;
// The least share of the budget a moving frame's trace gets, however long the frame's other work takes.
constexpr double kLeastTraceShare = 0.25;
// The governor's figures change the scale only by a step that matters.
constexpr float kScaleEpsilon = 0.0001f;

// Follows a dearer frame at once and a cheaper one slowly.
double follow(double current, double measured) {
  return !(current > 0.0) || measured > current ? measured : 0.3 * measured + 0.7 * current;
}

}  // namespace frame_guard_local
}  // namespace

float FrameGuard::movingScale(double budgetMs, double pixels, const RestingCost& resting, float previousScale) {
  using namespace frame_guard_local;
  // The trace's time per pixel and the frame's work beside it: the moving frames' own, else the
  // resting passes' (their sample is traced at the resting depth, so the figure is on the safe side).
  double perPixel = traceMsPerPixel_, fixedMs = fixedMs_;
  if (!(perPixel > 0.0) && resting.sampleMs > 0.0) {
    perPixel = resting.sampleMs / pixels;
    fixedMs = resting.fixedMs;
  }
  const bool known = perPixel > 0.0;
  float scale = kProbeScale;
  if (known) {
    const double traceBudget = std::max(budgetMs - fixedMs, kLeastTraceShare * budgetMs);
    const double traceMs = perPixel * pixels;
    scale = traceMs <= traceBudget ? 1.0f : static_cast<float>(std::sqrt(traceBudget / traceMs));
  }
  if (scale < 1.0f - kScaleEpsilon && lines_ < kLineLimit && previousScale >= 1.0f - kScaleEpsilon) {
    ++lines_;
    platform::writeLogLine("FRAME GUARD moving scale=" + platform::formatGeneral(scale, 3) +
                           " frame_ms=" + platform::formatGeneral(known ? fixedMs + perPixel * pixels : 0.0, 4) +
                           " fixed_ms=" + platform::formatGeneral(fixedMs, 4) +
                           " budget_ms=" + platform::formatGeneral(budgetMs) + (known ? "" : " reason=cost-unknown"));
  }
  return scale;
}

void FrameGuard::measure(double traceMs, double frameMs, double traced) {
  using namespace frame_guard_local;
  if (!(frameMs > 0.0) || !(traced > 0.0)) return;
  // Without the trace's timestamps the whole frame counts as its trace.
  if (!(traceMs >= 0.0)) traceMs = frameMs;
  traceMsPerPixel_ = follow(traceMsPerPixel_, std::max(traceMs, 1e-6) / traced);
  fixedMs_ = follow(fixedMs_, std::max(frameMs - std::min(traceMs, frameMs), 1e-6));
}
