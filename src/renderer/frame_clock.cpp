// The frame clock's bookkeeping at the end of a frame.

#include "renderer/frame_clock.h"

// Stores the last frame's timings and averages the presented ones; countPresent adds the frameMs_
// that endFrame stored, so endFrame comes first.
void FrameClock::endFrame(double frameMs, double beforeSubmitMs, double gpuWaitMs, std::int32_t kernelVariant) {
  frameMs_ = frameMs;
  timing_.beforeSubmitMs = beforeSubmitMs;
  timing_.gpuWaitMs = gpuWaitMs;
  timing_.kernelVariant = kernelVariant;
}

void FrameClock::countPresent(double nowMs) {
  presentSumMs_ += frameMs_;
  ++presentCount_;
  if (presentWindowStart_ < 0.0) presentWindowStart_ = nowMs;
  if (nowMs - presentWindowStart_ >= 1000.0) {
    averageFrameMs_ = presentSumMs_ / presentCount_;
    presentSumMs_ = 0.0;
    presentCount_ = 0;
    // The next window opens at the present that closed this one, so no time falls between windows.
    presentWindowStart_ = nowMs;
  }
  timing_.totalMs = frameMs_;
}

bool FrameClock::takeLongLine() {
  if (longLines_ >= kLongLineLimit) return false;
  ++longLines_;
  return true;
}
