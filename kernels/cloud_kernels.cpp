// The seven kernels of the GPU cloud bake (cloud_bake.h): the noise volumes, the cloud-lit sky map
// with its ground, the backdrop in bands, and the cloud shadow map.

#include <immintrin.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "kernels/cloud_bake.h"
#include "kernels/cloud_density.h"
#include "kernels/dispatch_context.h"
#include "kernels/kernel_registry.h"
#include "platform/cpu_features.h"
#include "platform/half_float.h"

namespace kernels {

namespace {

using clouds::CloudBakeConstants;
using clouds::CloudField;
using V = std::array<float, 3>;

constexpr float kPi = std::numbers::pi_v<float>;
// The most erosion octaves (channels of the detail volume) the sky's march reads.
constexpr int kErosionOctaves = 3;

// The code that works in vector lanes of eight, for processors with AVX2 (chosen at run time). It
// leaves out the fused multiply-add so that its sums round as those of the code point by point do.
#define CLOUD_LANES __attribute__((target("avx2")))

CLOUD_LANES inline __m256 all(float v) { return _mm256_set1_ps(v); }
CLOUD_LANES inline __m256i allInts(std::int32_t v) { return _mm256_set1_epi32(v); }

// --- Noise ---------------------------------------------------------------------------------------

std::uint32_t mix(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  h *= 0x846ca68bu;
  return h ^ (h >> 16);
}

float fade(float t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); }
CLOUD_LANES inline __m256 fade8(__m256 t) {
  const __m256 inner = _mm256_add_ps(_mm256_mul_ps(t, _mm256_sub_ps(_mm256_mul_ps(t, all(6.0f)), all(15.0f))), all(10.0f));
  return _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(t, t), t), inner);
}
CLOUD_LANES inline __m256 lerp8(__m256 a, __m256 b, __m256 t) { return _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), t)); }

// Gradient noise over the 12 edge gradients whose lattice repeats every `period` cells on each axis;
// coordinates in cells. It keeps the gradients of the last cell it read, and the parts of its corners'
// values that y and z give: the texels of a group read in order mostly share their cell and run along
// x, and hashing the eight corners is most of the work of a value. Each gradient has one component 0
// and the others 1 or -1, so a corner's value is one sum of two exact products, whichever part is
// kept: the values are those of the sum taken whole.
class TiledNoise {
 public:
  TiledNoise(std::int32_t period, std::uint32_t seed) : period_(period), seed_(seed) {}

  float operator()(float x, float y, float z) {
    const float fx0 = std::floor(x), fy0 = std::floor(y), fz0 = std::floor(z);
    const auto ix = static_cast<std::int32_t>(fx0), iy = static_cast<std::int32_t>(fy0), iz = static_cast<std::int32_t>(fz0);
    const bool sameCell = known_ && ix == cell_[0] && iy == cell_[1] && iz == cell_[2];
    if (!sameCell) hashCell(ix, iy, iz);
    const float fx = x - fx0;
    if (!sameCell || y != y_ || z != z_) {
      const float fy = y - fy0, fz = z - fz0;
      for (int c = 0; c < 8; ++c) {
        const int j = (c >> 1) & 1, k = c >> 2;
        const float* grad = gradient_[c];
        crossing_[c] = grad[1] * (fy - j) + grad[2] * (fz - k);
      }
      v_ = fade(fy);
      w_ = fade(fz);
      y_ = y;
      z_ = z;
    }
    float corner[8];
    for (int c = 0; c < 8; ++c) corner[c] = gradient_[c][0] * (fx - (c & 1)) + crossing_[c];
    const float u = fade(fx), v = v_, w = w_;
    const auto lerp = [](float a, float b, float t) { return a + (b - a) * t; };
    const float x00 = lerp(corner[0], corner[1], u), x10 = lerp(corner[2], corner[3], u);
    const float x01 = lerp(corner[4], corner[5], u), x11 = lerp(corner[6], corner[7], u);
    return lerp(lerp(x00, x10, v), lerp(x01, x11, v), w);
  }

  // The values at four points that share y and z, x rising, as operator() gives them one by one: where
  // the points share a cell, side by side.
  std::array<float, 4> four(const std::array<float, 4>& x, float y, float z) {
    std::array<float, 4> out{};
    out[0] = (*this)(x[0], y, z);  // the cell's gradients and the parts y and z give
    if (std::floor(x[3]) != static_cast<float>(cell_[0])) {
      for (int i = 1; i < 4; ++i) out[i] = (*this)(x[i], y, z);
      return out;
    }
    const auto fade4 = [](__m128 t) {
      const __m128 inner = _mm_add_ps(_mm_mul_ps(t, _mm_sub_ps(_mm_mul_ps(t, _mm_set1_ps(6.0f)), _mm_set1_ps(15.0f))), _mm_set1_ps(10.0f));
      return _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(t, t), t), inner);
    };
    const auto lerp4 = [](__m128 a, __m128 b, __m128 t) { return _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(b, a), t)); };
    const __m128 fx = _mm_sub_ps(_mm_loadu_ps(x.data()), _mm_set1_ps(static_cast<float>(cell_[0])));
    __m128 corner[8];
    for (int c = 0; c < 8; ++c) {
      corner[c] = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(gradient_[c][0]), _mm_sub_ps(fx, _mm_set1_ps(static_cast<float>(c & 1)))),
                             _mm_set1_ps(crossing_[c]));
    }
    const __m128 u = fade4(fx), v = _mm_set1_ps(v_), w = _mm_set1_ps(w_);
    const __m128 x00 = lerp4(corner[0], corner[1], u), x10 = lerp4(corner[2], corner[3], u);
    const __m128 x01 = lerp4(corner[4], corner[5], u), x11 = lerp4(corner[6], corner[7], u);
    _mm_storeu_ps(out.data(), lerp4(lerp4(x00, x10, v), lerp4(x01, x11, v), w));
    return out;
  }

  // The values at eight points side by side, those in the cell (ix, iy, iz) as operator() gives them.
  CLOUD_LANES __m256 eight(std::int32_t ix, std::int32_t iy, std::int32_t iz, __m256 x, __m256 y, __m256 z) {
    if (!(known_ && ix == cell_[0] && iy == cell_[1] && iz == cell_[2])) hashCell(ix, iy, iz);
    const __m256 fx = _mm256_sub_ps(x, all(static_cast<float>(ix)));
    const __m256 fy = _mm256_sub_ps(y, all(static_cast<float>(iy)));
    const __m256 fz = _mm256_sub_ps(z, all(static_cast<float>(iz)));
    __m256 corner[8];
    for (int c = 0; c < 8; ++c) {
      const float* grad = gradient_[c];
      const __m256 crossing = _mm256_add_ps(_mm256_mul_ps(all(grad[1]), _mm256_sub_ps(fy, all(static_cast<float>((c >> 1) & 1)))),
                                            _mm256_mul_ps(all(grad[2]), _mm256_sub_ps(fz, all(static_cast<float>(c >> 2)))));
      corner[c] = _mm256_add_ps(_mm256_mul_ps(all(grad[0]), _mm256_sub_ps(fx, all(static_cast<float>(c & 1)))), crossing);
    }
    const __m256 u = fade8(fx), v = fade8(fy), w = fade8(fz);
    const __m256 x00 = lerp8(corner[0], corner[1], u), x10 = lerp8(corner[2], corner[3], u);
    const __m256 x01 = lerp8(corner[4], corner[5], u), x11 = lerp8(corner[6], corner[7], u);
    return lerp8(lerp8(x00, x10, v), lerp8(x01, x11, v), w);
  }

 private:
  void hashCell(std::int32_t ix, std::int32_t iy, std::int32_t iz) {
    static constexpr float g[12][3] = {{1, 1, 0}, {-1, 1, 0}, {1, -1, 0}, {-1, -1, 0}, {1, 0, 1},  {-1, 0, 1},
                                       {1, 0, -1}, {-1, 0, -1}, {0, 1, 1}, {0, -1, 1}, {0, 1, -1}, {0, -1, -1}};
    // Every period the volumes use is a power of two: a mask wraps it (two's complement takes the
    // negative cells round as the remainder would), without the divisions of a remainder.
    const std::int32_t period = period_;
    const bool power = period > 0 && (period & (period - 1)) == 0;
    const auto wrap = [period, power](std::int32_t i) {
      return static_cast<std::uint32_t>(power ? (i & (period - 1)) : ((i % period) + period) % period);
    };
    for (int c = 0; c < 8; ++c) {
      const int i = c & 1, j = (c >> 1) & 1, k = c >> 2;
      const std::uint32_t h =
          mix(wrap(ix + i) * 0x8da6b343u ^ wrap(iy + j) * 0xd8163841u ^ wrap(iz + k) * 0xcb1ab31fu ^ seed_);
      gradient_[c] = g[h % 12];
    }
    cell_ = {ix, iy, iz};
    known_ = true;
  }

  std::int32_t period_;
  std::uint32_t seed_;
  bool known_ = false;
  std::array<std::int32_t, 3> cell_{};
  const float* gradient_[8] = {};
  // The y and z of the last value, the parts of its corners they give and their fades.
  float y_ = 0.0f, z_ = 0.0f, v_ = 0.0f, w_ = 0.0f;
  float crossing_[8] = {};
};

// A noise value stored in 0..1.
float stored(float value) { return std::clamp(0.5f + 0.6f * value, 0.0f, 1.0f); }
// A value 0..1 (stored()) scaled and rounded half away from zero, as std::lround does but without its
// call: the float's sum with one half is exact in double precision, and truncation floors it.
std::uint32_t roundedStored(float v, float scale) { return static_cast<std::uint32_t>(static_cast<double>(v * scale) + 0.5); }
std::uint8_t unorm8(float v) { return static_cast<std::uint8_t>(roundedStored(v, 255.0f)); }

// roundedStored(stored(value), scale) in lanes: a float less its floor is exact, so the rounding is
// that of the sum with one half in double precision.
CLOUD_LANES __m256i roundedStoredLanes(__m256 value, float scale) {
  const __m256 v = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(all(0.5f), _mm256_mul_ps(all(0.6f), value)), _mm256_setzero_ps()), all(1.0f));
  const __m256 scaled = _mm256_mul_ps(v, all(scale)), whole = _mm256_floor_ps(scaled);
  const __m256 up = _mm256_and_ps(_mm256_cmp_ps(_mm256_sub_ps(scaled, whole), all(0.5f), _CMP_GE_OQ), all(1.0f));
  return _mm256_cvttps_epi32(_mm256_add_ps(whole, up));
}

// Lane 4j + i of a group's two rows of four texels stands for the texel (x + i, y + j): the lanes'
// offsets along x and along y.
CLOUD_LANES inline __m256i acrossLanes() { return _mm256_setr_epi32(0, 1, 2, 3, 0, 1, 2, 3); }
CLOUD_LANES inline __m256i downLanes() { return _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1); }
// The noise coordinate (first + offset + 0.5) x scale of each lane, as the texels one by one make it.
CLOUD_LANES __m256 latticeLanes(std::uint32_t first, __m256i offsets, float scale) {
  return _mm256_mul_ps(_mm256_add_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(allInts(static_cast<std::int32_t>(first)), offsets)), all(0.5f)),
                       all(scale));
}
// A noise's values at eight points side by side (coordinates in cells, z alike), a cell of the lattice
// at a time; false where the points fall in more than four cells.
CLOUD_LANES bool noiseInCells(TiledNoise& noise, __m256 x, __m256 y, float z, __m256& values) {
  const __m256 cellX = _mm256_floor_ps(x), cellY = _mm256_floor_ps(y);
  alignas(32) float xs[8], ys[8];
  _mm256_store_ps(xs, cellX);
  _mm256_store_ps(ys, cellY);
  const auto cellZ = static_cast<std::int32_t>(std::floor(z));
  values = _mm256_setzero_ps();
  int left = 0xff;
  for (int cells = 0; left != 0; ++cells) {
    if (cells == 4) return false;
    const int lane = std::countr_zero(static_cast<unsigned>(left));
    const __m256 in = _mm256_and_ps(_mm256_cmp_ps(cellX, all(xs[lane]), _CMP_EQ_OQ), _mm256_cmp_ps(cellY, all(ys[lane]), _CMP_EQ_OQ));
    const __m256 cell =
        noise.eight(static_cast<std::int32_t>(xs[lane]), static_cast<std::int32_t>(ys[lane]), cellZ, x, y, all(z));
    values = _mm256_blendv_ps(values, cell, in);
    left &= ~_mm256_movemask_ps(in);
  }
  return true;
}

// The four octaves of a volume's texels: channel k has 4 x 2^k cells over the tile.
class OctaveTexels {
 public:
  OctaveTexels(std::uint32_t size, std::uint32_t seed)
      : size_(size),
        octaves_{TiledNoise(4, seed), TiledNoise(8, seed + 977u), TiledNoise(16, seed + 2u * 977u), TiledNoise(32, seed + 3u * 977u)} {}

  std::uint32_t operator()(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    std::uint32_t word = 0;
    for (std::uint32_t k = 0; k < 4; ++k) {
      const float scale = static_cast<float>(4 << k) / static_cast<float>(size_);
      const float v = octaves_[k]((x + 0.5f) * scale, (y + 0.5f) * scale, (z + 0.5f) * scale);
      word |= std::uint32_t{unorm8(stored(v))} << (8 * k);
    }
    return word;
  }

  // The texels x to x + 3 of a row.
  std::array<std::uint32_t, 4> four(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    std::array<std::uint32_t, 4> words{};
    for (std::uint32_t k = 0; k < 4; ++k) {
      const float scale = static_cast<float>(4 << k) / static_cast<float>(size_);
      std::array<float, 4> xs{};
      for (std::uint32_t i = 0; i < 4; ++i) xs[i] = (x + i + 0.5f) * scale;
      const std::array<float, 4> v = octaves_[k].four(xs, (y + 0.5f) * scale, (z + 0.5f) * scale);
      for (std::uint32_t i = 0; i < 4; ++i) words[i] |= std::uint32_t{unorm8(stored(v[i]))} << (8 * k);
    }
    return words;
  }

  // The texels x to x + 3 of the rows y and y + 1 (acrossLanes, downLanes) side by side (noiseInCells);
  // false where an octave's cells are too many.
  CLOUD_LANES bool eight(std::uint32_t x, std::uint32_t y, std::uint32_t z, __m256i& words) {
    words = _mm256_setzero_si256();
    for (std::uint32_t k = 0; k < 4; ++k) {
      const float scale = static_cast<float>(4 << k) / static_cast<float>(size_);
      const __m256 px = latticeLanes(x, acrossLanes(), scale), py = latticeLanes(y, downLanes(), scale);
      __m256 v;
      if (!noiseInCells(octaves_[k], px, py, (z + 0.5f) * scale, v)) return false;
      words = _mm256_or_si256(words, _mm256_slli_epi32(roundedStoredLanes(v, 255.0f), static_cast<int>(8 * k)));
    }
    return true;
  }

