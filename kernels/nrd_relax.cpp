// The passes of the RELAX denoiser library (platform/vendor/nrd): registers and constants as
// relax_passes.h gives them; every pass is dispatched in groups of 8 x 8 pixels of the rectangle (a
// group covers 64 pixels, its tile's or, where that reads memory better, others: see runsOf and
// AtrousLayout).
//
// - prepare: decodes the G-buffer (octahedral normal, roughness, view z) into float textures (with
//   the world position of each pixel); a pixel
//   without a hit distance takes the geometry-weighted mean of its neighbours' (3 x 3 or 5 x 5); an
//   optional blur of the noisy radiance over a ring of the prepass radius; pixels outside the
//   denoising range (or without a surface) are marked (view z 0) and carried through unchanged.
// - temporal accumulation: the pixel's world position moves by its world-space motion into the previous
//   frame, where the previous matrices give its pixel; the four texels around it count where their
//   view z and normal match the surface (disocclusion); the slow history (up to the maximum frame count)
//   and the fast one (up to the fast count) take the new sample at 1 / frames; the moments of the
//   luminance follow the slow history.
// - history clamping: the slow history is clamped to the fast history's 3 x 3 mean +- sigma scale x
//   its deviation (anti-lag); the variance of one frame's luminance comes from the moments, or while
//   the history is short from this frame's neighbourhood, and is divided by the frames accumulated.
// - a-trous: a 3 x 3 B-spline filter with holes (step 1, 2, 4, ...); a tap's weight falls with the
//   angle between normals, the distance to the centre's plane, the luminance difference against the
//   deviation ((1 - d / 4)^4 of d = difference / (phi x deviation)), and for specular the roughness
//   difference; variance is carried as w^2 var. In the first pass a pixel with a short history also
//   takes its neighbours on its plane whatever their facing and luminance, by the share of their
//   weight the tests denied them (see addAcrossFacing). A group turns the texels its taps reach into
//   planes once, and filters a row of 8 pixels in one vector (256-bit where the processor has them).

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <type_traits>

#include <immintrin.h>

#include "kernels/dispatch_context.h"
#include "kernels/half_rows.h"
#include "kernels/kernel_registry.h"
#include "platform/vendor/nrd/relax_passes.h"

