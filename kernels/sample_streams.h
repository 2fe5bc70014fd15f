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
#include <cstring>

#include "kernels/trace_math.h"
#include "platform/cpu_features.h"

namespace kernels::trace {

inline std::uint32_t reverseBits(std::uint32_t x) {
  x = __builtin_bswap32(x);
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  return ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
}

// The stream's word operations, on one 32-bit word or lane by lane on GCC vector types of words (the
// vector forms below), so that every form computes the same values from one text. They change their
// words in place: a 256-bit value passed or returned by value would change the calling convention of
// code compiled without AVX.
using Words4 = std::uint32_t __attribute__((vector_size(16)));
using Words8 = std::uint32_t __attribute__((vector_size(32)));

// The constants of the word operations, as literals for the scalar and four-lane forms. The wide
// forms pass the same values in vectors the compiler cannot see through (see wideBounceNumbersWith).
struct StreamLiterals {
  static constexpr std::uint32_t mix = 0x3d20adeaU, mixAgain = 0x05526c56U, mixLast = 0x53a22864U, one = 1U;
  static constexpr std::uint32_t hashFirst = 0x7feb352dU, hashSecond = 0x846ca68bU;
  static constexpr std::uint32_t bits1 = 0x55555555u, bits2 = 0x33333333u, bits4 = 0x0F0F0F0Fu, bits8 = 0x00FF00FFu;
};

// A permutation of 32-bit values in which each bit depends only on the bits below it (applied to
// reversed bits: on the bits above it), the building block of nested uniform scrambling.
template <typename W, typename K = StreamLiterals>
[[gnu::always_inline]] inline void laineKarrasWords(W& x, const W& seed, const K& k = {}) {
  x ^= x * k.mix;
  x += seed;
  x *= (seed >> 16) | k.one;
  x ^= x * k.mixAgain;
  x ^= x * k.mixLast;
}

// SampleStream::hash lane by lane.
template <typename W, typename K = StreamLiterals>
[[gnu::always_inline]] inline void hashWords(W& x, const K& k = {}) {
  x ^= x >> 16;
  x *= k.hashFirst;
  x ^= x >> 15;
  x *= k.hashSecond;
  x ^= x >> 16;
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
template <typename W, typename K = StreamLiterals>
[[gnu::always_inline]] inline void sobolSecondReversedWords(W& index, const K& k = {}) {
  index ^= (index >> 1) & k.bits1;
  index ^= (index >> 2) & k.bits2;
  index ^= (index >> 4) & k.bits4;
  index ^= (index >> 8) & k.bits8;
  index ^= index >> 16;
}
inline std::uint32_t sobolSecondReversed(std::uint32_t index) {
  sobolSecondReversedWords(index);
  return index;
}

// The two values of pairs of dimensions (one pair a lane): the sample index shuffled by a nested
// uniform scramble, then the first two Sobol dimensions of the shuffled index, each scrambled. The
// first dimension is the reversed index, so its scramble reverses only once. reverse(w) reverses the
// bits of each lane of w in place.
template <typename W, typename Reverse, typename K = StreamLiterals>
[[gnu::always_inline]] inline void pairValuesWords(const W& pixelSeed, const W& reversedIndex, const W& pair, Reverse reverse,
                                                   W& first, W& second, const K& k = {}) {
  W pairSeed = pixelSeed ^ (pair * 0x68E31DA4U + 0x1B56C4E9U);
  hashWords(pairSeed, k);
  W shuffled = reversedIndex;
  laineKarrasWords(shuffled, pairSeed, k);
  reverse(shuffled);
  W firstSeed = pairSeed + 1U, secondSeed = pairSeed + 2U;
  hashWords(firstSeed, k);
  hashWords(secondSeed, k);
  first = shuffled;
  laineKarrasWords(first, firstSeed, k);
  reverse(first);
  second = shuffled;
  sobolSecondReversedWords(second, k);
  laineKarrasWords(second, secondSeed, k);
  reverse(second);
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

struct ReverseBits4 {
  HALVANE_VECTOR_PAIRS void operator()(Words4& w) const {
    __m128i x = _mm_shuffle_epi8(reinterpret_cast<__m128i>(w), _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
    const __m128i m1 = _mm_set1_epi32(0x55555555), m2 = _mm_set1_epi32(0x33333333), m4 = _mm_set1_epi32(0x0F0F0F0F);
    x = _mm_or_si128(_mm_and_si128(_mm_srli_epi32(x, 1), m1), _mm_slli_epi32(_mm_and_si128(x, m1), 1));
    x = _mm_or_si128(_mm_and_si128(_mm_srli_epi32(x, 2), m2), _mm_slli_epi32(_mm_and_si128(x, m2), 2));
    w = reinterpret_cast<Words4>(_mm_or_si128(_mm_and_si128(_mm_srli_epi32(x, 4), m4), _mm_slli_epi32(_mm_and_si128(x, m4), 4)));
  }
};

// The values of pairs firstPair to firstPair + 3 of a pixel and sample: lane k of first and of second
// are pair firstPair + k's two values.
HALVANE_VECTOR_PAIRS inline void pairValues4(std::uint32_t pixelSeed, std::uint32_t reversedIndex, std::uint32_t firstPair,
                                             __m128i& first, __m128i& second) {
  Words4 v0, v1;
  pairValuesWords(Words4{} + pixelSeed, Words4{} + reversedIndex, firstPair + Words4{0, 1, 2, 3}, ReverseBits4{}, v0, v1);
  first = reinterpret_cast<__m128i>(v0);
  second = reinterpret_cast<__m128i>(v1);
}
HALVANE_VECTOR_PAIRS inline void pairValues4(std::uint32_t pixelSeed, std::uint32_t reversedIndex, std::uint32_t firstPair,
                                             std::uint32_t* first, std::uint32_t* second) {
  __m128i v0, v1;
  pairValues4(pixelSeed, reversedIndex, firstPair, v0, v1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(first), v0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(second), v1);
}

// Two paths' four pairs at once, path a in the low half of each 256-bit value and path b in the high
// half, for processors with AVX2: the same operations on the same words, so the same values. Only the
// bit reversal differs by processor: GFNI's affine byte transform reverses the bits of each byte in one
// instruction, plain AVX2 looks both nibbles of each byte up in a table.
inline bool widePairsAvailable() {
  static const bool available = platform::processorHasAvx2();
  return available;
}
inline bool wideGfniPairsAvailable() {
  static const bool available = platform::processorHasAvx2Gfni();
  return available;
}

#define HALVANE_WIDE_PAIRS __attribute__((target("avx2")))
#define HALVANE_WIDE_GFNI_PAIRS __attribute__((target("avx2,gfni")))

// The bytes of each 32-bit lane in reverse order.
#define HALVANE_SWAP_LANE_BYTES \
  _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12)

struct ReverseBits8Gfni {
  HALVANE_WIDE_GFNI_PAIRS void operator()(Words8& w) const {
    w = reinterpret_cast<Words8>(_mm256_gf2p8affine_epi64_epi8(_mm256_shuffle_epi8(reinterpret_cast<__m256i>(w), HALVANE_SWAP_LANE_BYTES),
                                                               _mm256_set1_epi64x(0x8040201008040201LL), 0));
  }
};

struct ReverseBits8 {
  HALVANE_WIDE_PAIRS void operator()(Words8& w) const {
    // Each nibble reversed, the low one moved up and the high one down.
    const __m256i up = _mm256_setr_epi8(0x00, 0x80, 0x40, 0xC0, 0x20, 0xA0, 0x60, 0xE0, 0x10, 0x90, 0x50, 0xD0, 0x30, 0xB0,
                                        0x70, 0xF0, 0x00, 0x80, 0x40, 0xC0, 0x20, 0xA0, 0x60, 0xE0, 0x10, 0x90, 0x50, 0xD0,
                                        0x30, 0xB0, 0x70, 0xF0);
    const __m256i down = _mm256_srli_epi16(up, 4);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i x = _mm256_shuffle_epi8(reinterpret_cast<__m256i>(w), HALVANE_SWAP_LANE_BYTES);
    w = reinterpret_cast<Words8>(_mm256_or_si256(_mm256_shuffle_epi8(up, _mm256_and_si256(x, nibble)),
                                                 _mm256_shuffle_epi8(down, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble))));
  }
};

#undef HALVANE_SWAP_LANE_BYTES

// pairValues4 of two pixels (or samples) at once: seeds and indices are (a, b) pairs. Each 128-bit half
// holds two pairs of each path, a's then b's (pairs 0, 1 of a and b in the low half, pairs 2, 3 in the
// high one), so that interleaving first and second values within the halves, which needs no move
// across them, puts each path's dimensions in order.
struct WideConstants {
  Words8 mix, mixAgain, mixLast, one, hashFirst, hashSecond, bits1, bits2, bits4, bits8;
};

// Two vectors of words worked on side by side with the word operations' text: each operation is done
// on the one and then on the other, so that their two long chains of dependent operations overlap
// (the processor does not look far enough ahead to overlap them one after the other). An operand
// that is not side by side itself goes to both.
template <typename W>
struct SideBySide {
  W a, b;
  template <int kHalf>
  [[gnu::always_inline]] static const W& half(const SideBySide& v) {
    return kHalf == 0 ? v.a : v.b;
  }
  template <int kHalf, typename U>
  [[gnu::always_inline]] static const U& half(const U& v) {
    return v;
  }
#define HALVANE_SIDE_BY_SIDE(op)                                                                         \
  template <typename U>                                                                                   \
  [[gnu::always_inline]] friend SideBySide operator op(const SideBySide& x, const U& y) {                 \
    return {x.a op half<0>(y), x.b op half<1>(y)};                                                        \
  }                                                                                                       \
  template <typename U>                                                                                   \
  [[gnu::always_inline]] SideBySide& operator op##=(const U& y) {                                          \
    a op##= half<0>(y);                                                                                   \
    b op##= half<1>(y);                                                                                   \
    return *this;                                                                                         \
  }
  HALVANE_SIDE_BY_SIDE(+)
  HALVANE_SIDE_BY_SIDE(*)
  HALVANE_SIDE_BY_SIDE(^)
  HALVANE_SIDE_BY_SIDE(|)
  HALVANE_SIDE_BY_SIDE(&)
  HALVANE_SIDE_BY_SIDE(>>)
#undef HALVANE_SIDE_BY_SIDE
};

// pairValues8 of paths a, b (in first.a, second.a) and c, d (in .b) side by side.
template <typename Reverse>
[[gnu::always_inline]] inline void pairValues8SideBySide(const std::uint32_t* pixelSeeds, const std::uint32_t* reversedIndices,
                                                         std::uint32_t firstPair, Reverse reverse, const WideConstants& k,
                                                         SideBySide<Words8>& first, SideBySide<Words8>& second) {
  const std::uint32_t *s = pixelSeeds, *i = reversedIndices;
  const SideBySide<Words8> pixelSeed{Words8{s[0], s[0], s[1], s[1], s[0], s[0], s[1], s[1]},
                                     Words8{s[2], s[2], s[3], s[3], s[2], s[2], s[3], s[3]}};
  const SideBySide<Words8> index{Words8{i[0], i[0], i[1], i[1], i[0], i[0], i[1], i[1]},
                                 Words8{i[2], i[2], i[3], i[3], i[2], i[2], i[3], i[3]}};
  const Words8 pair = firstPair + Words8{0, 1, 0, 1, 2, 3, 2, 3};
  auto both = [reverse](SideBySide<Words8>& w) __attribute__((always_inline)) {
    reverse(w.a);
    reverse(w.b);
  };
  pairValuesWords(pixelSeed, index, SideBySide<Words8>{pair, pair}, both, first, second, k);
}
template <typename Reverse>
[[gnu::always_inline]] inline void pairValues8(std::uint32_t pixelSeedA, std::uint32_t pixelSeedB, std::uint32_t reversedIndexA,
                                               std::uint32_t reversedIndexB, std::uint32_t firstPair, Reverse reverse,
                                               const WideConstants& k, Words8& first, Words8& second) {
  const Words8 pixelSeed{pixelSeedA, pixelSeedA, pixelSeedB, pixelSeedB, pixelSeedA, pixelSeedA, pixelSeedB, pixelSeedB};
  const Words8 index{reversedIndexA, reversedIndexA, reversedIndexB, reversedIndexB,
                     reversedIndexA, reversedIndexA, reversedIndexB, reversedIndexB};
  pairValuesWords(pixelSeed, index, firstPair + Words8{0, 1, 0, 1, 2, 3, 2, 3}, reverse, first, second, k);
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
  // eighth number). Paths go several at a time in vector lanes, and two groups of lanes side by side,
  // so that their chains of dependent vector operations overlap.
  static void bounceNumbers(PathSampler* samplers, const std::uint32_t* which, std::uint32_t n, std::uint32_t bounce,
                            std::array<float, 8>* out) {
    std::uint32_t k = 0;
    // (The low-discrepancy forms stop at the first path of the other stream: a batch of that stream
    // does not start them.)
    if (n > 0 && samplers[which[0]].lowDiscrepancy_ && (bounce + 1) * kDimensionsPerBounce <= kLowDiscrepancyDimensions) {
      if (wideGfniPairsAvailable()) {
        k = wideGfniBounceNumbers(samplers, which, n, bounce, out);
      } else if (widePairsAvailable()) {
        k = wideBounceNumbers(samplers, which, n, bounce, out);
      }
      if (vectorPairsAvailable()) k += vectorBounceNumbers(samplers, which + k, n - k, bounce, out + k);
    }
    if (widePairsAvailable()) k += wideStreamBounceNumbers(samplers, which + k, n - k, bounce, out + k);
    k += streamBounceNumbers(samplers, which + k, n - k, bounce, out + k);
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
  // The same two paths at a time in 256-bit values; a last odd path goes alone in both halves' places
  // of the pair.
  template <typename Reverse>
  [[gnu::always_inline]] HALVANE_WIDE_PAIRS static std::uint32_t wideBounceNumbersWith(PathSampler* samplers, const std::uint32_t* which,
                                                                    std::uint32_t n, std::uint32_t bounce,
                                                                    std::array<float, 8>* out, Reverse reverse) {
    using Ints8 = std::int32_t __attribute__((vector_size(32)));
    using Floats8 = float __attribute__((vector_size(32)));
    const std::uint32_t firstPair = bounce * kDimensionsPerBounce / 2;
    // toUnit lane by lane into a path's numbers: the words shifted down fit a signed lane, whose
    // conversion is one instruction (and exact, as the unsigned one is).
    auto store = [](const Words8& w, std::array<float, 8>& to) __attribute__((always_inline)) {
      const Floats8 unit = __builtin_convertvector(reinterpret_cast<Ints8>(w >> 8), Floats8) * (1.0f / 16777216.0f);
      std::memcpy(to.data(), &unit, sizeof unit);
    };
    // The constants, opaque to the compiler: it keeps them (in registers, or on the stack as operands)
    // where it would otherwise build each one again from an immediate in every round of the loop.
    using L = StreamLiterals;
    WideConstants c{Words8{} + L::mix,       Words8{} + L::mixAgain,   Words8{} + L::mixLast, Words8{} + L::one,
                    Words8{} + L::hashFirst, Words8{} + L::hashSecond, Words8{} + L::bits1,   Words8{} + L::bits2,
                    Words8{} + L::bits4,     Words8{} + L::bits8};
    asm("" : "+x"(c.mix), "+x"(c.mixAgain), "+x"(c.mixLast), "+x"(c.one), "+x"(c.hashFirst), "+x"(c.hashSecond),
        "+x"(c.bits1), "+x"(c.bits2), "+x"(c.bits4), "+x"(c.bits8));
    std::uint32_t k = 0;
    // Four paths at a time, then two, then a last odd one.
    for (; k + 4 <= n; k += 4) {
      PathSampler* p[4] = {&samplers[which[k]], &samplers[which[k + 1]], &samplers[which[k + 2]], &samplers[which[k + 3]]};
      if (!p[0]->lowDiscrepancy_ || !p[1]->lowDiscrepancy_ || !p[2]->lowDiscrepancy_ || !p[3]->lowDiscrepancy_) break;
      const std::uint32_t seeds[4] = {p[0]->pixelSeed_, p[1]->pixelSeed_, p[2]->pixelSeed_, p[3]->pixelSeed_};
      const std::uint32_t indices[4] = {p[0]->reversedIndex_, p[1]->reversedIndex_, p[2]->reversedIndex_, p[3]->reversedIndex_};
      SideBySide<Words8> first, second;
      pairValues8SideBySide(seeds, indices, firstPair, reverse, c, first, second);
      store(__builtin_shufflevector(first.a, second.a, 0, 8, 1, 9, 4, 12, 5, 13), out[k]);
      store(__builtin_shufflevector(first.a, second.a, 2, 10, 3, 11, 6, 14, 7, 15), out[k + 1]);
      store(__builtin_shufflevector(first.b, second.b, 0, 8, 1, 9, 4, 12, 5, 13), out[k + 2]);
      store(__builtin_shufflevector(first.b, second.b, 2, 10, 3, 11, 6, 14, 7, 15), out[k + 3]);
      p[0]->wideBounceDone(bounce, first.a[5], second.a[5]);
      p[1]->wideBounceDone(bounce, first.a[7], second.a[7]);
      p[2]->wideBounceDone(bounce, first.b[5], second.b[5]);
      p[3]->wideBounceDone(bounce, first.b[7], second.b[7]);
    }
    for (; k + 2 <= n; k += 2) {
      PathSampler& a = samplers[which[k]];
      PathSampler& b = samplers[which[k + 1]];
      if (!a.lowDiscrepancy_ || !b.lowDiscrepancy_) return k;
      Words8 first, second;
      pairValues8(a.pixelSeed_, b.pixelSeed_, a.reversedIndex_, b.reversedIndex_, firstPair, reverse, c, first, second);
      // Each path's dimensions in order: its pairs' first and second values interleaved.
      store(__builtin_shufflevector(first, second, 0, 8, 1, 9, 4, 12, 5, 13), out[k]);
      store(__builtin_shufflevector(first, second, 2, 10, 3, 11, 6, 14, 7, 15), out[k + 1]);
      a.wideBounceDone(bounce, first[5], second[5]);
      b.wideBounceDone(bounce, first[7], second[7]);
    }
    if (k < n && samplers[which[k]].lowDiscrepancy_) {
      PathSampler& a = samplers[which[k]];
      Words8 first, second;
      pairValues8(a.pixelSeed_, a.pixelSeed_, a.reversedIndex_, a.reversedIndex_, firstPair, reverse, c, first, second);
      store(__builtin_shufflevector(first, second, 0, 8, 1, 9, 4, 12, 5, 13), out[k]);
      a.wideBounceDone(bounce, first[5], second[5]);
      ++k;
    }
    return k;
  }
  HALVANE_WIDE_GFNI_PAIRS static std::uint32_t wideGfniBounceNumbers(PathSampler* samplers, const std::uint32_t* which,
                                                                     std::uint32_t n, std::uint32_t bounce,
                                                                     std::array<float, 8>* out) {
    return wideBounceNumbersWith(samplers, which, n, bounce, out, ReverseBits8Gfni{});
  }
  HALVANE_WIDE_PAIRS static std::uint32_t wideBounceNumbers(PathSampler* samplers, const std::uint32_t* which, std::uint32_t n,
                                                            std::uint32_t bounce, std::array<float, 8>* out) {
    return wideBounceNumbersWith(samplers, which, n, bounce, out, ReverseBits8{});
  }
  // Of the kLanes paths which[0] on: whether all of them draw this bounce from the xorshift stream
  // (s[j] is path which[j], its state in lane j of state).
  template <int kLanes, typename W>
  [[gnu::always_inline]] static bool streamLanes(PathSampler* samplers, const std::uint32_t* which, std::uint32_t bounce,
                                                 PathSampler** s, W& state) {
    const bool pastLowDiscrepancy = bounce * kDimensionsPerBounce + 7 > kLowDiscrepancyDimensions;
    bool lowDiscrepancy = false;
    for (int j = 0; j < kLanes; ++j) {
      s[j] = &samplers[which[j]];
      lowDiscrepancy |= s[j]->lowDiscrepancy_;
    }
    // The lanes put together in registers (not from memory written word by word).
    W lanes{};
    for (int j = 0; j < kLanes; ++j) lanes[j] = s[j]->stream_.state;
    state = lanes;
    return !lowDiscrepancy || pastLowDiscrepancy;
  }
  // SampleStream::uniform seven times lane by lane, for G groups of lanes side by side (each step on
  // every group before the next step): units[g][d] holds dimension d of group g (and units[g][7]
  // zeros). The words shifted down fit a signed lane, whose conversion is exact, as the unsigned one is.
  template <typename Ints, int G, typename W, typename F>
  [[gnu::always_inline]] static void streamUnits(W (&state)[G], F (&units)[G][8]) {
    for (int d = 0; d < 7; ++d) {
      for (W& x : state) x ^= x << 13;
      for (W& x : state) x ^= x >> 17;
      for (W& x : state) x ^= x << 5;
      for (int g = 0; g < G; ++g) units[g][d] = __builtin_convertvector(reinterpret_cast<Ints>(state[g] >> 8), F) * (1.0f / 16777216.0f);
    }
    for (F* u : units) u[7] = F{};
  }
  // Eight paths' numbers from lanes by dimension (v[d] holds dimension d) into rows by path: pairs of
  // rows interleaved, then pairs of pairs, which leaves path j's dimensions 0-3 and 4-7 in the halves
  // of values j and j + 4 (j < 4).
  HALVANE_WIDE_PAIRS static void storeByPath(const __m256* v, std::array<float, 8>* out) {
    __m256 t[8], u[8];
    for (int r = 0; r < 8; r += 2) {
      t[r] = _mm256_unpacklo_ps(v[r], v[r + 1]);
      t[r + 1] = _mm256_unpackhi_ps(v[r], v[r + 1]);
    }
    for (int r = 0; r < 8; r += 4) {
      u[r] = _mm256_shuffle_ps(t[r], t[r + 2], 0x44);
      u[r + 1] = _mm256_shuffle_ps(t[r], t[r + 2], 0xEE);
      u[r + 2] = _mm256_shuffle_ps(t[r + 1], t[r + 3], 0x44);
      u[r + 3] = _mm256_shuffle_ps(t[r + 1], t[r + 3], 0xEE);
    }
    for (int j = 0; j < 4; ++j) {
      _mm256_storeu_ps(out[j].data(), _mm256_permute2f128_ps(u[j], u[j + 4], 0x20));
      _mm256_storeu_ps(out[j + 4].data(), _mm256_permute2f128_ps(u[j], u[j + 4], 0x31));
    }
  }
  // After streamUnits: each path's new state, and its dimension after the bounce's seventh.
  template <int kLanes, typename W>
  [[gnu::always_inline]] static void streamDone(PathSampler** s, const W& state, std::uint32_t bounce) {
    for (int j = 0; j < kLanes; ++j) {
      s[j]->stream_.state = state[j];
      s[j]->dimension_ = bounce * kDimensionsPerBounce + 7;
    }
  }
  // The batch's paths that draw this bounce from the xorshift stream, from the first on while they
  // last, eight at a time in 256-bit values where the processor has AVX2 (wideStreamBounceNumbers)
  // and four at a time in 128-bit ones, with the scalar operations (so the same numbers): the count
  // done.
  HALVANE_WIDE_PAIRS static std::uint32_t wideStreamBounceNumbers(PathSampler* samplers, const std::uint32_t* which,
                                                                  std::uint32_t n, std::uint32_t bounce, std::array<float, 8>* out) {
    using Ints8 = std::int32_t __attribute__((vector_size(32)));
    std::uint32_t k = 0;
    // Sixteen paths at a time as two groups side by side, then eight.
    for (; k + 16 <= n; k += 16) {
      PathSampler* s[2][8];
      Words8 state[2] = {};
      if (!streamLanes<8>(samplers, which + k, bounce, s[0], state[0]) ||
          !streamLanes<8>(samplers, which + k + 8, bounce, s[1], state[1])) {
        break;
      }
      __m256 v[2][8];
      streamUnits<Ints8>(state, v);
      for (int g = 0; g < 2; ++g) {
        storeByPath(v[g], out + k + 8 * g);
        streamDone<8>(s[g], state[g], bounce);
      }
    }
    for (; k + 8 <= n; k += 8) {
      PathSampler* s[8];
      Words8 state[1] = {};
      if (!streamLanes<8>(samplers, which + k, bounce, s, state[0])) break;
      __m256 v[1][8];
      streamUnits<Ints8>(state, v);
      storeByPath(v[0], out + k);
      streamDone<8>(s, state[0], bounce);
    }
    return k;
  }
  static std::uint32_t streamBounceNumbers(PathSampler* samplers, const std::uint32_t* which, std::uint32_t n,
                                           std::uint32_t bounce, std::array<float, 8>* out) {
    std::uint32_t k = 0;
    for (; k + 4 <= n; k += 4) {
      PathSampler* s[4];
      Words4 state[1] = {};
      if (!streamLanes<4>(samplers, which + k, bounce, s, state[0])) break;
      __m128 units[1][8];
      streamUnits<std::int32_t __attribute__((vector_size(16)))>(state, units);
      __m128* v = units[0];
      // Lanes by dimension into rows by path.
      _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
      _MM_TRANSPOSE4_PS(v[4], v[5], v[6], v[7]);
      for (int j = 0; j < 4; ++j) {
        _mm_storeu_ps(out[k + j].data(), v[j]);
        _mm_storeu_ps(out[k + j].data() + 4, v[4 + j]);
      }
      streamDone<4>(s, state[0], bounce);
    }
    return k;
  }
  // The bookkeeping after a bounce's numbers drawn at once: the last pair (its two values) is kept.
  void wideBounceDone(std::uint32_t bounce, std::uint32_t lastFirst, std::uint32_t lastSecond) {
    dimension_ = bounce * kDimensionsPerBounce + 7;
    cachedPair_ = bounce * kDimensionsPerBounce / 2 + 3;
    cached_[0] = lastFirst;
    cached_[1] = lastSecond;
  }
  // A bounce's eight numbers from its four pairs (first and second values by lane); the last pair is
  // kept for the next uniform().
  HALVANE_VECTOR_PAIRS void vectorBounceDone(std::uint32_t bounce, __m128i first, __m128i second, std::array<float, 8>& out) {
    const __m128 scale = _mm_set1_ps(1.0f / 16777216.0f);
    auto unit = [&](__m128i v) { return _mm_mul_ps(_mm_cvtepi32_ps(_mm_srli_epi32(v, 8)), scale); };
    _mm_storeu_ps(out.data(), unit(_mm_unpacklo_epi32(first, second)));
    _mm_storeu_ps(out.data() + 4, unit(_mm_unpackhi_epi32(first, second)));
    wideBounceDone(bounce, static_cast<std::uint32_t>(_mm_extract_epi32(first, 3)),
                   static_cast<std::uint32_t>(_mm_extract_epi32(second, 3)));
  }

  // The two 32-bit values of a pair of dimensions: the scrambled, shuffled first two Sobol dimensions.
  void pairValues(std::uint32_t pair, std::uint32_t* v) const {
    pairValuesWords(pixelSeed_, reversedIndex_, pair, [](std::uint32_t& x) { x = reverseBits(x); }, v[0], v[1]);
  }

  SampleStream stream_;
  std::uint32_t pixelSeed_ = 0, reversedIndex_ = 0, dimension_ = 0;
  std::uint32_t cachedPair_ = ~0u;
  std::uint32_t cached_[2] = {0, 0};
  bool lowDiscrepancy_ = false;
};

}  // namespace kernels::trace
