#pragma once

// The sample streams of a path: the xorshift stream of the plain kernels, and the low-discrepancy
// stream of the "-ld" kernels. The low-discrepancy stream gives each pair of dimensions the first two
// dimensions of the Sobol sequence (a (0, 2)-sequence: every power-of-two prefix of the samples is
// stratified in 2-D), with the sample index shuffled and the values scrambled by hash-based nested
// uniform (Owen) scrambling, seeded per pixel and per pair, so that pairs and pixels stay
// uncorrelated. A path asks for its dimensions in a fixed layout (kDimensionsPerBounce a bounce),
// so the same decision of the same bounce always reads the same dimension.

#include <immintrin.h>

#include <array>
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

// The same dimension with its bits reversed, without tables: bit m of the result is the XOR of the
// index's bits j whose positions contain m as a bit subset (j & m == m; the generator matrix is
// Pascal's triangle mod 2, by Lucas's theorem). That is the subset transform over the five bits of a
// bit position, one shift, mask and XOR per position bit.
inline std::uint32_t sobolSecondReversed(std::uint32_t index) {
  index ^= (index >> 1) & 0x55555555u;
  index ^= (index >> 2) & 0x33333333u;
  index ^= (index >> 4) & 0x0F0F0F0Fu;
  index ^= (index >> 8) & 0x00FF00FFu;
  return index ^ (index >> 16);
}

// Four pairs of dimensions at once, one in each vector lane, with the operations of the scalar
// PathSampler::pairValues (so the same values): for processors with SSE4.1 and SSSE3, which nearly
// all have; the others compute the pairs one by one.
inline bool vectorPairsAvailable() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
  }();
  return available;
}

#define HALVANE_VECTOR_PAIRS __attribute__((target("sse4.1,ssse3")))

HALVANE_VECTOR_PAIRS inline __m128i reverseBits4(__m128i x) {
  x = _mm_shuffle_epi8(x, _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
  const __m128i m1 = _mm_set1_epi32(0x55555555), m2 = _mm_set1_epi32(0x33333333), m4 = _mm_set1_epi32(0x0F0F0F0F);
  x = _mm_or_si128(_mm_and_si128(_mm_srli_epi32(x, 1), m1), _mm_slli_epi32(_mm_and_si128(x, m1), 1));
  x = _mm_or_si128(_mm_and_si128(_mm_srli_epi32(x, 2), m2), _mm_slli_epi32(_mm_and_si128(x, m2), 2));
  return _mm_or_si128(_mm_and_si128(_mm_srli_epi32(x, 4), m4), _mm_slli_epi32(_mm_and_si128(x, m4), 4));
}

HALVANE_VECTOR_PAIRS inline __m128i laineKarras4(__m128i x, __m128i seed) {
  x = _mm_xor_si128(x, _mm_mullo_epi32(x, _mm_set1_epi32(0x3d20adea)));
  x = _mm_add_epi32(x, seed);
  x = _mm_mullo_epi32(x, _mm_or_si128(_mm_srli_epi32(seed, 16), _mm_set1_epi32(1)));
  x = _mm_xor_si128(x, _mm_mullo_epi32(x, _mm_set1_epi32(0x05526c56)));
  return _mm_xor_si128(x, _mm_mullo_epi32(x, _mm_set1_epi32(0x53a22864)));
}

HALVANE_VECTOR_PAIRS inline __m128i sobolSecondReversed4(__m128i x) {
  x = _mm_xor_si128(x, _mm_and_si128(_mm_srli_epi32(x, 1), _mm_set1_epi32(0x55555555)));
  x = _mm_xor_si128(x, _mm_and_si128(_mm_srli_epi32(x, 2), _mm_set1_epi32(0x33333333)));
  x = _mm_xor_si128(x, _mm_and_si128(_mm_srli_epi32(x, 4), _mm_set1_epi32(0x0F0F0F0F)));
  x = _mm_xor_si128(x, _mm_and_si128(_mm_srli_epi32(x, 8), _mm_set1_epi32(0x00FF00FF)));
  return _mm_xor_si128(x, _mm_srli_epi32(x, 16));
}

HALVANE_VECTOR_PAIRS inline __m128i hash4(__m128i x) {
  x = _mm_xor_si128(x, _mm_srli_epi32(x, 16));
  x = _mm_mullo_epi32(x, _mm_set1_epi32(0x7feb352d));
  x = _mm_xor_si128(x, _mm_srli_epi32(x, 15));
  x = _mm_mullo_epi32(x, _mm_set1_epi32(static_cast<int>(0x846ca68bU)));
  return _mm_xor_si128(x, _mm_srli_epi32(x, 16));
}

// The values of pairs firstPair to firstPair + 3 of a pixel and sample: lane k of first and of second
// are pair firstPair + k's two values.
HALVANE_VECTOR_PAIRS inline void pairValues4(std::uint32_t pixelSeed, std::uint32_t reversedIndex, std::uint32_t firstPair,
                                             __m128i& first, __m128i& second) {
  const __m128i pair = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(firstPair)), _mm_setr_epi32(0, 1, 2, 3));
  const __m128i pairSeed = hash4(_mm_xor_si128(
      _mm_set1_epi32(static_cast<int>(pixelSeed)),
      _mm_add_epi32(_mm_mullo_epi32(pair, _mm_set1_epi32(0x68E31DA4)), _mm_set1_epi32(0x1B56C4E9))));
  const __m128i shuffled = reverseBits4(laineKarras4(_mm_set1_epi32(static_cast<int>(reversedIndex)), pairSeed));
  const __m128i sobol = sobolSecondReversed4(shuffled);
  first = reverseBits4(laineKarras4(shuffled, hash4(_mm_add_epi32(pairSeed, _mm_set1_epi32(1)))));
  second = reverseBits4(laineKarras4(sobol, hash4(_mm_add_epi32(pairSeed, _mm_set1_epi32(2)))));
}
HALVANE_VECTOR_PAIRS inline void pairValues4(std::uint32_t pixelSeed, std::uint32_t reversedIndex, std::uint32_t firstPair,
                                             std::uint32_t* first, std::uint32_t* second) {
  __m128i v0, v1;
  pairValues4(pixelSeed, reversedIndex, firstPair, v0, v1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(first), v0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(second), v1);
}