 private:
  std::uint32_t size_;
  std::array<TiledNoise, 4> octaves_;
};

// The group's rows of four texels: write(x, y, z) is given the first texel of each.
template <typename Write>
void forGroupRows(GroupId g, Write write) {
  for (std::uint32_t k = 0; k < 4; ++k) {
    for (std::uint32_t j = 0; j < 4; ++j) write(g.x * 4, g.y * 4 + j, g.z * 4 + k);
  }
}

// The texels x to x + 3 of a row of the volume, made together where they all lie inside it.
void storeRow(const Texture3D& volume, OctaveTexels& texels, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  if (y >= volume.height() || z >= volume.depth()) return;
  if (x + 3 < volume.width()) {
    const std::array<std::uint32_t, 4> words = texels.four(x, y, z);
    for (std::uint32_t i = 0; i < 4; ++i) volume.store(x + i, y, z, words[i]);
    return;
  }
  for (std::uint32_t i = 0; i < 4 && x + i < volume.width(); ++i) volume.store(x + i, y, z, texels(x + i, y, z));
}

// The broad volume's texels: gradient noise of 4 cells over the tile, with half of that of 8 cells.
class BroadTexels {
 public:
  explicit BroadTexels(std::uint32_t width) : scale_(4.0f / static_cast<float>(width)) {}

  // The texels x to x + 3 of a row of the volume, those inside it.
  void storeRow(const Texture3D& broad, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    if (y >= broad.height() || z >= broad.depth()) return;
    const float fy = (y + 0.5f) * scale_, fz = (z + 0.5f) * scale_;
    std::array<float, 4> low{}, high{};
    for (std::uint32_t i = 0; i < 4; ++i) {
      low[i] = (x + i + 0.5f) * scale_;
      high[i] = 2 * low[i];
    }
    low = low_.four(low, fy, fz);
    high = high_.four(high, 2 * fy, 2 * fz);
    for (std::uint32_t i = 0; i < 4 && x + i < broad.width(); ++i) {
      const float v = (low[i] + 0.5f * high[i]) / 1.5f;
      broad.store(x + i, y, z, static_cast<std::uint16_t>(roundedStored(stored(v), 65535.0f)));
    }
  }

  // As OctaveTexels::eight.
  CLOUD_LANES bool eight(std::uint32_t x, std::uint32_t y, std::uint32_t z, __m256i& values) {
    const __m256 px = latticeLanes(x, acrossLanes(), scale_), py = latticeLanes(y, downLanes(), scale_);
    const __m256 hx = _mm256_mul_ps(all(2.0f), px), hy = _mm256_mul_ps(all(2.0f), py);
    const float pz = (z + 0.5f) * scale_;
    __m256 low, high;
    if (!noiseInCells(low_, px, py, pz, low) || !noiseInCells(high_, hx, hy, 2 * pz, high)) return false;
    values = roundedStoredLanes(_mm256_div_ps(_mm256_add_ps(low, _mm256_mul_ps(all(0.5f), high)), all(1.5f)), 65535.0f);
    return true;
  }

 private:
  float scale_;
  TiledNoise low_{4, 0x2545f491u}, high_{8, 0x9e3779b9u};
};

std::atomic<bool> noiseLanesAllowed{true};

// The group's texels of a volume of `Value`s, two rows of four at a time in vector lanes where they lie
// inside it and fall in few lattice cells; row by row (storeRow(x, y, z)) elsewhere.
template <typename Value, typename Texels, typename StoreRow>
CLOUD_LANES void storeGroupInLanes(const Texture3D& volume, Texels& texels, GroupId g, StoreRow storeRow) {
  const std::uint32_t x = g.x * 4;
  for (std::uint32_t k = 0; k < 4; ++k) {
    const std::uint32_t z = g.z * 4 + k;
    for (std::uint32_t j = 0; j < 4; j += 2) {
      const std::uint32_t y = g.y * 4 + j;
      __m256i words;
      if (x + 3 < volume.width() && y + 1 < volume.height() && z < volume.depth() && texels.eight(x, y, z, words)) {
        alignas(32) std::uint32_t lanes[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), words);
        Value values[8];
        for (std::uint32_t lane = 0; lane < 8; ++lane) values[lane] = static_cast<Value>(lanes[lane]);
        volume.storeRow(x, y, z, values, 4);
        volume.storeRow(x, y + 1, z, values + 4, 4);
      } else {
        storeRow(x, y, z);
        storeRow(x, y + 1, z);
      }
    }
  }
}

bool noiseInLanes() { return noiseLanesAllowed.load(std::memory_order_relaxed) && platform::processorHasAvx2(); }

void noiseBaseKernel(const DispatchContext& ctx, GroupId g) {
  const Texture3D base = ctx.texture3D(clouds::kNoiseBaseOutReg);
  const Texture3D broad = ctx.texture3D(clouds::kNoiseBroadOutReg);
  OctaveTexels baseTexel(base.width(), 0x51ed270bu);
  BroadTexels broadTexel(broad.width());
  const auto baseRow = [&](std::uint32_t x, std::uint32_t y, std::uint32_t z) { storeRow(base, baseTexel, x, y, z); };
  const auto broadRow = [&](std::uint32_t x, std::uint32_t y, std::uint32_t z) { broadTexel.storeRow(broad, x, y, z); };
  if (noiseInLanes()) {
    storeGroupInLanes<std::uint32_t>(base, baseTexel, g, baseRow);
    storeGroupInLanes<std::uint16_t>(broad, broadTexel, g, broadRow);
    return;
  }
  forGroupRows(g, [&](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    baseRow(x, y, z);
    broadRow(x, y, z);
  });
}

void noiseDetailKernel(const DispatchContext& ctx, GroupId g) {
  const Texture3D detail = ctx.texture3D(clouds::kNoiseDetailOutReg);
  OctaveTexels detailTexel(detail.width(), 0x68e31da4u);
  const auto row = [&](std::uint32_t x, std::uint32_t y, std::uint32_t z) { storeRow(detail, detailTexel, x, y, z); };
  if (noiseInLanes()) {
    storeGroupInLanes<std::uint32_t>(detail, detailTexel, g, row);
    return;
  }
  forGroupRows(g, row);
}

// --- The sky and the layer -----------------------------------------------------------------------

// The texels that linear reads at normalised coordinates from a to b mix along an axis of n texels: the
// first and the last, not yet wrapped.
// Inlined, so that the code in vector lanes floors with its own instructions.
[[gnu::always_inline]] inline std::array<std::int64_t, 2> texelSpan(float a, float b, std::uint32_t n) {
  return {static_cast<std::int64_t>(std::floor(std::min(a, b) * static_cast<float>(n) - 0.5f)),
          static_cast<std::int64_t>(std::floor(std::max(a, b) * static_cast<float>(n) - 0.5f)) + 1};
}

// The three volumes as the density reads them. The density reads the broad volume at one depth only,
// so the reader keeps that layer as a plane (the two slices around it, mixed as the trilinear read mixes
// them) and reads it bilinearly: the same values with a quarter of the taps.
struct VolumeReader {
  Texture3D baseVolume, detailVolume, broadVolume;
  Sampler3D sampler;
  std::vector<float> broadPlane;
  std::uint32_t planeWidth = 0, planeHeight = 0;

  void makeBroadPlane() {
    const std::uint32_t w = broadVolume.width(), h = broadVolume.height(), d = broadVolume.depth();
    const auto power = [](std::uint32_t n) { return n > 0 && (n & (n - 1)) == 0; };
    if (!broadVolume.usable() || !sampler.linear || !power(w) || !power(h) || !power(d) ||
        sampler.address != Sampler3D{}.address) {
      return;
    }
    const float z = clouds::kBroadDepth * static_cast<float>(d) - 0.5f;
    const float z0 = std::floor(z), mix = z - z0;
    const auto s0 = static_cast<std::uint32_t>(static_cast<std::int64_t>(z0) & (d - 1));
    const auto s1 = static_cast<std::uint32_t>((static_cast<std::int64_t>(z0) + 1) & (d - 1));
    broadPlane.resize(std::size_t{w} * h);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        broadPlane[std::size_t{y} * w + x] =
            (1.0f - mix) * broadVolume.fetch(x, y, s0)[0] + mix * broadVolume.fetch(x, y, s1)[0];
      }
    }
    planeWidth = w;
    planeHeight = h;
  }

  std::array<float, 4> base(float u, float v, float w) const { return baseVolume.sample(sampler, u, v, w); }
  std::array<float, 4> detail(float u, float v, float w) const { return detailVolume.sample(sampler, u, v, w); }
  float broad(float u, float v, float w) const {
    if (w != clouds::kBroadDepth || broadPlane.empty() || !(std::abs(u) < 1.0e6f) || !(std::abs(v) < 1.0e6f)) {
      return broadVolume.sample(sampler, u, v, w)[0];
    }
    const float x = u * static_cast<float>(planeWidth) - 0.5f, y = v * static_cast<float>(planeHeight) - 0.5f;
    const float fx = std::floor(x), fy = std::floor(y);
    const float ax = x - fx, ay = y - fy;
    const auto ix = static_cast<std::int64_t>(fx), iy = static_cast<std::int64_t>(fy);
    const std::size_t x0 = static_cast<std::size_t>(ix & (planeWidth - 1)), x1 = static_cast<std::size_t>((ix + 1) & (planeWidth - 1));
    const float* row0 = &broadPlane[static_cast<std::size_t>(iy & (planeHeight - 1)) * planeWidth];
    const float* row1 = &broadPlane[static_cast<std::size_t>((iy + 1) & (planeHeight - 1)) * planeWidth];
    const float upper = row0[x0] + (row0[x1] - row0[x0]) * ax, lower = row1[x0] + (row1[x1] - row1[x0]) * ax;
    return upper + (lower - upper) * ay;
  }
  // At least the broad value of every read at u from u0 to u1 and v from v0 to v1 (1 where the plane
  // cannot tell): the reads mix the plane's texels, so none exceeds the largest of those it mixes.
  float broadBound(float u0, float u1, float v0, float v1) const {
    const float span[4] = {u0, u1, v0, v1};
    for (const float f : span) {
      if (!(std::abs(f) < 1.0e5f)) return 1.0f;
    }
    return broadBoundOver(texelSpan(u0, u1, planeWidth), texelSpan(v0, v1, planeHeight));
  }
  // broadBound over the reads that mix the plane's texels xs and ys (as texelSpan gives them).
  float broadBoundOver(std::array<std::int64_t, 2> xs, std::array<std::int64_t, 2> ys) const {
    const auto [x0, x1] = xs;
    const auto [y0, y1] = ys;
    if (broadPlane.empty() || x1 - x0 >= 8 || y1 - y0 >= 8) return 1.0f;
    float most = 0.0f;
    for (std::int64_t y = y0; y <= y1; ++y) {
      const float* row = &broadPlane[static_cast<std::size_t>(y & (planeHeight - 1)) * planeWidth];
      for (std::int64_t x = x0; x <= x1; ++x) most = std::max(most, row[static_cast<std::size_t>(x & (planeWidth - 1))]);
    }
    return most + 1.0e-5f;  // over the rounding of the mix
  }
};

float perez(const std::array<float, 5>& p, float cosTheta, float gamma, float cosGamma) {
  return (1.0f + p[0] * std::exp(p[1] / cosTheta)) * (1.0f + p[2] * std::exp(p[3] * gamma) + p[4] * cosGamma * cosGamma);
}

constexpr float kThetaNodes[8] = {0, 2, 5, 10, 20, 35, 55, 90};
constexpr float kGammaNodes[11] = {0, 3, 8, 15, 25, 40, 60, 90, 120, 150, 180};

template <std::size_t N>
std::size_t upperNode(const float (&nodes)[N], float value) {
  std::size_t i = 1;
  while (i + 1 < N && value > nodes[i]) ++i;
  return i;
}

std::atomic<bool> shadowLanes{true}, skyLanesAllowed{true};

// Whether the volume is RGBA8, its sides powers of two, read through a linear wrapping sampler: the
// reads that walk its rows and columns themselves take it (the byte offsets of its texels fitting in 31
// bits).
bool wrappingRgba8(const Texture3D& v, const Sampler3D& s) {
  const auto power = [](std::uint32_t n) { return n > 0 && (n & (n - 1)) == 0; };
  return v.usable() && v.format() == DXGI_FORMAT_R8G8B8A8_UNORM && s.linear && s.address == Sampler3D{}.address &&
         power(v.width()) && power(v.height()) && power(v.depth()) && v.slicePitch() * v.depth() < (std::uint64_t{1} << 31);
}

// What every group of a pass reads alike.
struct CloudSetup {
  explicit CloudSetup(const DispatchContext& ctx)
      : c(ctx.constants<CloudBakeConstants>(clouds::kConstantsReg)), field(c, reader) {
    reader.sampler = Sampler3D::of(ctx.staticSampler(0));
    if (ctx.bound(clouds::kNoiseBaseReg)) reader.baseVolume = ctx.texture3D(clouds::kNoiseBaseReg);
    if (ctx.bound(clouds::kNoiseDetailReg)) reader.detailVolume = ctx.texture3D(clouds::kNoiseDetailReg);
    if (ctx.bound(clouds::kNoiseBroadReg)) {
      reader.broadVolume = ctx.texture3D(clouds::kNoiseBroadReg);
      reader.makeBroadPlane();
    }
    for (int q = 0; q < 3; ++q) {
      const std::array<float, 4>& p = q == 0 ? c.perezLuminance : q == 1 ? c.perezX : c.perezY;
      perezCoefficients[q] = {p[0], p[1], p[2], p[3], c.perezE[q]};
    }
    sun = c.sunDirection;
    for (int o = 0; o < 3; ++o) orderScale[o] = std::ldexp(1.0f, -o);
    turbidity = std::clamp(std::isfinite(c.turbidity) ? c.turbidity : 2.5f, 1.7f, 10.0f);
    // The fade of the layer with distance: the CPU model's 300 km / turbidity, from the haze length.
    fadeLength = c.hazeLength * static_cast<float>(300000.0 / 35148.26175869121);
    if (!(fadeLength > 0.0f)) fadeLength = 300000.0f / turbidity;
    const float taps = c.quality[2];
    if (taps >= 1.0f && taps < 4.0f) {
      lightTaps = {0.12f, 0.5f};
      tapCount = 2;
    }
    lanes = shadowLanes.load(std::memory_order_relaxed) && platform::processorHasAvx2();
    walkable = wrappingRgba8(reader.baseVolume, reader.sampler) && wrappingRgba8(reader.detailVolume, reader.sampler);
    skyLanes = skyLanesAllowed.load(std::memory_order_relaxed) && platform::processorHasAvx2() && walkable && !reader.broadPlane.empty();
    // The heights of the shadow march's steps, alike for every group.
    const float sz = std::max(0.03f, c.sunDirection[2]);
    shadowStep = field.thickness() / sz / static_cast<float>(clouds::kShadowSteps);
    shadowHeights.reserve(clouds::kShadowSteps);
    for (int i = 0; i < clouds::kShadowSteps; ++i) {
      shadowHeights.emplace_back(field, (static_cast<float>(i) + 0.5f) * shadowStep * sz / field.thickness(), true);
    }
  }

