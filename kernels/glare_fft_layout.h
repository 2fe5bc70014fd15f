#pragma once

// The grid of the FFT glare: how far the output image is reduced and the power-of-two FFT that holds
// the reduced image with room for the kernel's radius.

#include <cstdint>

struct GlareFftLayout {
  std::uint32_t downsample = 1;
  std::uint32_t gridWidth = 1;
  std::uint32_t gridHeight = 1;
  std::uint32_t fftWidth = 1;   // a power of two, at most 2048
  std::uint32_t fftHeight = 1;
  std::uint32_t log2FftWidth = 0;
  std::uint32_t log2FftHeight = 0;
  float radius = 0.0f;  // half the larger grid side
};

// The grid's longer side is at most 512 (1024 with highResolution) pixels.
GlareFftLayout glareFftLayout(std::uint32_t width, std::uint32_t height, bool highResolution);

// Elements of 16 bytes the glare buffer needs: the coverage image and two complex planes for the FFT
// glare, four half-resolution planes for the streak glare.
std::uint64_t glareFftBufferElements(const GlareFftLayout& layout);
std::uint64_t glareStreakBufferElements(std::uint32_t width, std::uint32_t height);
