#pragma once

// What the renderer's still images are made of and describe: the render elements shown (Beauty unless
// chosen), whether a still image or a still sequence is being produced, and the lighting settings of
// the last drawn frame (its panorama mode and stereo layout describe the stills).
//
// Threads: the thread that draws; no locks.
//
// Guarantees: the frame lighting is the settings handed to the last draw, unchanged.

#include "documents/lighting_settings.h"
#include "renderer/render_elements.h"

class StillOutput {
 public:
  // A still image (still) or a still sequence (sequence) is being produced, or neither.
  void setProducing(bool still, bool sequence) {
    still_ = still;
    sequence_ = sequence;
  }
  // A frame is drawn with these settings.
  void noteFrameLighting(const LightingSettings& lighting) { frameLighting_ = lighting; }

  bool stillOutput() const { return still_; }
  bool stillSequence() const { return sequence_; }
  // Either is being produced.
  bool producing() const { return still_ || sequence_; }
  const RenderElementState& elements() const { return elements_; }
  const LightingSettings& frameLighting() const { return frameLighting_; }

 private:
  RenderElementState elements_;  // Beauty, no extra elements
  bool still_ = false;
  bool sequence_ = false;
  LightingSettings frameLighting_;
};
