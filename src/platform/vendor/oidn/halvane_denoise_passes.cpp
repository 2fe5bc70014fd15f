#include "platform/vendor/oidn/halvane_denoise_passes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "platform/cpu_features.h"

namespace halvane_denoise {

namespace {

// The row loops are written once on vector types of eight (or four) lanes and inlined into a form for
// AVX2 with FMA and a plain one; the compiler lowers the same operations to either instruction set. The
// pairs, the regression and the guide are written on vectors of eight or sixteen lanes, the sixteen for
// AVX-512, whose form takes the same operations lane by lane as the AVX2 form (the regression solves
// its equations in doubles eight pixels at a time there, four in the others).
// The helpers on vectors are inlined into the functions of this file only, so the note that the plain
// form would pass them to other functions in a different way does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
#define HD_INLINE __attribute__((always_inline)) inline
#define HD_INLINE_LAMBDA __attribute__((always_inline))
#define HD_AVX2 __attribute__((target("avx2,fma")))
#define HD_AVX512 __attribute__((target("avx2,fma,avx512f,avx512vl,avx512dq,avx512bw")))

typedef float F8 __attribute__((vector_size(32)));
typedef std::int32_t I8 __attribute__((vector_size(32)));
typedef float F16 __attribute__((vector_size(64)));
typedef std::int32_t I16 __attribute__((vector_size(64)));
typedef float F4 __attribute__((vector_size(16)));
typedef std::int32_t I4 __attribute__((vector_size(16)));
typedef double D4 __attribute__((vector_size(32)));
typedef std::int64_t L4 __attribute__((vector_size(32)));
typedef double D8 __attribute__((vector_size(64)));
typedef std::int64_t L8 __attribute__((vector_size(64)));

// The lanes' masks of a vector of floats.
template <typename V>
using IntsOf = std::conditional_t<sizeof(V) == sizeof(F16), I16, I8>;
template <typename V>
constexpr int kLanes = sizeof(V) / sizeof(float);

constexpr float kInfinity = std::numeric_limits<float>::infinity();
// Exponents below this give weights of 0 (exp would give at most a denormal).
constexpr float kLowestExponent = -87.5f;
constexpr int kFilterTileColumns = 256, kRegressionTileColumns = 128;
constexpr int kPairTileColumns = 256;
constexpr int kFeatures = 7;  // 1, albedo RGB, normal XYZ
// The most offsets of a window: it reaches no further than the planes' border rows.
constexpr int kMaxOffsets = (2 * Planes::kPadY + 1) * (2 * Planes::kPadY + 1);

template <typename V>
HD_INLINE V load(const void* p) {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
template <typename V>
HD_INLINE void store(void* p, V v) {
  __builtin_memcpy(p, &v, sizeof v);
}
// Like std::max(a, b): a where a is NaN.
template <typename V>
HD_INLINE V maxOf(V a, V b) {
  return a < b ? b : a;
}
// Four floats as doubles (in the form the compiler turns into one conversion).
HD_INLINE D4 widen(F4 f) { return D4{f[0], f[1], f[2], f[3]}; }
// Lanes [part x n, part x n + n) of a vector of floats, as a vector of n floats.
template <int n, typename V>
HD_INLINE auto partOf(V v, int part) {
  float __attribute__((vector_size(n * sizeof(float)))) out;
  __builtin_memcpy(&out, reinterpret_cast<const float*>(&v) + part * n, sizeof out);
  return out;
}
template <typename V, typename I>
HD_INLINE V masked(V v, I mask) {
  return (V)((I)v & mask);
}
template <typename V>
HD_INLINE auto finite(V v) {
  return (v - v) == 0.0f;
}

// exp(x) for x in [kLowestExponent, 0], within about a unit in the last place.
template <typename V, typename I>
HD_INLINE V expOf(V x) {
  V n = x * 1.44269504088896341f;
  n = (n + 12582912.0f) - 12582912.0f;  // rounded to a whole number
  V r = x - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  const V z = r * r;
  V y = V{} + 1.9875691500e-4f;
  y = y * r + 1.3981999507e-3f;
  y = y * r + 8.3334519073e-3f;
  y = y * r + 4.1665795894e-2f;
  y = y * r + 1.6666665459e-1f;
  y = y * r + 5.0000001201e-1f;
  y = y * z + r + 1.0f;
  const I k = __builtin_convertvector(n, I);
  return y * (V)((k + 127) << 23);
}

// log(1 + v) for finite v >= 0, within about a unit in the last place.
template <typename V, typename I>
HD_INLINE V logOnePlus(V v) {
  const V u = v + 1.0f;
  const I bits = (I)u;
  const V m = (V)((bits & 0x007fffff) | 0x3f000000);  // u = m 2^e with m in [0.5, 1)
  const I small = m < 0.707106781186547524f;
  const I e = (bits >> 23) - 126 + small;
  const V x = m + masked(m, small) - 1.0f;
  const V z = x * x;
  V y = V{} + 7.0376836292e-2f;
  y = y * x - 1.1514610310e-1f;
  y = y * x + 1.1676998740e-1f;
  y = y * x - 1.2420140846e-1f;
  y = y * x + 1.4249322787e-1f;
  y = y * x - 1.6668057665e-1f;
  y = y * x + 2.0000714765e-1f;
  y = y * x - 2.4999993993e-1f;
  y = y * x + 3.3333331174e-1f;
  y = y * x * z;
  const V fe = __builtin_convertvector(e, V);
  y = y + fe * -2.12194440e-4f;
  y = y - z * 0.5f;
  const V logU = x + y + fe * 0.693359375f;
  return logU + (v - (u - 1.0f)) / u;  // what rounding 1 + v lost
}

int roundUp8(int v) { return (v + 7) & ~7; }

// The tone map of the guide.
template <typename V, typename I>
HD_INLINE V toneMapped(V v, bool hdr) {
  v = masked(maxOf(v, V{}), finite(v));
  return hdr ? logOnePlus<V, I>(v) : (v < 1.0f ? v : V{} + 1.0f);
}

// The planes of a pass as pointers to pixel (0, 0) of each channel. All planes of an execution have the
// same layout, so one index finds a pixel in each.
struct Origins {
  const float* signal[3] = {};
  const float* guide[3] = {};
  const float* albedo[3] = {};
  const float* normal[3] = {};
  const float* valid = nullptr;
  const float* variance = nullptr;
  const float* fallback[3] = {};
  float* out[3] = {};
  float* weights = nullptr;
  std::ptrdiff_t stride = 0;

  explicit Origins(const Pass& pass)
      : valid(pass.valid->row(0, 0)), variance(pass.variance->row(0, 0)), stride(static_cast<std::ptrdiff_t>(pass.guide->stride)) {
    for (int c = 0; c < 3; ++c) {
      signal[c] = pass.signal->row(c, 0);
      guide[c] = pass.guide->row(c, 0);
      if (pass.albedo) albedo[c] = pass.albedo->row(c, 0);
      if (pass.normal) normal[c] = pass.normal->row(c, 0);
      if (pass.fallback) fallback[c] = pass.fallback->row(c, 0);
      out[c] = pass.out->row(c, 0);
    }
    if (pass.weights) weights = pass.weights->row(0, 0);
  }
  std::ptrdiff_t at(int x, int y) const { return static_cast<std::ptrdiff_t>(y) * stride + x; }
};

// The squared guide differences between the 8 pixels from index `at` and their neighbours `offset`
// further on, 1e30 where not finite.
template <typename V = F8>
HD_INLINE V differenceAt(const Origins& o, std::ptrdiff_t at, std::ptrdiff_t offset) {
  const V e0 = load<V>(o.guide[0] + at) - load<V>(o.guide[0] + at + offset);
  const V e1 = load<V>(o.guide[1] + at) - load<V>(o.guide[1] + at + offset);
  const V e2 = load<V>(o.guide[2] + at) - load<V>(o.guide[2] + at + offset);
  const V d = e0 * e0 + e1 * e1 + e2 * e2;
  return d < kInfinity ? d : V{} + 1e30f;
}

// Runs body.template operator()<V>(i) for i from 0 to n (a multiple of 8) in steps of W's lanes, the
// last step of fewer lanes in eight.
template <typename W, typename Body>
HD_INLINE void forLanes(int n, Body&& body) {
  int i = 0;
  for (; i + kLanes<W> <= n; i += kLanes<W>) body.template operator()<W>(i);
  if constexpr (kLanes<W> > 8) {
    for (; i < n; i += 8) body.template operator()<F8>(i);
  }
}

// The same for n pixels (a multiple of 8), in vectors of W.
template <typename W = F8>
HD_INLINE void differenceRow(const Origins& o, std::ptrdiff_t at, std::ptrdiff_t offset, int n, float* out) {
  forLanes<W>(n, [&]<typename V>(int k) HD_INLINE_LAMBDA { store(out + k, differenceAt<V>(o, at + k, offset)); });
}

// Sums of `count` rows of n floats (a multiple of 8), `stride` apart, in vectors of W.
template <typename W = F8>
HD_INLINE void sumRows(const float* first, std::ptrdiff_t stride, int count, int n, float* out) {
  forLanes<W>(n, [&]<typename V>(int k) HD_INLINE_LAMBDA {
    V sum = load<V>(first + k);
    for (int i = 1; i < count; ++i) sum += load<V>(first + i * stride + k);
    store(out + k, sum);
  });
}

// The sum of the 2p + 1 column sums from i.
template <int p, typename V = F8>
HD_INLINE V boxAt(const float* columnSums, int i) {
  V box = load<V>(columnSums + i);
#pragma GCC unroll 8
  for (int j = 1; j <= 2 * p; ++j) box += load<V>(columnSums + i + j);
  return box;
}

// The noise variance, albedo and normal of the pixels at an index, as far as the pass has them.
template <bool kAlbedo, bool kNormal, typename V>
struct Features {
  V variance, albedo[3] = {}, normal[3] = {};
  Features(const Origins& o, std::ptrdiff_t at) : variance(load<V>(o.variance + at)) {
    for (int c = 0; c < 3; ++c) {
      if constexpr (kAlbedo) albedo[c] = load<V>(o.albedo[c] + at);
      if constexpr (kNormal) normal[c] = load<V>(o.normal[c] + at);
    }
  }
};

template <typename V>
HD_INLINE V normalPenalty(const Origins& o, const V* own, std::ptrdiff_t qi) {
  const V dot = own[0] * load<V>(o.normal[0] + qi) + own[1] * load<V>(o.normal[1] + qi) + own[2] * load<V>(o.normal[2] + qi);
  return maxOf(1.0f - dot, V{}) * (1.0f / 0.05f);
}

// The constants of a non-local means pass.
struct FilterConstants {
  float strength;
  float albedoScale = 1.0f / (2.0f * 0.15f * 0.15f);
  explicit FilterConstants(const Pass& pass) : strength(pass.settings.strength) {}
};

// The exponent of a patch distance between pixels whose noise variances are ownVariance and the
// variance at qi: the distance beyond what the noise gives, over the strength times the variance, with
// the smaller of the two variances (the same both ways), so that a pixel without noise beside a noisy
// one, as the sky at a window's edge, is not averaged with unlike pixels as leniently as the noisy one.
template <typename V>
HD_INLINE V distanceExponent(const Origins& o, const FilterConstants& constants, V distance, V ownVariance,
                             std::ptrdiff_t qi) {
  const V other = load<V>(o.variance + qi);
  const V variance = ownVariance < other ? ownVariance : other;
  return -(maxOf(distance - 2.0f * variance, V{}) / maxOf(constants.strength * variance, V{} + 1e-10f));
}

// The exponent of the weight of the neighbours at qi of the pixels at pi from their patch distance, their
// albedos and normals. The same both ways: the albedo and normal terms take the same operations in the
// same order with pi and qi exchanged.
template <bool kAlbedo, bool kNormal, typename V>
HD_INLINE V exponentOf(const Origins& o, const FilterConstants& constants, V distance,
                      const Features<kAlbedo, kNormal, V>& own, std::ptrdiff_t qi) {
  V exponent = distanceExponent(o, constants, distance, own.variance, qi);
  if constexpr (kAlbedo) {
    const V a0 = own.albedo[0] - load<V>(o.albedo[0] + qi);
    const V a1 = own.albedo[1] - load<V>(o.albedo[1] + qi);
    const V a2 = own.albedo[2] - load<V>(o.albedo[2] + qi);
    exponent -= (a0 * a0 + a1 * a1 + a2 * a2) * constants.albedoScale;
  }
  if constexpr (kNormal) exponent -= normalPenalty(o, own.normal, qi);
  return exponent;
}

// The weight from the summed exponents; 0 below the lowest exponent, where not a number and where the
// neighbour is not usable.
template <typename V>
HD_INLINE V weightOf(V exponent, IntsOf<V> usable) {
  const IntsOf<V> use = (exponent > kLowestExponent) & usable;
  return masked(expOf<V, IntsOf<V>>(exponent > kLowestExponent ? exponent : V{} + kLowestExponent), use);
}

// ---- Non-local means over a tile ----
//
// For each window offset: the squared guide differences D between every pixel and its neighbour at the
// offset (0 outside the image, 1e30 where not finite), summed over each pixel's patch within the image
// (its mean is the patch distance), the weight from it and the albedo and normal, and the weighted
// neighbour added. Offsets outside the image read the nearest pixel (the planes' borders).
template <bool kAlbedo, bool kNormal, int p>
HD_INLINE void filterTile(const Pass& pass, const Tile& tile, float* scratch) {
  const Origins o(pass);
  const int w = pass.width, h = pass.height, r = pass.settings.window;
  const int columns = tile.x1 - tile.x0, rows = tile.y1 - tile.y0;
  const int dColumns = roundUp8(columns + 2 * p);
  const int d0 = std::max(0, tile.y0 - p), d1 = std::min(h, tile.y1 + p);
  const std::size_t tileFloats = static_cast<std::size_t>(rows) * columns;
  float* accum[4] = {scratch, scratch + tileFloats, scratch + 2 * tileFloats, scratch + 3 * tileFloats};  // RGB, weight
  float* inverseCount = scratch + 4 * tileFloats;  // 1 / (3 columns of the patch within the image)
  float* differences = inverseCount + columns;
  float* columnSums = differences + static_cast<std::size_t>(d1 - d0) * dColumns;
  std::fill(scratch, scratch + 4 * tileFloats, 0.0f);
  for (int i = 0; i < columns; ++i) {
    const int x = tile.x0 + i;
    inverseCount[i] = 1.0f / static_cast<float>(3 * std::max(1, std::min(w, x + p + 1) - std::max(0, x - p)));
  }
  const FilterConstants constants(pass);
  const int dx0 = tile.x0 - p;  // the image column of differences[0]
  const int zeroLeft = std::clamp(-dx0, 0, dColumns), zeroRight = std::clamp(w - dx0, 0, dColumns);
  for (int oy = -r; oy <= r; ++oy) {
    for (int ox = -r; ox <= r; ++ox) {
      const std::ptrdiff_t offset = o.at(ox, oy);
      for (int y = d0; y < d1; ++y) {
        float* row = differences + static_cast<std::size_t>(y - d0) * dColumns;
        differenceRow(o, o.at(dx0, y), offset, dColumns, row);
        std::fill(row, row + zeroLeft, 0.0f);
        std::fill(row + zeroRight, row + dColumns, 0.0f);
      }
      for (int y = tile.y0; y < tile.y1; ++y) {
        const int ya = std::max(0, y - p), yb = std::min(h, y + p + 1);
        sumRows(differences + static_cast<std::size_t>(ya - d0) * dColumns, dColumns, yb - ya, dColumns, columnSums);
        const float rowScale = 1.0f / static_cast<float>(yb - ya);
        const std::size_t li = static_cast<std::size_t>(y - tile.y0) * columns;
        const std::ptrdiff_t start = o.at(tile.x0, y);
        for (int i = 0; i < columns; i += 8) {
          const std::ptrdiff_t pi = start + i, qi = pi + offset;
          const F8 distance = boxAt<p>(columnSums, i) * load<F8>(inverseCount + i) * rowScale;
          const F8 exponent = exponentOf(o, constants, distance, Features<kAlbedo, kNormal, F8>(o, pi), qi);
          const I8 usable = load<I8>(o.valid + qi);
          const F8 weight = weightOf(exponent, usable);
          const I8 use = weight > 0.0f;
          for (int c = 0; c < 3; ++c) {
            store(accum[c] + li + i, load<F8>(accum[c] + li + i) + weight * masked(load<F8>(o.signal[c] + qi), use));
          }
          store(accum[3] + li + i, load<F8>(accum[3] + li + i) + weight);
        }
      }
    }
  }
  for (int y = tile.y0; y < tile.y1; ++y) {
    const std::size_t li = static_cast<std::size_t>(y - tile.y0) * columns;
    const std::ptrdiff_t start = o.at(tile.x0, y);
    for (int i = 0; i < columns; i += 8) {
      const F8 weights = load<F8>(accum[3] + li + i);
      const I8 some = weights > 0.0f;
      for (int c = 0; c < 3; ++c) {
        store(o.out[c] + start + i, some ? load<F8>(accum[c] + li + i) / weights : load<F8>(o.signal[c] + start + i));
      }
    }
  }
}

// ---- Non-local means by pairs ----
//
// Wherever the patches of both pixels lie within the image (the inner pixels, at least the patch radius
// from every edge), the weight of a pixel's neighbour d further on is the weight of that neighbour's
// neighbour at -d, but for the mask of usable neighbours: the patch distance and the albedo and normal
// terms take the same operations in the same order both ways. So over half the window (d below the
// pixel, or right of it in its row) the weight of each pair is found once and each pixel of the pair
// adds the other into sums over the whole image (the pass's out and weights). A block adds into its own
// pixels and into up to `window` rows below and `window` rounded up to eight columns on either side
// (with weights of 0 where no pair is), so the blocks run in groups
// whose blocks are far enough apart (`pairGroupsOf`). A pixel's neighbour may lie outside the image, so
// the blocks along the top, left and right edges start or end beyond it. The frame of pixels within the
// patch radius of the edges, whose patches the image cuts, is left to `filterTile`.

// The pixels of a block whose pairs it finds: the first of each pair (the pixel above, or left).
Tile pairSpanOf(const Pass& pass, const Tile& tile) {
  const int p = pass.settings.patch, r = pass.settings.window, w = pass.width, h = pass.height;
  Tile span = tile;
  if (tile.x0 == 0) span.x0 = -roundUp8(std::max(0, r - p));
  if (tile.x1 >= w) span.x1 = std::max(tile.x1, roundUp8(w - p + r));
  if (tile.y0 == 0) span.y0 = std::min(0, p - r);
  span.y1 = std::min(tile.y1, h - p);  // the pixels below have no inner pixel below them
  return span;
}

// The first column of the last block of eight columns that holds pixels of the frame.
int frameRight(const Pass& pass) { return (pass.width - pass.settings.patch) & ~7; }

// The pairs of a block, in vectors of W (eight or sixteen floats). One row of the window's offsets at a
// time, row by row of the block: for each offset the differences of the rows of the patch (a ring of
// 2p + 1 rows, the newest found each row) summed into the row's column sums; then each pixel's weights
// for all the row's offsets, summed in registers and added to the pixel once; then each neighbour's
// weights from all its pixels of the row, the same way. The blocks' memory for one row stays in the
// first-level cache.
template <bool kAlbedo, bool kNormal, int p, typename W>
HD_INLINE void pairTile(const Pass& pass, const Tile& tile, float* scratch) {
  const Origins o(pass);
  const Tile span = pairSpanOf(pass, tile);
  if (span.y0 >= span.y1) return;
  const int r = pass.settings.window;
  const int columns = span.x1 - span.x0, rows = span.y1 - span.y0;
  const int sumColumns = roundUp8(columns + 2 * p);
  // A row's pair weights by offset, from 2 reach columns left of the span (0 outside it), so that the
  // neighbours up to `reach` columns beyond the span find their pixels' weights at any offset.
  const int reach = roundUp8(r), weightColumns = columns + 4 * reach;
  constexpr int kRing = 2 * p + 1;
  float* ring = scratch;
  float* columnSums = ring + static_cast<std::size_t>(2 * r + 1) * kRing * sumColumns;
  float* pairWeights = columnSums + static_cast<std::size_t>(2 * r + 1) * sumColumns;
  std::fill(pairWeights, pairWeights + static_cast<std::size_t>(2 * r + 1) * weightColumns, 0.0f);
  const FilterConstants constants(pass);
  // Inner pixels only: their patches lie whole within the image.
  const float columnScale = 1.0f / static_cast<float>(3 * (2 * p + 1)), rowScale = 1.0f / static_cast<float>(2 * p + 1);
  for (int oy = 0; oy <= r; ++oy) {
    // Offsets (ox0 + k, oy) for k from 0 to count, the pixel itself first in the top row.
    const int ox0 = oy == 0 ? 0 : -r, count = r + 1 - ox0;
    const auto offsetOf = [&](int k) { return o.at(ox0 + k, oy); };
    for (int k = 0; k < count; ++k) {
      for (int j = 0; j < 2 * p; ++j) {
        differenceRow(o, o.at(span.x0 - p, span.y0 - p + j), offsetOf(k), sumColumns,
                      ring + (static_cast<std::size_t>(k) * kRing + j) * sumColumns);
      }
    }
    for (int y = 0; y < rows; ++y) {
      // The differences of patch row j (from the block's first row less p) are in ring row j % kRing;
      // summed from the top, in the order filterTile sums them.
      const std::ptrdiff_t newest = o.at(span.x0 - p, span.y0 + y + p);
      for (int k = 0; k < count; ++k) {
        float* slots = ring + static_cast<std::size_t>(k) * kRing * sumColumns;
        float* patchRows[kRing];
        for (int j = 0; j < kRing; ++j) patchRows[j] = slots + static_cast<std::size_t>((y + j) % kRing) * sumColumns;
        float* sums = columnSums + static_cast<std::size_t>(k) * sumColumns;
        const std::ptrdiff_t offset = offsetOf(k);
        forLanes<W>(sumColumns, [&]<typename V>(int i) HD_INLINE_LAMBDA {
          const V difference = differenceAt<V>(o, newest + i, offset);
          store(patchRows[2 * p] + i, difference);
          V sum = load<V>(patchRows[0] + i);
#pragma GCC unroll 4
          for (int j = 1; j < 2 * p; ++j) sum += load<V>(patchRows[j] + i);
          store(sums + i, sum + difference);
        });
      }
      const std::ptrdiff_t start = o.at(span.x0, span.y0 + y);
      forLanes<W>(columns, [&]<typename V>(int i) HD_INLINE_LAMBDA {
        const std::ptrdiff_t si = start + i;
        const Features<kAlbedo, kNormal, V> own(o, si);
        const IntsOf<V> ownUsable = load<IntsOf<V>>(o.valid + si);
        V sum[3] = {}, total = {};
        for (int k = 0; k < count; ++k) {
          const std::ptrdiff_t qi = si + offsetOf(k);
          const V distance = boxAt<p, V>(columnSums + static_cast<std::size_t>(k) * sumColumns, i) * columnScale * rowScale;
          const V weight = weightOf(exponentOf(o, constants, distance, own, qi), IntsOf<V>{} - 1);
          const V near = masked(weight, load<IntsOf<V>>(o.valid + qi));
          const IntsOf<V> use = near > 0.0f;
#pragma GCC unroll 4
          for (int c = 0; c < 3; ++c) sum[c] += near * masked(load<V>(o.signal[c] + qi), use);
          total += near;
          store(pairWeights + static_cast<std::size_t>(k) * weightColumns + 2 * reach + i, masked(weight, ownUsable));
        }
#pragma GCC unroll 4
        for (int c = 0; c < 3; ++c) store(o.out[c] + si, load<V>(o.out[c] + si) + sum[c]);
        store(o.weights + si, load<V>(o.weights + si) + total);
      });
      // The neighbours at column j of row y + oy (from `reach` left of the span) and their pixels at
      // column j - ox of row y; the pixel itself has no neighbour's side.
      const std::ptrdiff_t targets = o.at(span.x0 - reach, span.y0 + y + oy);
      forLanes<W>(columns + 2 * reach, [&]<typename V>(int j) HD_INLINE_LAMBDA {
        V sum[3] = {}, total = {};
        for (int k = oy == 0 ? 1 : 0; k < count; ++k) {
          const int i = j - reach - (ox0 + k);  // the pixel's column in the span
          const V weight = load<V>(pairWeights + static_cast<std::size_t>(k) * weightColumns + 2 * reach + i);
          const IntsOf<V> use = weight > 0.0f;
#pragma GCC unroll 4
          for (int c = 0; c < 3; ++c) sum[c] += weight * masked(load<V>(o.signal[c] + start + i), use);
          total += weight;
        }
#pragma GCC unroll 4
        for (int c = 0; c < 3; ++c) store(o.out[c] + targets + j, load<V>(o.out[c] + targets + j) + sum[c]);
        store(o.weights + targets + j, load<V>(o.weights + targets + j) + total);
      });
    }
  }
}

// ---- The first-order regression over a tile ----

// The normal equations of one pixel: entry (i, j), j <= i, of the features' weighted products, then
// the features' weighted products with the colour, (i, c).
constexpr int kSums = kFeatures * (kFeatures + 1) / 2 + kFeatures * 3;
constexpr int matrixEntry(int i, int j) { return i * (i + 1) / 2 + j; }
constexpr int rightEntry(int i, int c) { return kFeatures * (kFeatures + 1) / 2 + i * 3 + c; }

// The vectors of doubles, and of floats and masks as wide, that solve the equations of N pixels.
template <int N>
struct Solving;
template <>
struct Solving<4> {
  using D = D4;
  using F = F4;
  using I = I4;
  using L = L4;
};
template <>
struct Solving<8> {
  using D = D8;
  using F = F8;
  using I = I8;
  using L = L8;
};

// The range [low, high] of the fallback over the pixels from index `at` and their eight neighbours, per
// channel (the border repeats the edge pixels, which adds none), not-finite values left out.
template <typename V>
HD_INLINE void fallbackRange(const Origins& o, std::ptrdiff_t at, V* low, V* high) {
  for (int c = 0; c < 3; ++c) {
    low[c] = V{} + std::numeric_limits<float>::max(), high[c] = V{} + std::numeric_limits<float>::lowest();
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const V f = load<V>(o.fallback[c] + at + o.at(dx, dy));
        const IntsOf<V> use = finite(f);
        low[c] = (use & (f < low[c])) ? f : low[c];
        high[c] = (use & (f > high[c])) ? f : high[c];
      }
    }
  }
}

// Solves the normal equations of N pixels (lanes) with a small ridge by Cholesky; the intercept is
// the colour at the pixel's own features, kept within the fallback's range (`fallbackRange`). Where
// the fit fails the pixel keeps the fallback.
template <int N>
HD_INLINE void solveLanes(const Origins& o, const typename Solving<N>::D* sums, const typename Solving<N>::F* own,
                          const typename Solving<N>::F* low, const typename Solving<N>::F* high, int x, int y,
                          int lanes) {
  using D = typename Solving<N>::D;
  using F = typename Solving<N>::F;
  using I = typename Solving<N>::I;
  using L = typename Solving<N>::L;
  constexpr double kRidge = 1e-3;
  const D total = sums[matrixEntry(0, 0)];
  L solved = total > 0.0;
  for (int k = 1; k < kFeatures; ++k) solved &= __builtin_convertvector(finite(own[k]), L);
  D l[kFeatures][kFeatures], inverse[kFeatures];
  for (int i = 0; i < kFeatures; ++i) {
    for (int j = 0; j <= i; ++j) {
      D sum = sums[matrixEntry(i, j)];
      if (i == j && i > 0) sum += kRidge * total;
      for (int k = 0; k < j; ++k) sum -= l[i][k] * l[j][k];
      if (i != j) {
        l[i][j] = sum * inverse[j];
        continue;
      }
      solved &= sum > 1e-12 * total;
      l[i][i] = sum < 0.0 ? D{} : sum;
      // Lane by lane, which the compiler turns into one instruction (the library does not set errno).
#pragma GCC unroll 8
      for (int lane = 0; lane < N; ++lane) l[i][i][lane] = std::sqrt(l[i][i][lane]);
      inverse[i] = 1.0 / l[i][i];
    }
  }
  D intercept[3];
  for (int c = 0; c < 3; ++c) {
    D z[kFeatures], fit[kFeatures];
    for (int i = 0; i < kFeatures; ++i) {
      D sum = sums[rightEntry(i, c)];
      for (int k = 0; k < i; ++k) sum -= l[i][k] * z[k];
      z[i] = sum * inverse[i];
    }
    for (int i = kFeatures - 1; i >= 0; --i) {
      D sum = z[i];
      for (int k = i + 1; k < kFeatures; ++k) sum -= l[k][i] * fit[k];
      fit[i] = sum * inverse[i];
    }
    intercept[c] = fit[0];
  }
  for (int c = 0; c < 3; ++c) {
    const std::ptrdiff_t at = o.at(x, y);
    const F fit = __builtin_convertvector(intercept[c], F);
    const I use = __builtin_convertvector(solved & finite(intercept[c]), I) & (low[c] <= high[c]);
    const F value = use ? (fit < low[c] ? low[c] : high[c] < fit ? high[c] : fit) : load<F>(o.fallback[c] + at);
    if (lanes == N) store(o.out[c] + at, value);
    else for (int lane = 0; lane < lanes; ++lane) o.out[c][at + lane] = value[lane];
  }
}

// The terms of the normal equations that each neighbour adds, per offset: its weight, its features
// as differences from the pixel's own (feature 0 is 1 and has none) and its colour, all 0 where the
// weight is not above 0 (so that features and colours that are not finite add nothing).
constexpr int kTerms = kFeatures + 3;
constexpr int kColourTerm = kFeatures;

template <bool kAlbedo, bool kNormal>
constexpr bool featurePresent(int feature) {
  return feature == 0 || (feature <= 3 ? kAlbedo : kNormal);
}

// The terms of the pixels at pi for `count` offsets, from the weights (`stride` floats from one offset
// to the next): kTerms vectors per offset. Missing features are left unset and not read.
template <bool kAlbedo, bool kNormal, typename V>
HD_INLINE void gatherTerms(const Origins& o, const float* const* features, const V* own, const float* weights,
                           std::size_t stride, const std::ptrdiff_t* offsets, int count, std::ptrdiff_t pi, float* terms) {
  constexpr int n = kLanes<V>;
  for (int k = 0; k < count; ++k) {
    const std::ptrdiff_t qi = pi + offsets[k];
    float* t = terms + static_cast<std::size_t>(k) * kTerms * n;
    const V weight = load<V>(weights + static_cast<std::size_t>(k) * stride);
    const IntsOf<V> use = weight > 0.0f;
    store(t, weight);
#pragma GCC unroll 8
    for (int b = 1; b < kFeatures; ++b) {
      if (featurePresent<kAlbedo, kNormal>(b)) store(t + b * n, masked(load<V>(features[b] + qi) - own[b], use));
    }
#pragma GCC unroll 4
    for (int c = 0; c < 3; ++c) store(t + (kColourTerm + c) * n, masked(load<V>(o.signal[c] + qi), use));
  }
}

// The rows of the normal equations in the set kRows (bit a for row a) summed over `count` offsets'
// terms: entries (a, b), b <= a, and (a, c); the weighted feature a is weight x feature a. Rows whose
// features are missing are left alone. A set's sums stay in registers while the terms are read from
// memory, so each term is worked out once for all the rows.
template <bool kAlbedo, bool kNormal, unsigned kRows, typename V>
HD_INLINE void sumEquationRows(const float* terms, int count, V* sums) {
  constexpr int n = kLanes<V>;
  constexpr auto wanted = [](int a) { return (kRows >> a & 1u) && featurePresent<kAlbedo, kNormal>(a); };
  V row[kFeatures][kFeatures] = {}, right[kFeatures][3] = {};
  for (int k = 0; k < count; ++k) {
    const float* t = terms + static_cast<std::size_t>(k) * kTerms * n;
#pragma GCC unroll 8
    for (int a = 0; a < kFeatures; ++a) {
      if (!wanted(a)) continue;
      const V weighted = a == 0 ? load<V>(t) : load<V>(t) * load<V>(t + a * n);
      row[a][0] += weighted;
#pragma GCC unroll 8
      for (int b = 1; b <= a; ++b) {
        if (featurePresent<kAlbedo, kNormal>(b)) row[a][b] += weighted * load<V>(t + b * n);
      }
#pragma GCC unroll 4
      for (int c = 0; c < 3; ++c) right[a][c] += weighted * load<V>(t + (kColourTerm + c) * n);
    }
  }
#pragma GCC unroll 8
  for (int a = 0; a < kFeatures; ++a) {
    if (!wanted(a)) continue;
#pragma GCC unroll 8
    for (int b = 0; b <= a; ++b) sums[matrixEntry(a, b)] = row[a][b];
#pragma GCC unroll 4
    for (int c = 0; c < 3; ++c) sums[rightEntry(a, c)] = right[a][c];
  }
}

// Within a small window the colour (the pass's signal, not divided by the albedo) is fitted as a linear
// function of the albedo and the normal, by least squares weighted like non-local means (pixels or
// patches compared in the guide, normals alike), and the fit is read at the pixel's own albedo and
// normal. A pixel that an object's edge splits averages its samples' albedos and normals in the same
// shares as their colours, so the fit finds the colour of that mix from the whole pixels on either
// side, where a plain weighted mean could only find pixels like it. Without albedo and normal it is a plain weighted
// mean. A small ridge keeps the fit solvable over uniform features; where it still fails the pixel
// keeps the fallback. A mix of surfaces lies between their colours, so the fit is kept within the range
// of the fallback over the pixel and its eight neighbours: a pixel whose features lie outside its
// neighbours' is not extrapolated far beyond them.
//
// First the weight of every pixel's neighbour at each window offset (whole patches compared, the
// image's edge pixels repeated; 0 for neighbours outside the image or whose colour, albedo or normal is
// not finite), then, in vectors of W, each neighbour's terms gathered once and the normal equations
// summed from them over the offsets in floats a few rows at a time, so that their sums stay in
// registers (with 32 vector registers, where W has sixteen floats, in fewer runs), and solved in
// doubles.
template <bool kAlbedo, bool kNormal, int p, typename W>
HD_INLINE void regressTile(const Pass& pass, const Tile& tile, float* scratch) {
  constexpr bool kManyRegisters = kLanes<W> > 8;
  const Origins o(pass);
  const int w = pass.width, r = pass.settings.window, side = 2 * r + 1;
  const int columns = tile.x1 - tile.x0, rows = tile.y1 - tile.y0;
  const int dColumns = roundUp8(columns + 2 * p);
  const std::size_t tileFloats = static_cast<std::size_t>(rows) * columns;
  float* weights = scratch;
  float* differences = weights + static_cast<std::size_t>(side * side) * tileFloats;
  float* columnSums = differences + static_cast<std::size_t>(rows + 2 * p) * dColumns;
  float* terms = columnSums + dColumns;
  const FilterConstants constants(pass);
  const float patchCount = static_cast<float>(3 * (2 * p + 1) * (2 * p + 1));
  const int dx0 = tile.x0 - p, d0 = tile.y0 - p;
  std::ptrdiff_t offsets[kMaxOffsets];
  for (int k = 0; k < side * side; ++k) offsets[k] = o.at(k % side - r, k / side - r);
  for (int k = 0; k < side * side; ++k) {
    const std::ptrdiff_t offset = offsets[k];
    for (int y = d0; y < tile.y1 + p; ++y) {
      differenceRow<W>(o, o.at(dx0, y), offset, dColumns, differences + static_cast<std::size_t>(y - d0) * dColumns);
    }
    for (int y = tile.y0; y < tile.y1; ++y) {
      // A patch of one pixel is its own difference.
      const float* sums = differences + static_cast<std::size_t>(y - p - d0) * dColumns;
      if constexpr (p > 0) {
        sumRows<W>(sums, dColumns, 2 * p + 1, dColumns, columnSums);
        sums = columnSums;
      }
      float* out = weights + static_cast<std::size_t>(k) * tileFloats + static_cast<std::size_t>(y - tile.y0) * columns;
      const std::ptrdiff_t start = o.at(tile.x0, y);
      forLanes<W>(columns, [&]<typename V>(int i) HD_INLINE_LAMBDA {
        const std::ptrdiff_t pi = start + i, qi = pi + offset;
        V exponent = distanceExponent(o, constants, boxAt<p, V>(sums, i) / patchCount, load<V>(o.variance + pi), qi);
        if constexpr (kNormal) exponent -= normalPenalty(o, Features<false, true, V>(o, pi).normal, qi);
        store(out + i, weightOf(exponent, load<IntsOf<V>>(o.valid + qi)));
      });
    }
  }
  const float* features[kFeatures] = {nullptr, o.albedo[0], o.albedo[1], o.albedo[2], o.normal[0], o.normal[1], o.normal[2]};
  for (int y = tile.y0; y < tile.y1; ++y) {
    const std::size_t li = static_cast<std::size_t>(y - tile.y0) * columns;
    forLanes<W>(std::min(columns, roundUp8(w - tile.x0)), [&]<typename V>(int i) HD_INLINE_LAMBDA {
      constexpr bool kWide = kLanes<V> > 8;
      const int x = tile.x0 + i;
      const std::ptrdiff_t pi = o.at(x, y);
      V own[kFeatures] = {};
      for (int a = 1; a < kFeatures; ++a) {
        if (featurePresent<kAlbedo, kNormal>(a)) own[a] = load<V>(features[a] + pi);
      }
      const float* weightsAt = weights + li + i;
      const int count = side * side;
      // Without albedo or normal some rows are left out of the sums: they are 0.
      V sums[kSums];
      if constexpr (!kAlbedo || !kNormal) std::fill(sums, sums + kSums, V{});
      gatherTerms<kAlbedo, kNormal>(o, features, own, weightsAt, tileFloats, offsets, count, pi, terms);
      // Sets of rows whose sums fit the vector registers with room for the weighted features.
      if constexpr (kWide) {
        sumEquationRows<kAlbedo, kNormal, 0x0fu>(terms, count, sums);
        sumEquationRows<kAlbedo, kNormal, 0x70u>(terms, count, sums);
      } else {
        sumEquationRows<kAlbedo, kNormal, 0x21u>(terms, count, sums);
        sumEquationRows<kAlbedo, kNormal, 0x12u>(terms, count, sums);
        sumEquationRows<kAlbedo, kNormal, 0x0cu>(terms, count, sums);
        sumEquationRows<kAlbedo, kNormal, 0x40u>(terms, count, sums);
      }
      // Solved in doubles, eight pixels at a time with 32 vector registers, else four.
      constexpr int kSolved = kManyRegisters ? 8 : 4;
      using S = Solving<kSolved>;
      V low[3], high[3];
      fallbackRange(o, pi, low, high);
      for (int part = 0; part < kLanes<V> / kSolved && x + kSolved * part < w; ++part) {
        typename S::D wide[kSums];
        typename S::F ownPart[kFeatures], lowPart[3], highPart[3];
        for (int e = 0; e < kSums; ++e) wide[e] = __builtin_convertvector(partOf<kSolved>(sums[e], part), typename S::D);
        for (int a = 0; a < kFeatures; ++a) ownPart[a] = partOf<kSolved>(own[a], part);
        for (int c = 0; c < 3; ++c) lowPart[c] = partOf<kSolved>(low[c], part), highPart[c] = partOf<kSolved>(high[c], part);
        solveLanes<kSolved>(o, wide, ownPart, lowPart, highPart, x + kSolved * part, y,
                            std::min(kSolved, w - x - kSolved * part));
      }
    });
  }
}

// Patches of radius 1 or 2, and single pixels in the regression (all the settings use).
template <bool kAlbedo, bool kNormal, typename W>
HD_INLINE void passTile(const Pass& pass, const Tile& tile, float* scratch) {
  if (pass.regression) regressTile<kAlbedo, kNormal, 0, W>(pass, tile, scratch);
  else if (pass.settings.patch == 1) filterTile<kAlbedo, kNormal, 1>(pass, tile, scratch);
  else filterTile<kAlbedo, kNormal, 2>(pass, tile, scratch);
}

template <typename W>
HD_INLINE void anyTile(const Pass& pass, const Tile& tile, float* scratch) {
  if (pass.albedo && pass.normal) passTile<true, true, W>(pass, tile, scratch);
  else if (pass.albedo) passTile<true, false, W>(pass, tile, scratch);
  else if (pass.normal) passTile<false, true, W>(pass, tile, scratch);
  else passTile<false, false, W>(pass, tile, scratch);
}

HD_AVX512 void tileAvx512(const Pass& pass, const Tile& tile, float* scratch) { anyTile<F16>(pass, tile, scratch); }
HD_AVX2 void tileAvx2(const Pass& pass, const Tile& tile, float* scratch) { anyTile<F8>(pass, tile, scratch); }
void tilePlain(const Pass& pass, const Tile& tile, float* scratch) { anyTile<F8>(pass, tile, scratch); }

template <bool kAlbedo, bool kNormal, typename W>
HD_INLINE void pairTileOf(const Pass& pass, const Tile& tile, float* scratch) {
  if (pass.settings.patch == 1) pairTile<kAlbedo, kNormal, 1, W>(pass, tile, scratch);
  else pairTile<kAlbedo, kNormal, 2, W>(pass, tile, scratch);
}

template <typename W>
HD_INLINE void anyPairTile(const Pass& pass, const Tile& tile, float* scratch) {
  if (pass.albedo && pass.normal) pairTileOf<true, true, W>(pass, tile, scratch);
  else if (pass.albedo) pairTileOf<true, false, W>(pass, tile, scratch);
  else if (pass.normal) pairTileOf<false, true, W>(pass, tile, scratch);
  else pairTileOf<false, false, W>(pass, tile, scratch);
}

// Every lane's value takes the same operations in each form, so the forms give the same image.
HD_AVX512 void pairTileAvx512(const Pass& pass, const Tile& tile, float* scratch) { anyPairTile<F16>(pass, tile, scratch); }
HD_AVX2 void pairTileAvx2(const Pass& pass, const Tile& tile, float* scratch) { anyPairTile<F8>(pass, tile, scratch); }
void pairTilePlain(const Pass& pass, const Tile& tile, float* scratch) { anyPairTile<F8>(pass, tile, scratch); }

template <typename W>
HD_INLINE void guideRowsAny(const Planes& source, float scale, bool hdr, Planes& guide, int y0, int y1) {
  for (int y = y0; y < y1; ++y) {
    for (int c = 0; c < 3; ++c) {
      const float* in = source.row(c, y);
      float* out = guide.row(c, y);
      forLanes<W>(roundUp8(source.width), [&]<typename V>(int x) HD_INLINE_LAMBDA {
        store(out + x, toneMapped<V, IntsOf<V>>(load<V>(in + x) * scale, hdr));
      });
    }
  }
}
HD_AVX512 void guideRowsAvx512(const Planes& source, float scale, bool hdr, Planes& guide, int y0, int y1) {
  guideRowsAny<F16>(source, scale, hdr, guide, y0, y1);
}
HD_AVX2 void guideRowsAvx2(const Planes& source, float scale, bool hdr, Planes& guide, int y0, int y1) {
  guideRowsAny<F8>(source, scale, hdr, guide, y0, y1);
}
void guideRowsPlain(const Planes& source, float scale, bool hdr, Planes& guide, int y0, int y1) {
  guideRowsAny<F8>(source, scale, hdr, guide, y0, y1);
}

HD_INLINE void signalRowsAny(const Planes& color, const Planes* albedo, Planes& signal, Planes& valid, int y0, int y1,
                             double& sum, std::size_t& count) {
  const int w = color.width;
  const F8 all = (F8)(I8{} - 1);
  for (int y = y0; y < y1; ++y) {
    D4 luminanceSum = {};
    L4 luminanceCount = {};
    for (int x = 0; x < w; x += 8) {
      F8 v[3];
      for (int c = 0; c < 3; ++c) {
        const F8 in = load<F8>(color.row(c, y) + x);
        if (albedo) {
          const F8 a = load<F8>(albedo->row(c, y) + x);
          v[c] = a > 1e-3f ? in / a : in;
        } else {
          v[c] = in;
        }
        store(signal.row(c, y) + x, v[c]);
      }
      store(valid.row(0, y) + x, masked(all, finite(v[0] + v[1] + v[2])));
      for (int half = 0; half < 2; ++half) {
        const int from = 4 * half;
        const F4 v0 = {v[0][from], v[0][from + 1], v[0][from + 2], v[0][from + 3]};
        const F4 v1 = {v[1][from], v[1][from + 1], v[1][from + 2], v[1][from + 3]};
        const F4 v2 = {v[2][from], v[2][from + 1], v[2][from + 2], v[2][from + 3]};
        const D4 l = 0.2126 * widen(v0) + 0.7152 * widen(v1) + 0.0722 * widen(v2);
        const L4 use = finite(l) & (l > 0.0) & (L4{0, 1, 2, 3} + (x + from) < w);
        luminanceSum += masked(l, use);
        luminanceCount -= use;
      }
    }
    for (int lane = 0; lane < 4; ++lane) {
      sum += luminanceSum[lane];
      count += static_cast<std::size_t>(luminanceCount[lane]);
    }
  }
}
HD_AVX2 void signalRowsAvx2(const Planes& color, const Planes* albedo, Planes& signal, Planes& valid, int y0, int y1,
                            double& sum, std::size_t& count) {
  signalRowsAny(color, albedo, signal, valid, y0, y1, sum, count);
}
void signalRowsPlain(const Planes& color, const Planes* albedo, Planes& signal, Planes& valid, int y0, int y1,
                     double& sum, std::size_t& count) {
  signalRowsAny(color, albedo, signal, valid, y0, y1, sum, count);
}

HD_INLINE void noiseRowsAny(const Planes& image, int y0, int y1, double* sums) {
  const int w = image.width, h = image.height;
  for (int y = std::max(1, y0); y < std::min(h - 1, y1); ++y) {
    for (int c = 0; c < 3; ++c) {
      const float* up = image.row(c, y - 1);
      const float* mid = image.row(c, y);
      const float* down = image.row(c, y + 1);
      D4 sum = {};
      for (int x = 1; x + 1 < w; x += 4) {
        const auto at = [x](const float* row, int dx) { return widen(load<F4>(row + x + dx)); };
        const D4 l = 4.0 * at(mid, 0) - 2.0 * (at(mid, -1) + at(mid, 1) + at(up, 0) + at(down, 0)) + at(up, -1) +
                     at(up, 1) + at(down, -1) + at(down, 1);
        const L4 use = finite(l) & (L4{0, 1, 2, 3} + x < w - 1);
        sum += masked(l < 0.0 ? -l : l, use);
      }
      sums[static_cast<std::size_t>(y) * 3 + c] = sum[0] + sum[1] + sum[2] + sum[3];
    }
  }
}
HD_AVX2 void noiseRowsAvx2(const Planes& image, int y0, int y1, double* sums) { noiseRowsAny(image, y0, y1, sums); }
void noiseRowsPlain(const Planes& image, int y0, int y1, double* sums) { noiseRowsAny(image, y0, y1, sums); }

// Pixels of three floats in four, eight at a time (the channels of each moved into their planes by
// shuffles of four vectors); the last pixel of a row alone, as its fourth float may lie past the
// buffer's end. Other layouts pixel by pixel.
HD_INLINE void readRowsAny(const ImageView& image, Planes& planes, int y0, int y1) {
  const int channels = std::min(image.channels, 3);
  const bool four = channels == 3 && image.pixelBytes == 4 * sizeof(float);
  for (int y = y0; y < y1; ++y) {
    const unsigned char* in = image.base + static_cast<std::size_t>(y) * image.rowBytes;
    float* out[3] = {planes.row(0, y), planes.row(1, y), planes.row(2, y)};
    int x = 0;
    for (; four && x + 8 < planes.width; x += 8) {
      const unsigned char* pixels = in + static_cast<std::size_t>(x) * image.pixelBytes;
      const F8 a = load<F8>(pixels), b = load<F8>(pixels + 32), c = load<F8>(pixels + 64), d = load<F8>(pixels + 96);
      const F8 ab = __builtin_shufflevector(a, b, 0, 4, 8, 12, 1, 5, 9, 13), cd = __builtin_shufflevector(c, d, 0, 4, 8, 12, 1, 5, 9, 13);
      const F8 abBlue = __builtin_shufflevector(a, b, 2, 6, 10, 14, 2, 6, 10, 14), cdBlue = __builtin_shufflevector(c, d, 2, 6, 10, 14, 2, 6, 10, 14);
      store(out[0] + x, __builtin_shufflevector(ab, cd, 0, 1, 2, 3, 8, 9, 10, 11));
      store(out[1] + x, __builtin_shufflevector(ab, cd, 4, 5, 6, 7, 12, 13, 14, 15));
      store(out[2] + x, __builtin_shufflevector(abBlue, cdBlue, 0, 1, 2, 3, 8, 9, 10, 11));
    }
    for (; x < planes.width; ++x) {
      float v[3] = {0.0f, 0.0f, 0.0f};
      const unsigned char* pixel = in + static_cast<std::size_t>(x) * image.pixelBytes;
      if (channels == 3) std::memcpy(v, pixel, sizeof v);  // the usual case, as one copy of known size
      else std::memcpy(v, pixel, channels * sizeof(float));
      out[0][x] = v[0], out[1][x] = v[1], out[2][x] = v[2];
    }
  }
}
HD_AVX2 void readRowsAvx2(const ImageView& image, Planes& planes, int y0, int y1) { readRowsAny(image, planes, y0, y1); }
void readRowsPlain(const ImageView& image, Planes& planes, int y0, int y1) { readRowsAny(image, planes, y0, y1); }

// Pixels of three floats, packed or in four (whose fourth float is kept), eight at a time, as vectors of
// eight floats; the last pixel of a row in four alone. Other layouts pixel by pixel.
HD_INLINE void writeRowsAny(const Planes& planes, const ImageView& image, int y0, int y1) {
  const int channels = std::min(image.channels, 3);
  const bool packed = channels == 3 && image.pixelBytes == 3 * sizeof(float);
  const bool four = channels == 3 && image.pixelBytes == 4 * sizeof(float);
  for (int y = y0; y < y1; ++y) {
    unsigned char* out = image.base + static_cast<std::size_t>(y) * image.rowBytes;
    const float* in[3] = {planes.row(0, y), planes.row(1, y), planes.row(2, y)};
    int x = 0;
    for (; four && x + 8 < planes.width; x += 8) {
      const F8 r = load<F8>(in[0] + x), g = load<F8>(in[1] + x), b = load<F8>(in[2] + x);
      const F8 rg = __builtin_shufflevector(r, g, 0, 8, 1, 9, 2, 10, 3, 11);
      const F8 rgHigh = __builtin_shufflevector(r, g, 4, 12, 5, 13, 6, 14, 7, 15);
      unsigned char* pixels = out + static_cast<std::size_t>(x) * image.pixelBytes;
      const auto keepFourth = [&](int at, F8 rgb) { store(pixels + at, __builtin_shufflevector(rgb, load<F8>(pixels + at), 0, 1, 2, 11, 4, 5, 6, 15)); };
      keepFourth(0, __builtin_shufflevector(rg, b, 0, 1, 8, 0, 2, 3, 9, 0));
      keepFourth(32, __builtin_shufflevector(rg, b, 4, 5, 10, 0, 6, 7, 11, 0));
      keepFourth(64, __builtin_shufflevector(rgHigh, b, 0, 1, 12, 0, 2, 3, 13, 0));
      keepFourth(96, __builtin_shufflevector(rgHigh, b, 4, 5, 14, 0, 6, 7, 15, 0));
    }
    for (; packed && x + 8 <= planes.width; x += 8) {
      const F8 r = load<F8>(in[0] + x), g = load<F8>(in[1] + x), b = load<F8>(in[2] + x);
      const F8 rg = __builtin_shufflevector(r, g, 0, 8, 1, 9, 2, 10, 3, 11);        // r0 g0 r1 g1 r2 g2 r3 g3
      const F8 rgHigh = __builtin_shufflevector(r, g, 4, 12, 5, 13, 6, 14, 7, 15);  // r4 g4 r5 g5 r6 g6 r7 g7
      const F8 middle = __builtin_shufflevector(rg, b, 10, 6, 7, 11, 12, 0, 0, 0);  // b2 r3 g3 b3 b4
      unsigned char* pixels = out + static_cast<std::size_t>(x) * image.pixelBytes;
      store(pixels, __builtin_shufflevector(rg, b, 0, 1, 8, 2, 3, 9, 4, 5));
      store(pixels + 32, __builtin_shufflevector(middle, rgHigh, 0, 1, 2, 3, 8, 9, 4, 10));
      store(pixels + 64, __builtin_shufflevector(rgHigh, b, 3, 13, 4, 5, 14, 6, 7, 15));
    }
    for (; x < planes.width; ++x) {
      const float v[3] = {in[0][x], in[1][x], in[2][x]};
      unsigned char* pixel = out + static_cast<std::size_t>(x) * image.pixelBytes;
      if (channels == 3) std::memcpy(pixel, v, sizeof v);
      else std::memcpy(pixel, v, channels * sizeof(float));
    }
  }
}
HD_AVX2 void writeRowsAvx2(const Planes& planes, const ImageView& image, int y0, int y1) { writeRowsAny(planes, image, y0, y1); }
void writeRowsPlain(const Planes& planes, const ImageView& image, int y0, int y1) { writeRowsAny(planes, image, y0, y1); }

HD_INLINE void multiplyAlbedoRowsAny(Planes& values, const Planes& albedo, int y0, int y1) {
  for (int y = y0; y < y1; ++y) {
    for (int c = 0; c < 3; ++c) {
      float* v = values.row(c, y);
      const float* a = albedo.row(c, y);
      for (int x = 0; x < values.width; x += 8) {
        const F8 factor = load<F8>(a + x), value = load<F8>(v + x);
        store(v + x, factor > 1e-3f ? value * factor : value);
      }
    }
  }
}
HD_AVX2 void multiplyAlbedoRowsAvx2(Planes& values, const Planes& albedo, int y0, int y1) { multiplyAlbedoRowsAny(values, albedo, y0, y1); }
void multiplyAlbedoRowsPlain(Planes& values, const Planes& albedo, int y0, int y1) { multiplyAlbedoRowsAny(values, albedo, y0, y1); }

HD_INLINE void regressionMaskRowsAny(const Planes& color, const Planes* albedo, const Planes* normal, Planes& valid,
                                     int y0, int y1) {
  for (int y = y0; y < y1; ++y) {
    for (int x = 0; x < color.width; x += 8) {
      F8 features = {};
      for (int c = 0; c < 3; ++c) {
        if (albedo) features += load<F8>(albedo->row(c, y) + x);
        if (normal) features += load<F8>(normal->row(c, y) + x);
      }
      const F8 sum = load<F8>(color.row(0, y) + x) + load<F8>(color.row(1, y) + x) + load<F8>(color.row(2, y) + x);
      store(valid.row(0, y) + x, finite(sum) & finite(features));
    }
  }
}
HD_AVX2 void regressionMaskRowsAvx2(const Planes& color, const Planes* albedo, const Planes* normal, Planes& valid,
                                    int y0, int y1) {
  regressionMaskRowsAny(color, albedo, normal, valid, y0, y1);
}
void regressionMaskRowsPlain(const Planes& color, const Planes* albedo, const Planes* normal, Planes& valid, int y0,
                             int y1) {
  regressionMaskRowsAny(color, albedo, normal, valid, y0, y1);
}

HD_INLINE void finishRowsAny(const Pass& pass, int y0, int y1) {
  const int p = pass.settings.patch, right = frameRight(pass);
  for (int y = std::max(y0, p); y < std::min(y1, pass.height - p); ++y) {
    const float* weights = pass.weights->row(0, y);
    for (int c = 0; c < 3; ++c) {
      float* out = pass.out->row(c, y);
      const float* signal = pass.signal->row(c, y);
      for (int x = 8; x < right; x += 8) {
        const F8 total = load<F8>(weights + x);
        store(out + x, total > 0.0f ? load<F8>(out + x) / total : load<F8>(signal + x));
      }
    }
  }
}
HD_AVX2 void finishRowsAvx2(const Pass& pass, int y0, int y1) { finishRowsAny(pass, y0, y1); }
void finishRowsPlain(const Pass& pass, int y0, int y1) { finishRowsAny(pass, y0, y1); }

// The AVX2 forms are compiled for FMA too.
bool useAvx2() {
  static const bool avx2 = platform::processorHasAvx2Fma();
  return avx2;
}

bool useAvx512() {
  static const bool avx512 = platform::processorHasAvx512();
  return avx512;
}

}  // namespace