  V skyRadiance(V d) const {
    const float cosGamma = std::clamp(d[0] * sun[0] + d[1] * sun[1] + d[2] * sun[2], -1.0f, 1.0f);
    const float gamma = std::acos(cosGamma);
    const float up = std::max(0.0f, d[2]);
    const float cosTheta = std::max(0.01f, up);
    float v[3];
    for (int q = 0; q < 3; ++q) {
      v[q] = c.zenith[q] * perez(perezCoefficients[q], cosTheta, gamma, cosGamma) / c.perezAtZenith[q];
    }
    const float y = std::max(0.0001f, v[2]);
    const float lum = std::max(0.0f, v[0]);
    const float X = v[1] / y * lum, Z = (1.0f - v[1] - v[2]) / y * lum;
    const float rgb[3] = {3.2406f * X - 1.5372f * lum - 0.4986f * Z, -0.9689f * X + 1.8758f * lum + 0.0415f * Z,
                          0.0557f * X - 0.2040f * lum + 1.0570f * Z};
    const float theta = std::clamp(std::acos(std::min(1.0f, up)) * (180.0f / kPi), 0.0f, 90.0f);
    const float gammaDeg = std::clamp(gamma * (180.0f / kPi), 0.0f, 180.0f);
    const std::size_t r1 = upperNode(kThetaNodes, theta), c1 = upperNode(kGammaNodes, gammaDeg);
    const std::size_t r0 = r1 - 1, c0 = c1 - 1;
    const float fv = (theta - kThetaNodes[r0]) / (kThetaNodes[r1] - kThetaNodes[r0]);
    const float fu = (gammaDeg - kGammaNodes[c0]) / (kGammaNodes[c1] - kGammaNodes[c0]);
    V out{};
    for (int k = 0; k < 3; ++k) {
      const float lo = c.correction[r0 * 11 + c0][k] + (c.correction[r0 * 11 + c1][k] - c.correction[r0 * 11 + c0][k]) * fu;
      const float hi = c.correction[r1 * 11 + c0][k] + (c.correction[r1 * 11 + c1][k] - c.correction[r1 * 11 + c0][k]) * fu;
      const float corr = lo + (hi - lo) * fv;
      out[k] = std::max(0.0f, rgb[k]) * c.channelScale[k] * std::max(0.0f, corr);
    }
    return out;
  }

  static float henyeyGreenstein(float g, float mu) {
    const float e = 1.0f + g * g - 2.0f * g * mu;
    return (1.0f - g * g) / (4.0f * kPi * e * std::sqrt(std::max(e, 1e-9f)));
  }

  double slabHeight(double x, double y, double z) const {
    const double r = std::sqrt(x * x + y * y + (z + clouds::kEarthRadius) * (z + clouds::kEarthRadius));
    return (r - clouds::kEarthRadius - c.base) / std::max(1.0, static_cast<double>(c.top) - c.base);
  }

  // What the march of one texel's direction d (z above 0) takes from the sky and gives back: the
  // phases, the cirrus over it, the fade of the layer with distance and the steps through the slab
  // (none where the layer is faded out).
  struct Ray {
    V d{};
    float footprint = 0.0f, jitter = 0.0f;
    float phase[3] = {};
    float tc = 1.0f;
    V cirrus{};
    float haze = 0.0f;
    double t0 = 0.0, ds = 0.0;
    int steps = 0;
  };
  Ray begin(V d, float footprint, float jitter) const {
    Ray r;
    r.d = d;
    r.footprint = footprint;
    r.jitter = jitter;
    const float stepFactor = c.quality[0] > 0.0f ? c.quality[0] : 1.0f;
    const float mostSteps = c.quality[1] > 0.0f ? c.quality[1] : 64.0f;
    const float mu = d[0] * sun[0] + d[1] * sun[1] + d[2] * sun[2];
    for (int o = 0; o < 3; ++o) {
      r.phase[o] = 0.8f * henyeyGreenstein(0.75f * orderScale[o], mu) + 0.2f * henyeyGreenstein(-0.25f * orderScale[o], mu);
    }
    // Cirrus.
    const double tCirrus = clouds::distanceToSphere(d[2], clouds::kCirrusRadius);
    const float cirrusOctaves = std::clamp(
        std::log(1.5f * c.extent / std::max(1.0f, static_cast<float>(tCirrus) * footprint / std::max(0.03f, d[2]))) - 0.5f,
        1.0f, 4.0f);
    const float cirrusTau = field.cirrusDepth(d, cirrusOctaves);
    if (cirrusTau > 0.0f) {
      r.tc = std::exp(-cirrusTau);
      const float p = 0.7f * henyeyGreenstein(0.75f, mu) + 0.3f * henyeyGreenstein(0.1f, mu);
      for (int k = 0; k < 3; ++k) r.cirrus[k] = (p * c.cloudSunColour[k] + 0.9f * c.skyAmbient[k]) * (1.0f - r.tc);
    }
    // Cumulus.
    if (field.cumulus()) {
      const double t0 = clouds::distanceToSphere(d[2], clouds::kEarthRadius + c.base);
      const double t1 = clouds::distanceToSphere(d[2], clouds::kEarthRadius + c.top);
      r.haze = std::exp(-static_cast<float>((t1 + t0) * 0.5) / fadeLength);
      if (r.haze > 0.002f) {
        const float low = std::max(4.0f, std::floor(16.0f * stepFactor));
        const float high = std::max(low, std::min(std::floor(64.0f * stepFactor), mostSteps));
        r.steps = static_cast<int>(std::clamp(
            std::ceil(static_cast<float>(t1 - t0) * stepFactor / std::max(30.0f, 0.08f * c.extent)), low, high));
        r.t0 = t0;
        r.ds = (t1 - t0) / r.steps;
      }
    }
    return r;
  }

  // The ray's march through the slab, from the transmittance 1 and no light.
  void march(const Ray& r, float& transmittance, V& acc) const {
    const V& d = r.d;
    const double ds = r.ds;
    const float thickness = field.thickness();
    const float sunZ = std::max(0.0f, sun[2]), sz = std::max(0.05f, sun[2]);
    for (int j = 0; j < r.steps && transmittance > 0.003f; ++j) {
      const double t = (j + r.jitter) * ds + r.t0;
      const double px = t * d[0], py = t * d[1], pz = t * d[2];
      const auto h = static_cast<float>(slabHeight(px, py, pz));
      const float ce = d[2] * static_cast<float>(clouds::kEarthRadius / (clouds::kEarthRadius + c.base)) +
                       static_cast<float>(t / 12720000.0);
      const float size = std::max(0.6f * static_cast<float>(ds), static_cast<float>(t) * r.footprint / std::max(0.02f, ce));
      const float oct = std::clamp(std::log(c.extent / std::max(1.0f, size)) - 0.5f, 1.0f, 8.0f);
      const float detail = std::clamp(oct - 3.0f, 0.0f, static_cast<float>(kErosionOctaves));
      const float dens = field.density(static_cast<float>(px), static_cast<float>(py), h, std::min(oct, 4.0f), detail);
      if (!(dens > 0.0f)) continue;
      const float sigma = dens * c.sigma;
      const float len = std::min(3000.0f, std::max(0.0f, 1.0f - h) * thickness / sz + 150.0f);
      float tauS = 0.0f, previous = 0.0f;
      for (int k = 0; k < tapCount; ++k) {
        const float f = lightTaps[k];
        const double qx = px + f * len * sun[0], qy = py + f * len * sun[1], qz = pz + f * len * sun[2];
        const auto hq = static_cast<float>(slabHeight(qx, qy, qz));
        tauS += field.density(static_cast<float>(qx), static_cast<float>(qy), hq, std::min(oct, 4.0f), 0.0f) * c.sigma *
                (f - previous) * len;
        previous = f;
      }
      float ms = 0.0f;
      for (int o = 0; o < 3; ++o) ms += std::exp(-tauS * kOrderDepth[o]) * kOrderWeight[o] * r.phase[o];
      const float hc = std::clamp(h, 0.0f, 1.0f);
      const float wGround = 0.6f * (1.0f - hc), wSky = 0.7f * hc + 0.3f;
      const float a = std::exp(-sigma * static_cast<float>(ds));
      const float wSun = (1.0f - 0.4f * std::exp(-150.0f * sigma)) * ms + 0.45f * (sunZ / kPi) / (1.0f + 0.1125f * tauS * sz);
      for (int k = 0; k < 3; ++k) {
        acc[k] += (wSky * c.skyAmbient[k] + wSun * c.cloudSunColour[k] + wGround * c.groundRadiance[k]) * transmittance * (1.0f - a);
      }
      transmittance *= a;
    }
  }

  // The march's transmittance and light with the cirrus and the fade, over the texel.
  static void finish(const Ray& r, float transmittance, const V& acc, V& texel) {
    const float rest = 1.0f - (1.0f - transmittance) * r.haze;
    for (int k = 0; k < 3; ++k) texel[k] = std::max(0.0f, (texel[k] * r.tc + r.cirrus[k]) * rest + acc[k] * r.haze);
  }

  // The layer composited over the texel for the unit direction d (z above 0): footprint in radians,
  // jitter 0..1, the pass's quality values.
  void composite(V d, float footprint, float jitter, V& texel) const {
    if (!(d[2] > 0.0f)) return;
    const Ray r = begin(d, footprint, jitter);
    float transmittance = 1.0f;
    V acc{};
    if (r.steps > 0) march(r, transmittance, acc);
    finish(r, transmittance, acc, texel);
  }

  // The layer composited over n texels, each with its direction and jitter. Where the pass may, the
  // rays are marched eight at a time in vector lanes.
  void composite(const V* d, const float* jitter, float footprint, std::size_t n, V* texels) const {
    if (!skyLanes) {
      for (std::size_t i = 0; i < n; ++i) composite(d[i], footprint, jitter[i], texels[i]);
      return;
    }
    for (std::size_t first = 0; first < n; first += 8) {
      std::array<Ray, 8> rays;
      std::array<std::size_t, 8> texel{};
      std::size_t count = 0;
      for (std::size_t i = first; i < std::min(n, first + 8); ++i) {
        if (!(d[i][2] > 0.0f)) continue;
        const Ray r = begin(d[i], footprint, jitter[i]);
        if (r.steps > 0 && marchable(r)) {
          rays[count] = r;
          texel[count++] = i;
          continue;
        }
        float transmittance = 1.0f;
        V acc{};
        if (r.steps > 0) march(r, transmittance, acc);
        finish(r, transmittance, acc, texels[i]);
      }
      if (count == 0) continue;
      std::array<float, 8> transmittance{};
      std::array<V, 8> acc{};
      marchInLanes(rays, count, transmittance, acc);
      for (std::size_t k = 0; k < count; ++k) finish(rays[k], transmittance[k], acc[k], texels[texel[k]]);
    }
  }

  // Whether the lanes can read the volumes at every point of the ray's march and its sun taps: the
  // noise coordinates there stay finite and well inside the range the sampler's own fast reads take.
  bool marchable(const Ray& r) const {
    const double far = r.t0 + r.ds * (r.steps + 1) + 3000.0;
    const double wind = std::max(std::abs(static_cast<double>(c.windOffset[0])), std::abs(static_cast<double>(c.windOffset[1])));
    const double seed = std::max(std::abs(static_cast<double>(c.seedOffset[0])), std::abs(static_cast<double>(c.seedOffset[1])));
    const double reach = (far + wind) / c.extent + seed;
    return std::isfinite(reach) && reach < 1.0e5 && c.extent > 0.0f;
  }

  // march() for up to eight rays side by side, in vector lanes.
  __attribute__((target("avx2"))) void marchInLanes(const std::array<Ray, 8>& rays, std::size_t count,
                                                    std::array<float, 8>& transmittance, std::array<V, 8>& acc) const;

  static constexpr float kOrderDepth[3] = {1.0f, 0.4f, 0.16f};
  static constexpr float kOrderWeight[3] = {1.0f, 0.45f, 0.2025f};

  CloudBakeConstants c;
  VolumeReader reader;
  CloudField<VolumeReader> field;
  std::array<std::array<float, 5>, 3> perezCoefficients{};
  V sun{};
  float orderScale[3] = {1, 0.5f, 0.25f};
  float turbidity = 2.5f, fadeLength = 120000.0f;
  std::array<float, 4> lightTaps{0.06f, 0.16f, 0.34f, 0.7f};
  int tapCount = 4;
  // The length of a step of the shadow march along the sun, and the heights of its steps.
  float shadowStep = 0.0f;
  std::vector<CloudField<VolumeReader>::Height> shadowHeights;
  // Whether the shadow march takes a row's texels in vector lanes.
  bool lanes = false;
  // Whether the base and the detail volume can be read by walking their rows (wrappingRgba8), and
  // whether the sky's march takes its rays in vector lanes.
  bool walkable = false, skyLanes = false;
  // The octaves the shadow march sums of the base and the detail volume.
  clouds::OctaveWeights baseOctaves{4.0f}, detailOctaves{2.0f};
};

// The jitter of a texel, as the CPU bake makes it.
float texelJitter(std::uint32_t row, std::uint32_t column) {
  std::uint32_t h = (row * 0xd8163841u) ^ (column * 0x8da6b343u);
  h = ((h ^ 0xdd6b7a48u) ^ ((h ^ 0xdd6b7a48u) >> 16)) * 0x7feb352du;
  h ^= h >> 15;
  h *= 0x846ca68bu;
  return static_cast<float>((h >> 8) ^ (h >> 24)) / 16777216.0f;
}

