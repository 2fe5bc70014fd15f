/*
 * Turns the output size into the reduced glare grid, its padded FFT size and the element counts
 * for the glare buffer.
 */
#include "kernels/glare_fft_layout.h"

#include <algorithm>
#include <cmath>

namespace {

// The sum is taken in 64 bits so that a large a cannot wrap; b must not be zero.
std::uint32_t ceilDivide(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint32_t>((std::uint64_t{a} + b - 1) / b); }

std::uint32_t log2Ceil(std::uint64_t n) {
  std::uint32_t bits = 0;
  while ((std::uint64_t{1} << bits) < n) ++bits;
  return bits;
}

}  // namespace

GlareFftLayout glareFftLayout(std::uint32_t width, std::uint32_t height, bool highResolution) {
  GlareFftLayout out;
  const std::uint32_t block = highResolution ? 1024 : 512;
  out.downsample = std::max(1u, ceilDivide(std::max({width, height, 1u}), block));
  out.gridWidth = std::max(1u, ceilDivide(width, out.downsample));
  out.gridHeight = std::max(1u, ceilDivide(height, out.downsample));
  out.radius = static_cast<float>(std::max(out.gridWidth, out.gridHeight)) * 0.5f;
  const std::uint64_t r = static_cast<std::uint64_t>(std::ceil(out.radius));
  // For 1920 x 1080 and block 512, downsample is 4, the grid 480 x 270 and r 240: 721 columns need
  // 1024, 511 rows need 512.
  out.log2FftWidth = std::min(log2Ceil(r + 1 + out.gridWidth), 11u);
  out.log2FftHeight = std::min(log2Ceil(r + 1 + out.gridHeight), 11u);
  out.fftWidth = 1u << out.log2FftWidth;
  out.fftHeight = 1u << out.log2FftHeight;
  return out;
}

std::uint64_t glareFftBufferElements(const GlareFftLayout& l) {
  return std::uint64_t{l.gridWidth} * l.gridHeight + 2 * std::uint64_t{l.fftWidth} * l.fftHeight;
}

std::uint64_t glareStreakBufferElements(std::uint32_t width, std::uint32_t height) {
  // Odd sides round up, as halved() does for the streak planes: 1919 gives 960.
  return 4 * ((std::uint64_t{height} + 1) / 2) * ((std::uint64_t{width} + 1) / 2);
}