void Planes::ensure(int w, int h, int c) {
  if (w == width && h == height && c == channels) return;
  width = w;
  height = h;
  channels = c;
  stride = static_cast<std::size_t>(roundUp8(w) + 2 * kPadX);
  planeFloats = stride * static_cast<std::size_t>(h + 2 * kPadY);
  storage.clear();
  storage.shrink_to_fit();
  storage.resize(planeFloats * c);
}

void Planes::replicateBorder(int c) {
  for (int y = 0; y < height; ++y) {
    float* row = this->row(c, y);
    std::fill(row - kPadX, row, row[0]);
    std::fill(row + width, row - kPadX + stride, row[width - 1]);
  }
  const std::size_t bytes = stride * sizeof(float);
  for (int y = 1; y <= kPadY; ++y) {
    std::memcpy(row(c, -y) - kPadX, row(c, 0) - kPadX, bytes);
    std::memcpy(row(c, height - 1 + y) - kPadX, row(c, height - 1) - kPadX, bytes);
  }
}

void Planes::clearBorder(int c) {
  for (int y = 0; y < height; ++y) {
    float* row = this->row(c, y);
    std::fill(row - kPadX, row, 0.0f);
    std::fill(row + width, row - kPadX + stride, 0.0f);
  }
  for (int y = 1; y <= kPadY; ++y) {
    std::fill_n(row(c, -y) - kPadX, stride, 0.0f);
    std::fill_n(row(c, height - 1 + y) - kPadX, stride, 0.0f);
  }
}