class PathSampler {
 public:
  static constexpr std::uint32_t kDimensionsPerBounce = 8;
  static constexpr std::uint32_t kLowDiscrepancyDimensions = 64;

  PathSampler() = default;
  // index: the sample's index in its accumulation (0 for the first sample).
  PathSampler(std::uint32_t pixel, std::uint32_t sample, std::uint32_t seed, bool lowDiscrepancy)
      : stream_(pixel, sample, seed), pixelSeed_(SampleStream::hash(pixel * 0x9E3779B9U + 0x2545F491U)),
        reversedIndex_(reverseBits(sample > 0 ? sample - 1 : 0)), lowDiscrepancy_(lowDiscrepancy) {}

  // Dimensions from the start of a bounce.
  void startBounce(std::uint32_t bounce) { dimension_ = bounce * kDimensionsPerBounce; }
  // The first n dimensions of a bounce at once (n <= kDimensionsPerBounce); uniform() goes on after
  // them. The xorshift state stays in a register meanwhile; the low-discrepancy pairs are computed
  // side by side.
  void bounceNumbers(std::uint32_t bounce, float* out, std::uint32_t n) {
    startBounce(bounce);
    if (!lowDiscrepancy_ || dimension_ + n > kLowDiscrepancyDimensions) {
      SampleStream s = stream_;
      for (std::uint32_t k = 0; k < n; ++k) out[k] = s.uniform();
      stream_ = s;
      dimension_ += n;
      return;
    }
    const std::uint32_t firstPair = dimension_ >> 1;  // a bounce starts at an even dimension
    std::uint32_t k = 0;
    if (n >= 7 && vectorPairsAvailable()) {
      // Four pairs side by side: eight dimensions, the last one kept for the next uniform().
      std::uint32_t v[2][4];
      pairValues4(pixelSeed_, reversedIndex_, firstPair, v[0], v[1]);
      for (std::uint32_t j = 0; j < 4 && 2 * j < n; ++j) {
        out[2 * j] = toUnit(v[0][j]);
        if (2 * j + 1 < n) out[2 * j + 1] = toUnit(v[1][j]);
      }
      if (n == 7) {
        cachedPair_ = firstPair + 3;
        cached_[0] = v[0][3];
        cached_[1] = v[1][3];
      }
      dimension_ += n;
      return;
    }
    for (; k + 1 < n; k += 2) {
      std::uint32_t v[2];
      pairValues(firstPair + k / 2, v);
      out[k] = toUnit(v[0]);
      out[k + 1] = toUnit(v[1]);
    }
    if (k < n) {
      // An odd count ends in the middle of a pair: the pair is kept for the next dimension.
      cachedPair_ = firstPair + k / 2;
      pairValues(cachedPair_, cached_);
      out[k] = toUnit(cached_[0]);
    }
    dimension_ += n;
  }
  // bounceNumbers(bounce, out[k].data(), 7) of samplers[which[k]] for k < n (out[k][7] is the bounce's
  // eighth number). Low-discrepancy paths go two at a time, so that their chains of vector operations
  // overlap.
  static void bounceNumbers(PathSampler* samplers, const std::uint32_t* which, std::uint32_t n, std::uint32_t bounce,
                            std::array<float, 8>* out) {
    std::uint32_t k = 0;
    if ((bounce + 1) * kDimensionsPerBounce <= kLowDiscrepancyDimensions && vectorPairsAvailable()) {
      k = vectorBounceNumbers(samplers, which, n, bounce, out);
    }
    for (; k < n; ++k) {
      samplers[which[k]].bounceNumbers(bounce, out[k].data(), 7);
      out[k][7] = 0.0f;
    }
  }
  // The next dimension, uniform in [0, 1).
  float uniform() {
    const std::uint32_t d = dimension_++;
    if (!lowDiscrepancy_ || d >= kLowDiscrepancyDimensions) return stream_.uniform();
    const std::uint32_t pair = d >> 1;
    if (pair != cachedPair_) {
      pairValues(pair, cached_);
      cachedPair_ = pair;
    }
    return toUnit(cached_[d & 1u]);
  }

