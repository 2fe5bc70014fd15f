#pragma once

// What the post effects of a frame need besides the frame constants: the HDR input texture, the bloom
// buffer and the glare buffer with its size, decided from the frame's settings. The renderer creates
// what is missing and only ever grows the glare buffer.

#include <cstdint>

#include "kernels/glare_fft_layout.h"

struct LightingSettings;

struct PostResourceNeeds {
  bool hdrInput = false;      // any post effect is on
  bool bloomBuffer = false;   // bloom, or the streak glare that shares its buffer
  bool glareBuffer = false;
  bool fftGlare = false;      // the FFT glare is chosen (else the streak glare)
  GlareFftLayout layout;      // valid with fftGlare
  std::uint64_t glareElements = 0;  // 16-byte elements the glare buffer must hold
};

// hasPointSpread: the post data holds a glare point-spread function; highResolution: see
// glareHighResolution.
PostResourceNeeds postResourceNeeds(const LightingSettings& settings, std::uint32_t outputWidth,
                                    std::uint32_t outputHeight, bool hasPointSpread, bool highResolution);

// The FFT glare runs at high resolution when its mode is 1, or automatic (below 0) while a still image
// is being produced.
bool glareHighResolution(std::int32_t fftResolutionMode, bool stillOutput, bool stillSequence);

// Elements of 16 bytes of the bloom buffer: half the output's pixels.
std::uint64_t bloomBufferElements(std::uint32_t outputWidth, std::uint32_t outputHeight);

// The glare buffer's new capacity: the required size when it exceeds the current one, else the current.
std::uint64_t grownGlareCapacity(std::uint64_t capacity, std::uint64_t required);