namespace kernels {

namespace {

using nrd::relax::Constants;
using F4 = std::array<float, 4>;
using H4 = std::array<std::uint16_t, 4>;
constexpr std::uint32_t kTile = nrd::relax::kGroupSize;

// --- Arithmetic ------------------------------------------------------------------------------------

inline float halfToFloat(std::uint16_t h) {
  const std::uint32_t sign = std::uint32_t{h & 0x8000u} << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1f, mantissa = h & 0x3ffu;
  if (exponent == 0) {
    const float v = static_cast<float>(mantissa) * (1.0f / 16777216.0f);  // subnormal: m x 2^-24
    return sign ? -v : v;
  }
  if (exponent == 31) return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

// Round to nearest, beyond the half range clamped to its largest value (no infinities in the outputs).
inline std::uint16_t floatToHalf(float f) {
  if (!(f == f)) return 0x7e00;
  f = std::clamp(f, -65504.0f, 65504.0f);
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  const float a = std::fabs(f);
  if (a < 6.103515625e-05f) return static_cast<std::uint16_t>(sign | static_cast<std::uint32_t>(std::nearbyint(a * 16777216.0f)));
  std::uint32_t u = std::bit_cast<std::uint32_t>(a);
  u += 0x0fffu + ((u >> 13) & 1u);  // round half to even on the 13 bits dropped
  return static_cast<std::uint16_t>(sign | (((u >> 23) - 112) << 10) | ((u >> 13) & 0x3ffu));
}

using V4 = float __attribute__((vector_size(16)));
using I4 = std::int32_t __attribute__((vector_size(16)));

// The eight lanes of a tile row in one vector (two halves on processors without 256-bit vectors).
using V8 = float __attribute__((vector_size(32)));
using I8 = std::int32_t __attribute__((vector_size(32)));

inline V8 load8(const float* p) {
  V8 v;
  __builtin_memcpy(&v, p, sizeof(v));
  return v;
}
inline V8 splat(float f) { return V8{f, f, f, f, f, f, f, f}; }
inline V8 abs8(V8 v) { return reinterpret_cast<V8>(reinterpret_cast<I8>(v) & 0x7fffffff); }

inline float saturate(float v) { return std::clamp(v, 0.0f, 1.0f); }
inline float luma(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }
inline V4 luma4(V4 r, V4 g, V4 b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

struct Normal {
  float x = 0, y = 0, z = 1;
};

// The world normal of the octahedral R and G of a 10-10-10-2 word, and its roughness (B).
inline Normal decodeNormal(std::uint32_t word, float& roughness) {
  const float ox = static_cast<float>(word & 1023u) * (2.0f / 1023.0f) - 1.0f;
  const float oy = static_cast<float>((word >> 10) & 1023u) * (2.0f / 1023.0f) - 1.0f;
  roughness = static_cast<float>((word >> 20) & 1023u) * (1.0f / 1023.0f);
  Normal n{ox, oy, 1.0f - std::fabs(ox) - std::fabs(oy)};
  if (n.z < 0.0f) {
    const float fx = (1.0f - std::fabs(oy)) * (ox >= 0.0f ? 1.0f : -1.0f);
    const float fy = (1.0f - std::fabs(ox)) * (oy >= 0.0f ? 1.0f : -1.0f);
    n.x = fx;
    n.y = fy;
  }
  const float len = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
  const float inv = len > 0.0f ? 1.0f / len : 0.0f;
  return {n.x * inv, n.y * inv, n.z * inv};
}

// The world position of pixel (x, y) of the rectangle at view z.
struct PixelToWorld {
  float a0[3], ax[3], ay[3], b0[3], bx[3], by[3], jitter[2];
  explicit PixelToWorld(const Constants& k) {
    for (int i = 0; i < 3; ++i) {
      a0[i] = k.a0[i], ax[i] = k.ax[i], ay[i] = k.ay[i], b0[i] = k.b0[i], bx[i] = k.bx[i], by[i] = k.by[i];
    }
    jitter[0] = k.jitter[0];
    jitter[1] = k.jitter[1];
  }
  void at(float x, float y, float z, float out[3]) const {
    const float u = x + 0.5f + jitter[0], v = y + 0.5f + jitter[1];
    for (int i = 0; i < 3; ++i) out[i] = z * (a0[i] + ax[i] * u + ay[i] * v) + (b0[i] + bx[i] * u + by[i] * v);
  }
};

// The tile's pixels of group g inside the rectangle: [x0, x1) x [y0, y1).
struct TileRect {
  std::uint32_t x0, x1, y0, y1;
};
TileRect tileOf(GroupId g, const Constants& k, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t w = std::min(k.rectSize[0], width), h = std::min(k.rectSize[1], height);
  const std::uint32_t x0 = g.x * kTile, y0 = g.y * kTile;
  return {x0, std::min(x0 + kTile, std::max(w, x0)), y0, std::min(y0 + kTile, std::max(h, y0))};
}

// The pixels a group of a pass that works pixel by pixel covers, as runs along rows. When the grid
// covers the rectangle (and rows are at least 64 pixels long), group i of the grid in row order takes
// the rectangle's pixels 64 i .. 64 i + 63 in row order: a group then reads and writes along rows,
// which the processor's prefetcher follows, where a tile's eight short rows in a dozen textures are
// more streams than it keeps. Otherwise a group takes its tile.
struct Run {
  std::uint32_t y, x0, x1;
};
struct Runs {
  std::array<Run, kTile> run{};
  std::uint32_t count = 0;
  const Run* begin() const { return run.data(); }
  const Run* end() const { return run.data() + count; }
};
Runs runsOf(const DispatchContext& ctx, GroupId g, const TileRect& tile, std::uint32_t w, std::uint32_t h) {
  Runs runs;
  const std::array<std::uint32_t, 3> grid = ctx.groupCount();
  constexpr std::uint32_t kPixels = kTile * kTile;
  if (w >= kPixels && std::uint64_t{grid[0]} * kTile >= w && std::uint64_t{grid[1]} * kTile >= h) {
    const std::uint64_t total = std::uint64_t{w} * h;
    const std::uint64_t first = (std::uint64_t{g.y} * grid[0] + g.x) * kPixels, last = std::min(first + kPixels, total);
    for (std::uint64_t p = first; p < last;) {
      const auto y = static_cast<std::uint32_t>(p / w), x0 = static_cast<std::uint32_t>(p % w);
      const auto x1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(w, x0 + (last - p)));
      runs.run[runs.count++] = {y, x0, x1};
      p += x1 - x0;
    }
    return runs;
  }
  for (std::uint32_t y = tile.y0; y < tile.y1 && tile.x0 < tile.x1; ++y) runs.run[runs.count++] = {y, tile.x0, tile.x1};
  return runs;
}

// Views of a pass resolved once per dispatch: its constants, t0.. and u0...
template <std::uint32_t kReads, std::uint32_t kWrites>
struct PassViews {
  Constants k{};
  std::array<Texture2D, kReads> in;
  std::array<Texture2D, kWrites> out;
  bool ok = true;
  explicit PassViews(const DispatchContext& ctx) {
    k = ctx.constants<Constants>(b(0));
    for (std::uint32_t i = 0; i < kReads; ++i) {
      in[i] = ctx.texture(t(i));
      ok = ok && in[i].usable();
    }
    for (std::uint32_t i = 0; i < kWrites; ++i) {
      out[i] = ctx.texture(u(i));
      ok = ok && out[i].usable();
    }
    ok = ok && !ctx.faulted();
  }
};

// Row y of a texture as bytes, whatever its texel (empty for a texel size the passes do not use).
inline std::span<unsigned char> rowBytes(const Texture2D& t, std::uint32_t y) {
  const auto bytes = [](auto row) {
    return std::span<unsigned char>(reinterpret_cast<unsigned char*>(row.data()), row.size_bytes());
  };
  switch (t.texelBytes()) {
    case 4: return bytes(t.row<std::uint32_t>(y));
    case 8: return bytes(t.row<std::uint64_t>(y));
    case 16: return bytes(t.row<F4>(y));
    default: return {};
  }
}

// A float texel stored past the caches where its address allows (see streamTexels).
inline void streamTexel(const F4& value, F4* to) {
  if (reinterpret_cast<std::uintptr_t>(to) % 16 == 0) {
    _mm_stream_ps(to->data(), _mm_loadu_ps(value.data()));
  } else {
    *to = value;
  }
}

// Asks for the texels of the next tile to the right, rows [y0 - margin, y0 + kTile + margin) and columns
// [x0 + kTile - margin, x0 + 2 kTile + margin), of every view of a pass while this tile works: each row is
// a stream of its own, more than the processor's prefetcher follows.
template <std::size_t kReads, std::size_t kWrites>
void prefetchNextTile(const std::array<Texture2D, kReads>& in, const std::array<Texture2D, kWrites>& out, std::uint32_t x0,
                      std::uint32_t y0, std::uint32_t margin) {
  const auto ask = [&](const Texture2D& t, bool write) {
    const std::int64_t from = std::int64_t{x0} + kTile - margin, to = std::int64_t{x0} + 2 * kTile + margin;
    if (from >= t.width() || t.texelBytes() == 0) return;
    const std::int64_t first = std::max<std::int64_t>(from, 0), last = std::min<std::int64_t>(to, t.width());
    const std::int64_t rowFirst = std::max<std::int64_t>(std::int64_t{y0} - margin, 0);
    const std::int64_t rowLast = std::min<std::int64_t>(std::int64_t{y0} + kTile + margin, t.height());
    for (std::int64_t y = rowFirst; y < rowLast; ++y) {
      const std::span<unsigned char> bytes = rowBytes(t, static_cast<std::uint32_t>(y));
      if (bytes.empty()) return;
      const std::size_t begin = static_cast<std::size_t>(first) * t.texelBytes(), end = static_cast<std::size_t>(last) * t.texelBytes();
      for (std::size_t b = begin; b < end; b += 64) {
        if (write) {
          __builtin_prefetch(bytes.data() + b, 1);
        } else {
          __builtin_prefetch(bytes.data() + b);
        }
      }
    }
  };
  for (const Texture2D& t : in) ask(t, false);
  for (const Texture2D& t : out) ask(t, true);
}

// --- prepare -----------------------------------------------------------------------------------------

struct InputPixel {
  Normal n;
  float roughness = 0, z = 0;  // z 0: passed through
  F4 diffuse{}, specular{};
};

struct PrepareViews : PassViews<4, 4> {
  PixelToWorld toWorld;
  explicit PrepareViews(const DispatchContext& ctx) : PassViews(ctx), toWorld(k) {}
  InputPixel pixel(std::int64_t x, std::int64_t y) const {
    InputPixel p;
    decodeRow(y, x, x + 1, &p);
    return p;
  }
  // Pixels [x0, x1) of row y (coordinates clamped into the image) into out, the row's texels found once;
  // the radiance of those inside the row turned into floats together.
  void decodeRow(std::int64_t y, std::int64_t x0, std::int64_t x1, InputPixel* out) const {
    const auto yi = static_cast<std::uint32_t>(std::clamp<std::int64_t>(y, 0, in[0].height() - 1));
    const auto normals = in[0].row<std::uint32_t>(yi);
    const auto depths = in[1].row<float>(yi);
    const auto diffuse = in[2].row<H4>(yi), specular = in[3].row<H4>(yi);
    constexpr std::int64_t kRun = kTile + 4;
    const std::int64_t first = std::max<std::int64_t>(x0, 0);
    // Those whose coordinates need no clamping.
    const std::int64_t last = std::min({x1, first + kRun, std::int64_t{in[0].width()}, static_cast<std::int64_t>(diffuse.size()),
                                        static_cast<std::int64_t>(specular.size())});
    alignas(16) F4 floatsD[kRun], floatsS[kRun];
    if (last > first) {
      const auto n = static_cast<std::size_t>(last - first);
      halvesToFloats(diffuse[static_cast<std::size_t>(first)].data(), floatsD[0].data(), 4 * n);
      halvesToFloats(specular[static_cast<std::size_t>(first)].data(), floatsS[0].data(), 4 * n);
    }
    for (std::int64_t x = x0; x < x1; ++x, ++out) {
      const auto xi = static_cast<std::size_t>(std::clamp<std::int64_t>(x, 0, in[0].width() - 1));
      InputPixel& p = *out;
      p = InputPixel{};
      if (xi >= normals.size() || xi >= depths.size() || xi >= diffuse.size() || xi >= specular.size()) continue;
      p.n = decodeNormal(normals[xi], p.roughness);
      const float z = depths[xi] * k.viewZScale;
      p.z = std::isfinite(z) && z != 0.0f && std::fabs(z) <= k.denoisingRange ? z : 0.0f;
      if (x >= first && x < last) {
        p.diffuse = floatsD[x - first];
        p.specular = floatsS[x - first];
        continue;
      }
      const H4 d = diffuse[xi], s = specular[xi];
      for (int c = 0; c < 4; ++c) {
        p.diffuse[c] = halfToFloat(d[c]);
        p.specular[c] = halfToFloat(s[c]);
      }
    }
  }
};

// How much a neighbour lies on the centre's surface: same facing, view z within a few percent.
inline float sameSurface(const InputPixel& c, const InputPixel& q) {
  // A neighbour passed through (view z 0) lies a whole view z away: its weight is 0.
  const float facing = c.n.x * q.n.x + c.n.y * q.n.y + c.n.z * q.n.z;
  const float depth = std::fabs(q.z - c.z) / std::fabs(c.z);
  return saturate((facing - 0.8f) * 5.0f) * saturate(1.0f - depth * 20.0f);
}

// The group's pixels as prepare decodes them, with a border of two for the reconstruction of hit
// distances.
constexpr int kNearMargin = 2, kNearSide = static_cast<int>(kTile) + 2 * kNearMargin;
using NearPixels = std::array<InputPixel, kNearSide * kNearSide>;

// std::clamp(v, 0, 1) of each lane (a NaN stays a NaN).
inline V8 saturate8(V8 v) { return v < 0.0f ? splat(0.0f) : (1.0f < v ? splat(1.0f) : v); }

// The hit distances of the first `rows` tile rows of a whole tile after the reconstruction of
// relaxPrepare, eight pixels of a row in one vector: each lane takes the taps in the same order and
// with the same operations as the pixel-by-pixel loop there, so the sums are the same to the bit (no
// fused multiply-adds in either). A channel's distance that needs no rebuilding, or finds no tap,
// stays as it was; a channel that no pixel needs, or no tap offers, is skipped.
__attribute__((target_clones("avx2", "default")))
void rebuildHitRows(const NearPixels& near, int rows, int radius, float (&hitD)[kTile][kTile], float (&hitS)[kTile][kTile]) {
  // Planes of the near pixels: normal, view z, hit distances.
  using Plane = float[kNearSide][kNearSide];
  alignas(32) Plane nx, ny, nz, z, d, s;
  constexpr float kLongest = std::numeric_limits<float>::max();
  bool offersD = false, offersS = false;
  for (int j = 0; j < kNearSide; ++j) {
    for (int i = 0; i < kNearSide; ++i) {
      const InputPixel& p = near[j * kNearSide + i];
      nx[j][i] = p.n.x, ny[j][i] = p.n.y, nz[j][i] = p.n.z, z[j][i] = p.z, d[j][i] = p.diffuse[3], s[j][i] = p.specular[3];
      offersD = offersD || (p.diffuse[3] > 0.0f && p.diffuse[3] <= kLongest);
      offersS = offersS || (p.specular[3] > 0.0f && p.specular[3] <= kLongest);
    }
  }
  const auto rebuild = [&](auto withD, auto withS) {
    for (int j = 0; j < rows; ++j) {
      const int cj = j + kNearMargin;
      const V8 cx = load8(&nx[cj][kNearMargin]), cy = load8(&ny[cj][kNearMargin]), cz = load8(&nz[cj][kNearMargin]);
      const V8 viewZ = load8(&z[cj][kNearMargin]), ownD = load8(&d[cj][kNearMargin]), ownS = load8(&s[cj][kNearMargin]);
      const I8 needD = ~(ownD > 0.0f), needS = ~(ownS > 0.0f);
      V8 sumD{}, weightD{}, sumS{}, weightS{};
      for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
          const int qj = cj + dy, qi = kNearMargin + dx;
          // sameSurface, lane by lane.
          const V8 facing = cx * load8(&nx[qj][qi]) + cy * load8(&ny[qj][qi]) + cz * load8(&nz[qj][qi]);
          const V8 depth = abs8(load8(&z[qj][qi]) - viewZ) / abs8(viewZ);
          const V8 w = saturate8((facing - 0.8f) * 5.0f) * saturate8(1.0f - depth * 20.0f);
          // A tap without a hit in the channel, or for a pixel that keeps its own, adds zeros.
          const auto add = [&](const Plane& hits, I8 need, V8& sum, V8& weight) {
            const V8 h = load8(&hits[qj][qi]);
            const I8 use = need & (h > 0.0f) & (h <= kLongest);
            const V8 wh = use ? w : splat(0.0f);
            sum += wh * (use ? h : splat(0.0f));
            weight += wh;
          };
          if constexpr (decltype(withD)::value) add(d, needD, sumD, weightD);
          if constexpr (decltype(withS)::value) add(s, needS, sumS, weightS);
        }
      }
      for (std::uint32_t l = 0; l < kTile; ++l) {
        hitD[j][l] = needD[l] && weightD[l] > 0.0f ? sumD[l] / weightD[l] : ownD[l];
        hitS[j][l] = needS[l] && weightS[l] > 0.0f ? sumS[l] / weightS[l] : ownS[l];
      }
    }
  };
  using Yes = std::true_type;
  using No = std::false_type;
  if (offersD && offersS) {
    rebuild(Yes{}, Yes{});
  } else if (offersD) {
    rebuild(Yes{}, No{});
  } else if (offersS) {
    rebuild(No{}, Yes{});
  } else {
    rebuild(No{}, No{});
  }
}

inline bool finite4(const F4& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]) && std::isfinite(v[3]); }

