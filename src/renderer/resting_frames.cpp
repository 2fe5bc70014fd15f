// The resting frames' own steps: the denoiser's hold and the rest's start.

#include "renderer/resting_frames.h"

#include <cmath>
#include <cstring>

RestingFrames::DenoiserHold RestingFrames::holdDenoiser(bool still, std::uint32_t samples,
                                                        const LightingSettings& settings, float exposure) {
  DenoiserHold answer;
  answer.restartsAtRest = still && samples == 1 && denoisedFrames_ > 0;
  if (!(still && samples > 1)) {
    denoisedFrames_ = 0;
    return answer;
  }
  // The denoiser's image of a view at rest stops gaining once its history holds as many frames as it
  // keeps; later frames would only denoise other samples as far. Such a frame traces its sample into
  // the accumulation and keeps the image, unless a post setting or the exposure it was made with
  // changed since.
  answer.hold = denoisedFrames_ >= kDenoisedFrames &&
                std::memcmp(&denoisedSettings_, &settings, sizeof(LightingSettings)) == 0 &&
                !(std::fabs(exposure - denoisedExposure_) > 0.005f);
  return answer;
}

double RestingFrames::rest(std::chrono::steady_clock::time_point now, bool wasResting) {
  restingPrevious_ = true;
  if (!wasResting) restStartTime_ = now;
  return std::chrono::duration<double, std::milli>(now - restStartTime_).count();
}