// The direction of a texel of a latitude-longitude image whose rows span `rowsPerPi` over pi.
V texelDirection(const CloudBakeConstants& c, std::uint32_t column, std::uint32_t row, float columns, float rowsPerPi) {
  const float theta = (static_cast<float>(row) + 0.5f) * kPi / rowsPerPi;
  const float phi = ((static_cast<float>(column) + 0.5f) / columns - 0.5f - c.environmentRotation / 360.0f) * 2.0f * kPi;
  return {std::cos(phi) * std::sin(theta), std::sin(phi) * std::sin(theta), std::cos(theta)};
}

using Float4 = std::array<float, 4>;

void mapKernel(const DispatchContext& ctx, GroupId g) {
  const CloudSetup& s = ctx.shared<CloudSetup>();
  const Buffer<Float4> map = ctx.buffer<Float4>(clouds::kEnvironmentReg);
  for (std::uint32_t j = 0; j < 16; ++j) {
    const std::uint32_t row = g.y * 16 + j;
    if (row >= clouds::kMapHeight / 2) continue;
    std::array<V, 8> d{}, texels{};
    std::array<float, 8> jitter{};
    const std::uint32_t n = std::min(8u, clouds::kMapWidth - std::min(clouds::kMapWidth, g.x * 8));
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t column = g.x * 8 + i;
      d[i] = texelDirection(s.c, column, row, clouds::kMapWidth, clouds::kMapHeight);
      texels[i] = s.skyRadiance(d[i]);
      jitter[i] = texelJitter(row, column);
    }
    s.composite(d.data(), jitter.data(), s.c.texelAngle > 0.0f ? s.c.texelAngle : kPi / 512.0f, n, texels.data());
    for (std::uint32_t i = 0; i < n; ++i) {
      map.store(std::uint64_t{row} * clouds::kMapWidth + g.x * 8 + i, {texels[i][0], texels[i][1], texels[i][2], 1.0f});
    }
  }
}

void groundSumKernel(const DispatchContext& ctx, GroupId) {
  const CloudSetup& s = ctx.shared<CloudSetup>();
  const Buffer<Float4> map = ctx.buffer<Float4>(clouds::kEnvironmentReg);
  const Buffer<Float4> sums = ctx.buffer<Float4>(clouds::kGroundSumsReg);
  if (map.size() < std::uint64_t{clouds::kMapWidth} * clouds::kMapHeight || sums.size() < 3) return;
  double e[3] = {0, 0, 0};
  const double dPhi = 2.0 * std::numbers::pi / clouds::kMapWidth;
  for (std::uint32_t row = 0; row < clouds::kMapHeight / 2; ++row) {
    const double thetaLow = row * std::numbers::pi / clouds::kMapHeight;
    const double thetaHigh = (row + 1) * std::numbers::pi / clouds::kMapHeight;
    const double solidAngle = (std::cos(thetaLow) - std::cos(thetaHigh)) * dPhi;
    const double cosTheta = std::cos((row + 0.5) * std::numbers::pi / clouds::kMapHeight);
    const std::span<Float4> texels = map.span(std::uint64_t{row} * clouds::kMapWidth, clouds::kMapWidth);
    double rowSum[3] = {0, 0, 0};
    for (const Float4& t : texels) {
      for (int k = 0; k < 3; ++k) rowSum[k] += t[k];
    }
    for (int k = 0; k < 3; ++k) e[k] += rowSum[k] * cosTheta * solidAngle;
  }
  // The sun through the layer: a long march from the ground under the origin, faded with distance.
  const CloudBakeConstants& c = s.c;
  const V sun = c.sunDirection;
  const float height = std::max(0.0f, sun[2]);
  float transmittance = 1.0f;
  if (c.shadowsOn >= 0.5f && sun[2] > 0.0f) {
    transmittance = std::exp(-s.field.cirrusDepth(sun, 4.0f));
    if (s.field.cumulus()) {
      const double t0 = clouds::distanceToSphere(sun[2], clouds::kEarthRadius + c.base);
      const double t1 = clouds::distanceToSphere(sun[2], clouds::kEarthRadius + c.top);
      const double ds = (t1 - t0) / 64.0;
      double tau = 0.0;
      for (int i = 0; i < 64; ++i) {
        const double t = (i + 0.5) * ds + t0;
        const auto h = static_cast<float>(s.slabHeight(t * sun[0], t * sun[1], t * sun[2]));
        tau += s.field.density(static_cast<float>(t * sun[0]), static_cast<float>(t * sun[1]), h, 4.0f, 2.0f) * c.sigma * ds;
      }
      const float haze = std::exp(-static_cast<float>((t1 + t0) * 0.5) / s.fadeLength);
      transmittance *= 1.0f - haze * (1.0f - static_cast<float>(std::exp(-tau)));
    }
  }
  Float4 ground{0, 0, 0, 1};
  for (int k = 0; k < 3; ++k) {
    ground[k] = static_cast<float>((c.directSunColour[k] * height * transmittance + e[k]) * c.groundAlbedo / std::numbers::pi);
  }
  sums.store(clouds::kGroundIrradiance, {static_cast<float>(e[0]), static_cast<float>(e[1]), static_cast<float>(e[2]), 0.0f});
  sums.store(clouds::kGroundRadiance, ground);
  sums.store(clouds::kGroundSun, {transmittance, height, 0.0f, 0.0f});
}

void groundFillKernel(const DispatchContext& ctx, GroupId g) {
  const Buffer<Float4> map = ctx.buffer<Float4>(clouds::kEnvironmentReg);
  const Buffer<Float4> sums = ctx.buffer<Float4>(clouds::kGroundSumsReg);
  Float4 ground = sums.load(clouds::kGroundRadiance);
  ground[3] = 1.0f;
  for (std::uint32_t j = 0; j < 16; ++j) {
    const std::uint32_t row = g.y * 16 + j;
    if (row < clouds::kMapHeight / 2 || row >= clouds::kMapHeight) continue;
    for (std::uint32_t i = 0; i < 8; ++i) {
      const std::uint32_t column = g.x * 8 + i;
      if (column < clouds::kMapWidth) map.store(std::uint64_t{row} * clouds::kMapWidth + column, ground);
    }
  }
}

// A shared-exponent word (9-bit mantissas, 5-bit exponent of bias 15) of an RGB value.
std::uint32_t packSharedExponentTexel(V rgb) {
  for (float& v : rgb) v = std::isfinite(v) && v > 0.0f ? std::min(v, 65408.0f) : 0.0f;
  const float m = std::max({rgb[0], rgb[1], rgb[2], 0x1p-16f});
  const auto e = static_cast<std::int32_t>(((std::bit_cast<std::uint32_t>(m) + 0x4000u) >> 23) & 0xffu);
  const float scale = std::ldexp(1.0f, 135 - e);
  std::uint32_t word = static_cast<std::uint32_t>(e - 111) << 27;
  for (int k = 0; k < 3; ++k) {
    const auto mantissa = static_cast<std::uint32_t>(std::nearbyint(rgb[k] * scale));
    word |= std::min(mantissa, 511u) << (9 * k);
  }
  return word;
}

// The spacing, in texels, of the lattice of an interactive backdrop group whose lowest row is `row`: the
// layer's finest noise (the finest erosion octave the march reads, the third channel of the detail
// volume, extent / 12.8) is smooth over far more than a texel near the zenith, so a group marches every
// 2nd, 4th or 8th texel of each axis and fills the rest bilinearly, keeping the spacing of neighbouring
// rays where they leave the slab under 0.15 of that noise's cell. The high-quality backdrop (step
// factor above 1) marches every texel.
std::uint32_t latticeStep(const CloudBakeConstants& c, std::uint32_t row, std::uint32_t width) {
  if (c.quality[0] > 1.0f) return 1;
  const float angle = 2.0f * kPi / static_cast<float>(width);
  const float up = std::cos((static_cast<float>(row) + 0.5f) * angle);
  if (!(up > 0.05f)) return 1;
  const double far = clouds::distanceToSphere(up, clouds::kEarthRadius + std::max(c.top, c.base + 1.0f));
  const double finestCells = 4 << (kErosionOctaves - 1);
  const double limit = 0.15 * c.extent * clouds::kDetailTile / finestCells;
  for (std::uint32_t step = 8; step > 1; step /= 2) {
    if (far * angle * step <= limit) return step;
  }
  return 1;
}

void backdropKernel(const DispatchContext& ctx, GroupId g) {
  const CloudSetup& s = ctx.shared<CloudSetup>();
  const Texture2D backdrop = ctx.texture(clouds::kBackdropReg);
  const Buffer<Float4> sums = ctx.buffer<Float4>(clouds::kGroundSumsReg);
  const CloudBakeConstants& c = s.c;
  const std::uint32_t width = std::min(c.imageWidth, backdrop.width());
  const std::uint32_t height = std::min(c.imageHeight, backdrop.height());
  const std::uint32_t end = std::min<std::uint64_t>(std::uint64_t{c.firstRow} + c.rowCount, height);
  const Float4 groundTexel = sums.load(clouds::kGroundRadiance);
  const V ground{groundTexel[0], groundTexel[1], groundTexel[2]};
  const float footprint = c.texelAngle > 0.0f ? c.texelAngle : 2.0f * kPi / static_cast<float>(std::max(width, 4u));
  const std::uint32_t first = g.x * 16, top = c.firstRow + g.y * 16;
  if (first >= width || top >= end) return;
  // The texels at n columns and rows: the sky with the layer above the horizon, the ground below.
  std::array<V, 81> d{};
  std::array<float, 81> jitter{};
  const auto texelsAt = [&](const std::uint32_t* columns, const std::uint32_t* rows, std::size_t n, V* texels) {
    for (std::size_t i = 0; i < n; ++i) {
      d[i] = texelDirection(c, columns[i], rows[i], static_cast<float>(width), static_cast<float>(width / 2));
      texels[i] = d[i][2] >= 0.0f ? s.skyRadiance(d[i]) : ground;
      jitter[i] = texelJitter(rows[i], columns[i]);
    }
    s.composite(d.data(), jitter.data(), footprint, n, texels);
  };
  const std::uint32_t n = std::min(16u, width - first);
  std::array<std::uint32_t, 16> words{};
  // The lattice's spacing and the group's lattice points (its last row and column shared with the next
  // groups'; columns wrap around the azimuth).
  const std::uint32_t step = width % 16 == 0 ? latticeStep(c, top + 16, width) : 1;
  if (step > 1) {
    const std::uint32_t cells = 16 / step;
    std::array<V, 81> lattice{};  // (16 / step + 1)^2 points: 81 at step 2
    std::array<std::uint32_t, 81> columns{}, rows{};
    for (std::uint32_t b = 0; b <= cells; ++b) {
      for (std::uint32_t a = 0; a <= cells; ++a) {
        columns[b * (cells + 1) + a] = (first + a * step) % width;
        rows[b * (cells + 1) + a] = top + b * step;
      }
    }
    texelsAt(columns.data(), rows.data(), std::size_t{cells + 1} * (cells + 1), lattice.data());
    const float inverse = 1.0f / static_cast<float>(step);
    for (std::uint32_t j = 0; j < 16 && top + j < end; ++j) {
      const std::uint32_t b = j / step;
      const float fy = static_cast<float>(j % step) * inverse;
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t a = i / step;
        const float fx = static_cast<float>(i % step) * inverse;
        const V& p00 = lattice[b * (cells + 1) + a];
        const V& p10 = lattice[b * (cells + 1) + a + 1];
        const V& p01 = lattice[(b + 1) * (cells + 1) + a];
        const V& p11 = lattice[(b + 1) * (cells + 1) + a + 1];
        V texel;
        for (int k = 0; k < 3; ++k) {
          const float upper = p00[k] + (p10[k] - p00[k]) * fx, lower = p01[k] + (p11[k] - p01[k]) * fx;
          texel[k] = upper + (lower - upper) * fy;
        }
        words[i] = packSharedExponentTexel(texel);
      }
      backdrop.storeRow(first, top + j, words.data(), n);
    }
    return;
  }
  for (std::uint32_t j = 0; j < 16 && top + j < end; ++j) {
    std::array<std::uint32_t, 16> columns{}, rows{};
    std::array<V, 16> texels{};
    for (std::uint32_t i = 0; i < n; ++i) {
      columns[i] = first + i;
      rows[i] = top + j;
    }
    texelsAt(columns.data(), rows.data(), n, texels.data());
    for (std::uint32_t i = 0; i < n; ++i) words[i] = packSharedExponentTexel(texels[i]);
    backdrop.storeRow(first, top + j, words.data(), n);
  }
}

// OctaveWeights::sum of a texel's channels 0..255 (not divided by 255) as one weighted sum of them and
// an offset, for the reads in vector lanes.
struct ChannelSums {
  ChannelSums() = default;
  explicit ChannelSums(const clouds::OctaveWeights& octaves) {
    float weights = 0.0f;
    for (int c = 0; c < 4; ++c) {
      factor[c] = octaves.weight[c] / (255.0f * octaves.total);
      weights += octaves.weight[c];
    }
    offset = 0.5f - 0.5f * weights / octaves.total;
  }
  std::array<float, 4> factor{};
  float offset = 0.5f;
};

// The fractal sum of one RGBA8 texel's channels, summed as the reads in vector lanes sum them.
float texelSum(const unsigned char* texel, const ChannelSums& sums) {
  std::uint32_t word;
  std::memcpy(&word, texel, 4);
  float sum = sums.offset;
  for (int c = 0; c < 4; ++c) sum += sums.factor[c] * static_cast<float>((word >> (8 * c)) & 0xffu);
  return sum;
}

// At least fractalSum (of `octaves`) of every trilinear read of an RGBA8 volume (sides powers of two,
// wrapping) at u from u0 to u1, v from v0 to v1 and depth w, all finite: the sum is linear in the
// channels and a read mixes texels, so none exceeds the largest sum of the texels it mixes (1 where the
// reads span more than a few texels).
float boxBound(const Texture3D& volume, float u0, float u1, float v0, float v1, float w, const clouds::OctaveWeights& octaves) {
  const auto [x0, x1] = texelSpan(u0, u1, volume.width());
  const auto [y0, y1] = texelSpan(v0, v1, volume.height());
  const std::int64_t z0 = texelSpan(w, w, volume.depth())[0];
  if (x1 - x0 >= 8 || y1 - y0 >= 8) return 1.0f;
  const ChannelSums sums(octaves);
  float most = 0.0f;
  for (std::int64_t z = z0; z <= z0 + 1; ++z) {
    for (std::int64_t y = y0; y <= y1; ++y) {
      for (std::int64_t x = x0; x <= x1; ++x) {
        most = std::max(most, texelSum(volume.row(static_cast<std::uint32_t>(y & (volume.height() - 1)),
                                                  static_cast<std::uint32_t>(z & (volume.depth() - 1))) +
                                           std::size_t{4} * static_cast<std::uint32_t>(x & (volume.width() - 1)),
                                       sums));
      }
    }
  }
  return std::clamp(most + 1.0e-5f, 0.0f, 1.0f);  // over the rounding of the mix
}