void relaxPrepare(const DispatchContext& ctx, GroupId g) {
  const auto& v = ctx.shared<PrepareViews>();
  if (!v.ok) return;
  const Constants& k = v.k;
  const TileRect r = tileOf(g, k, v.out[0].width(), v.out[0].height());
  prefetchNextTile(v.in, v.out, r.x0, r.y0, 2);
  const int radius = static_cast<int>(std::min(k.reconstructionRadius, 2u));
  // The group's pixels decoded once, with a border of two for the reconstruction when a pixel needs it.
  constexpr int kMargin = kNearMargin, kSide = kNearSide;
  NearPixels near;
  bool rebuild = false;
  const int tileWidth = static_cast<int>(r.x1 - r.x0);
  for (std::uint32_t y = r.y0; y < r.y1; ++y) {
    InputPixel* row = &near[(y - r.y0 + kMargin) * kSide + kMargin];
    v.decodeRow(y, r.x0, r.x1, row);
    for (int i = 0; i < tileWidth; ++i) {
      InputPixel& c = row[i];
      if (!finite4(c.diffuse)) c.diffuse = {};
      if (!finite4(c.specular)) c.specular = {};
      rebuild = rebuild || (c.z != 0.0f && (c.diffuse[3] <= 0.0f || c.specular[3] <= 0.0f));
    }
  }
  if (rebuild && radius > 0) {
    for (int j = 0; j < kSide; ++j) {
      const std::int64_t y = std::int64_t{r.y0} + j - kMargin, x = std::int64_t{r.x0} - kMargin;
      InputPixel* row = &near[j * kSide];
      if (j >= kMargin && y < r.y1) {
        // A row of the tile: its margins on either side.
        v.decodeRow(y, x, x + kMargin, row);
        v.decodeRow(y, x + kMargin + tileWidth, x + kSide, row + kMargin + tileWidth);
      } else {
        v.decodeRow(y, x, x + kSide, row);
      }
    }
  }
  // A whole tile's rows rebuild their hit distances eight pixels at a time; other tiles pixel by pixel.
  alignas(32) float rebuiltD[kTile][kTile], rebuiltS[kTile][kTile];
  const bool wholeRows = rebuild && radius > 0 && tileWidth == static_cast<int>(kTile);
  if (wholeRows) rebuildHitRows(near, static_cast<int>(r.y1 - r.y0), radius, rebuiltD, rebuiltS);
  for (std::uint32_t y = r.y0; y < r.y1; ++y) {
    const auto diffuseOut = v.out[0].row<F4>(y), specularOut = v.out[1].row<F4>(y);
    const auto surfaceOut = v.out[2].row<F4>(y);
    const auto geometryOut = v.out[3].row<F4>(y);
    if (diffuseOut.empty() || specularOut.empty() || surfaceOut.empty() || geometryOut.empty()) return;
    for (std::uint32_t x = r.x0; x < r.x1; ++x) {
      const int ci = static_cast<int>(x - r.x0) + kMargin, cj = static_cast<int>(y - r.y0) + kMargin;
      InputPixel c = near[cj * kSide + ci];
      if (c.z != 0.0f) {
        // Hit distances rebuilt from the same surface around, both channels' over the same taps (a
        // tap's weight found once).
        const bool needD = !(c.diffuse[3] > 0.0f) && radius > 0, needS = !(c.specular[3] > 0.0f) && radius > 0;
        if ((needD || needS) && wholeRows) {
          c.diffuse[3] = rebuiltD[cj - kMargin][ci - kMargin];
          c.specular[3] = rebuiltS[cj - kMargin][ci - kMargin];
        } else if (needD || needS) {
          float sumD = 0, weightD = 0, sumS = 0, weightS = 0;
          for (int dy = -radius; dy <= radius; ++dy) {
            for (int dx = -radius; dx <= radius; ++dx) {
              // Without branches, which the taps' scattered hits would mispredict: a tap that does not
              // count adds zeros (the sums are never -0).
              const InputPixel& q = near[(cj + dy) * kSide + ci + dx];
              const float hitD = q.diffuse[3], hitS = q.specular[3];
              const bool useD = needD & (hitD > 0.0f) & (hitD <= std::numeric_limits<float>::max());
              const bool useS = needS & (hitS > 0.0f) & (hitS <= std::numeric_limits<float>::max());
              const float w = sameSurface(c, q);
              const float wD = useD ? w : 0.0f, wS = useS ? w : 0.0f;
              sumD += wD * (useD ? hitD : 0.0f);
              weightD += wD;
              sumS += wS * (useS ? hitS : 0.0f);
              weightS += wS;
            }
          }
          if (needD && weightD > 0.0f) c.diffuse[3] = sumD / weightD;
          if (needS && weightS > 0.0f) c.specular[3] = sumS / weightS;
        }
        // The optional blur over a ring of eight taps, turned a little from pixel to pixel.
        for (int s = 0; s < 2; ++s) {
          const float ring = k.prepassBlurRadius[s];
          if (!(ring > 0.0f)) continue;
          F4& own = s == 0 ? c.diffuse : c.specular;
          std::array<float, 3> sum{own[0], own[1], own[2]};
          float weight = 1.0f;
          const float turn = static_cast<float>((x * 7 + y * 13) % 8) * (std::numbers::pi_v<float> / 32.0f);
          for (int i = 0; i < 8; ++i) {
            const float angle = turn + static_cast<float>(i) * (std::numbers::pi_v<float> / 4.0f);
            const InputPixel q = v.pixel(std::int64_t{x} + std::lround(ring * std::cos(angle)),
                                         std::int64_t{y} + std::lround(ring * std::sin(angle)));
            const F4& value = s == 0 ? q.diffuse : q.specular;
            if (!finite4(value)) continue;
            const float w = sameSurface(c, q);
            for (int ch = 0; ch < 3; ++ch) sum[ch] += w * value[ch];
            weight += w;
          }
          for (int ch = 0; ch < 3; ++ch) own[ch] = sum[ch] / weight;
        }
      }
      diffuseOut[x] = c.diffuse;
      specularOut[x] = c.specular;
      float p[3] = {0.0f, 0.0f, 0.0f};
      if (c.z != 0.0f) v.toWorld.at(static_cast<float>(x), static_cast<float>(y), c.z, p);
      surfaceOut[x] = {p[0], p[1], p[2], c.roughness};
      geometryOut[x] = {c.n.x, c.n.y, c.n.z, c.z};
    }
  }
}

// --- temporal accumulation ---------------------------------------------------------------------------

struct TemporalViews : PassViews<10, 5> {
  PixelToWorld toWorld;
  float pixelSpread = 0;  // world size of a pixel at view z 1
  bool linear = true;     // the linear sampler is bound at s1
  explicit TemporalViews(const DispatchContext& ctx) : PassViews(ctx), toWorld(k) {
    pixelSpread = std::sqrt(k.ax[0] * k.ax[0] + k.ax[1] * k.ax[1] + k.ax[2] * k.ax[2]);
    const D3D12_STATIC_SAMPLER_DESC* s = ctx.staticSampler(1);
    linear = !s || s->Filter == D3D12_FILTER_MIN_MAG_MIP_LINEAR;
    // The previous geometry and history in place, each at least as large as the previous geometry: a
    // texel the reprojection finds inside it is read without further checks.
    const Texture2D& geometry = in[4];
    inPlace = true;
    for (int i = 0; i < 6; ++i) {
      const Texture2D& t = in[4 + i];
      inPlace = inPlace && t.texels() && t.texelBytes() == sizeof(F4) && t.width() >= geometry.width() && t.height() >= geometry.height();
      previous[i] = t.texels();
      pitch[i] = t.rowPitch();
    }
  }
  // Texel (x, y) of previous texture i (0 geometry, 1.. history) inside the previous geometry, or null.
  const F4* previousTexel(int i, std::size_t x, std::uint32_t y) const {
    if (inPlace) return reinterpret_cast<const F4*>(previous[i] + std::size_t{y} * pitch[i]) + x;
    const std::span<F4> row = in[4 + i].row<F4>(y);
    return x < row.size() ? &row[x] : nullptr;
  }

 private:
  bool inPlace = false;
  const unsigned char* previous[6] = {};
  std::size_t pitch[6] = {};
};

