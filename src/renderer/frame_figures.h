#pragma once

// The figures the loop and the status line read of the frames: the trace width of the last frame, the
// automatic exposure it applied, the frames drawn to a present and the images shown, and the scene's
// feature word that the kernel choice reads.
//
// Threads: the thread that draws; no locks.
//
// Guarantees: the two counts only grow; the exposure value is meaningful only while active, and the
// exposure turns inactive when the meter is switched off.

#include <cstdint>

class FrameFigures {
 public:
  void noteTraceWidth(std::uint32_t width) { traceWidth_ = width; }
  void noteExposure(bool active, float value) {
    autoExposureActive_ = active;
    autoExposureValue_ = value;
  }
  void exposureOff() { autoExposureActive_ = false; }
  void countFramePresented() { ++framesPresented_; }
  void countImageShown() { ++imagesShown_; }
  void noteSceneFeatures(std::uint32_t mask) { sceneFeatureMask_ = mask; }

  std::uint32_t traceWidth() const { return traceWidth_; }
  bool autoExposureActive() const { return autoExposureActive_; }
  float autoExposureValue() const { return autoExposureValue_; }
  std::uint64_t framesPresented() const { return framesPresented_; }
  // Frames that put a whole new picture on screen: a drawn frame that is neither an idle frame nor a
  // band in the middle of a resting pass, and each step of the idle image's fade-in. The status line
  // counts these: what the user sees, not the frames drawn.
  std::uint64_t imagesShown() const { return imagesShown_; }
  std::uint32_t sceneFeatureMask() const { return sceneFeatureMask_; }

 private:
  std::uint32_t traceWidth_ = 0;
  bool autoExposureActive_ = false;
  float autoExposureValue_ = 0.0f;
  std::uint64_t framesPresented_ = 0;
  std::uint64_t imagesShown_ = 0;
  std::uint32_t sceneFeatureMask_ = 0;
};
