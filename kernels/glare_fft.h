#pragma once

// The FFT glare: the above-threshold light of the post input, reduced to the glare grid, convolved
// with a kernel made from the lens point-spread function, through a 2-D FFT. The glare buffer (u20)
// holds, in float4 elements:
//   [0, grid)                       coverage: the share of a grid pixel's glare kernel that lands
//                                    inside the grid, per channel (written when the kernel changes);
//   image plane, fftWidth x fftHeight  the image being convolved; two complex values per element
//                                    (red + i green, blue + i 0); after the inverse transform its first
//                                    gridHeight rows hold the glare (red, green, blue, ~0);
//   kernel plane, the same size      the kernel's spectrum, packed in the same way.
// The kernel is centred at element (0, 0) (offsets wrap), sums to 1 per channel and is point-symmetric,
// so the convolution of an all-ones grid gives the coverage; the gather divides each source by its
// coverage, so the glare that lands in the grid carries all the source's light.

#include <cstdint>

#include "kernels/image_access.h"
#include "kernels/post_parameters.h"

namespace kernels {

struct FftGlareGrid {
  std::uint32_t gridWidth = 1, gridHeight = 1;
  std::uint32_t fftWidth = 1, fftHeight = 1;
  std::uint32_t downsample = 1;
  float radius = 0.0f;

  std::uint64_t coveragePlane() const { return 0; }
  std::uint64_t imagePlane() const { return std::uint64_t{gridWidth} * gridHeight; }
  std::uint64_t kernelPlane() const { return imagePlane() + std::uint64_t{fftWidth} * fftHeight; }
  std::uint64_t elements() const { return kernelPlane() + std::uint64_t{fftWidth} * fftHeight; }
};

// The grid of the post parameter block; false when the block describes none that can be used.
bool fftGlareGrid(const PostParameters& post, FftGlareGrid& grid);

// The convolved glare in the image plane, as an image of the grid (an invalid image when the
// buffer is too small for the grid).
BufferImage fftGlareImage(const Buffer<Float4>& glareBuffer, const FftGlareGrid& grid);

// In-place radix-2 transform, without scaling, of n float4 elements seen as two interleaved complex
// sequences; n is a power of two, at most kMaxFftSide.
inline constexpr std::uint32_t kMaxFftSide = 2048;
void fftPair(Float4* values, std::uint32_t n, bool inverse);

}  // namespace kernels