void relaxTemporal(const DispatchContext& ctx, GroupId g) {
  const auto& v = ctx.shared<TemporalViews>();
  if (!v.ok) return;
  const Constants& k = v.k;
  const TileRect r = tileOf(g, k, v.out[0].width(), v.out[0].height());
  const Texture2D& prevGeometry = v.in[4];
  const std::uint32_t prevW = std::min(k.rectSizePrev[0], prevGeometry.width());
  const std::uint32_t prevH = std::min(k.rectSizePrev[1], prevGeometry.height());
  const float* m = k.worldToPrevClip;
  const Runs runs = runsOf(ctx, g, r, std::min(k.rectSize[0], v.out[0].width()), std::min(k.rectSize[1], v.out[0].height()));
  for (const Run& run : runs) {
    const std::uint32_t y = run.y;
    const auto motion = v.in[0].row<H4>(y);
    const auto diffuse = v.in[1].row<F4>(y), specular = v.in[2].row<F4>(y), geometry = v.in[3].row<F4>(y);
    std::array<std::span<F4>, 5> out;
    for (int i = 0; i < 5; ++i) out[i] = v.out[i].row<F4>(y);
    if (motion.empty() || diffuse.empty() || specular.empty() || geometry.empty() ||
        std::any_of(out.begin(), out.end(), [](const auto& s) { return s.empty(); }))
      return;
    for (std::uint32_t x = run.x0; x < run.x1; ++x) {
      const F4 geo = geometry[x];
      const F4 d = diffuse[x], s = specular[x];
      const float lumD = luma(d[0], d[1], d[2]), lumS = luma(s[0], s[1], s[2]);
      // The previous history as the four texels around the reprojected pixel give it.
      std::array<F4, 5> history{};
      float found = 0.0f;
      if (geo[3] != 0.0f && k.restart == 0) {
        float p[3];
        v.toWorld.at(static_cast<float>(x), static_cast<float>(y), geo[3], p);
        const H4 mv = motion[x];
        for (int i = 0; i < 3; ++i) p[i] += halfToFloat(mv[i]) * k.motionVectorScale[i];
        const float cx = m[0] * p[0] + m[1] * p[1] + m[2] * p[2] + m[3];
        const float cy = m[4] * p[0] + m[5] * p[1] + m[6] * p[2] + m[7];
        const float cw = m[12] * p[0] + m[13] * p[1] + m[14] * p[2] + m[15];
        const float expectedZ = k.worldToPrevViewZ[0] * p[0] + k.worldToPrevViewZ[1] * p[1] + k.worldToPrevViewZ[2] * p[2] +
                                k.worldToPrevViewZ[3];
        if (cw != 0.0f && std::isfinite(cx / cw) && std::isfinite(cy / cw) && expectedZ != 0.0f) {
          // Texel coordinates in the previous frame (its samples were at its jitter).
          const float fx = (cx / cw + 1.0f) * 0.5f * static_cast<float>(k.rectSizePrev[0]) - k.jitterPrev[0] - 0.5f;
          const float fy = (1.0f - cy / cw) * 0.5f * static_cast<float>(k.rectSizePrev[1]) - k.jitterPrev[1] - 0.5f;
          // A slanted surface changes its view z from texel to texel: the tolerance grows with the slope
          // (against the ray through the pixel) up to about one and a half pixels' worth.
          const float u = static_cast<float>(x) + 0.5f + v.toWorld.jitter[0], w = static_cast<float>(y) + 0.5f + v.toWorld.jitter[1];
          float ray[3];
          for (int i = 0; i < 3; ++i) ray[i] = v.toWorld.a0[i] + v.toWorld.ax[i] * u + v.toWorld.ay[i] * w;
          const float rayLength = std::sqrt(ray[0] * ray[0] + ray[1] * ray[1] + ray[2] * ray[2]);
          const float cosine = std::max(0.1f, std::fabs(geo[0] * ray[0] + geo[1] * ray[1] + geo[2] * ray[2]) / rayLength);
          const float slope = std::sqrt(1.0f - cosine * cosine) / cosine;
          const float tolerance = std::fabs(expectedZ) * (k.disocclusionThreshold + 1.5f * v.pixelSpread / rayLength * slope);
          // Only a point that lay inside the previous image has a history.
          if (fx >= -0.5f && fy >= -0.5f && fx <= static_cast<float>(prevW) - 0.5f && fy <= static_cast<float>(prevH) - 0.5f) {
            const float x0f = std::floor(fx), y0f = std::floor(fy);
            const float tx = fx - x0f, ty = fy - y0f;
            const auto x0 = static_cast<std::int64_t>(x0f), y0 = static_cast<std::int64_t>(y0f);
            std::array<float, 4> weights{(1 - tx) * (1 - ty), tx * (1 - ty), (1 - tx) * ty, tx * ty};
            if (!v.linear) weights = {tx < 0.5f && ty < 0.5f ? 1.0f : 0.0f, tx >= 0.5f && ty < 0.5f ? 1.0f : 0.0f,
                                      tx < 0.5f && ty >= 0.5f ? 1.0f : 0.0f, tx >= 0.5f && ty >= 0.5f ? 1.0f : 0.0f};
            for (int i = 0; i < 4; ++i) {
              const std::int64_t qx = x0 + (i & 1), qy = y0 + (i >> 1);
              if (weights[i] <= 0.0f || qx < 0 || qy < 0 || qx >= prevW || qy >= prevH) continue;
              const auto px = static_cast<std::size_t>(qx);
              const auto py = static_cast<std::uint32_t>(qy);
              const F4* geometryTexel = v.previousTexel(0, px, py);
              if (!geometryTexel) continue;
              const F4 before = *geometryTexel;
              const float sameFacing = geo[0] * before[0] + geo[1] * before[1] + geo[2] * before[2];
              if (before[3] == 0.0f || std::fabs(before[3] - expectedZ) > tolerance || sameFacing < 0.8f) continue;
              for (int h = 0; h < 5; ++h) {
                const F4* texel = v.previousTexel(1 + h, px, py);
                if (!texel) return;
                const F4 value = *texel;
                for (int c = 0; c < 4; ++c) history[h][c] += weights[i] * value[c];
              }
              found += weights[i];
            }
          }
        }
      }
      // Too little of the footprint left: the history starts again here.
      F4 slowD{d[0], d[1], d[2], 1.0f}, fastD = d, slowS{s[0], s[1], s[2], 1.0f}, fastS = s;
      F4 moments{lumD, lumD * lumD, lumS, lumS * lumS};
      if (found > 0.05f) {
        const float inv = 1.0f / found;
        for (F4& h : history) {
          for (float& c : h) c *= inv;
        }
        const auto blend = [](float a, float b, float t) { return a + (b - a) * t; };
        const float framesD = std::min(history[0][3] + 1.0f, static_cast<float>(k.maxFrames[0]));
        const float framesS = std::min(history[2][3] + 1.0f, static_cast<float>(k.maxFrames[1]));
        const float fastFramesD = std::min(framesD, static_cast<float>(k.maxFastFrames[0]));
        const float fastFramesS = std::min(framesS, static_cast<float>(k.maxFastFrames[1]));
        for (int c = 0; c < 3; ++c) {
          slowD[c] = blend(history[0][c], d[c], 1.0f / framesD);
          fastD[c] = blend(history[1][c], d[c], 1.0f / fastFramesD);
          slowS[c] = blend(history[2][c], s[c], 1.0f / framesS);
          fastS[c] = blend(history[3][c], s[c], 1.0f / fastFramesS);
        }
        slowD[3] = framesD;
        slowS[3] = framesS;
        fastD[3] = d[3] > 0.0f ? blend(history[1][3], d[3], 1.0f / fastFramesD) : history[1][3];
        fastS[3] = s[3] > 0.0f ? blend(history[3][3], s[3], 1.0f / fastFramesS) : history[3][3];
        moments = {blend(history[4][0], moments[0], 1.0f / framesD), blend(history[4][1], moments[1], 1.0f / framesD),
                   blend(history[4][2], moments[2], 1.0f / framesS), blend(history[4][3], moments[3], 1.0f / framesS)};
      }
      out[0][x] = slowD;
      out[1][x] = fastD;
      out[2][x] = slowS;
      out[3][x] = fastS;
      out[4][x] = moments;
    }
  }
}

// --- history clamping and variance ------------------------------------------------------------------

// One column's sums over three rows for the history clamp: the fast histories and their squares, and
// this frame's luminances (diffuse, its square, specular, its square) and the count of texels.
struct ClampColumn {
  V4 fastD{}, fastD2{}, fastS{}, fastS2{}, luma{};
  float n = 0.0f;
};