 private:
  static float toUnit(std::uint32_t v) { return static_cast<float>(v >> 8) * (1.0f / 16777216.0f); }

  // The batch's low-discrepancy paths from the first on, while they last: the count done.
  HALVANE_VECTOR_PAIRS static std::uint32_t vectorBounceNumbers(PathSampler* samplers, const std::uint32_t* which, std::uint32_t n,
                                                                std::uint32_t bounce, std::array<float, 8>* out) {
    const std::uint32_t firstPair = bounce * kDimensionsPerBounce / 2;
    std::uint32_t k = 0;
    for (; k + 2 <= n; k += 2) {
      PathSampler& a = samplers[which[k]];
      PathSampler& b = samplers[which[k + 1]];
      if (!a.lowDiscrepancy_ || !b.lowDiscrepancy_) return k;
      __m128i a0, a1, b0, b1;
      pairValues4(a.pixelSeed_, a.reversedIndex_, firstPair, a0, a1);
      pairValues4(b.pixelSeed_, b.reversedIndex_, firstPair, b0, b1);
      a.vectorBounceDone(bounce, a0, a1, out[k]);
      b.vectorBounceDone(bounce, b0, b1, out[k + 1]);
    }
    if (k < n && samplers[which[k]].lowDiscrepancy_) {
      PathSampler& a = samplers[which[k]];
      __m128i a0, a1;
      pairValues4(a.pixelSeed_, a.reversedIndex_, firstPair, a0, a1);
      a.vectorBounceDone(bounce, a0, a1, out[k]);
      ++k;
    }
    return k;
  }
  // A bounce's eight numbers from its four pairs (first and second values by lane); the last pair is
  // kept for the next uniform().
  HALVANE_VECTOR_PAIRS void vectorBounceDone(std::uint32_t bounce, __m128i first, __m128i second, std::array<float, 8>& out) {
    const __m128 scale = _mm_set1_ps(1.0f / 16777216.0f);
    auto unit = [&](__m128i v) { return _mm_mul_ps(_mm_cvtepi32_ps(_mm_srli_epi32(v, 8)), scale); };
    _mm_storeu_ps(out.data(), unit(_mm_unpacklo_epi32(first, second)));
    _mm_storeu_ps(out.data() + 4, unit(_mm_unpackhi_epi32(first, second)));
    dimension_ = bounce * kDimensionsPerBounce + 7;
    cachedPair_ = bounce * kDimensionsPerBounce / 2 + 3;
    cached_[0] = static_cast<std::uint32_t>(_mm_extract_epi32(first, 3));
    cached_[1] = static_cast<std::uint32_t>(_mm_extract_epi32(second, 3));
  }

  // The two 32-bit values of a pair of dimensions: the scrambled, shuffled first two Sobol dimensions.
  void pairValues(std::uint32_t pair, std::uint32_t* v) const {
    const std::uint32_t pairSeed = SampleStream::hash(pixelSeed_ ^ (pair * 0x68E31DA4U + 0x1B56C4E9U));
    // The sample index shuffled by a nested uniform scramble (here without its final reversal).
    const std::uint32_t shuffledReversed = laineKarras(reversedIndex_, pairSeed);
    const std::uint32_t shuffled = reverseBits(shuffledReversed);
    // The first dimension is the reversed index, so its scramble reverses only once.
    v[0] = reverseBits(laineKarras(shuffled, SampleStream::hash(pairSeed + 1U)));
    v[1] = reverseBits(laineKarras(sobolSecondReversed(shuffled), SampleStream::hash(pairSeed + 2U)));
  }

  SampleStream stream_;
  std::uint32_t pixelSeed_ = 0, reversedIndex_ = 0, dimension_ = 0;
  std::uint32_t cachedPair_ = ~0u;
  std::uint32_t cached_[2] = {0, 0};
  bool lowDiscrepancy_ = false;
};

}  // namespace kernels::trace
