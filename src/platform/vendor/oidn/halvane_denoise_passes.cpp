#include "platform/vendor/oidn/halvane_denoise_passes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/cpu_features.h"

namespace halvane_denoise {

namespace {

// The row loops are written once on vector types of eight (or four) lanes and inlined into a form for
// AVX2 with FMA and a plain one; the compiler lowers the same operations to either instruction set.
// The helpers on vectors are inlined into the functions of this file only, so the note that the plain
// form would pass them to other functions in a different way does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
#define HD_INLINE __attribute__((always_inline)) inline
#define HD_AVX2 __attribute__((target("avx2,fma")))

typedef float F8 __attribute__((vector_size(32)));
typedef std::int32_t I8 __attribute__((vector_size(32)));
typedef float F4 __attribute__((vector_size(16)));
typedef std::int32_t I4 __attribute__((vector_size(16)));
typedef double D4 __attribute__((vector_size(32)));
typedef std::int64_t L4 __attribute__((vector_size(32)));

constexpr float kInfinity = std::numeric_limits<float>::infinity();
// Exponents below this give weights of 0 (exp would give at most a denormal).
constexpr float kLowestExponent = -87.5f;
constexpr int kFilterTileColumns = 256, kRegressionTileColumns = 64;
constexpr int kFeatures = 7;  // 1, albedo RGB, normal XYZ

template <typename V>
HD_INLINE V load(const float* p) {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
template <typename V>
HD_INLINE void store(float* p, V v) {
  __builtin_memcpy(p, &v, sizeof v);
}
// Like std::max(a, b): a where a is NaN.
template <typename V>
HD_INLINE V maxOf(V a, V b) {
  return a < b ? b : a;
}
// Four floats as doubles (in the form the compiler turns into one conversion).
HD_INLINE D4 widen(F4 f) { return D4{f[0], f[1], f[2], f[3]}; }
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
  const float* fallback[3] = {};
  float* out[3] = {};
  std::ptrdiff_t stride = 0;

  explicit Origins(const Pass& pass) : valid(pass.valid->row(0, 0)), stride(static_cast<std::ptrdiff_t>(pass.guide->stride)) {
    for (int c = 0; c < 3; ++c) {
      signal[c] = pass.signal->row(c, 0);
      guide[c] = pass.guide->row(c, 0);
      if (pass.albedo) albedo[c] = pass.albedo->row(c, 0);
      if (pass.normal) normal[c] = pass.normal->row(c, 0);
      if (pass.fallback) fallback[c] = pass.fallback->row(c, 0);
      out[c] = pass.out->row(c, 0);
    }
  }
  std::ptrdiff_t at(int x, int y) const { return static_cast<std::ptrdiff_t>(y) * stride + x; }
};

// The squared guide differences between the n pixels from index `at` and their neighbours `offset`
// further on, 1e30 where not finite.
HD_INLINE void differenceRow(const Origins& o, std::ptrdiff_t at, std::ptrdiff_t offset, int n, float* out) {
  const float* g0 = o.guide[0] + at;
  const float* g1 = o.guide[1] + at;
  const float* g2 = o.guide[2] + at;
  for (int k = 0; k < n; k += 8) {
    const F8 e0 = load<F8>(g0 + k) - load<F8>(g0 + offset + k);
    const F8 e1 = load<F8>(g1 + k) - load<F8>(g1 + offset + k);
    const F8 e2 = load<F8>(g2 + k) - load<F8>(g2 + offset + k);
    const F8 d = e0 * e0 + e1 * e1 + e2 * e2;
    store(out + k, d < kInfinity ? d : F8{} + 1e30f);
  }
}

// Sums of `count` rows of n floats, `stride` apart.
HD_INLINE void sumRows(const float* first, std::ptrdiff_t stride, int count, int n, float* out) {
  for (int k = 0; k < n; k += 8) {
    F8 sum = load<F8>(first + k);
    for (int i = 1; i < count; ++i) sum += load<F8>(first + i * stride + k);
    store(out + k, sum);
  }
}

// The sum of the 2p + 1 column sums from i.
template <int p>
HD_INLINE F8 boxAt(const float* columnSums, int i) {
  F8 box = load<F8>(columnSums + i);
#pragma GCC unroll 8
  for (int j = 1; j <= 2 * p; ++j) box += load<F8>(columnSums + i + j);
  return box;
}

HD_INLINE F8 normalPenalty(const Origins& o, std::ptrdiff_t pi, std::ptrdiff_t qi) {
  const F8 dot = load<F8>(o.normal[0] + pi) * load<F8>(o.normal[0] + qi) + load<F8>(o.normal[1] + pi) * load<F8>(o.normal[1] + qi) +
                 load<F8>(o.normal[2] + pi) * load<F8>(o.normal[2] + qi);
  return maxOf(1.0f - dot, F8{}) * (1.0f / 0.05f);
}

// The weight from the summed exponents; 0 below the lowest exponent, where not a number and where the
// neighbour is not usable.
HD_INLINE F8 weightOf(F8 exponent, I8 usable) {
  const I8 use = (exponent > kLowestExponent) & usable;
  return masked(expOf<F8, I8>(exponent > kLowestExponent ? exponent : F8{} + kLowestExponent), use);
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
  const float sigma2 = pass.noise * pass.noise;
  const float inverseH2 = 1.0f / std::max(pass.settings.strength * sigma2, 1e-10f);
  const float albedoScale = 1.0f / (2.0f * 0.15f * 0.15f);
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
          F8 exponent = -(maxOf(distance - 2.0f * sigma2, F8{}) * inverseH2);
          if constexpr (kAlbedo) {
            const F8 a0 = load<F8>(o.albedo[0] + pi) - load<F8>(o.albedo[0] + qi);
            const F8 a1 = load<F8>(o.albedo[1] + pi) - load<F8>(o.albedo[1] + qi);
            const F8 a2 = load<F8>(o.albedo[2] + pi) - load<F8>(o.albedo[2] + qi);
            exponent -= (a0 * a0 + a1 * a1 + a2 * a2) * albedoScale;
          }
          if constexpr (kNormal) exponent -= normalPenalty(o, pi, qi);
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

// ---- The first-order regression over a tile ----

// The normal equations of one pixel: entry (i, j), j <= i, of the features' weighted products, then
// the features' weighted products with the colour, (i, c).
constexpr int kSums = kFeatures * (kFeatures + 1) / 2 + kFeatures * 3;
constexpr int matrixEntry(int i, int j) { return i * (i + 1) / 2 + j; }
constexpr int rightEntry(int i, int c) { return kFeatures * (kFeatures + 1) / 2 + i * 3 + c; }

// Solves the normal equations of four pixels (lanes) with a small ridge by Cholesky; the intercept is
// the colour at the pixel's own features, kept within the range of the fallback over the pixel and its
// eight neighbours. Where the fit fails the pixel keeps the fallback.
HD_INLINE void solveFour(const Origins& o, const D4* sums, const F4* own, int x, int y, int lanes) {
  constexpr double kRidge = 1e-3;
  const D4 total = sums[matrixEntry(0, 0)];
  L4 solved = total > 0.0;
  for (int k = 1; k < kFeatures; ++k) solved &= __builtin_convertvector(finite(own[k]), L4);
  D4 l[kFeatures][kFeatures] = {}, inverse[kFeatures];
  for (int i = 0; i < kFeatures; ++i) {
    for (int j = 0; j <= i; ++j) {
      D4 sum = sums[matrixEntry(i, j)];
      if (i == j && i > 0) sum += kRidge * total;
      for (int k = 0; k < j; ++k) sum -= l[i][k] * l[j][k];
      if (i != j) {
        l[i][j] = sum * inverse[j];
        continue;
      }
      solved &= sum > 1e-12 * total;
      for (int lane = 0; lane < 4; ++lane) l[i][i][lane] = std::sqrt(std::max(sum[lane], 0.0));
      inverse[i] = 1.0 / l[i][i];
    }
  }
  D4 intercept[3];
  for (int c = 0; c < 3; ++c) {
    D4 z[kFeatures], fit[kFeatures];
    for (int i = 0; i < kFeatures; ++i) {
      D4 sum = sums[rightEntry(i, c)];
      for (int k = 0; k < i; ++k) sum -= l[i][k] * z[k];
      z[i] = sum * inverse[i];
    }
    for (int i = kFeatures - 1; i >= 0; --i) {
      D4 sum = z[i];
      for (int k = i + 1; k < kFeatures; ++k) sum -= l[k][i] * fit[k];
      fit[i] = sum * inverse[i];
    }
    intercept[c] = fit[0];
  }
  // The fallback's range over the pixel and its neighbours (the border repeats the edge pixels, which
  // adds none), not-finite values left out.
  for (int c = 0; c < 3; ++c) {
    F4 low = F4{} + std::numeric_limits<float>::max(), high = F4{} + std::numeric_limits<float>::lowest();
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const F4 f = load<F4>(o.fallback[c] + o.at(x + dx, y + dy));
        const I4 use = finite(f);
        low = use & (f < low) ? f : low;
        high = use & (f > high) ? f : high;
      }
    }
    const std::ptrdiff_t at = o.at(x, y);
    for (int lane = 0; lane < lanes; ++lane) {
      const double coefficient = intercept[c][lane];
      o.out[c][at + lane] = solved[lane] && std::isfinite(coefficient) && low[lane] <= high[lane]
                                ? std::clamp(static_cast<float>(coefficient), low[lane], high[lane])
                                : o.fallback[c][at + lane];
    }
  }
}

// Within a small window the colour (the pass's signal, not divided by the albedo) is fitted as a linear
// function of the albedo and the normal, by least squares weighted like non-local means (patches
// compared in the guide, normals alike), and the fit is read at the pixel's own albedo and normal. A
// pixel that an object's edge splits averages its samples' albedos and normals in the same shares as
// their colours, so the fit finds the colour of that mix from the whole pixels on either side, where a
// plain weighted mean could only find pixels like it. Without albedo and normal it is a plain weighted
// mean. A small ridge keeps the fit solvable over uniform features; where it still fails the pixel
// keeps the fallback. A mix of surfaces lies between their colours, so the fit is kept within the range
// of the fallback over the pixel and its eight neighbours: a pixel whose features lie outside its
// neighbours' is not extrapolated far beyond them.
//
// First the weight of every pixel's neighbour at each window offset (whole patches compared, the
// image's edge pixels repeated; 0 for neighbours outside the image or whose colour, albedo or normal is
// not finite), then four pixels at a time the normal equations summed over the offsets in doubles, and
// solved.
template <bool kAlbedo, bool kNormal, int p>
HD_INLINE void regressTile(const Pass& pass, const Tile& tile, float* scratch) {
  const Origins o(pass);
  const int w = pass.width, r = pass.settings.window, side = 2 * r + 1;
  const int columns = tile.x1 - tile.x0, rows = tile.y1 - tile.y0;
  const int dColumns = roundUp8(columns + 2 * p);
  const std::size_t tileFloats = static_cast<std::size_t>(rows) * columns;
  float* weights = scratch;
  float* differences = weights + static_cast<std::size_t>(side * side) * tileFloats;
  float* columnSums = differences + static_cast<std::size_t>(rows + 2 * p) * dColumns;
  const float sigma2 = pass.noise * pass.noise;
  const float inverseH2 = 1.0f / std::max(pass.settings.strength * sigma2, 1e-10f);
  const float patchCount = static_cast<float>(3 * (2 * p + 1) * (2 * p + 1));
  const int dx0 = tile.x0 - p, d0 = tile.y0 - p;
  for (int k = 0; k < side * side; ++k) {
    const std::ptrdiff_t offset = o.at(k % side - r, k / side - r);
    for (int y = d0; y < tile.y1 + p; ++y) {
      differenceRow(o, o.at(dx0, y), offset, dColumns, differences + static_cast<std::size_t>(y - d0) * dColumns);
    }
    for (int y = tile.y0; y < tile.y1; ++y) {
      sumRows(differences + static_cast<std::size_t>(y - p - d0) * dColumns, dColumns, 2 * p + 1, dColumns, columnSums);
      float* out = weights + static_cast<std::size_t>(k) * tileFloats + static_cast<std::size_t>(y - tile.y0) * columns;
      const std::ptrdiff_t start = o.at(tile.x0, y);
      for (int i = 0; i < columns; i += 8) {
        const std::ptrdiff_t pi = start + i, qi = pi + offset;
        F8 exponent = -(maxOf(boxAt<p>(columnSums, i) / patchCount - 2.0f * sigma2, F8{}) * inverseH2);
        if constexpr (kNormal) exponent -= normalPenalty(o, pi, qi);
        store(out + i, weightOf(exponent, load<I8>(o.valid + qi)));
      }
    }
  }
  auto present = [](int feature) { return feature == 0 || (feature <= 3 ? kAlbedo : kNormal); };
  const float* features[kFeatures] = {nullptr, o.albedo[0], o.albedo[1], o.albedo[2], o.normal[0], o.normal[1], o.normal[2]};
  for (int y = tile.y0; y < tile.y1; ++y) {
    const std::size_t li = static_cast<std::size_t>(y - tile.y0) * columns;
    for (int i = 0; i < columns && tile.x0 + i < w; i += 4) {
      const int x = tile.x0 + i;
      const std::ptrdiff_t pi = o.at(x, y);
      F4 own[kFeatures] = {};
      for (int a = 1; a < kFeatures; ++a) {
        if (present(a)) own[a] = load<F4>(features[a] + pi);
      }
      D4 sums[kSums] = {};
      for (int k = 0; k < side * side; ++k) {
        const std::ptrdiff_t qi = pi + o.at(k % side - r, k / side - r);
        const F4 weight = load<F4>(weights + static_cast<std::size_t>(k) * tileFloats + li + i);
        const I4 use = weight > 0.0f;
        D4 f[kFeatures] = {}, wf[kFeatures], v[3];
#pragma GCC unroll 8
        for (int a = 1; a < kFeatures; ++a) {
          if (present(a)) f[a] = widen(masked(load<F4>(features[a] + qi) - own[a], use));
        }
#pragma GCC unroll 4
        for (int c = 0; c < 3; ++c) v[c] = widen(masked(load<F4>(o.signal[c] + qi), use));
        wf[0] = widen(weight);
#pragma GCC unroll 8
        for (int a = 1; a < kFeatures; ++a) wf[a] = wf[0] * f[a];
#pragma GCC unroll 8
        for (int a = 0; a < kFeatures; ++a) {
          if (!present(a)) continue;
          sums[matrixEntry(a, 0)] += wf[a];
#pragma GCC unroll 8
          for (int b = 1; b <= a; ++b) {
            if (present(b)) sums[matrixEntry(a, b)] += wf[a] * f[b];
          }
#pragma GCC unroll 4
          for (int c = 0; c < 3; ++c) sums[rightEntry(a, c)] += wf[a] * v[c];
        }
      }
      solveFour(o, sums, own, x, y, std::min(4, w - x));
    }
  }
}

// Patches of radius 1 or 2 (all the settings use).
template <bool kAlbedo, bool kNormal>
HD_INLINE void passTile(const Pass& pass, const Tile& tile, float* scratch) {
  if (pass.regression) regressTile<kAlbedo, kNormal, 1>(pass, tile, scratch);
  else if (pass.settings.patch == 1) filterTile<kAlbedo, kNormal, 1>(pass, tile, scratch);
  else filterTile<kAlbedo, kNormal, 2>(pass, tile, scratch);
}

HD_INLINE void anyTile(const Pass& pass, const Tile& tile, float* scratch) {
  if (pass.albedo && pass.normal) passTile<true, true>(pass, tile, scratch);
  else if (pass.albedo) passTile<true, false>(pass, tile, scratch);
  else if (pass.normal) passTile<false, true>(pass, tile, scratch);
  else passTile<false, false>(pass, tile, scratch);
}

HD_AVX2 void tileAvx2(const Pass& pass, const Tile& tile, float* scratch) { anyTile(pass, tile, scratch); }
void tilePlain(const Pass& pass, const Tile& tile, float* scratch) { anyTile(pass, tile, scratch); }

HD_INLINE void guideRowsAny(const Planes& source, float scale, bool hdr, Planes& guide, int y0, int y1) {
  for (int y = y0; y < y1; ++y) {
    for (int c = 0; c < 3; ++c) {
      const float* in = source.row(c, y);
      float* out = guide.row(c, y);
      for (int x = 0; x < source.width; x += 8) store(out + x, toneMapped<F8, I8>(load<F8>(in + x) * scale, hdr));
    }
  }
}
HD_AVX2 void guideRowsAvx2(const Planes& source, float scale, bool hdr, Planes& guide, int y0, int y1) {
  guideRowsAny(source, scale, hdr, guide, y0, y1);
}
void guideRowsPlain(const Planes& source, float scale, bool hdr, Planes& guide, int y0, int y1) {
  guideRowsAny(source, scale, hdr, guide, y0, y1);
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

// The AVX2 forms are compiled for FMA too.
bool useAvx2() {
  static const bool avx2 = platform::processorHasAvx2Fma();
  return avx2;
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

void readRows(const ImageView& image, Planes& planes, int y0, int y1) {
  const int channels = std::min(image.channels, 3);
  for (int y = y0; y < y1; ++y) {
    const unsigned char* in = image.base + static_cast<std::size_t>(y) * image.rowBytes;
    float* out[3] = {planes.row(0, y), planes.row(1, y), planes.row(2, y)};
    for (int x = 0; x < planes.width; ++x) {
      float v[3] = {0.0f, 0.0f, 0.0f};
      const unsigned char* pixel = in + static_cast<std::size_t>(x) * image.pixelBytes;
      if (channels == 3) std::memcpy(v, pixel, sizeof v);  // the usual case, as one copy of known size
      else std::memcpy(v, pixel, channels * sizeof(float));
      out[0][x] = v[0], out[1][x] = v[1], out[2][x] = v[2];
    }
  }
}

void writeRows(const Planes& planes, const ImageView& image, int y0, int y1) {
  const int channels = std::min(image.channels, 3);
  for (int y = y0; y < y1; ++y) {
    unsigned char* out = image.base + static_cast<std::size_t>(y) * image.rowBytes;
    const float* in[3] = {planes.row(0, y), planes.row(1, y), planes.row(2, y)};
    for (int x = 0; x < planes.width; ++x) {
      const float v[3] = {in[0][x], in[1][x], in[2][x]};
      unsigned char* pixel = out + static_cast<std::size_t>(x) * image.pixelBytes;
      if (channels == 3) std::memcpy(pixel, v, sizeof v);
      else std::memcpy(pixel, v, channels * sizeof(float));
    }
  }
}

void signalRows(const Planes& color, const Planes* albedo, Planes& signal, Planes& valid, int y0, int y1,
                double& sum, std::size_t& count) {
  if (useAvx2()) signalRowsAvx2(color, albedo, signal, valid, y0, y1, sum, count);
  else signalRowsPlain(color, albedo, signal, valid, y0, y1, sum, count);
}

void guideRows(const Planes& source, float scale, bool hdr, Planes& guide, int y0, int y1) {
  if (useAvx2()) guideRowsAvx2(source, scale, hdr, guide, y0, y1);
  else guideRowsPlain(source, scale, hdr, guide, y0, y1);
}

void multiplyAlbedoRows(Planes& values, const Planes& albedo, int y0, int y1) {
  for (int y = y0; y < y1; ++y) {
    for (int c = 0; c < 3; ++c) {
      float* v = values.row(c, y);
      const float* a = albedo.row(c, y);
      for (int x = 0; x < values.width; ++x) v[x] = a[x] > 1e-3f ? v[x] * a[x] : v[x];
    }
  }
}

void regressionMaskRows(const Planes& color, const Planes* albedo, const Planes* normal, Planes& valid, int y0,
                        int y1) {
  const float all = std::bit_cast<float>(~std::uint32_t{0});
  for (int y = y0; y < y1; ++y) {
    float* mask = valid.row(0, y);
    for (int x = 0; x < color.width; ++x) {
      float features = 0.0f;
      for (int c = 0; c < 3; ++c) {
        if (albedo) features += albedo->row(c, y)[x];
        if (normal) features += normal->row(c, y)[x];
      }
      const bool usable = std::isfinite(color.row(0, y)[x] + color.row(1, y)[x] + color.row(2, y)[x]) && std::isfinite(features);
      mask[x] = usable ? all : 0.0f;
    }
  }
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
  const int p = pass.settings.patch, side = 2 * pass.settings.window + 1;
  const int columns = std::min(roundUp8(pass.width), pass.regression ? kRegressionTileColumns : kFilterTileColumns);
  const std::size_t dColumns = static_cast<std::size_t>(roundUp8(columns + 2 * p));
  const std::size_t tileFloats = static_cast<std::size_t>(tileRows) * columns;
  const std::size_t shared = static_cast<std::size_t>(tileRows + 2 * p + 1) * dColumns;
  if (pass.regression) return static_cast<std::size_t>(side * side) * tileFloats + shared;
  return 4 * tileFloats + columns + shared;
}

void runTile(const Pass& pass, const Tile& tile, float* scratch) {
  if (useAvx2()) tileAvx2(pass, tile, scratch);
  else tilePlain(pass, tile, scratch);
}

}  // namespace halvane_denoise