void relaxHistoryClamping(const DispatchContext& ctx, GroupId g) {
  const auto& v = ctx.shared<PassViews<6, 5>>();
  if (!v.ok) return;
  const Constants& k = v.k;
  const Texture2D& geometryTex = v.in[0];
  const TileRect r = tileOf(g, k, v.out[0].width(), v.out[0].height());
  const std::uint32_t w = std::min(k.rectSize[0], geometryTex.width()), h = std::min(k.rectSize[1], geometryTex.height());
  if (r.x0 >= r.x1 || r.y0 >= r.y1) return;
  const Runs runs = runsOf(ctx, g, r, std::min(k.rectSize[0], v.out[0].width()), std::min(k.rectSize[1], v.out[0].height()));
  for (const Run& run : runs) {
    const std::uint32_t y = run.y;
    const auto geometry = v.in[0].row<F4>(y), moments = v.in[3].row<F4>(y);
    const auto slowD = v.out[0].row<F4>(y), slowS = v.out[1].row<F4>(y);
    const auto outD = v.out[2].row<F4>(y), outS = v.out[3].row<F4>(y);
    const auto hits = v.out[4].row<std::array<float, 2>>(y);
    if (geometry.empty() || moments.empty() || slowD.empty() || slowS.empty() || outD.empty() || outS.empty() || hits.empty()) return;
    std::array<std::span<F4>, 3> fastRowsD, fastRowsS, inputRowsD, inputRowsS, geometryRows;
    for (int j = 0; j < 3; ++j) {
      const auto yy = static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::int64_t{y} + j - 1, 0, h - 1));
      fastRowsD[j] = v.in[1].row<F4>(yy);
      fastRowsS[j] = v.in[2].row<F4>(yy);
      inputRowsD[j] = v.in[4].row<F4>(yy);
      inputRowsS[j] = v.in[5].row<F4>(yy);
      geometryRows[j] = v.in[0].row<F4>(yy);
      if (fastRowsD[j].empty() || fastRowsS[j].empty() || inputRowsD[j].empty() || inputRowsS[j].empty() ||
          geometryRows[j].empty())
        return;
    }
    // Each column's sums over the three rows (same surface only), for the columns of the run and a
    // border of one: a pixel adds the three columns around it.
    std::array<ClampColumn, kTile * kTile + 2> columns;
    for (std::uint32_t i = 0; i <= run.x1 - run.x0 + 1; ++i) {
      const auto xx = static_cast<std::size_t>(std::clamp<std::int64_t>(std::int64_t{run.x0} + i - 1, 0, w - 1));
      ClampColumn c{};
      for (int j = 0; j < 3; ++j) {
        if (geometryRows[j][xx][3] == 0.0f) continue;
        V4 a, b;
        __builtin_memcpy(&a, &fastRowsD[j][xx], sizeof(V4));
        __builtin_memcpy(&b, &fastRowsS[j][xx], sizeof(V4));
        c.fastD += a;
        c.fastD2 += a * a;
        c.fastS += b;
        c.fastS2 += b * b;
        const F4& da = inputRowsD[j][xx];
        const F4& db = inputRowsS[j][xx];
        const float l[2] = {luma(da[0], da[1], da[2]), luma(db[0], db[1], db[2])};
        c.luma += V4{l[0], l[0] * l[0], l[1], l[1] * l[1]};
        c.n += 1.0f;
      }
      columns[i] = c;
    }
    for (std::uint32_t x = run.x0; x < run.x1; ++x) {
      const F4 centreFastD = fastRowsD[1][x], centreFastS = fastRowsS[1][x];
      hits[x] = {centreFastD[3], centreFastS[3]};
      if (geometry[x][3] == 0.0f) {
        outD[x] = {slowD[x][0], slowD[x][1], slowD[x][2], 0.0f};
        outS[x] = {slowS[x][0], slowS[x][1], slowS[x][2], 0.0f};
        continue;
      }
      // Statistics of the fast history around, and of this frame's luminance (same surface only).
      // The fast histories' sums in four lanes (the fourth, hit distances, unused).
      const std::size_t li = x - run.x0 + 1;
      const ClampColumn& c0 = columns[li - 1];
      const ClampColumn& c1 = columns[li];
      const ClampColumn& c2 = columns[li + 1];
      const V4 fastD = c0.fastD + c1.fastD + c2.fastD, fastD2 = c0.fastD2 + c1.fastD2 + c2.fastD2;
      const V4 fastS = c0.fastS + c1.fastS + c2.fastS, fastS2 = c0.fastS2 + c1.fastS2 + c2.fastS2;
      const V4 lum = c0.luma + c1.luma + c2.luma;
      const float lumD = lum[0], lumD2 = lum[1], lumS = lum[2], lumS2 = lum[3];
      const float n = c0.n + c1.n + c2.n;
      const std::array<float, 3> sumD{fastD[0], fastD[1], fastD[2]}, sumD2{fastD2[0], fastD2[1], fastD2[2]};
      const std::array<float, 3> sumS{fastS[0], fastS[1], fastS[2]}, sumS2{fastS2[0], fastS2[1], fastS2[2]};
      const float inv = 1.0f / n;
      F4 clampedD = slowD[x], clampedS = slowS[x];
      for (int c = 0; c < 3; ++c) {
        const float meanD = sumD[c] * inv, meanS = sumS[c] * inv;
        const float sigmaD = std::sqrt(std::max(0.0f, sumD2[c] * inv - meanD * meanD));
        const float sigmaS = std::sqrt(std::max(0.0f, sumS2[c] * inv - meanS * meanS));
        clampedD[c] = std::clamp(clampedD[c], meanD - k.clampSigmaScale * sigmaD, meanD + k.clampSigmaScale * sigmaD);
        clampedS[c] = std::clamp(clampedS[c], meanS - k.clampSigmaScale * sigmaS, meanS + k.clampSigmaScale * sigmaS);
      }
      slowD[x] = clampedD;
      slowS[x] = clampedS;
      // Variance of one frame's luminance, over time once the history is long enough, else over the
      // neighbourhood; then of the mean of the frames accumulated.
      const float framesD = std::max(1.0f, clampedD[3]), framesS = std::max(1.0f, clampedS[3]);
      const F4 mo = moments[x];
      const float threshold = static_cast<float>(k.varianceHistoryThreshold);
      float varianceD = std::max(0.0f, mo[1] - mo[0] * mo[0]);
      float varianceS = std::max(0.0f, mo[3] - mo[2] * mo[2]);
      if (framesD < threshold) varianceD = std::max(varianceD, lumD2 * inv - lumD * inv * lumD * inv);
      if (framesS < threshold) varianceS = std::max(varianceS, lumS2 * inv - lumS * inv * lumS * inv);
      outD[x] = {clampedD[0], clampedD[1], clampedD[2], std::max(0.0f, varianceD / framesD)};
      outS[x] = {clampedS[0], clampedS[1], clampedS[2], std::max(0.0f, varianceS / framesS)};
    }
  }
}

// --- a-trous -----------------------------------------------------------------------------------------


// What the taps of one group read, as planes (structure of arrays), and which pixels the group filters.
// A group filters the pixels of its 8 x 8 tile; its taps reach, below a step of 8, one square of
// 8 + 2 step, from 8 on three bands of 8 each way. From a step of 4 on, inside a block of 2 step x
// 8 step pixels that the rectangle holds whole, the groups of the block share its pixels out
// differently: a group takes the rows y0 + step j (j 0..7) and in each the runs of four from x0 and
// from x0 + step, so that its taps reach 10 rows and four runs of four columns, far fewer than the
// bands would (each pixel of the block still belongs to one group). Taps beyond the rectangle's edges
// are mirrored back into it, so a gradient is filtered from both sides there too.
struct AtrousLayout {
  static constexpr int kSide = 24;
  int columns = 0, rows = 0;
  // Coordinates of the planes' columns and rows, before mirroring.
  std::int64_t columnX[kSide] = {}, rowY[kSide] = {};
  // Plane column of the tap at offset -1, 0, 1 (times the step) of lane 0, plane row of that of row 0.
  int columnTap[3] = {}, rowTap[3] = {};
  // The pixels filtered: lanes 0..3 from runX[0] on, 4..7 from runX[1] on (lanes in all), row j at
  // pixelY[j] (pixelRows in all).
  std::uint32_t runX[2] = {}, pixelY[kTile] = {};
  std::uint32_t lanes = 0, pixelRows = 0;

  // The layout of group g over a rectangle of w x h pixels (its tile r).
  void layOut(GroupId g, std::uint32_t stepIn, std::uint32_t w, std::uint32_t h, const TileRect& r) {
    const int step = static_cast<int>(std::max(1u, std::min(stepIn, 1u << 20)));
    if (step >= 4) {
      const std::uint32_t blockWidth = 2 * static_cast<std::uint32_t>(step), blockHeight = kTile * static_cast<std::uint32_t>(step);
      const std::uint32_t blockX = g.x * kTile / blockWidth * blockWidth, blockY = g.y / static_cast<std::uint32_t>(step) * blockHeight;
      if (std::uint64_t{blockX} + blockWidth <= w && std::uint64_t{blockY} + blockHeight <= h) {
        const std::uint32_t x0 = blockX + g.x * kTile % blockWidth / 2, y0 = blockY + g.y % static_cast<std::uint32_t>(step);
        columns = 16;
        rows = kTile + 2;
        for (int k = 0; k < columns; ++k) columnX[k] = std::int64_t{x0} + k % 4 + std::int64_t{step} * (k / 4 - 1);
        for (int j = 0; j < rows; ++j) rowY[j] = std::int64_t{y0} + std::int64_t{step} * (j - 1);
        for (int o = 0; o < 3; ++o) columnTap[o] = 4 * o, rowTap[o] = o;
        runX[0] = x0;
        runX[1] = x0 + static_cast<std::uint32_t>(step);
        for (std::uint32_t j = 0; j < kTile; ++j) pixelY[j] = y0 + static_cast<std::uint32_t>(step) * j;
        lanes = pixelRows = kTile;
        return;
      }
    }
    const bool bands = step >= 8;
    columns = rows = bands ? 24 : 8 + 2 * step;
    for (int k = 0; k < columns; ++k) {
      columnX[k] = bands ? r.x0 + (k / 8 - 1) * std::int64_t{step} + k % 8 : std::int64_t{r.x0} - step + k;
      rowY[k] = bands ? r.y0 + (k / 8 - 1) * std::int64_t{step} + k % 8 : std::int64_t{r.y0} - step + k;
    }
    for (int o = 0; o < 3; ++o) columnTap[o] = rowTap[o] = bands ? 8 * o : step * o;
    runX[0] = r.x0;
    runX[1] = r.x0 + 4;
    for (std::uint32_t j = 0; j < kTile; ++j) pixelY[j] = r.y0 + j;
    lanes = r.x1 - r.x0;
    pixelRows = r.y1 - r.y0;
  }
  // Whether the group's pixels are its own tile.
  bool ownTile() const { return runX[1] == runX[0] + 4 && (pixelRows < 2 || pixelY[1] == pixelY[0] + 1); }
};

struct AtrousTile : AtrousLayout {
  using Plane = float[kSide][kSide];
  alignas(32) Plane nx, ny, nz, z, px, py, pz, rough, lumD, lumS;
  alignas(32) Plane d[4], s[4];
  // Whether any texel the taps reach holds a diffuse (specular) value other than +0: most surfaces
  // carry one of the two channels only, and a channel of zeros over all the taps filters to itself.
  bool anyDiffuse = true, anySpecular = true;
};

inline std::int64_t mirrored(std::int64_t v, std::int64_t n) {
  if (v < 0) v = -v;
  if (v >= n) v = 2 * n - 2 - v;
  return std::clamp<std::int64_t>(v, 0, n - 1);
}

struct AtrousViews : PassViews<7, 2> {
  bool halfOutput = false;
  float cosLobe[2] = {};
  explicit AtrousViews(const DispatchContext& ctx) : PassViews(ctx) {
    halfOutput = out[0].format() == DXGI_FORMAT_R16G16B16A16_FLOAT;
    ok = ok && (halfOutput ? out[0].texelBytes() == 8 && out[1].texelBytes() == 8 : out[0].texelBytes() == 16 && out[1].texelBytes() == 16);
    for (int i = 0; i < 2; ++i) cosLobe[i] = std::cos(k.lobeAngleFraction[i] * std::numbers::pi_v<float> * 0.5f);
  }

