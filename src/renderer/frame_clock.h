#pragma once

// The frame clock: the timing record of the last frame, the frame's wall time, the mean frame time
// of the presented frames over windows of a second, and the count of "FRAME LONG" lines written.
//
// Threads: the thread that draws; no locks.
//
// Guarantees: the mean is taken over whole windows of at least a second of presented frames (0 until
// the first window closes); at most kLongLineLimit "FRAME LONG" lines are allowed in a renderer's life.

#include <cstdint>

class FrameClock {
 public:
  struct Timing {
    double setupMs = 0, traceMs = 0, denoisePostMs = 0, endMs = 0, denoiseMs = 0, postMs = 0;
    double beforeSubmitMs = 0, gpuWaitMs = 0, presentMs = 0, totalMs = 0;
    std::int32_t kernelVariant = -1;
  };
  static constexpr std::uint32_t kLongLineLimit = 200;

  // The frame took frameMs of wall time, beforeSubmitMs of it before its submit and gpuWaitMs in the
  // wait for the device, with this kernel variant.
  void endFrame(double frameMs, double beforeSubmitMs, double gpuWaitMs, std::int32_t kernelVariant);
  // The frame ended by endFrame was presented at nowMs (milliseconds on the steady clock).
  void countPresent(double nowMs);
  // True when one more "FRAME LONG" line may be written; counts it.
  bool takeLongLine();

  double frameMs() const { return frameMs_; }
  double averageFrameMs() const { return averageFrameMs_; }
  const Timing& timing() const { return timing_; }

 private:
  Timing timing_;
  double frameMs_ = 0.0;
  double presentSumMs_ = 0.0;
  std::uint32_t presentCount_ = 0;
  double presentWindowStart_ = -1.0;
  double averageFrameMs_ = 0.0;
  std::uint32_t longLines_ = 0;
};