// The fractal sum (fractalOfChannels) of trilinear reads of an RGBA8 volume (sides powers of two,
// wrapping) at points that share their y and z, as the points of a row of shadow texels at one step of
// the march do. The sums of each column's four texels, mixed over y and z, are made once and shared by
// the points that fall beside it: as the sum is linear in the channels and the weights of a mix add up
// to 1, a point's value is the mix of its texels' sums, the sampler's reads summed in another order.
class RowReads {
 public:

  // The row at the normalised v and w (finite, as the sampler's reads require), summing `octaves`.
  // Inlined, as texelSpan is.
  [[gnu::always_inline]] void begin(const Texture3D& volume, float v, float w, const clouds::OctaveWeights& octaves) {
    volume_ = &volume;
    if (octaves_ != &octaves) {
      octaves_ = &octaves;
      sums_ = ChannelSums(octaves);
    }
    const float y = v * static_cast<float>(volume.height()) - 0.5f, z = w * static_cast<float>(volume.depth()) - 0.5f;
    const float fy = std::floor(y), fz = std::floor(z);
    const auto iy = static_cast<std::int64_t>(fy), iz = static_cast<std::int64_t>(fz);
    const std::uint32_t ys[2] = {static_cast<std::uint32_t>(iy & (volume.height() - 1)),
                                 static_cast<std::uint32_t>((iy + 1) & (volume.height() - 1))};
    const std::uint32_t zs[2] = {static_cast<std::uint32_t>(iz & (volume.depth() - 1)),
                                 static_cast<std::uint32_t>((iz + 1) & (volume.depth() - 1))};
    // The wrapped rows lie inside the volume: their first bytes from its first row's.
    const unsigned char* origin = volume.row(0, 0);
    for (int k = 0; k < 2; ++k) {
      for (int j = 0; j < 2; ++j) rows_[k * 2 + j] = origin + zs[k] * volume.slicePitch() + ys[j] * volume.rowPitch();
    }
    const float ay = y - fy, az = z - fz;
    weights_ = {(1.0f - ay) * (1.0f - az), ay * (1.0f - az), (1.0f - ay) * az, ay * az};
    tagged_ = false;
    iy_ = iy;
    iz_ = iz;
  }

  // At least the value of every read at u from `first` to `last` (finite): the largest sum of the
  // columns those reads mix (1 where they span more than a few columns).
  float bound(float first, float last) {
    const std::uint32_t width = volume_->width();
    const auto [from, to] = texelSpan(first, last, width);
    if (to - from >= 8) return 1.0f;
    float most = 0.0f;
    for (std::int64_t x = from; x <= to; ++x) most = std::max(most, column(static_cast<std::uint32_t>(x & (width - 1))));
    return std::clamp(most + 1.0e-5f, 0.0f, 1.0f);  // over the rounding of the mix
  }

  // The read at the normalised u (finite), 0..1.
  float at(float u) {
    const std::uint32_t width = volume_->width();
    const float x = u * static_cast<float>(width) - 0.5f;
    const float fx = std::floor(x), ax = x - fx;
    const auto ix = static_cast<std::int64_t>(fx);
    const float left = column(static_cast<std::uint32_t>(ix & (width - 1)));
    const float right = column(static_cast<std::uint32_t>((ix + 1) & (width - 1)));
    return std::clamp(left + (right - left) * ax, 0.0f, 1.0f);
  }

  // In lanes: the sums of the eight columns from `from` on (wrapping), and the reads at the u of each
  // lane whose columns all lie among them.
  __attribute__((target("avx2"))) __m256 columns(std::int64_t from);
  // The same columns as the mix of the sums of their texels, where `sums` holds them.
  __attribute__((target("avx2"))) bool columns(const struct TexelSums& sums, std::int64_t from, __m256& out) const;
  __attribute__((target("avx2"))) __m256 at(__m256 u, std::int64_t from, __m256 columns) const;

 private:
  // The sum of column x mixed over y and z, kept in a slot of eight.
  float column(std::uint32_t x) {
    const std::size_t slot = x & 7;
    if (!tagged_) {
      tags_.fill(-1);
      tagged_ = true;
    }
    if (tags_[slot] == static_cast<std::int64_t>(x)) return columns_[slot];
    float sum = 0.0f;
    for (int k = 0; k < 4; ++k) {
      sum += weights_[k] * texelSum(rows_[k] + std::size_t{4} * x, sums_);
    }
    tags_[slot] = x;
    columns_[slot] = sum;
    return sum;
  }

  const Texture3D* volume_ = nullptr;
  const clouds::OctaveWeights* octaves_ = nullptr;
  ChannelSums sums_;
  // The four rows of texels a read mixes (by z, then y) and their weights.
  std::array<const unsigned char*, 4> rows_{};
  std::array<float, 4> weights_{};
  std::int64_t iy_ = 0, iz_ = 0;  // the first row and slice, not yet wrapped
  // The sums of the texels of the four rows that columns(from) read last: the rows of a step mostly
  // read the same texels, mixed with other weights.
  struct KeptRows {
    const Texture3D* volume = nullptr;
    const clouds::OctaveWeights* octaves = nullptr;
    std::int64_t from = 0, iy = 0, iz = 0;
    alignas(32) float sums[4][8];
  } kept_;
  // The slots of the columns summed since begin(), emptied by the first of them: the reads in lanes
  // leave them alone.
  bool tagged_ = false;
  std::array<std::int64_t, 8> tags_{};
  std::array<float, 8> columns_{};
};

// std::clamp(v, lo, hi) in lanes, for values that are numbers.
CLOUD_LANES inline __m256 clampLanes(__m256 v, float lo, float hi) { return _mm256_min_ps(_mm256_max_ps(v, all(lo)), all(hi)); }
// mask ? a : c, lane by lane.
CLOUD_LANES inline __m256 select(__m256 mask, __m256 a, __m256 c) { return _mm256_blendv_ps(c, a, mask); }
CLOUD_LANES inline __m256 smoothstepLanes(__m256 t) {
  t = clampLanes(t, 0.0f, 1.0f);
  return _mm256_mul_ps(_mm256_mul_ps(t, t), _mm256_sub_ps(all(3.0f), _mm256_mul_ps(all(2.0f), t)));
}

// Eight texels of a row of an RGBA8 volume from column `start` on, wrapping at `mask` (its width - 1).
CLOUD_LANES __m256i rowWords(const unsigned char* row, std::int32_t start, std::int32_t mask) {
  if (start + 7 <= mask) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + std::size_t{4} * static_cast<std::uint32_t>(start)));
  const __m256i index = _mm256_and_si256(_mm256_add_epi32(allInts(start), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)), allInts(mask));
  return _mm256_i32gather_epi32(reinterpret_cast<const int*>(row), index, 4);
}
CLOUD_LANES __m256 channel(__m256i words, int c) {
  return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(words, 8 * c), allInts(0xff)));
}
// OctaveWeights::sum of channels 0..255, in lanes.
CLOUD_LANES __m256 octaveSums(const __m256 (&channels)[4], const ChannelSums& sums) {
  __m256 sum = all(sums.offset);
  for (int c = 0; c < 4; ++c) sum = _mm256_add_ps(sum, _mm256_mul_ps(all(sums.factor[c]), channels[c]));
  return sum;
}
// The largest of the lanes up to `last` and 0.
CLOUD_LANES float largest(__m256 v, std::int64_t last) {
  const __m256 used = _mm256_cmp_ps(_mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7), all(static_cast<float>(last)), _CMP_LE_OQ);
  __m256 most = _mm256_max_ps(_mm256_and_ps(used, v), _mm256_setzero_ps());
  most = _mm256_max_ps(most, _mm256_permute2f128_ps(most, most, 1));
  most = _mm256_max_ps(most, _mm256_shuffle_ps(most, most, _MM_SHUFFLE(1, 0, 3, 2)));
  most = _mm256_max_ps(most, _mm256_shuffle_ps(most, most, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm256_cvtss_f32(most);
}

CLOUD_LANES __m256 RowReads::columns(std::int64_t from) {
  if (!(kept_.volume == volume_ && kept_.octaves == octaves_ && kept_.from == from && kept_.iy == iy_ && kept_.iz == iz_)) {
    const std::int32_t mask = static_cast<std::int32_t>(volume_->width() - 1);
    const std::int32_t start = static_cast<std::int32_t>(from & mask);
    for (int k = 0; k < 4; ++k) {
      const __m256i words = rowWords(rows_[k], start, mask);
      const __m256 channels[4] = {channel(words, 0), channel(words, 1), channel(words, 2), channel(words, 3)};
      _mm256_store_ps(kept_.sums[k], octaveSums(channels, sums_));
    }
    kept_.volume = volume_;
    kept_.octaves = octaves_;
    kept_.from = from;
    kept_.iy = iy_;
    kept_.iz = iz_;
  }
  __m256 sum = _mm256_setzero_ps();
  for (int k = 0; k < 4; ++k) sum = _mm256_add_ps(sum, _mm256_mul_ps(all(weights_[k]), _mm256_load_ps(kept_.sums[k])));
  return sum;
}

// The fractal sums of the texels of the base volume that a step of a shadow group reads: eight
// columns from x0 in the rows y0 to y1 of the slices z0 and z0 + 1 (none where y1 < y0).
struct TexelSums {
  std::int64_t x0 = 0, y0 = 0, y1 = -1, z0 = 0;
  alignas(32) float sums[2][8][8];
};

// boxBound in lanes, a row of texels at a time, keeping the texels' sums.
CLOUD_LANES float boxBoundInLanes(const Texture3D& volume, float u0, float u1, float v0, float v1, float w,
                                  const clouds::OctaveWeights& octaves, TexelSums& kept) {
  const auto [x0, x1] = texelSpan(u0, u1, volume.width());
  const auto [y0, y1] = texelSpan(v0, v1, volume.height());
  const std::int64_t z0 = texelSpan(w, w, volume.depth())[0];
  kept.y1 = kept.y0 - 1;
  if (x1 - x0 >= 8 || y1 - y0 >= 8) return 1.0f;
  const std::int32_t mask = static_cast<std::int32_t>(volume.width() - 1);
  const std::int32_t start = static_cast<std::int32_t>(x0 & mask);
  const ChannelSums channelSums(octaves);
  __m256 most = _mm256_setzero_ps();
  for (std::int64_t z = z0; z <= z0 + 1; ++z) {
    for (std::int64_t y = y0; y <= y1; ++y) {
      const __m256i words = rowWords(
          volume.row(static_cast<std::uint32_t>(y & (volume.height() - 1)), static_cast<std::uint32_t>(z & (volume.depth() - 1))), start,
          mask);
      const __m256 channels[4] = {channel(words, 0), channel(words, 1), channel(words, 2), channel(words, 3)};
      const __m256 sums = octaveSums(channels, channelSums);
      _mm256_store_ps(kept.sums[z - z0][y - y0], sums);
      most = _mm256_max_ps(sums, most);
    }
  }
  kept.x0 = x0;
  kept.y0 = y0;
  kept.y1 = y1;
  kept.z0 = z0;
  return std::clamp(largest(most, x1 - x0) + 1.0e-5f, 0.0f, 1.0f);  // over the rounding of the mix
}

CLOUD_LANES bool RowReads::columns(const TexelSums& kept, std::int64_t from, __m256& out) const {
  if (from != kept.x0 || iz_ != kept.z0 || iy_ < kept.y0 || iy_ + 1 > kept.y1) return false;
  out = _mm256_setzero_ps();
  for (int k = 0; k < 2; ++k) {
    for (int j = 0; j < 2; ++j) {
      out = _mm256_add_ps(out, _mm256_mul_ps(all(weights_[k * 2 + j]), _mm256_load_ps(kept.sums[k][iy_ + j - kept.y0])));
    }
  }
  return true;
}

CLOUD_LANES __m256 RowReads::at(__m256 u, std::int64_t from, __m256 columns) const {
  const __m256 x = _mm256_sub_ps(_mm256_mul_ps(u, all(static_cast<float>(volume_->width()))), all(0.5f));
  const __m256 fx = _mm256_floor_ps(x), ax = _mm256_sub_ps(x, fx);
  // The caller's columns hold every lane's pair; the clamp only keeps a lane inside them.
  const __m256i left = _mm256_min_epi32(
      _mm256_max_epi32(_mm256_sub_epi32(_mm256_cvttps_epi32(fx), allInts(static_cast<std::int32_t>(from))), _mm256_setzero_si256()),
      allInts(6));
  const __m256 l = _mm256_permutevar8x32_ps(columns, left);
  const __m256 r = _mm256_permutevar8x32_ps(columns, _mm256_add_epi32(left, allInts(1)));
  return clampLanes(_mm256_add_ps(l, _mm256_mul_ps(_mm256_sub_ps(r, l), ax)), 0.0f, 1.0f);
}

// The mantissa m in 0.707..1.414 and the exponent e of positive, finite, normal x = m 2^e, in lanes.
CLOUD_LANES inline __m256 mantissaLanes(__m256 x, __m256i& e) {
  const __m256i bits = _mm256_castps_si256(x);
  e = _mm256_sub_epi32(_mm256_srli_epi32(bits, 23), allInts(127));
  const __m256 m = _mm256_castsi256_ps(_mm256_or_si256(_mm256_and_si256(bits, allInts(0x7fffff)), allInts(0x3f800000)));
  const __m256 high = _mm256_cmp_ps(m, all(1.41421356f), _CMP_GT_OQ);
  e = _mm256_sub_epi32(e, _mm256_castps_si256(high));  // the mask is -1 where the mantissa is halved
  return select(high, _mm256_mul_ps(m, all(0.5f)), m);
}

// q^0.65 in lanes, as clouds::coverPower.
CLOUD_LANES __m256 coverPowerLanes(__m256 q) {
  __m256i e;
  const __m256 m = mantissaLanes(q, e);
  const __m256 t = _mm256_div_ps(_mm256_sub_ps(m, all(1.0f)), _mm256_add_ps(m, all(1.0f))), t2 = _mm256_mul_ps(t, t);
  __m256 series = _mm256_add_ps(all(0.5770780164f), _mm256_mul_ps(t2, all(0.4121985831f)));
  series = _mm256_add_ps(all(0.9617966939f), _mm256_mul_ps(t2, series));
  series = _mm256_add_ps(all(2.8853900818f), _mm256_mul_ps(t2, series));
  const __m256 log2q = _mm256_add_ps(_mm256_cvtepi32_ps(e), _mm256_mul_ps(t, series));
  const __m256 x = _mm256_min_ps(_mm256_mul_ps(all(0.65f), log2q), _mm256_setzero_ps());
  const __m256i i = _mm256_cvttps_epi32(_mm256_sub_ps(x, all(0.5f)));
  const __m256 f = _mm256_sub_ps(x, _mm256_cvtepi32_ps(i));
  __m256 p = _mm256_add_ps(all(0.0013398874f), _mm256_mul_ps(f, all(0.0001535336f)));
  for (const float k : {0.0096184374f, 0.0555033247f, 0.2402264791f, 0.6931472029f, 1.0f}) p = _mm256_add_ps(all(k), _mm256_mul_ps(f, p));
  const __m256 scale = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(i, allInts(127)), 23));
  return _mm256_and_ps(_mm256_cmp_ps(q, all(0x1p-100f), _CMP_GT_OQ), _mm256_mul_ps(p, scale));
}

