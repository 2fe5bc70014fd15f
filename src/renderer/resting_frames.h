#pragma once

// The frames of a view at rest: the viewport denoiser's passes over a resting accumulation, the rest's
// start, and the picture held on screen over a depth restart.

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "documents/lighting_settings.h"
#include "platform/d3d12/com.h"
#include "platform/d3d12/d3d12.h"

// What the renderer keeps of the view at rest: whether a resting pass traced in bands still waits for
// the viewport denoiser; the denoised frames of the resting accumulation and the settings and exposure
// the last of them was made with (after kDenoisedFrames such frames the frames keep its image while
// those stay); whether the previous frame rested and when the rest began; and the picture held over a
// depth restart without the viewport denoiser (the old accumulation's picture, like the output
// texture, resting as a copy destination) with the samples the new accumulation must reach before its
// own picture shows (0: nothing held). The Renderer holds one and none of these fields; its frame steps
// (holdRestingDenoiser, decideRestingBands, holdPictureOverRestart, ...) call these members.
//
// Threads: the thread that draws calls every member; no locks.
//
// Guarantees: the denoiser is held only after kDenoisedFrames denoised frames of one resting
// accumulation made with the frame's settings and exposure; a pass waits for the denoiser at most
// until its end is denoised; the rest's start is the first frame of the rest; held samples only grow
// until released, and a picture is held only while they are not 0.
class RestingFrames {
 public:
  // The viewport denoiser's passes run over the first kDenoisedFrames resting frames of an accumulation
  // (its history, started again with the accumulation, then holds as many frames as it keeps).
  static constexpr std::uint32_t kDenoisedFrames = 16;

  // --- The viewport denoiser at rest ---
  struct DenoiserHold {
    bool restartsAtRest = false;  // the accumulation of a view already at rest started again
    bool hold = false;            // the frame keeps the last denoised image
  };
  // After the frame's sample count is known, for a frame the denoiser may hold (still, at the output
  // size, without reset): whether the denoiser starts again at rest and whether it is held.
  DenoiserHold holdDenoiser(bool still, std::uint32_t samples, const LightingSettings& settings, float exposure);
  // The denoiser ran over a still frame made with these settings and exposure.
  void denoisedAtRest(const LightingSettings& settings, float exposure) {
    ++denoisedFrames_;
    denoisedSettings_ = settings;
    denoisedExposure_ = exposure;
  }
  std::uint32_t denoisedFrames() const { return denoisedFrames_; }
  // A frame of a resting pass traced in bands: whether an ended pass (passEnds: this frame's or an
  // earlier one's) still waits for the denoiser, which runs over the whole pass.
  bool passUndenoised(bool passEnds) {
    if (passEnds) passUndenoised_ = true;
    return passUndenoised_;
  }
  // The denoiser ran over the ended pass, or the frame is none of a banded resting pass.
  void passDenoised() { passUndenoised_ = false; }

  // --- The rest ---
  // The frame may not rest (until rest() says otherwise); answers whether the previous frame rested.
  bool endRest() {
    const bool was = restingPrevious_;
    restingPrevious_ = false;
    return was;
  }
  // The frame rests (wasResting from endRest): the milliseconds since the rest began.
  double rest(std::chrono::steady_clock::time_point now, bool wasResting);

  // --- The picture held over a depth restart ---
  ComPtr<ID3D12Resource>& heldPicture() { return heldPicture_; }
  std::uint32_t heldSamples() const { return heldSamples_; }
  // A picture is held until the new accumulation has this many samples (an earlier hold's count stays
  // when larger).
  void holdUntil(std::uint32_t samples) { heldSamples_ = std::max(heldSamples_, samples); }
  void releaseHeld() { heldSamples_ = 0; }

 private:
  bool passUndenoised_ = false;
  std::uint32_t denoisedFrames_ = 0;
  LightingSettings denoisedSettings_{};
  float denoisedExposure_ = 0.0f;
  bool restingPrevious_ = false;
  std::chrono::steady_clock::time_point restStartTime_{};
  ComPtr<ID3D12Resource> heldPicture_;
  std::uint32_t heldSamples_ = 0;
};