  // Fills the tile's planes (laid out already), four columns at a time (four texels turned into four
  // planes); false when a row cannot be read.
  bool gather(std::uint32_t w, std::uint32_t h, const AtrousLayout& next, AtrousTile& t) const {
    const int columnCount = (t.columns + 3) / 4 * 4;
    std::size_t columns[AtrousTile::kSide] = {};
    for (int c = 0; c < columnCount; ++c) {
      const std::int64_t x = c < t.columns ? t.columnX[c] : t.columnX[t.columns - 1] + (c - t.columns + 1);
      columns[c] = static_cast<std::size_t>(mirrored(x, w));
    }
    // The next group of the row (next) mostly reads the same rows a little further on. Each row is a
    // stream of its own, more than the processor's prefetcher follows, so its texels are asked for
    // while this group's turn into planes.
    std::size_t ahead[AtrousTile::kSide] = {};
    int aheadCount = 0;
    I4 bitsD{}, bitsS{};
    for (int c = 0; c < next.columns; c += 4) ahead[aheadCount++] = static_cast<std::size_t>(mirrored(next.columnX[c], w));
    for (int r = 0; r < t.rows; ++r) {
      const auto y = static_cast<std::uint32_t>(mirrored(t.rowY[r], h));
      const auto geometry = in[0].row<F4>(y), surface = in[1].row<F4>(y), diffuse = in[2].row<F4>(y), specular = in[3].row<F4>(y);
      if (geometry.size() < w || surface.size() < w || diffuse.size() < w || specular.size() < w) return false;
      for (int a = 0; a < aheadCount; ++a) {
        __builtin_prefetch(&geometry[ahead[a]]);
        __builtin_prefetch(&surface[ahead[a]]);
        __builtin_prefetch(&diffuse[ahead[a]]);
        __builtin_prefetch(&specular[ahead[a]]);
      }
      for (int c = 0; c < columnCount; c += 4) {
        const std::size_t* at = columns + c;
        transposeInto(geometry, at, &t.nx[r][c], &t.ny[r][c], &t.nz[r][c], &t.z[r][c]);
        transposeInto(surface, at, &t.px[r][c], &t.py[r][c], &t.pz[r][c], &t.rough[r][c]);
        transposeInto(diffuse, at, &t.d[0][r][c], &t.d[1][r][c], &t.d[2][r][c], &t.d[3][r][c]);
        transposeInto(specular, at, &t.s[0][r][c], &t.s[1][r][c], &t.s[2][r][c], &t.s[3][r][c]);
      }
      for (int c = 0; c < columnCount; c += 4) {
        const auto at = [&](const AtrousTile::Plane& p) {
          V4 l;
          __builtin_memcpy(&l, &p[r][c], sizeof(l));
          return l;
        };
        const V4 lumD = luma4(at(t.d[0]), at(t.d[1]), at(t.d[2])), lumS = luma4(at(t.s[0]), at(t.s[1]), at(t.s[2]));
        __builtin_memcpy(&t.lumD[r][c], &lumD, sizeof(lumD));
        __builtin_memcpy(&t.lumS[r][c], &lumS, sizeof(lumS));
        for (int ch = 0; ch < 4; ++ch) {
          bitsD |= reinterpret_cast<I4>(at(t.d[ch]));
          bitsS |= reinterpret_cast<I4>(at(t.s[ch]));
        }
      }
    }
    const auto any = [](I4 bits) { return (bits[0] | bits[1] | bits[2] | bits[3]) != 0; };
    t.anyDiffuse = any(bitsD);
    t.anySpecular = any(bitsS);
    return true;
  }

 private:
  // Texels at[0..3] of a row as four planes of four lanes.
  static void transposeInto(std::span<const F4> row, const std::size_t* at, float* p0, float* p1, float* p2, float* p3) {
    V4 a, b, c, d;
    __builtin_memcpy(&a, &row[at[0]], sizeof(V4));
    __builtin_memcpy(&b, &row[at[1]], sizeof(V4));
    __builtin_memcpy(&c, &row[at[2]], sizeof(V4));
    __builtin_memcpy(&d, &row[at[3]], sizeof(V4));
    const V4 ab0 = __builtin_shufflevector(a, b, 0, 4, 1, 5), cd0 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
    const V4 ab1 = __builtin_shufflevector(a, b, 2, 6, 3, 7), cd1 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
    const V4 q0 = __builtin_shufflevector(ab0, cd0, 0, 1, 4, 5), q1 = __builtin_shufflevector(ab0, cd0, 2, 3, 6, 7);
    const V4 q2 = __builtin_shufflevector(ab1, cd1, 0, 1, 4, 5), q3 = __builtin_shufflevector(ab1, cd1, 2, 3, 6, 7);
    __builtin_memcpy(p0, &q0, sizeof(V4));
    __builtin_memcpy(p1, &q1, sizeof(V4));
    __builtin_memcpy(p2, &q2, sizeof(V4));
    __builtin_memcpy(p3, &q3, sizeof(V4));
  }
};

inline V8 max8(V8 a, V8 b) { return a > b ? a : b; }
inline V8 min8(V8 a, V8 b) { return a < b ? a : b; }
inline V8 clamp018(V8 v) { return min8(max8(v, splat(0.0f)), splat(1.0f)); }
// A luminance weight that falls like e^-x and reaches 0 at x = 4: (1 - x / 4)^4.
inline V8 falloff8(V8 x) {
  const V8 a = max8(1.0f - 0.25f * x, splat(0.0f));
  const V8 b = a * a;
  return b * b;
}

using D4 = double __attribute__((vector_size(32)));
inline V4 lowHalf(V8 v) { return __builtin_shufflevector(v, v, 0, 1, 2, 3); }
inline V4 highHalf(V8 v) { return __builtin_shufflevector(v, v, 4, 5, 6, 7); }
inline V8 joined(V4 low, V4 high) { return __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7); }
// Square roots of lanes of at least 0.
inline V8 sqrt8(V8 v) {
  return joined(reinterpret_cast<V4>(_mm_sqrt_ps(reinterpret_cast<__m128>(lowHalf(v)))),
                reinterpret_cast<V4>(_mm_sqrt_ps(reinterpret_cast<__m128>(highHalf(v)))));
}
// Cosines of lanes in [-pi/2, pi/2]: the series to the x^20 term, in double (its error there stays
// below 1e-16), rounded once to float, which gives the correctly rounded cosine of every float of that
// range. Lanes beyond it take std::cos.
inline D4 cosineSeries(D4 x) {
  constexpr double kTerms[11] = {1.0, -1.0 / 2, 1.0 / 24, -1.0 / 720, 1.0 / 40320, -1.0 / 3628800, 1.0 / 479001600,
                                 -1.0 / 87178291200.0, 1.0 / 20922789888000.0, -1.0 / 6402373705728000.0,
                                 1.0 / 2432902008176640000.0};
  const D4 y = x * x;
  D4 sum = D4{} + kTerms[10];
  for (int i = 9; i >= 0; --i) sum = sum * y + kTerms[i];
  return sum;
}
inline V8 cos8(V8 x) {
  const auto half = [](V4 v) { return __builtin_convertvector(cosineSeries(__builtin_convertvector(v, D4)), V4); };
  V8 c = joined(half(lowHalf(x)), half(highHalf(x)));
  for (std::uint32_t l = 0; l < kTile; ++l) {
    if (!(std::fabs(x[l]) <= std::numbers::pi_v<float> * 0.5f)) c[l] = std::cos(x[l]);
  }
  return c;
}

// The weighted sums of the 3 x 3 taps around the pixels of tile row ly: weights and radiance sums,
// diffuse then specular, variance sums as w^2 var; and the centre tap's own weights.
struct RowSums {
  alignas(32) float weightD[kTile], weightS[kTile], d[4][kTile], s[4][kTile];
  alignas(32) float centreD[kTile], centreS[kTile];
};

constexpr float kSpline[3] = {0.25f, 0.5f, 0.25f};

// What the taps of tile row ly are weighed against, from its centre lanes: luminance scales from the
// variance averaged over the taps on a surface (which steadies its estimate), the specular lobe, the
// roughness and plane tolerances.
struct CentreLanes {
  V8 invPhiD, invPhiS, roughness, cosSpec, invSpecLobe, invRough, invPlane, nx, ny, nz, px, py, pz, lumD, lumS;
};

// Only the lanes of the channels asked for (kDiffuse, kSpecular) are worked out; the others stay 0.
template <bool kDiffuse = true, bool kSpecular = true>
inline CentreLanes centreLanes(const AtrousTile& t, const Constants& k, int ly) {
  const int cr = t.rowTap[1] + ly, cc = t.columnTap[1];
  V8 varianceD{}, varianceS{}, varianceWeight{};
  for (int tap = 0; tap < 9; ++tap) {
    const int qr = t.rowTap[tap / 3] + ly, qc = t.columnTap[tap % 3];
    const V8 weight = load8(&t.z[qr][qc]) != 0.0f ? splat(kSpline[tap / 3] * kSpline[tap % 3]) : splat(0.0f);
    if constexpr (kDiffuse) varianceD += weight * load8(&t.d[3][qr][qc]);
    if constexpr (kSpecular) varianceS += weight * load8(&t.s[3][qr][qc]);
    varianceWeight += weight;
  }
  const V8 invVarianceWeight = varianceWeight > 0.0f ? 1.0f / varianceWeight : splat(0.0f);
  CentreLanes c{};
  c.roughness = load8(&t.rough[cr][cc]);
  if constexpr (kDiffuse) {
    const V8 meanVarianceD = max8(varianceD * invVarianceWeight, splat(0.0f));
    c.invPhiD = 1.0f / (k.phiLuminance[0] * sqrt8(meanVarianceD) + 1e-4f);
    c.lumD = load8(&t.lumD[cr][cc]);
  }
  if constexpr (kSpecular) {
    const V8 meanVarianceS = max8(varianceS * invVarianceWeight, splat(0.0f));
    const V8 lobeAngle = min8(splat(1.0f), k.lobeAngleFraction[1] * max8(c.roughness, splat(0.1f)) * 2.0f) *
                         (std::numbers::pi_v<float> * 0.5f);
    c.invPhiS = 1.0f / (k.phiLuminance[1] * sqrt8(meanVarianceS) + 1e-4f);
    c.cosSpec = cos8(lobeAngle);
    c.invSpecLobe = 1.0f / (1.0f - c.cosSpec + 1e-6f);
    c.lumS = load8(&t.lumS[cr][cc]);
  }
  c.invRough = 1.0f / (k.roughnessFraction * max8(c.roughness, splat(0.05f)) + 1e-3f);
  c.invPlane = 1.0f / (abs8(load8(&t.z[cr][cc])) * k.planeDistanceSensitivity + 1e-6f);
  c.nx = load8(&t.nx[cr][cc]), c.ny = load8(&t.ny[cr][cc]), c.nz = load8(&t.nz[cr][cc]);
  c.px = load8(&t.px[cr][cc]), c.py = load8(&t.py[cr][cc]), c.pz = load8(&t.pz[cr][cc]);
  return c;
}