// The cover (CloudField::cover) in lanes at world x, y from the shape and the broad value.
CLOUD_LANES __m256 coverLanes(const CloudSetup& s, __m256 shape, __m256 broad, __m256 x, __m256 y) {
  const CloudBakeConstants& c = s.c;
  const __m256 n = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(shape, all(0.5f)), all(2.4f)), all(0.5f)),
                                 _mm256_mul_ps(_mm256_sub_ps(broad, all(0.5f)), all(0.5f)));
  const float coverage = s.field.coverage();
  __m256 q = clampLanes(_mm256_div_ps(_mm256_sub_ps(clampLanes(n, 0.0f, 1.0f), all(1.0f - coverage)),
                                      all(std::max(0.08f, std::min(coverage, 1.0f)))),
                        0.0f, 1.0f);
  if (c.sceneWindow[2] > 0.0f) {
    const float size = c.sceneWindow[2];
    const __m256 dx = _mm256_sub_ps(x, all(c.sceneWindow[0])), dy = _mm256_sub_ps(y, all(c.sceneWindow[1]));
    const __m256 distance = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)));
    const __m256 open = smoothstepLanes(_mm256_div_ps(_mm256_sub_ps(distance, all(0.5f * size)), all(0.5f * size)));
    const float deep = 1.0f - 0.5f * std::clamp(c.thickShadow, 0.0f, 1.0f);
    q = _mm256_mul_ps(q, _mm256_sub_ps(all(1.0f), _mm256_mul_ps(_mm256_sub_ps(all(1.0f), open), all(deep))));
  }
  return q;
}

// The profile (CloudField::profile) in lanes of the cover q at the height h with its soft bottom,
// full top edge from the cover `high` on, 0 outside the lanes `some`.
CLOUD_LANES __m256 profileLanes(const CloudSetup& s, __m256 q, __m256 some, __m256 h, __m256 bottom, __m256 high) {
  // The cover's power only where some lane's top is not yet the full edge.
  const __m256 full = _mm256_cmp_ps(q, high, _CMP_GE_OQ);
  if (_mm256_movemask_ps(_mm256_andnot_ps(full, some)) == 0) {
    return _mm256_and_ps(some, _mm256_mul_ps(bottom, _mm256_min_ps(_mm256_mul_ps(all(3.0f), q), all(1.0f))));
  }
  const __m256 rising = clampLanes(_mm256_div_ps(_mm256_sub_ps(coverPowerLanes(q), h), all(s.field.topSoftness())), 0.0f, 1.0f);
  const __m256 topEdge = select(full, all(1.0f), rising);
  const __m256 d = _mm256_mul_ps(_mm256_mul_ps(bottom, smoothstepLanes(topEdge)), _mm256_min_ps(_mm256_mul_ps(all(3.0f), q), all(1.0f)));
  return _mm256_and_ps(some, d);
}

// The density d eroded (CloudField::eroded) at the height h by the erosion noise, in lanes.
CLOUD_LANES __m256 erodedLanes(const CloudSetup& s, __m256 d, __m256 h, __m256 erosion) {
  const float softness = std::clamp(s.c.softness, 0.0f, 1.0f);
  const __m256 m = _mm256_mul_ps(_mm256_mul_ps(all(0.8f - 0.4f * softness), _mm256_sub_ps(all(1.0f), _mm256_mul_ps(all(0.5f), d))),
                                 _mm256_add_ps(_mm256_mul_ps(all(0.4f), h), all(0.6f)));
  return clampLanes(_mm256_div_ps(_mm256_sub_ps(d, _mm256_mul_ps(_mm256_sub_ps(all(1.0f), erosion), m)),
                                  _mm256_max_ps(_mm256_sub_ps(all(1.0f), _mm256_mul_ps(all(0.6f), m)), all(0.001f))),
                    0.0f, 1.0f);
}

// e^x in lanes, within two units in the last place of std::exp (0 below e^-87).
CLOUD_LANES __m256 expLanes(__m256 x) {
  const __m256 tiny = _mm256_cmp_ps(x, all(-87.0f), _CMP_GE_OQ);
  x = _mm256_min_ps(_mm256_max_ps(x, all(-87.0f)), all(88.0f));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, all(1.44269504088896341f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  x = _mm256_sub_ps(x, _mm256_mul_ps(n, all(0.693359375f)));
  x = _mm256_sub_ps(x, _mm256_mul_ps(n, all(-2.12194440e-4f)));
  __m256 p = all(1.9875691500e-4f);
  for (const float k : {1.3981999507e-3f, 8.3334519073e-3f, 4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f}) {
    p = _mm256_add_ps(_mm256_mul_ps(p, x), all(k));
  }
  p = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(p, _mm256_mul_ps(x, x)), x), all(1.0f));
  const __m256 scale = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), allInts(127)), 23));
  return _mm256_and_ps(tiny, _mm256_mul_ps(p, scale));
}

// ln x in lanes for x above 0 and finite, within two units in the last place of std::log.
CLOUD_LANES __m256 logLanes(__m256 x) {
  __m256i e;
  const __m256 m = mantissaLanes(x, e);
  const __m256 f = _mm256_sub_ps(m, all(1.0f)), f2 = _mm256_mul_ps(f, f);
  __m256 p = all(7.0376836292e-2f);
  for (const float k : {-1.1514610310e-1f, 1.1676998740e-1f, -1.2420140846e-1f, 1.4249322787e-1f, -1.6668057665e-1f,
                        2.0000714765e-1f, -2.4999993993e-1f, 3.3333331174e-1f}) {
    p = _mm256_add_ps(_mm256_mul_ps(p, f), all(k));
  }
  const __m256 ef = _mm256_cvtepi32_ps(e);
  __m256 y = _mm256_mul_ps(_mm256_mul_ps(p, f), f2);
  y = _mm256_add_ps(y, _mm256_mul_ps(ef, all(-2.12194440e-4f)));
  y = _mm256_sub_ps(y, _mm256_mul_ps(f2, all(0.5f)));
  return _mm256_add_ps(_mm256_add_ps(f, y), _mm256_mul_ps(ef, all(0.693359375f)));
}

// A gather of eight words at byte offsets, as loads one by one.
CLOUD_LANES inline __m256i loadWords(const unsigned char* base, __m256i offsets) {
  alignas(32) std::int32_t at[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(at), offsets);
  std::int32_t w[8];
  for (int i = 0; i < 8; ++i) std::memcpy(&w[i], base + at[i], 4);
  return _mm256_setr_epi32(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
}

// A volume as the lanes read it: trilinear, wrapping reads of its texels' fractal sums (wrappingRgba8
// holds).
struct LaneVolume {
  explicit LaneVolume(const Texture3D& v)
      : data(v.row(0, 0)),
        size{static_cast<float>(v.width()), static_cast<float>(v.height()), static_cast<float>(v.depth())},
        mask{static_cast<std::int32_t>(v.width() - 1), static_cast<std::int32_t>(v.height() - 1), static_cast<std::int32_t>(v.depth() - 1)},
        pitch{4, static_cast<std::int32_t>(v.rowPitch()), static_cast<std::int32_t>(v.slicePitch())} {}
  const unsigned char* data;
  float size[3];
  std::int32_t mask[3], pitch[3];
};

// The octave weights of OctaveWeights, lane by lane, for octave counts of at least 0.
struct LaneOctaves {
  CLOUD_LANES explicit LaneOctaves(__m256 octaves) : count(octaves) {
    total = _mm256_setzero_ps();
    float a = 1.0f;
    for (int k = 0; k < 4; ++k) {
      weight[k] = _mm256_mul_ps(all(a), clampLanes(_mm256_sub_ps(octaves, all(static_cast<float>(k))), 0.0f, 1.0f));
      total = _mm256_add_ps(total, weight[k]);
      a *= 0.5f;
    }
    total = _mm256_max_ps(total, all(1e-9f));
    half = _mm256_div_ps(all(0.5f), total);
  }
  // The weights, their total, and one half over the total.
  __m256 count, weight[4], total, half;
};

// fractalOfChannels of the volume's trilinear read at u, v, w in lanes: the texels' weighted channels
// summed, then mixed (the sum is linear in the channels, so this is the sum of the mix to rounding).
CLOUD_LANES __m256 volumeLanes(const LaneVolume& volume, __m256 u, __m256 v, __m256 w, const LaneOctaves& octaves) {
  const __m256 coordinate[3] = {u, v, w};
  __m256i offsets[3][2];
  __m256 weights[3][2];
  for (int axis = 0; axis < 3; ++axis) {
    const __m256 x = _mm256_sub_ps(_mm256_mul_ps(coordinate[axis], all(volume.size[axis])), all(0.5f));
    const __m256 fx = _mm256_floor_ps(x), ax = _mm256_sub_ps(x, fx);
    const __m256i ix = _mm256_cvttps_epi32(fx), mask = allInts(volume.mask[axis]), pitch = allInts(volume.pitch[axis]);
    offsets[axis][0] = _mm256_mullo_epi32(_mm256_and_si256(ix, mask), pitch);
    offsets[axis][1] = _mm256_mullo_epi32(_mm256_and_si256(_mm256_add_epi32(ix, allInts(1)), mask), pitch);
    weights[axis][0] = _mm256_sub_ps(all(1.0f), ax);
    weights[axis][1] = ax;
  }
  __m256 sum = _mm256_setzero_ps();
  for (int k = 0; k < 2; ++k) {
    for (int j = 0; j < 2; ++j) {
      const __m256i line = _mm256_add_epi32(offsets[2][k], offsets[1][j]);
      const __m256 wjk = _mm256_mul_ps(weights[1][j], weights[2][k]);
      __m256i words[2];
      for (int i = 0; i < 2; ++i) words[i] = loadWords(volume.data, _mm256_add_epi32(line, offsets[0][i]));
      for (int i = 0; i < 2; ++i) {
        __m256 texel = _mm256_mul_ps(octaves.weight[0], channel(words[i], 0));
        for (int c = 1; c < 4; ++c) texel = _mm256_add_ps(texel, _mm256_mul_ps(octaves.weight[c], channel(words[i], c)));
        sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_mul_ps(weights[0][i], wjk), texel));
      }
    }
  }
  // Sum over k of weight k x (2 channel k / 255 - 1), halved over the total and raised by one half.
  __m256 signedSum = _mm256_mul_ps(sum, all(2.0f / 255.0f));
  for (int c = 0; c < 4; ++c) signedSum = _mm256_sub_ps(signedSum, octaves.weight[c]);
  return clampLanes(_mm256_add_ps(_mm256_mul_ps(signedSum, octaves.half), all(0.5f)), 0.0f, 1.0f);
}

// VolumeReader::broad in lanes (the plane is there).
CLOUD_LANES __m256 broadLanes(const VolumeReader& reader, __m256 u, __m256 v) {
  const __m256 x = _mm256_sub_ps(_mm256_mul_ps(u, all(static_cast<float>(reader.planeWidth))), all(0.5f));
  const __m256 y = _mm256_sub_ps(_mm256_mul_ps(v, all(static_cast<float>(reader.planeHeight))), all(0.5f));
  const __m256 fx = _mm256_floor_ps(x), fy = _mm256_floor_ps(y);
  const __m256 ax = _mm256_sub_ps(x, fx), ay = _mm256_sub_ps(y, fy);
  const __m256i ix = _mm256_cvttps_epi32(fx), iy = _mm256_cvttps_epi32(fy);
  const __m256i xMask = allInts(static_cast<std::int32_t>(reader.planeWidth - 1)), yMask = allInts(static_cast<std::int32_t>(reader.planeHeight - 1));
  const __m256i x0 = _mm256_and_si256(ix, xMask), x1 = _mm256_and_si256(_mm256_add_epi32(ix, allInts(1)), xMask);
  const __m256i width = allInts(static_cast<std::int32_t>(reader.planeWidth));
  const __m256i y0 = _mm256_mullo_epi32(_mm256_and_si256(iy, yMask), width);
  const __m256i y1 = _mm256_mullo_epi32(_mm256_and_si256(_mm256_add_epi32(iy, allInts(1)), yMask), width);
  const auto* plane = reinterpret_cast<const unsigned char*>(reader.broadPlane.data());
  const __m256 p00 = _mm256_castsi256_ps(loadWords(plane, _mm256_slli_epi32(_mm256_add_epi32(y0, x0), 2)));
  const __m256 p01 = _mm256_castsi256_ps(loadWords(plane, _mm256_slli_epi32(_mm256_add_epi32(y0, x1), 2)));
  const __m256 p10 = _mm256_castsi256_ps(loadWords(plane, _mm256_slli_epi32(_mm256_add_epi32(y1, x0), 2)));
  const __m256 p11 = _mm256_castsi256_ps(loadWords(plane, _mm256_slli_epi32(_mm256_add_epi32(y1, x1), 2)));
  const __m256 upper = _mm256_add_ps(p00, _mm256_mul_ps(_mm256_sub_ps(p01, p00), ax));
  const __m256 lower = _mm256_add_ps(p10, _mm256_mul_ps(_mm256_sub_ps(p11, p10), ax));
  return _mm256_add_ps(upper, _mm256_mul_ps(_mm256_sub_ps(lower, upper), ay));
}

// CloudField::density in lanes at world x, y and the height h in the slab, with per-lane octave
// counts of the base noise and the erosion (none where `erosion` is null).
struct LaneField {
  const CloudSetup& s;
  LaneVolume baseVolume, detailVolume;
  float bottomScale;