void Planes::clearRows(int y0, int y1) {
  for (int c = 0; c < channels; ++c) std::fill_n(row(c, y0) - kPadX, static_cast<std::size_t>(y1 - y0) * stride, 0.0f);
}

void readRows(const ImageView& image, Planes& planes, int y0, int y1) {
  if (useAvx2()) readRowsAvx2(image, planes, y0, y1);
  else readRowsPlain(image, planes, y0, y1);
}

void writeRows(const Planes& planes, const ImageView& image, int y0, int y1) {
  if (useAvx2()) writeRowsAvx2(planes, image, y0, y1);
  else writeRowsPlain(planes, image, y0, y1);
}

void signalRows(const Planes& color, const Planes* albedo, Planes& signal, Planes& valid, int y0, int y1,
                double& sum, std::size_t& count) {
  if (useAvx2()) signalRowsAvx2(color, albedo, signal, valid, y0, y1, sum, count);
  else signalRowsPlain(color, albedo, signal, valid, y0, y1, sum, count);
}

void guideRows(const Planes& source, float scale, bool hdr, Planes& guide, int y0, int y1) {
  if (useAvx512()) guideRowsAvx512(source, scale, hdr, guide, y0, y1);
  else if (useAvx2()) guideRowsAvx2(source, scale, hdr, guide, y0, y1);
  else guideRowsPlain(source, scale, hdr, guide, y0, y1);
}

