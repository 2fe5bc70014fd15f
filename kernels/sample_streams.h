#pragma once

// The sample streams of a path: the xorshift stream of the plain kernels, and the low-discrepancy
// stream of the "-ld" kernels. The low-discrepancy stream gives each pair of dimensions the first two
// dimensions of the Sobol sequence (a (0, 2)-sequence: every power-of-two prefix of the samples is
// stratified in 2-D), with the sample index shuffled and the values scrambled by hash-based nested
// uniform (Owen) scrambling, seeded per pixel and per pair, so that pairs and pixels stay
// uncorrelated. A path asks for its dimensions in a fixed layout (kDimensionsPerBounce a bounce),
// so the same decision of the same bounce always reads the same dimension.

#include <cstdint>

#include "kernels/trace_math.h"

namespace kernels::trace {

inline std::uint32_t reverseBits(std::uint32_t x) {
  x = __builtin_bswap32(x);
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  return ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
}

// A permutation of 32-bit values in which each bit depends only on the bits below it (applied to
// reversed bits: on the bits above it), the building block of nested uniform scrambling.
inline std::uint32_t laineKarras(std::uint32_t x, std::uint32_t seed) {
  x ^= x * 0x3d20adeaU;
  x += seed;
  x *= (seed >> 16) | 1U;
  x ^= x * 0x05526c56U;
  x ^= x * 0x53a22864U;
  return x;
}

inline std::uint32_t nestedUniformScramble(std::uint32_t x, std::uint32_t seed) {
  return reverseBits(laineKarras(reverseBits(x), seed));
}

// The second Sobol dimension (the first is the bit-reversed index): the XOR of the direction
// numbers of the index's set bits, taken a byte at a time from tables.
struct SobolSecondTables {
  std::uint32_t byte[4][256];
  constexpr SobolSecondTables() : byte{} {
    std::uint32_t direction[32]{};
    direction[0] = 1u << 31;
    for (int i = 1; i < 32; ++i) direction[i] = direction[i - 1] ^ (direction[i - 1] >> 1);
    for (int b = 0; b < 4; ++b) {
      for (std::uint32_t x = 0; x < 256; ++x) {
        std::uint32_t r = 0;
        for (int j = 0; j < 8; ++j) {
          if (x & (1u << j)) r ^= direction[8 * b + j];
        }
        byte[b][x] = r;
      }
    }
  }
};
inline constexpr SobolSecondTables kSobolSecond{};

inline std::uint32_t sobolSecond(std::uint32_t index) {
  return kSobolSecond.byte[0][index & 0xffu] ^ kSobolSecond.byte[1][(index >> 8) & 0xffu] ^
         kSobolSecond.byte[2][(index >> 16) & 0xffu] ^ kSobolSecond.byte[3][index >> 24];
}

class PathSampler {
 public:
  static constexpr std::uint32_t kDimensionsPerBounce = 8;
  static constexpr std::uint32_t kLowDiscrepancyDimensions = 64;

  PathSampler() = default;
  // index: the sample's index in its accumulation (0 for the first sample).
  PathSampler(std::uint32_t pixel, std::uint32_t sample, std::uint32_t seed, bool lowDiscrepancy)
      : stream_(pixel, sample, seed), pixelSeed_(SampleStream::hash(pixel * 0x9E3779B9U + 0x2545F491U)),
        index_(sample > 0 ? sample - 1 : 0), lowDiscrepancy_(lowDiscrepancy) {}

  // Dimensions from the start of a bounce.
  void startBounce(std::uint32_t bounce) { dimension_ = bounce * kDimensionsPerBounce; }
  // The first n dimensions of a bounce at once (n <= kDimensionsPerBounce); uniform() goes on after
  // them. The xorshift state stays in a register meanwhile.
  void bounceNumbers(std::uint32_t bounce, float* out, std::uint32_t n) {
    startBounce(bounce);
    if (!lowDiscrepancy_ || dimension_ + n > kLowDiscrepancyDimensions) {
      SampleStream s = stream_;
      for (std::uint32_t k = 0; k < n; ++k) out[k] = s.uniform();
      stream_ = s;
      dimension_ += n;
      return;
    }
    for (std::uint32_t k = 0; k < n; ++k) out[k] = lowDiscrepancyUniform(dimension_++);
  }
  // The next dimension, uniform in [0, 1).
  float uniform() {
    const std::uint32_t d = dimension_++;
    if (!lowDiscrepancy_ || d >= kLowDiscrepancyDimensions) return stream_.uniform();
    return lowDiscrepancyUniform(d);
  }

 private:
  [[gnu::noinline]] float lowDiscrepancyUniform(std::uint32_t d) {
    const std::uint32_t pair = d >> 1;
    if (pair != cachedPair_) {
      const std::uint32_t pairSeed = SampleStream::hash(pixelSeed_ ^ (pair * 0x68E31DA4U + 0x1B56C4E9U));
      const std::uint32_t shuffled = nestedUniformScramble(index_, pairSeed);
      // The first dimension is the reversed index, so its scramble reverses only once.
      cached_[0] = reverseBits(laineKarras(shuffled, SampleStream::hash(pairSeed + 1U)));
      cached_[1] = nestedUniformScramble(sobolSecond(shuffled), SampleStream::hash(pairSeed + 2U));
      cachedPair_ = pair;
    }
    return static_cast<float>(cached_[d & 1u] >> 8) * (1.0f / 16777216.0f);
  }

  SampleStream stream_;
  std::uint32_t pixelSeed_ = 0, index_ = 0, dimension_ = 0;
  std::uint32_t cachedPair_ = ~0u;
  std::uint32_t cached_[2] = {0, 0};
  bool lowDiscrepancy_ = false;
};

}  // namespace kernels::trace
