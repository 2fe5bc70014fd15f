/*
 * Decides from the settings which post buffers a frame needs and how large the glare buffer must
 * be. The FFT choice comes first, because the bloom buffer and the glare size both depend on it.
 */
#include "renderer/post_resources.h"

#include <algorithm>

#include "documents/lighting_settings.h"

PostResourceNeeds postResourceNeeds(const LightingSettings& s, std::uint32_t width, std::uint32_t height,
                                    bool hasPointSpread, bool highResolution) {
  PostResourceNeeds needs;
  const bool bloom = s.bloomEnabled >= 0.5f;
  const bool glare = s.glareEnabled >= 0.5f;
  // A NaN amount fails the greater-than test and so counts as off.
  if (!bloom && !glare && !(s.chromaticAberration > 0.0f) && !(s.sharpenAmount > 0.0f)) return needs;
  needs.hdrInput = true;
  // Without a point-spread function the glare falls back to streaks, which then need the bloom
  // buffer even with bloom off.
  needs.fftGlare = glare && s.glareMode >= 1.5f && hasPointSpread;
  needs.bloomBuffer = bloom || (glare && !needs.fftGlare);
  if (!glare) return needs;
  needs.glareBuffer = true;
  if (needs.fftGlare) {
    needs.layout = glareFftLayout(width, height, highResolution);
    needs.glareElements = glareFftBufferElements(needs.layout);
  } else {
    needs.glareElements = glareStreakBufferElements(width, height);
  }
  return needs;
}

bool glareHighResolution(std::int32_t mode, bool stillOutput, bool stillSequence) {
  return mode == 1 || (mode < 0 && (stillOutput || stillSequence));
}

std::uint64_t bloomBufferElements(std::uint32_t width, std::uint32_t height) {
  // Widening before the multiplication keeps large sizes from overflowing 32 bits.
  return std::uint64_t{width} * height / 2;
}

std::uint64_t grownGlareCapacity(std::uint64_t capacity, std::uint64_t required) {
  return std::max(capacity, required);
}