void multiplyAlbedoRows(Planes& values, const Planes& albedo, int y0, int y1) {
  if (useAvx2()) multiplyAlbedoRowsAvx2(values, albedo, y0, y1);
  else multiplyAlbedoRowsPlain(values, albedo, y0, y1);
}

void regressionMaskRows(const Planes& color, const Planes* albedo, const Planes* normal, Planes& valid, int y0,
                        int y1) {
  if (useAvx2()) regressionMaskRowsAvx2(color, albedo, normal, valid, y0, y1);
  else regressionMaskRowsPlain(color, albedo, normal, valid, y0, y1);
}

void noiseRows(const Planes& image, int y0, int y1, double* sums) {
  if (useAvx2()) noiseRowsAvx2(image, y0, y1, sums);
  else noiseRowsPlain(image, y0, y1, sums);
}

std::vector<Tile> tilesOf(const Pass& pass, int y0, int y1, int tileRows) {
  const int columns = pass.regression ? kRegressionTileColumns : kFilterTileColumns;
  const int end = roundUp8(pass.width);
  std::vector<Tile> tiles;
  for (int y = y0; y < y1; y += tileRows) {
    for (int x = 0; x < end; x += columns) tiles.push_back({x, std::min(end, x + columns), y, std::min(y1, y + tileRows)});
  }
  return tiles;
}