  CLOUD_LANES __m256 density(__m256 x, __m256 y, __m256 h, const LaneOctaves& octaves, const LaneOctaves* erosion) const {
    const CloudBakeConstants& c = s.c;
    const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(h, _mm256_setzero_ps(), _CMP_GE_OQ), _mm256_cmp_ps(h, all(1.0f), _CMP_LE_OQ));
    // The noise point (CloudField::noisePoint).
    const __m256 a = _mm256_add_ps(_mm256_div_ps(_mm256_sub_ps(x, all(c.windOffset[0])), all(c.extent)), all(c.seedOffset[0]));
    const __m256 b = _mm256_add_ps(_mm256_div_ps(_mm256_sub_ps(y, all(c.windOffset[1])), all(c.extent)), all(c.seedOffset[1]));
    const __m256 z = _mm256_div_ps(_mm256_mul_ps(h, all(s.field.thickness())), all(c.extent));
    // The tiles of the base and the broad volume are powers of two: their reciprocals are exact.
    const __m256 base = all(1.0f / clouds::kBaseTile), broadTile = all(1.0f / clouds::kBroadTile);
    const __m256 shape = volumeLanes(baseVolume, _mm256_mul_ps(a, base), _mm256_mul_ps(b, base),
                                     _mm256_add_ps(_mm256_mul_ps(z, base), all(0.31f)), octaves);
    const __m256 broad = broadLanes(s.reader, _mm256_mul_ps(a, broadTile), _mm256_mul_ps(b, broadTile));
    const __m256 q = coverLanes(s, shape, broad, x, y);
    const __m256 some = _mm256_and_ps(inside, _mm256_cmp_ps(q, _mm256_setzero_ps(), _CMP_GT_OQ));
    if (_mm256_movemask_ps(some) == 0) return _mm256_setzero_ps();
    const __m256 bottom = smoothstepLanes(_mm256_mul_ps(h, all(1.0f / bottomScale)));
    const __m256 d = profileLanes(s, q, some, h, bottom, all(2.0f));
    if (erosion == nullptr) return _mm256_max_ps(d, _mm256_setzero_ps());
    const __m256 eroding = _mm256_and_ps(_mm256_cmp_ps(d, _mm256_setzero_ps(), _CMP_GT_OQ),
                                         _mm256_cmp_ps(erosion->count, _mm256_setzero_ps(), _CMP_GT_OQ));
    if (_mm256_movemask_ps(eroding) == 0) return _mm256_max_ps(d, _mm256_setzero_ps());
    const __m256 u = _mm256_add_ps(_mm256_div_ps(a, all(clouds::kDetailTile)), all(0.37f));
    const __m256 v = _mm256_sub_ps(_mm256_div_ps(b, all(clouds::kDetailTile)), all(0.21f));
    const __m256 noise = volumeLanes(detailVolume, u, v, _mm256_div_ps(z, all(clouds::kDetailTile)), *erosion);
    return select(eroding, erodedLanes(s, d, h, noise), _mm256_max_ps(d, _mm256_setzero_ps()));
  }
};

// The height in the slab (CloudSetup::slabHeight) of points in lanes: the height over the sphere,
// (x^2 + y^2 + z (z + 2R)) / (r + R) with r the distance from the Earth's centre, has no cancellation
// in single precision, unlike r - R, and stays within a millimetre of the height in double precision
// along the rays' reach.
CLOUD_LANES __m256 slabHeightLanes(const CloudSetup& s, __m256 x, __m256 y, __m256 z) {
  const float radius = static_cast<float>(clouds::kEarthRadius);
  const __m256 flat = _mm256_add_ps(_mm256_mul_ps(x, x), _mm256_mul_ps(y, y));
  const __m256 above = _mm256_add_ps(z, all(radius));
  const __m256 r = _mm256_sqrt_ps(_mm256_add_ps(flat, _mm256_mul_ps(above, above)));
  const __m256 height = _mm256_div_ps(_mm256_add_ps(flat, _mm256_mul_ps(z, _mm256_add_ps(z, all(2.0f * radius)))), _mm256_add_ps(r, all(radius)));
  const auto thickness = static_cast<float>(std::max(1.0, static_cast<double>(s.c.top) - s.c.base));
  return _mm256_mul_ps(_mm256_sub_ps(height, all(s.c.base)), all(1.0f / thickness));
}

// Eight doubles in two vectors of four, lane by lane as eight floats.
struct WideLanes {
  __m256d low, high;
  CLOUD_LANES static WideLanes of(__m256 v) {
    return {_mm256_cvtps_pd(_mm256_castps256_ps128(v)), _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1))};
  }
  CLOUD_LANES static WideLanes load(const double* v) { return {_mm256_load_pd(v), _mm256_load_pd(v + 4)}; }
  CLOUD_LANES WideLanes operator*(const WideLanes& o) const { return {_mm256_mul_pd(low, o.low), _mm256_mul_pd(high, o.high)}; }
  CLOUD_LANES WideLanes operator+(const WideLanes& o) const { return {_mm256_add_pd(low, o.low), _mm256_add_pd(high, o.high)}; }
  CLOUD_LANES __m256 rounded() const { return _mm256_set_m128(_mm256_cvtpd_ps(high), _mm256_cvtpd_ps(low)); }
};

CLOUD_LANES void CloudSetup::marchInLanes(const std::array<Ray, 8>& rays, std::size_t count, std::array<float, 8>& transmittanceOut,
                                          std::array<V, 8>& accOut) const {
  alignas(32) double t0[8] = {}, ds[8] = {};
  alignas(32) float dsFloat[8] = {}, jitter[8] = {}, dx[8] = {}, dy[8] = {}, dz[8] = {}, ce0[8] = {}, footprint[8] = {};
  alignas(32) float phase[3][8] = {};
  alignas(32) std::int32_t steps[8] = {};
  int most = 0;
  const auto lift = static_cast<float>(clouds::kEarthRadius / (clouds::kEarthRadius + c.base));
  for (std::size_t i = 0; i < count; ++i) {
    const Ray& r = rays[i];
    t0[i] = r.t0;
    ds[i] = r.ds;
    dsFloat[i] = static_cast<float>(r.ds);
    jitter[i] = r.jitter;
    dx[i] = r.d[0];
    dy[i] = r.d[1];
    dz[i] = r.d[2];
    ce0[i] = r.d[2] * lift;
    footprint[i] = r.footprint;
    for (int o = 0; o < 3; ++o) phase[o][i] = r.phase[o];
    steps[i] = r.steps;
    most = std::max(most, r.steps);
  }
  const float softness = std::clamp(c.softness, 0.0f, 1.0f);
  const LaneField lanes{*this, LaneVolume(reader.baseVolume), LaneVolume(reader.detailVolume), 0.15f * softness + 0.05f};
  // The points along the rays in double precision, as march() makes them, then rounded.
  const WideLanes wideStep = WideLanes::load(ds), start = WideLanes::load(t0);
  const __m256 step = _mm256_load_ps(dsFloat), shift = _mm256_load_ps(jitter);
  const WideLanes direction[3] = {WideLanes::of(_mm256_load_ps(dx)), WideLanes::of(_mm256_load_ps(dy)), WideLanes::of(_mm256_load_ps(dz))};
  const __m256 ce = _mm256_load_ps(ce0), spread = _mm256_load_ps(footprint);
  const __m256 ph[3] = {_mm256_load_ps(phase[0]), _mm256_load_ps(phase[1]), _mm256_load_ps(phase[2])};
  const __m256i stepCount = _mm256_load_si256(reinterpret_cast<const __m256i*>(steps));
  const float thickness = field.thickness();
  const float sunZ = std::max(0.0f, sun[2]), sz = std::max(0.05f, sun[2]);
  __m256 transmittance = all(1.0f);
  __m256 acc[3] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  for (int j = 0; j < most; ++j) {
    const __m256 active = _mm256_and_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(stepCount, allInts(j))),
                                        _mm256_cmp_ps(transmittance, all(0.003f), _CMP_GT_OQ));
    if (_mm256_movemask_ps(active) == 0) break;
    const WideLanes wide = WideLanes::of(_mm256_add_ps(all(static_cast<float>(j)), shift)) * wideStep + start;
    const WideLanes p[3] = {wide * direction[0], wide * direction[1], wide * direction[2]};
    const __m256 t = wide.rounded(), px = p[0].rounded(), py = p[1].rounded(), pz = p[2].rounded();
    const __m256 h = slabHeightLanes(*this, px, py, pz);
    const __m256 cone = _mm256_add_ps(ce, _mm256_mul_ps(t, all(1.0f / 12720000.0f)));
    const __m256 size = _mm256_max_ps(_mm256_mul_ps(all(0.6f), step), _mm256_div_ps(_mm256_mul_ps(t, spread), _mm256_max_ps(all(0.02f), cone)));
    const __m256 oct =
        clampLanes(_mm256_sub_ps(logLanes(_mm256_div_ps(all(c.extent), _mm256_max_ps(all(1.0f), size))), all(0.5f)), 1.0f, 8.0f);
    const LaneOctaves baseOctaves(_mm256_min_ps(oct, all(4.0f)));
    const LaneOctaves erosion(clampLanes(_mm256_sub_ps(oct, all(3.0f)), 0.0f, static_cast<float>(kErosionOctaves)));
    const __m256 dens = lanes.density(px, py, h, baseOctaves, &erosion);
    const __m256 dense = _mm256_and_ps(active, _mm256_cmp_ps(dens, _mm256_setzero_ps(), _CMP_GT_OQ));
    if (_mm256_movemask_ps(dense) == 0) continue;
    const __m256 sigma = _mm256_mul_ps(dens, all(c.sigma));
    const __m256 len = _mm256_min_ps(
        all(3000.0f), _mm256_add_ps(_mm256_div_ps(_mm256_mul_ps(_mm256_max_ps(_mm256_setzero_ps(), _mm256_sub_ps(all(1.0f), h)), all(thickness)), all(sz)),
                                    all(150.0f)));
    __m256 tauS = _mm256_setzero_ps();
    float previous = 0.0f;
    for (int k = 0; k < tapCount; ++k) {
      const float f = lightTaps[k];
      const __m256 reach = _mm256_mul_ps(all(f), len);
      const __m256 qx = (p[0] + WideLanes::of(_mm256_mul_ps(reach, all(sun[0])))).rounded();
      const __m256 qy = (p[1] + WideLanes::of(_mm256_mul_ps(reach, all(sun[1])))).rounded();
      const __m256 qz = (p[2] + WideLanes::of(_mm256_mul_ps(reach, all(sun[2])))).rounded();
      const __m256 tap = lanes.density(qx, qy, slabHeightLanes(*this, qx, qy, qz), baseOctaves, nullptr);
      tauS = _mm256_add_ps(tauS, _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(tap, all(c.sigma)), all(f - previous)), len));
      previous = f;
    }
    __m256 ms = _mm256_setzero_ps();
    for (int o = 0; o < 3; ++o) {
      ms = _mm256_add_ps(ms, _mm256_mul_ps(_mm256_mul_ps(expLanes(_mm256_mul_ps(tauS, all(-kOrderDepth[o]))), all(kOrderWeight[o])), ph[o]));
    }
    const __m256 hc = clampLanes(h, 0.0f, 1.0f);
    const __m256 wGround = _mm256_mul_ps(all(0.6f), _mm256_sub_ps(all(1.0f), hc));
    const __m256 wSky = _mm256_add_ps(_mm256_mul_ps(all(0.7f), hc), all(0.3f));
    const __m256 a = expLanes(_mm256_mul_ps(_mm256_sub_ps(_mm256_setzero_ps(), sigma), step));
    const __m256 wSun = _mm256_add_ps(
        _mm256_mul_ps(_mm256_sub_ps(all(1.0f), _mm256_mul_ps(all(0.4f), expLanes(_mm256_mul_ps(all(-150.0f), sigma)))), ms),
        _mm256_div_ps(all(0.45f * (sunZ / kPi)), _mm256_add_ps(all(1.0f), _mm256_mul_ps(_mm256_mul_ps(all(0.1125f), tauS), all(sz)))));
    const __m256 through = _mm256_mul_ps(transmittance, _mm256_sub_ps(all(1.0f), a));
    for (int k = 0; k < 3; ++k) {
      const __m256 light = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(wSky, all(c.skyAmbient[k])), _mm256_mul_ps(wSun, all(c.cloudSunColour[k]))),
                                         _mm256_mul_ps(wGround, all(c.groundRadiance[k])));
      acc[k] = _mm256_add_ps(acc[k], _mm256_and_ps(dense, _mm256_mul_ps(light, through)));
    }
    transmittance = select(dense, _mm256_mul_ps(transmittance, a), transmittance);
  }
  alignas(32) float out[4][8];
  _mm256_store_ps(out[0], transmittance);
  for (int k = 0; k < 3; ++k) _mm256_store_ps(out[k + 1], acc[k]);
  for (std::size_t i = 0; i < count; ++i) {
    transmittanceOut[i] = out[0][i];
    accOut[i] = {out[1][i], out[2][i], out[3][i]};
  }
}

// A shadow group: the transmittance of each texel's column (CloudField::columnTransmittance with
// kShadowSteps steps), the texels marched side by side, step by step. A step is left out for the
// whole group, or for a row, where even the largest cover its reads can give is 0 or leaves the tops
// below the step's height, as then no texel there has density; a row's reads share the row of the
// volumes they fall in. The march ends once every texel's depth has put its transmittance below
// e^-16, where the rest of it can no longer change a stored value. On a processor with AVX2 the eight
// texels of a row go through the density in vector lanes.
struct ShadowGroup {
  using Field = CloudField<VolumeReader>;
  const CloudSetup& s;
  std::array<float, 8> wx{}, wy{};
  std::uint32_t columns = 8, rows = 8;
  std::array<std::array<float, 8>, 8> depth{};

  // Transmittances, row by row.
  std::array<std::array<float, 8>, 8> march() {
    const CloudBakeConstants& c = s.c;
    const Field& field = s.field;
    const float cirrus = field.cirrusDepth(c.sunDirection, 4.0f);
    std::array<std::array<float, 8>, 8> t{};
    float ds = 0.0f;
    if (field.cumulus()) {
      ds = s.shadowStep;
      const float deepest = 16.0f / (c.sigma * ds);
      for (int i = 0; i < clouds::kShadowSteps; ++i) {
        stepAt((static_cast<float>(i) + 0.5f) * ds, s.shadowHeights[static_cast<std::size_t>(i)]);
        __m128 shallowest = _mm_set1_ps(deepest + 1.0f);
        for (std::uint32_t j = 0; j < rows; ++j) {
          shallowest = _mm_min_ps(_mm_loadu_ps(depth[j].data()), shallowest);
          shallowest = _mm_min_ps(_mm_loadu_ps(depth[j].data() + 4), shallowest);
        }
        if (_mm_movemask_ps(_mm_cmple_ps(shallowest, _mm_set1_ps(deepest))) == 0) break;
      }
    }
    for (std::uint32_t j = 0; j < rows; ++j) {
      for (std::uint32_t i = 0; i < columns; ++i) t[j][i] = std::exp(-(cirrus + depth[j][i] * c.sigma * ds));
    }
    return t;
  }

