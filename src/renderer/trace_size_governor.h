#pragma once

// The trace size of the frames and the resolution governor that picks it while the view moves: the
// adaptive-quality switch and settings the governor works with, its steps, the scale and path-depth
// cap of the last frame, the reduced-size mode the application asks for, the final-depth state, the
// times of the last movement, and the trace size of the last frame.
//
// Threads: the thread that owns the renderer (the load thread while it is built, then the thread that
// draws); no locks.
//
// Guarantees: the governor's settings are the adaptive settings handed last, and its allowed levels
// are rebuilt from them (rebuildLevels); switching adaptive quality off puts the governor back at its
// first step; a trace size, once taken, is never 0 x 0 again; idle frames keep the trace size their
// view was traced at.

#include <array>
#include <chrono>
#include <cstdint>

#include "gpu/adaptive_settings.h"
#include "renderer/resolution_governor.h"

class TraceSizeGovernor {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // --- Adaptive quality ---
  void setSettings(const AdaptiveSettings& settings) { settings_ = settings; }
  // Switches adaptive quality on or off; off puts the governor back at its first step, with no slow
  // frames, headroom or recent change counted.
  void setEnabled(bool on);
  bool enabled() const { return enabled_; }
  const AdaptiveSettings& settings() const { return settings_; }
  // Adaptive quality acts: switched on and enabled by its settings.
  bool adaptiveOn() const { return enabled_ && settings_.enabled; }
  // Adaptive quality hides the instances it takes for inactive.
  bool hidesInactive() const { return adaptiveOn() && settings_.hideInactive; }
  // The allowed levels from the settings and the governor's scale floor; marks the levels changed.
  void rebuildLevels();
  // True when the levels were rebuilt since the last call.
  bool takeLevelsChanged() {
    const bool changed = levelsChanged_;
    levelsChanged_ = false;
    return changed;
  }

  // --- The governor ---
  const GovernorRecord& record() const { return governor_; }
  // The governor steps while the view moves.
  bool governorOn() const { return governor_.settings.enabled && adaptiveOn(); }
  // Puts the governor at a step (the next frames step on from it).
  void setStep(std::uint32_t step) { governor_.step = step; }
  // The table scale and depth cap of the current step.
  float stepScale() const { return governorTableScale(governor_.step); }
  std::uint32_t stepDepthCap() const { return governorDepthCap(governor_.step); }
  // The current step while the last frame was governed-moving, else 0.
  std::uint32_t movingStep() const { return movingGovernedPrevious_ ? governor_.step : 0; }
  // The smallest scale Ray Reconstruction's render size allows, for the governor's floor.
  void setFloorRatio(float ratio) { governor_.floorRatio = ratio; }
  // A new Ray Reconstruction feature: the next frame's time is a one-off.
  void noteNewFeature() { newFeature_ = true; }

  // --- One frame ---
  struct Motion {
    double sinceMovingMs = 0.0;      // 1e18 before the first movement
    double sinceCameraMoveMs = 0.0;  // 1e18 before the first camera move
  };
  // The frame starting at now moves (the view or the scene) and its camera moved.
  Motion noteMotion(TimePoint now, bool moving, bool cameraMoved);
  // When the view last moved (the epoch: never).
  TimePoint lastMovingTime() const { return lastMovingTime_; }

  // 0 off, 1 scale moving frames by 181/256, 2 halve them (set by the application).
  void setReducedSizeMode(std::uint32_t mode) { reducedSizeMode_ = mode; }
  std::uint32_t reducedSizeMode() const { return reducedSizeMode_; }

  // The frame's final-depth choice; true when it differs from the last.
  bool switchFinalDepth(bool finalDepth);
  bool finalDepth() const { return finalDepth_; }

  // A governed-moving frame after one that was not: the governor fits its step to the cost (fit: the
  // navigation keeps the final depth and the resolution may change).
  void beginMovement(bool governedMoving, bool fit, double nowMs);
  // The frame's trace scale and path-depth cap (0 none).
  void setFrameScale(float scale, std::uint32_t depthCap);
  float frameScale() const { return frameScale_; }
  std::uint32_t frameDepthCap() const { return frameDepthCap_; }

  // The restarts the frame's size decision calls for.
  struct SizeRestarts {
    bool reduced = false;      // a reduced frame, or the first after one (without Ray Reconstruction)
    bool depthCapOff = false;  // the depth cap ended
  };
  SizeRestarts settleReduced(bool reduced, bool dlssRr, std::uint32_t depthCap);

  // The trace size of the last frame (0 x 0 before the first).
  const std::array<std::uint32_t, 2>& traceSize() const { return traceSize_; }
  // Before the first frame's decisions: the output size stands for the trace size.
  void startTraceSize(std::uint32_t width, std::uint32_t height);
  // The frame traces at size, and was governed-moving or not; true when the size differs from the
  // last frame's. An idle frame keeps the trace size once there is one.
  bool takeTraceSize(std::array<std::uint32_t, 2> size, bool idle, bool governedMoving);

  // The governor's step after a frame of frameMs that ended at nowMs; fullScaleCost: a full-scale
  // frame at the navigation's final depth whose time counts into the cost history.
  void endFrame(bool governedMoving, bool dlssRr, double frameMs, double nowMs, bool fullScaleCost);

 private:
  bool enabled_ = false;
  AdaptiveSettings settings_;
  bool levelsChanged_ = false;
  GovernorRecord governor_;
  std::uint32_t reducedSizeMode_ = 0;
  bool reducedPrevious_ = false;
  TimePoint lastMovingTime_{};
  TimePoint lastCameraMoveTime_{};
  bool movingGovernedPrevious_ = false;
  float frameScale_ = 1.0f;
  std::uint32_t frameDepthCap_ = 0;
  std::uint32_t previousDepthCap_ = 0;
  std::uint32_t movingFrameCount_ = 0;
  bool newFeature_ = false;
  bool finalDepth_ = false;
  std::array<std::uint32_t, 2> traceSize_{};
};
