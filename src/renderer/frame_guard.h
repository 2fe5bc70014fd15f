#pragma once

// The frame guard's measure of governed-moving frames: what they took by the wall clock, the trace's
// time per traced pixel and the frame's time beside its trace (the passes at the output size, the
// present), and the scale that the next such frame's trace takes to fit the budget.
//
// Threads: the thread that draws; no locks.
//
// Guarantees: both figures are 0 (unknown) or positive; each follows a dearer frame at once and a
// cheaper one slowly; at most kLineLimit "FRAME GUARD moving scale=" lines are written.

#include <cstdint>

class FrameGuard {
 public:
  static constexpr std::uint32_t kLineLimit = 8;

  // The resting passes' figures, which stand in before a moving frame was measured: the time of one
  // sample over the whole output (0 unknown) and the resting frame's work beside its trace.
  struct RestingCost {
    double sampleMs = 0.0;
    double fixedMs = 0.0;
  };

  // The largest trace scale of a governed-moving frame of `pixels` output pixels in `budgetMs`, a probe
  // scale while no cost is known. previousScale is the last frame's scale: a line is written only when
  // the guard begins to lower the scale from the full size.
  float movingScale(double budgetMs, double pixels, const RestingCost& resting, float previousScale);
  // A governed-moving frame of frameMs traced `traced` pixels in traceMs (negative: unknown, the whole
  // frame counts as its trace).
  void measure(double traceMs, double frameMs, double traced);

  // The figures (0 unknown).
  double traceMsPerPixel() const { return traceMsPerPixel_; }
  double fixedMs() const { return fixedMs_; }

 private:
  double traceMsPerPixel_ = 0.0;
  double fixedMs_ = 0.0;
  std::uint32_t lines_ = 0;
};