std::size_t scratchFloats(const Pass& pass, int tileRows) {
  const int p = pass.settings.patch, r = pass.settings.window, side = 2 * r + 1;
  const int columns = std::min(roundUp8(pass.width), pass.regression ? kRegressionTileColumns : kFilterTileColumns);
  const std::size_t dColumns = static_cast<std::size_t>(roundUp8(columns + 2 * p));
  const std::size_t tileFloats = static_cast<std::size_t>(tileRows) * columns;
  const std::size_t shared = static_cast<std::size_t>(tileRows + 2 * p + 1) * dColumns;
  // The regression's weights of each offset, and the terms of one vector of pixels (of up to 16).
  if (pass.regression) return static_cast<std::size_t>(side * side) * (tileFloats + kTerms * 16) + shared;
  // A block of pairs reaches past the image's edges (pairSpanOf); per offset of a row of the window its
  // ring of patch rows, column sums and pair weights (pairTile).
  const std::size_t spanColumns = static_cast<std::size_t>(std::max(columns, kPairTileColumns) + 16 + roundUp8(r));
  const std::size_t sumColumns = static_cast<std::size_t>(roundUp8(static_cast<int>(spanColumns) + 2 * p));
  const std::size_t pairs = static_cast<std::size_t>(side) * ((2 * p + 2) * sumColumns + spanColumns + 4 * roundUp8(r));
  return std::max(4 * tileFloats + columns + shared, pairs);
}