// The weights of a tap (plane row qr, column qc) apart from the facing test: the spline's times the
// distance to the centre's plane (0 off the surfaces), the luminance weights and the roughness
// weight; and the cosine between the tap's normal and the centre's.
struct TapWeights {
  V8 facing, geometry, lumD, lumS, rough;
};

// Only the weights of the channels asked for are worked out; the others stay 0.
template <bool kDiffuse = true, bool kSpecular = true>
inline TapWeights tapWeights(const AtrousTile& t, const Constants& k, const CentreLanes& c, int qr, int qc, float spline) {
  TapWeights w{};
  w.facing = c.nx * load8(&t.nx[qr][qc]) + c.ny * load8(&t.ny[qr][qc]) + c.nz * load8(&t.nz[qr][qc]);
  const V8 plane = abs8(c.nx * (load8(&t.px[qr][qc]) - c.px) + c.ny * (load8(&t.py[qr][qc]) - c.py) +
                        c.nz * (load8(&t.pz[qr][qc]) - c.pz));
  w.geometry = (load8(&t.z[qr][qc]) != 0.0f ? splat(spline) : splat(0.0f)) * clamp018(1.0f - plane * c.invPlane);
  if constexpr (kDiffuse) {
    w.lumD = max8(splat(k.minLuminanceWeight[0]), falloff8(abs8(load8(&t.lumD[qr][qc]) - c.lumD) * c.invPhiD));
  }
  if constexpr (kSpecular) {
    w.lumS = max8(splat(k.minLuminanceWeight[1]), falloff8(abs8(load8(&t.lumS[qr][qc]) - c.lumS) * c.invPhiS));
  }
  w.rough = clamp018(1.0f - abs8(load8(&t.rough[qr][qc]) - c.roughness) * c.invRough);
  return w;
}

// Weighted sums of taps, diffuse then specular.
struct TapSums {
  V8 wD{}, wS{}, d[4]{}, s[4]{};
  void add(const AtrousTile& t, int qr, int qc, V8 wd, V8 ws) {
    addDiffuse(t, qr, qc, wd);
    addSpecular(t, qr, qc, ws);
  }
  void addDiffuse(const AtrousTile& t, int qr, int qc, V8 wd) {
    wD += wd;
    for (int c = 0; c < 3; ++c) d[c] += wd * load8(&t.d[c][qr][qc]);
    d[3] += wd * wd * load8(&t.d[3][qr][qc]);
  }
  void addSpecular(const AtrousTile& t, int qr, int qc, V8 ws) {
    wS += ws;
    for (int c = 0; c < 3; ++c) s[c] += ws * load8(&t.s[c][qr][qc]);
    s[3] += ws * ws * load8(&t.s[3][qr][qc]);
  }
};

// The channels a row filters. A row whose pixels are all passed through (view z 0) filters neither:
// resolveRow keeps their values whatever the sums. A channel that holds only +0 over all the taps
// (see AtrousTile::anyDiffuse) filters to +0 wherever its weight leaves a finite scale, which is +0 as
// it stands; its sums stay 0, so resolveRow keeps it.
struct RowChannels {
  bool diffuse = true, specular = true;
};

// Inlined into each build of filterRow, so that it is compiled for that build's processor.
template <bool kDiffuse, bool kSpecular>
__attribute__((always_inline)) inline void filterRowOf(const AtrousTile& t, const Constants& k, float cosDiffuse, int ly,
                                                        RowSums& out) {
  const float invDiffuseLobe = 1.0f / (1.0f - cosDiffuse + 1e-6f);
  const CentreLanes c = centreLanes<kDiffuse, kSpecular>(t, k, ly);
  TapSums sums{};
  for (int tap = 0; tap < 9; ++tap) {
    const int qr = t.rowTap[tap / 3] + ly, qc = t.columnTap[tap % 3];
    const TapWeights w = tapWeights<kDiffuse, kSpecular>(t, k, c, qr, qc, kSpline[tap / 3] * kSpline[tap % 3]);
    if constexpr (kDiffuse) {
      const V8 normalD = clamp018((w.facing - cosDiffuse) * invDiffuseLobe);
      const V8 wd = w.geometry * normalD * w.lumD;
      if (tap == 4) __builtin_memcpy(out.centreD, &wd, sizeof(wd));
      sums.addDiffuse(t, qr, qc, wd);
    }
    if constexpr (kSpecular) {
      const V8 normalS = clamp018((w.facing - c.cosSpec) * c.invSpecLobe);
      const V8 ws = w.geometry * normalS * w.lumS * w.rough;
      if (tap == 4) __builtin_memcpy(out.centreS, &ws, sizeof(ws));
      sums.addSpecular(t, qr, qc, ws);
    }
  }
  if constexpr (!kDiffuse) __builtin_memset(out.centreD, 0, sizeof(out.centreD));
  if constexpr (!kSpecular) __builtin_memset(out.centreS, 0, sizeof(out.centreS));
  __builtin_memcpy(out.weightD, &sums.wD, sizeof(sums.wD));
  __builtin_memcpy(out.weightS, &sums.wS, sizeof(sums.wS));
  for (int ch = 0; ch < 4; ++ch) {
    __builtin_memcpy(out.d[ch], &sums.d[ch], sizeof(sums.d[ch]));
    __builtin_memcpy(out.s[ch], &sums.s[ch], sizeof(sums.s[ch]));
  }
}

__attribute__((target_clones("arch=x86-64-v3", "default")))
void filterRow(const AtrousTile& t, const Constants& k, float cosDiffuse, int ly, RowChannels channels, RowSums& out) {
  if (channels.diffuse && channels.specular) {
    filterRowOf<true, true>(t, k, cosDiffuse, ly, out);
  } else if (channels.diffuse) {
    filterRowOf<true, false>(t, k, cosDiffuse, ly, out);
  } else if (channels.specular) {
    filterRowOf<false, true>(t, k, cosDiffuse, ly, out);
  } else {
    filterRowOf<false, false>(t, k, cosDiffuse, ly, out);
  }
}

// A pixel with a short history whose neighbours all face another way (a silhouette, a face of a thin
// object that no other pixel sees) would keep its own few samples, which may all have missed the
// light where the surface is lit. There the first pass also counts the neighbours on the pixel's plane
// whatever their facing, and whatever their luminance (the pixel's own, of a sample or two, tells
// little): by the weights of the spline and the plane (and the roughness for specular), times a share
// per lane (shareOfD, shareOfS) that falls from 1 where the facing and luminance tests left the
// neighbours no weight to 0 where they left them all of it. The sums gain what they give.
__attribute__((target_clones("arch=x86-64-v3", "default")))
void addAcrossFacing(const AtrousTile& t, const Constants& k, int ly, const float* shareOfD, const float* shareOfS,
                     RowSums& out) {
  const CentreLanes c = centreLanes(t, k, ly);
  const V8 shareD = load8(shareOfD), shareS = load8(shareOfS);
  TapSums sums{};
  for (int tap = 0; tap < 9; ++tap) {
    if (tap == 4) continue;
    const int qr = t.rowTap[tap / 3] + ly, qc = t.columnTap[tap % 3];
    const TapWeights w = tapWeights(t, k, c, qr, qc, kSpline[tap / 3] * kSpline[tap % 3]);
    sums.add(t, qr, qc, shareD * w.geometry, shareS * w.geometry * w.rough);
  }
  const auto gain = [](float* to, V8 value) {
    const V8 sum = load8(to) + value;
    __builtin_memcpy(to, &sum, sizeof(sum));
  };
  gain(out.weightD, sums.wD);
  gain(out.weightS, sums.wS);
  for (int ch = 0; ch < 4; ++ch) {
    gain(out.d[ch], sums.d[ch]);
    gain(out.s[ch], sums.s[ch]);
  }
}

// The filtered radiance of a tile row as planes (diffuse, specular; variance in the fourth): the sums
// divided by their weights, variance by the weight squared; pixels passed through, or left without
// weight, keep their value.
struct RowOut {
  V8 d[4], s[4];
};

// a where the mask is set, else b.
inline V8 select8(I8 mask, V8 a, V8 b) { return reinterpret_cast<V8>((mask & reinterpret_cast<I8>(a)) | (~mask & reinterpret_cast<I8>(b))); }

__attribute__((target_clones("arch=x86-64-v3", "default")))
void resolveRow(const AtrousTile& t, const RowSums& sums, int cr, int c0, RowOut& out) {
  const I8 filtered = load8(&t.z[cr][c0]) != 0.0f;
  const V8 weightD = load8(sums.weightD), weightS = load8(sums.weightS);
  const V8 invD = select8(filtered & (weightD > 0.0f), 1.0f / weightD, splat(0.0f));
  const V8 invS = select8(filtered & (weightS > 0.0f), 1.0f / weightS, splat(0.0f));
  const I8 keepD = invD > 0.0f, keepS = invS > 0.0f;
  for (int c = 0; c < 4; ++c) {
    const V8 scaleD = c == 3 ? invD * invD : invD, scaleS = c == 3 ? invS * invS : invS;
    out.d[c] = select8(keepD, load8(sums.d[c]) * scaleD, load8(&t.d[c][cr][c0]));
    out.s[c] = select8(keepS, load8(sums.s[c]) * scaleS, load8(&t.s[c][cr][c0]));
  }
}