  // What a row's densities at one step read.
  struct Row {
    const std::array<float, 8>& x;  // world x of the lanes
    const std::array<float, 8>& a;  // their horizontal noise coordinates
    float y, b;                     // world y of the row and its noise coordinate
    float w, z;                     // the base volume's depth and the noise height
  };

  // The densities at `step` along the sun, at its height in the slab, added to the depths.
  void stepAt(float step, const Field::Height& height) {
    const Field& field = s.field;
    const V& sun = s.c.sunDirection;
    const float h = height.h;
    std::array<float, 8> x{}, a{};
    for (std::uint32_t lane = 0; lane < 8; ++lane) {
      x[lane] = wx[std::min(lane, columns - 1)] + sun[0] * step;
      a[lane] = field.noisePoint(x[lane], wy[0], h).a;
    }
    const auto first = field.noisePoint(x[0], wy[0] + sun[1] * step, h);
    const float lastB = field.noisePoint(x[0], wy[rows - 1] + sun[1] * step, h).b;
    // The shared reads need the coordinates the sampler's own fast reads take (finite, well inside
    // 1e6); elsewhere the density reads the volumes point by point.
    const bool shared = s.walkable && h >= 0.0f && h <= 1.0f;
    const float span[5] = {a[0], a[7], first.b, lastB, first.z};
    bool near = true;
    for (const float f : span) near = near && std::abs(f) < 1.0e5f;
    if (!shared || !near) {
      for (std::uint32_t j = 0; j < rows; ++j) {
        for (std::uint32_t lane = 0; lane < columns; ++lane) {
          depth[j][lane] += field.density(x[lane], wy[j] + sun[1] * step, h, 4.0f, 2.0f);
        }
      }
      return;
    }
    const float w = Field::baseDepth(first.z);
    const float u0 = a[0] / clouds::kBaseTile, u1 = a[7] / clouds::kBaseTile;
    baseSpan = texelSpan(u0, u1, s.reader.baseVolume.width());
    broadSpan = texelSpan(a[0] / clouds::kBroadTile, a[7] / clouds::kBroadTile, s.reader.planeWidth);
    broadKept = false;
    detailSpan = texelSpan(Field::detailU(a[0]), Field::detailU(a[7]), s.reader.detailVolume.width());
    const float v0 = first.b / clouds::kBaseTile, v1 = lastB / clouds::kBaseTile;
    if (empty(s.lanes ? boxBoundInLanes(s.reader.baseVolume, u0, u1, v0, v1, w, s.baseOctaves, texelSums)
                    : boxBound(s.reader.baseVolume, u0, u1, v0, v1, w, s.baseOctaves),
              s.reader.broadBound(a[0] / clouds::kBroadTile, a[7] / clouds::kBroadTile, first.b / clouds::kBroadTile,
                                  lastB / clouds::kBroadTile),
              height)) {
      return;
    }
    for (std::uint32_t j = 0; j < rows; ++j) {
      const float y = wy[j] + sun[1] * step;
      const Row row{x, a, y, field.noisePoint(x[0], y, h).b, w, first.z};
      if (!(s.lanes && rowInLanes(row, height, depth[j])) && !emptyRow(row, height)) rowOneByOne(row, height, depth[j]);
    }
  }

  // Whether no point of the row has density at the height: its columns of the base volume (begun
  // here) and its broad values are too low.
  bool emptyRow(const Row& row, const Field::Height& height) {
    base.begin(s.reader.baseVolume, row.b / clouds::kBaseTile, row.w, s.baseOctaves);
    return empty(base.bound(row.a[0] / clouds::kBaseTile, row.a[7] / clouds::kBaseTile), broadBound(row), height);
  }
  // The rows of a step mostly read the same rows of the broad plane: the last bound is kept.
  float broadBound(const Row& row) {
    const float v = row.b / clouds::kBroadTile;
    const std::array<std::int64_t, 2> rows = texelSpan(v, v, s.reader.planeHeight);
    if (!(broadKept && rows == broadRows)) {
      broadRows = rows;
      broadValue = s.reader.broadBoundOver(broadSpan, rows);
      broadKept = true;
    }
    return broadValue;
  }

  // The densities of a row (base begun on it), point by point, added to its depths.
  void rowOneByOne(const Row& row, const Field::Height& height, std::array<float, 8>& depths) {
    const Field& field = s.field;
    std::array<float, 8> d{};
    bool eroding = false;
    for (std::uint32_t lane = 0; lane < 8; ++lane) {
      const float q = field.cover(row.x[lane], row.y, base.at(row.a[lane] / clouds::kBaseTile),
                                  s.reader.broad(row.a[lane] / clouds::kBroadTile, row.b / clouds::kBroadTile, clouds::kBroadDepth));
      d[lane] = q > 0.0f ? field.profile(q, height) : 0.0f;
      eroding |= d[lane] > 0.0f;
    }
    if (!eroding) return;
    detail.begin(s.reader.detailVolume, Field::detailV(row.b), Field::detailDepth(row.z), s.detailOctaves);
    for (std::uint32_t lane = 0; lane < 8; ++lane) {
      if (d[lane] > 0.0f) d[lane] = field.eroded(d[lane], height.h, detail.at(Field::detailU(row.a[lane])));
      depths[lane] += d[lane];
    }
  }

  // The densities of a row in vector lanes, added to its depths (or none where the row is empty);
  // false, with nothing added, where the row's reads span more columns than the lanes hold or the broad
  // volume has no plane, for rowOneByOne to take.
  CLOUD_LANES bool rowInLanes(const Row& row, const Field::Height& height, std::array<float, 8>& depths) {
    const VolumeReader& reader = s.reader;
    if (reader.broadPlane.empty()) return false;
    const auto [from, to] = baseSpan;
    if (to - from >= 8) return false;
    base.begin(reader.baseVolume, row.b / clouds::kBaseTile, row.w, s.baseOctaves);
    __m256 columnSums;
    if (!base.columns(texelSums, from, columnSums)) columnSums = base.columns(from);
    // The bound of the row: the largest of its columns.
    if (empty(std::clamp(largest(columnSums, to - from) + 1.0e-5f, 0.0f, 1.0f), broadBound(row), height)) return true;

    const __m256 a = _mm256_loadu_ps(row.a.data());
    const __m256 shape = base.at(_mm256_div_ps(a, all(clouds::kBaseTile)), from, columnSums);
    // The broad plane, read bilinearly as VolumeReader::broad reads it.
    const __m256 bx = _mm256_sub_ps(_mm256_mul_ps(_mm256_div_ps(a, all(clouds::kBroadTile)), all(static_cast<float>(reader.planeWidth))),
                                    all(0.5f));
    const __m256 bfx = _mm256_floor_ps(bx), bax = _mm256_sub_ps(bx, bfx);
    const __m256i bix = _mm256_cvttps_epi32(bfx), widthMask = allInts(static_cast<std::int32_t>(reader.planeWidth - 1));
    const __m256i x0 = _mm256_and_si256(bix, widthMask), x1 = _mm256_and_si256(_mm256_add_epi32(bix, allInts(1)), widthMask);
    const float by = row.b / clouds::kBroadTile * static_cast<float>(reader.planeHeight) - 0.5f;
    const float bfy = std::floor(by), bay = by - bfy;
    const auto biy = static_cast<std::int64_t>(bfy);
    const float* row0 = &reader.broadPlane[static_cast<std::size_t>(biy & (reader.planeHeight - 1)) * reader.planeWidth];
    const float* row1 = &reader.broadPlane[static_cast<std::size_t>((biy + 1) & (reader.planeHeight - 1)) * reader.planeWidth];
    // The lanes mostly fall between the same two texels of the plane.
    const auto left = static_cast<std::uint32_t>(_mm256_extract_epi32(x0, 0));
    const bool together = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(x0, allInts(static_cast<std::int32_t>(left))))) == 0xff;
    const std::uint32_t right = (left + 1) & (reader.planeWidth - 1);
    const __m256 p00 = together ? all(row0[left]) : _mm256_i32gather_ps(row0, x0, 4);
    const __m256 p01 = together ? all(row0[right]) : _mm256_i32gather_ps(row0, x1, 4);
    const __m256 p10 = together ? all(row1[left]) : _mm256_i32gather_ps(row1, x0, 4);
    const __m256 p11 = together ? all(row1[right]) : _mm256_i32gather_ps(row1, x1, 4);
    const __m256 upper = _mm256_add_ps(p00, _mm256_mul_ps(_mm256_sub_ps(p01, p00), bax));
    const __m256 lower = _mm256_add_ps(p10, _mm256_mul_ps(_mm256_sub_ps(p11, p10), bax));
    const __m256 broad = _mm256_add_ps(upper, _mm256_mul_ps(_mm256_sub_ps(lower, upper), all(bay)));
    // The cover (CloudField::cover).
    const __m256 q = coverLanes(s, shape, broad, _mm256_loadu_ps(row.x.data()), all(row.y));
    // The profile (CloudField::profile) where the cover is above 0.
    const __m256 some = _mm256_and_ps(_mm256_cmp_ps(q, _mm256_setzero_ps(), _CMP_GT_OQ), _mm256_cmp_ps(q, all(height.low), _CMP_GT_OQ));
    if (_mm256_movemask_ps(some) == 0) return true;
    __m256 d = profileLanes(s, q, some, all(height.h), all(height.bottom), all(height.high));
    const __m256 dense = _mm256_cmp_ps(d, _mm256_setzero_ps(), _CMP_GT_OQ);
    if (_mm256_movemask_ps(dense) == 0) return true;
    // The erosion (CloudField::eroded) where there is density.
    detail.begin(reader.detailVolume, Field::detailV(row.b), Field::detailDepth(row.z), s.detailOctaves);
    const __m256 u = _mm256_add_ps(_mm256_div_ps(a, all(clouds::kDetailTile)), all(0.37f));
    __m256 erosion;
    const auto [detailFrom, detailTo] = detailSpan;
    if (detailTo - detailFrom < 8) {
      erosion = detail.at(u, detailFrom, detail.columns(detailFrom));
    } else {
      alignas(32) float reads[8];
      for (std::uint32_t lane = 0; lane < 8; ++lane) reads[lane] = detail.at(Field::detailU(row.a[lane]));
      erosion = _mm256_load_ps(reads);
    }
    const __m256 eroded = erodedLanes(s, d, all(height.h), erosion);
    d = select(dense, eroded, d);
    _mm256_storeu_ps(depths.data(), _mm256_add_ps(_mm256_loadu_ps(depths.data()), d));
    return true;
  }

  // Whether no point has density at the height when its shape and broad value are at most these.
  bool empty(float shape, float broad, const Field::Height& height) const {
    return s.field.openCover(shape, broad) <= height.low;
  }

  RowReads base, detail;
  TexelSums texelSums;
  // The columns that the rows of a step read, alike for every row (texelSpan's): of the base volume,
  // the broad plane and the detail volume.
  std::array<std::int64_t, 2> baseSpan{}, broadSpan{}, detailSpan{};
  // The broad plane's rows of the last row's bound, and the bound, while kept for the step.
  std::array<std::int64_t, 2> broadRows{};
  float broadValue = 1.0f;
  bool broadKept = false;
};

void shadowKernel(const DispatchContext& ctx, GroupId g) {
  const CloudSetup& s = ctx.shared<CloudSetup>();
  const Texture2D shadow = ctx.texture(clouds::kShadowReg);
  const CloudBakeConstants& c = s.c;
  const float strength = std::clamp(c.shadowStrength, 0.0f, 1.0f);
  const float resolution = static_cast<float>(clouds::kShadowResolution);
  if (g.x * 8 >= shadow.width() || g.y * 8 >= shadow.height()) return;
  ShadowGroup group{s};
  group.columns = std::min(8u, shadow.width() - g.x * 8);
  group.rows = std::min(8u, shadow.height() - g.y * 8);
  const auto world = [&](float origin, std::uint32_t texel) {
    return origin + ((static_cast<float>(texel) + 0.5f) / resolution - 0.5f) * c.shadowExtent;
  };
  for (std::uint32_t i = 0; i < group.columns; ++i) group.wx[i] = world(c.shadowOrigin[0], g.x * 8 + i);
  for (std::uint32_t j = 0; j < group.rows; ++j) group.wy[j] = world(c.shadowOrigin[1], g.y * 8 + j);
  const std::array<std::array<float, 8>, 8> t = group.march();
  for (std::uint32_t j = 0; j < group.rows; ++j) {
    for (std::uint32_t i = 0; i < group.columns; ++i) {
      shadow.store(g.x * 8 + i, g.y * 8 + j, platform::floatToHalf(1.0f - strength * (1.0f - t[j][i])));
    }
  }
}

}  // namespace

void clouds::allowShadowLanes(bool allowed) { shadowLanes.store(allowed, std::memory_order_relaxed); }
void clouds::allowSkyLanes(bool allowed) { skyLanesAllowed.store(allowed, std::memory_order_relaxed); }
void clouds::allowNoiseLanes(bool allowed) { noiseLanesAllowed.store(allowed, std::memory_order_relaxed); }

void addCloudKernels(std::vector<KernelInfo>& kernels) {
  kernels.push_back({"sky-clouds-noise-base", noiseBaseKernel, {4, 4, 4}, kBaseOnly});
  kernels.push_back({"sky-clouds-noise-detail", noiseDetailKernel, {4, 4, 4}, kBaseOnly});
  kernels.push_back({"sky-clouds-map", mapKernel, {8, 16, 1}, kBaseOnly});
  kernels.push_back({"sky-clouds-ground-sum", groundSumKernel, {1, 1, 1}, kBaseOnly});
  kernels.push_back({"sky-clouds-ground-fill", groundFillKernel, {8, 16, 1}, kBaseOnly});
  kernels.push_back({"sky-clouds-backdrop", backdropKernel, {16, 16, 1}, kBaseOnly});
  kernels.push_back({"sky-clouds-shadow", shadowKernel, {8, 8, 1}, kBaseOnly});
}

}  // namespace kernels