void runTile(const Pass& pass, const Tile& tile, float* scratch) {
  if (useAvx512()) tileAvx512(pass, tile, scratch);
  else if (useAvx2()) tileAvx2(pass, tile, scratch);
  else tilePlain(pass, tile, scratch);
}

bool byPairs(const Pass& pass) {
  return !pass.regression && pass.weights && pass.width >= 32 && pass.height > 2 * pass.settings.patch;
}

std::vector<std::vector<Tile>> pairGroupsOf(const Pass& pass, int y0, int y1, int tileRows) {
  // A block adds into `window` rows below it: blocks of the same group lie that far apart.
  const int rowGroups = 1 + (pass.settings.window + tileRows - 1) / tileRows;
  std::vector<std::vector<Tile>> groups(2 * static_cast<std::size_t>(rowGroups));
  const int end = roundUp8(pass.width);
  for (int y = y0, row = 0; y < y1; y += tileRows, ++row) {
    for (int x = 0, column = 0; x < end; x += kPairTileColumns, ++column) {
      groups[column % 2 + 2 * (row % rowGroups)].push_back({x, std::min(end, x + kPairTileColumns), y, std::min(y1, y + tileRows)});
    }
  }
  return groups;
}

void runPairTile(const Pass& pass, const Tile& tile, float* scratch) {
  if (useAvx512()) pairTileAvx512(pass, tile, scratch);
  else if (useAvx2()) pairTileAvx2(pass, tile, scratch);
  else pairTilePlain(pass, tile, scratch);
}

std::vector<Tile> frameTilesOf(const Pass& pass, int y0, int y1, int tileRows) {
  const int p = pass.settings.patch, h = pass.height, end = roundUp8(pass.width);
  std::vector<Tile> tiles;
  const auto add = [&](int from, int to, int x0, int x1) {
    to = std::min(to, y1);
    for (int y = std::max(from, y0); y < to; y += tileRows) tiles.push_back({x0, x1, y, std::min(to, y + tileRows)});
  };
  for (int x = 0; x < end; x += kFilterTileColumns) {
    add(0, p, x, std::min(end, x + kFilterTileColumns));
    add(h - p, h, x, std::min(end, x + kFilterTileColumns));
  }
  add(p, h - p, 0, 8);
  add(p, h - p, frameRight(pass), end);
  return tiles;
}

void finishRows(const Pass& pass, int y0, int y1) {
  if (useAvx2()) finishRowsAvx2(pass, y0, y1);
  else finishRowsPlain(pass, y0, y1);
}

}  // namespace halvane_denoise