// Four planes of eight lanes as eight texels.
inline void interleave(const V8 (&planes)[4], F4* out) {
  for (int half = 0; half < 2; ++half) {
    const V4 a = half ? highHalf(planes[0]) : lowHalf(planes[0]), b = half ? highHalf(planes[1]) : lowHalf(planes[1]);
    const V4 c = half ? highHalf(planes[2]) : lowHalf(planes[2]), d = half ? highHalf(planes[3]) : lowHalf(planes[3]);
    const V4 ab0 = __builtin_shufflevector(a, b, 0, 4, 1, 5), cd0 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
    const V4 ab1 = __builtin_shufflevector(a, b, 2, 6, 3, 7), cd1 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
    const V4 texels[4] = {__builtin_shufflevector(ab0, cd0, 0, 1, 4, 5), __builtin_shufflevector(ab0, cd0, 2, 3, 6, 7),
                          __builtin_shufflevector(ab1, cd1, 0, 1, 4, 5), __builtin_shufflevector(ab1, cd1, 2, 3, 6, 7)};
    __builtin_memcpy(out + 4 * half, texels, sizeof(texels));
  }
}

// Four planes of eight lanes (radiance, hit distance) as eight half texels, each value as floatToHalf
// gives it.
__attribute__((target("avx,f16c"))) void halfTexelsF16c(const V8 (&planes)[4], H4* out) {
  __m128i h[4];
  for (int c = 0; c < 4; ++c) {
    __m256 v;
    __builtin_memcpy(&v, &planes[c], sizeof(v));
    const __m256 clamped = _mm256_min_ps(_mm256_set1_ps(65504.0f), _mm256_max_ps(_mm256_set1_ps(-65504.0f), v));
    // Every NaN as the one quiet NaN floatToHalf gives.
    const __m256 nan = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fc00000));
    h[c] = _mm256_cvtps_ph(_mm256_blendv_ps(nan, clamped, _mm256_cmp_ps(v, v, _CMP_ORD_Q)), _MM_FROUND_TO_NEAREST_INT);
  }
  const __m128i rg0 = _mm_unpacklo_epi16(h[0], h[1]), rg1 = _mm_unpackhi_epi16(h[0], h[1]);
  const __m128i ba0 = _mm_unpacklo_epi16(h[2], h[3]), ba1 = _mm_unpackhi_epi16(h[2], h[3]);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi32(rg0, ba0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2), _mm_unpackhi_epi32(rg0, ba0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpacklo_epi32(rg1, ba1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 6), _mm_unpackhi_epi32(rg1, ba1));
}

void halfTexels(const V8 (&planes)[4], H4* out) {
  static const bool f16c = platform::processorHasF16c();
  if (f16c) {
    halfTexelsF16c(planes, out);
    return;
  }
  for (std::uint32_t l = 0; l < kTile; ++l) {
    out[l] = {floatToHalf(planes[0][l]), floatToHalf(planes[1][l]), floatToHalf(planes[2][l]), floatToHalf(planes[3][l])};
  }
}

// A few texels copied one by one (a copy of a length known only at run time goes through a string
// instruction that takes long to start).
template <typename T>
inline void copyTexels(const T* from, T* to, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) __builtin_memcpy(to + i, from + i, sizeof(T));
}

// Four float texels that fill one cache line go past the caches: the next pass reads the image long
// after it is written, and the line is not read for the write first. Other counts go as copyTexels.
// (A group that streams ends with a store fence.)
inline void streamTexels(const F4* from, F4* to, std::uint32_t n) {
  if (n == 4 && reinterpret_cast<std::uintptr_t>(to) % 64 == 0) {
    for (int i = 0; i < 4; ++i) streamTexel(from[i], to + i);
    return;
  }
  copyTexels(from, to, n);
}

// A history shorter than this many frames (a sample a frame) is too young to stand for its pixel alone.
constexpr float kShortHistory = 6.0f;

// The first pass's shares for addAcrossFacing of the pixels of tile row ly (image row y), from their
// histories' lengths (the slow histories' frame counts) and the weight the tests of filterRow left their
// neighbours; the sums gain what they give.
void helpPixelsLeftAlone(const AtrousViews& v, const AtrousTile& t, int ly, std::uint32_t y, RowSums& sums) {
  const auto slowD = v.in[5].row<F4>(y), slowS = v.in[6].row<F4>(y);
  if (slowD.empty() || slowS.empty()) return;
  constexpr float kNeighbourTaps = 1.0f - kSpline[1] * kSpline[1];
  const auto share = [](float frames, float weight, float centre) {
    return frames < kShortHistory && centre > 0.0f ? saturate(1.0f - (weight - centre) / kNeighbourTaps) : 0.0f;
  };
  alignas(32) float shareD[kTile] = {}, shareS[kTile] = {};
  bool any = false;
  for (std::uint32_t l = 0; l < t.lanes; ++l) {
    const std::uint32_t x = t.runX[l / 4] + l % 4;
    if (x >= slowD.size() || x >= slowS.size()) continue;
    shareD[l] = share(slowD[x][3], sums.weightD[l], sums.centreD[l]);
    shareS[l] = share(slowS[x][3], sums.weightS[l], sums.centreS[l]);
    any = any || shareD[l] > 0.0f || shareS[l] > 0.0f;
  }
  if (any) addAcrossFacing(t, v.k, ly, shareD, shareS, sums);
}

void relaxAtrous(const DispatchContext& ctx, GroupId g) {
  const auto& v = ctx.shared<AtrousViews>();
  if (!v.ok) return;
  const Constants& k = v.k;
  const TileRect r = tileOf(g, k, v.out[0].width(), v.out[0].height());
  const std::uint32_t w = std::min(k.rectSize[0], v.in[0].width()), h = std::min(k.rectSize[1], v.in[0].height());
  if (r.x0 >= r.x1 || r.y0 >= r.y1) return;
  const std::uint32_t outW = std::min(k.rectSize[0], v.out[0].width()), outH = std::min(k.rectSize[1], v.out[0].height());
  AtrousTile t;
  t.layOut(g, k.step, outW, outH, r);
  AtrousLayout next;
  const GroupId right{g.x + 1, g.y, g.z};
  if (const TileRect nr = tileOf(right, k, v.out[0].width(), v.out[0].height()); nr.x0 < nr.x1) next.layOut(right, k.step, outW, outH, nr);
  // Float rows go past the caches (streamTexels): only half rows are worth asking for ahead.
  if (t.ownTile() && v.halfOutput) prefetchNextTile(std::array<Texture2D, 0>{}, v.out, r.x0, r.y0, 0);
  if (!v.gather(w, h, next, t)) return;
  const int c0 = t.columnTap[1];
  for (std::uint32_t j = 0; j < t.pixelRows; ++j) {
    const std::uint32_t y = t.pixelY[j];
    const int cr = t.rowTap[1] + static_cast<int>(j);
    RowSums sums;
    const I8 filteredLanes = load8(&t.z[cr][c0]) != 0.0f;
    bool anyFiltered = false;
    for (std::uint32_t l = 0; l < kTile; ++l) anyFiltered = anyFiltered || filteredLanes[l] != 0;
    const RowChannels channels{anyFiltered && t.anyDiffuse, anyFiltered && t.anySpecular};
    filterRow(t, k, v.cosLobe[0], static_cast<int>(j), channels, sums);
    if (k.step == 1) helpPixelsLeftAlone(v, t, static_cast<int>(j), y, sums);
    RowOut filtered;
    resolveRow(t, sums, cr, c0, filtered);
    // The lanes go out in runs of four.
    const auto runs = [&](auto store) {
      for (std::uint32_t i = 0; i < 2 && 4 * i < t.lanes; ++i) store(t.runX[i], 4 * i, std::min(4u, t.lanes - 4 * i));
    };
    if (v.halfOutput) {
      const auto hits = v.in[4].row<std::array<float, 2>>(y);
      const auto diffuseOut = v.out[0].row<H4>(y), specularOut = v.out[1].row<H4>(y);
      if (hits.empty() || diffuseOut.empty() || specularOut.empty()) return;
      // The hit distances go out in the fourth channel.
      for (std::uint32_t l = 0; l < kTile; ++l) {
        const std::uint32_t x = t.runX[l / 4] + l % 4;
        filtered.d[3][l] = l < t.lanes ? hits[x][0] : 0.0f;
        filtered.s[3][l] = l < t.lanes ? hits[x][1] : 0.0f;
      }
      H4 texelsD[kTile], texelsS[kTile];
      halfTexels(filtered.d, texelsD);
      halfTexels(filtered.s, texelsS);
      runs([&](std::uint32_t x, std::uint32_t first, std::uint32_t n) {
        copyTexels(texelsD + first, &diffuseOut[x], n);
        copyTexels(texelsS + first, &specularOut[x], n);
      });
    } else {
      const auto diffuseOut = v.out[0].row<F4>(y), specularOut = v.out[1].row<F4>(y);
      if (diffuseOut.empty() || specularOut.empty()) return;
      alignas(32) F4 texelsD[kTile], texelsS[kTile];
      interleave(filtered.d, texelsD);
      interleave(filtered.s, texelsS);
      runs([&](std::uint32_t x, std::uint32_t first, std::uint32_t n) {
        streamTexels(texelsD + first, &diffuseOut[x], n);
        streamTexels(texelsS + first, &specularOut[x], n);
      });
    }
  }
  _mm_sfence();
}

}  // namespace

void addNrdRelaxKernels(std::vector<KernelInfo>& kernels) {
  const std::array<std::uint32_t, 3> tile{kTile, kTile, 1};
  kernels.push_back({nrd::relax::kPassKernels[nrd::relax::kPrepare], relaxPrepare, tile, kNoFile});
  kernels.push_back({nrd::relax::kPassKernels[nrd::relax::kTemporalAccumulation], relaxTemporal, tile, kNoFile});
  kernels.push_back({nrd::relax::kPassKernels[nrd::relax::kHistoryClamping], relaxHistoryClamping, tile, kNoFile});
  kernels.push_back({nrd::relax::kPassKernels[nrd::relax::kAtrous], relaxAtrous, tile, kNoFile});
}

}  // namespace kernels
