// The trace size and the resolution governor's state from frame to frame.

#include "renderer/trace_size_governor.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/log_line.h"
#include "platform/text.h"

void TraceSizeGovernor::setEnabled(bool on) {
  enabled_ = on;
  if (!on) {
    governor_.step = 0;
    governor_.slowFrames = 0;
    governor_.headroomStart = -1.0;
    governor_.lastChange = -1e9;
  }
}

// New settings reach the governor's record only through this call; setSettings alone changes just
// the copy held here.
void TraceSizeGovernor::rebuildLevels() {
  const AdaptiveLevels levels = allowedAdaptiveLevels(settings_, governor_.floor);
  governor_.settings = settings_;
  // A negative highest level is raised to 0 before the cast, as -1 would otherwise become
  // 4,294,967,295 steps.
  governor_.maxStep = static_cast<std::uint32_t>(std::max(levels.highest, 0));
  governorRebuildList(governor_);
  levelsChanged_ = true;
}

TraceSizeGovernor::Motion TraceSizeGovernor::noteMotion(TimePoint now, bool moving, bool cameraMoved) {
  const auto msSince = [now](TimePoint then) { return std::chrono::duration<double, std::milli>(now - then).count(); };
  // Read before the time is overwritten, so a first moving frame reports 0 ms rather than 1e18. A
  // still frame 250 ms later reports 250.
  const bool never = lastMovingTime_ == TimePoint{};
  if (moving) lastMovingTime_ = now;
  if (cameraMoved) lastCameraMoveTime_ = now;
  Motion motion;
  motion.sinceMovingMs = never && !moving ? 1e18 : msSince(lastMovingTime_);
  motion.sinceCameraMoveMs = lastCameraMoveTime_ == TimePoint{} ? 1e18 : msSince(lastCameraMoveTime_);
  return motion;
}

bool TraceSizeGovernor::switchFinalDepth(bool finalDepth) {
  if (finalDepth == finalDepth_) return false;
  finalDepth_ = finalDepth;
  return true;
}

void TraceSizeGovernor::beginMovement(bool governedMoving, bool fit, double nowMs) {
  // Fits only on the change from still to moving. takeTraceSize stores the previous state, so this
  // has to be called before it within a frame.
  if (governedMoving && !movingGovernedPrevious_ && fit) governorFitCost(governor_, nowMs);
}

void TraceSizeGovernor::setFrameScale(float scale, std::uint32_t depthCap) {
  frameScale_ = scale;
  frameDepthCap_ = depthCap;
}

TraceSizeGovernor::SizeRestarts TraceSizeGovernor::settleReduced(bool reduced, bool dlssRr, std::uint32_t depthCap) {
  SizeRestarts restarts;
  // Reduced flags of 0, 1, 1, 0, 0 give restarts of 0, 1, 1, 1, 0. Ray Reconstruction suppresses
  // the restart, yet the history below is still updated.
  restarts.reduced = !dlssRr && (reduced || reducedPrevious_);
  restarts.depthCapOff = previousDepthCap_ != 0 && depthCap == 0;
  reducedPrevious_ = reduced;
  previousDepthCap_ = depthCap;
  return restarts;
}

void TraceSizeGovernor::startTraceSize(std::uint32_t width, std::uint32_t height) {
  if (traceSize_[0] == 0 || traceSize_[1] == 0) traceSize_ = {width, height};
}

bool TraceSizeGovernor::takeTraceSize(std::array<std::uint32_t, 2> size, bool idle, bool governedMoving) {
  const bool changed = size != traceSize_;
  // An idle frame can report a changed size while the stored one stays, so the difference is
  // reported again on the next such frame.
  if (!idle || traceSize_[0] == 0) traceSize_ = size;
  movingGovernedPrevious_ = governedMoving;
  return changed;
}

void TraceSizeGovernor::endFrame(bool governedMoving, bool dlssRr, double frameMs, double nowMs, bool fullScaleCost) {
  const bool adaptive = adaptiveOn();
  if (adaptive) governorApplyFloor(governor_, dlssRr ? std::clamp(governor_.floorRatio, 0.0f, 1.0f) : 0.0f);
  // The count rises at the end of each governed-moving frame, so counts 0, 1 and 2 mark the first
  // three as one-offs.
  const bool skip = movingFrameCount_ < 3 || newFeature_;
  if (skip && governedMoving) {
    platform::writeLogLine("FRAME GUARD one-off moving frame_ms=" + platform::formatInt(std::llround(frameMs)) +
                           " step=" + platform::formatUInt(governor_.settings.enabled ? governor_.step : 0) +
                           (newFeature_ ? " reason=feature" : " reason=first-frames"));
  }
  std::string line;
  const bool stepping = governor_.settings.enabled && adaptive;
  if (governorFrameStep(governor_, stepping, governedMoving, frameMs, nowMs, skip, line)) {
    platform::writeLogLine(line);
  }
  // Relies on setFrameScale having been called for this same frame; times of scaled-down frames
  // would distort the full-scale cost.
  if (fullScaleCost && frameScale_ >= 1.0f && adaptive && governor_.settings.enabled && frameMs > 0.0) {
    governorRecordCost(governor_, frameMs);
  }
  // Stops at the maximum, because wrapping to 0 would make later frames count as the first ones
  // again.
  if (governedMoving && movingFrameCount_ < UINT32_MAX) ++movingFrameCount_;
  // Cleared after still frames too, so a noted feature excuses exactly one endFrame.
  newFeature_ = false;
}
