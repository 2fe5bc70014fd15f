// The passes of the RELAX denoiser library (platform/vendor/nrd): registers and constants as
// relax_passes.h gives them; every pass works in groups of 8 x 8 pixels of the rectangle.
//
// - prepare: decodes the G-buffer (octahedral normal, roughness, view z) into float textures; a pixel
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
//   deviation, and for specular the roughness difference; variance is carried as w^2 var.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "kernels/dispatch_context.h"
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

inline float saturate(float v) { return std::clamp(v, 0.0f, 1.0f); }
inline float luma(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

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

// --- prepare -----------------------------------------------------------------------------------------

struct InputPixel {
  Normal n;
  float roughness = 0, z = 0;  // z 0: passed through
  F4 diffuse{}, specular{};
};

struct PrepareViews : PassViews<4, 4> {
  using PassViews::PassViews;
  InputPixel pixel(std::int64_t x, std::int64_t y) const {
    InputPixel p;
    const Texture2D& normals = in[0];
    x = std::clamp<std::int64_t>(x, 0, normals.width() - 1);
    y = std::clamp<std::int64_t>(y, 0, normals.height() - 1);
    const auto xi = static_cast<std::uint32_t>(x), yi = static_cast<std::uint32_t>(y);
    p.n = decodeNormal(normals.load<std::uint32_t>(xi, yi), p.roughness);
    const float z = in[1].load<float>(xi, yi) * k.viewZScale;
    p.z = std::isfinite(z) && z != 0.0f && std::fabs(z) <= k.denoisingRange ? z : 0.0f;
    const H4 d = in[2].load<H4>(xi, yi), s = in[3].load<H4>(xi, yi);
    for (int c = 0; c < 4; ++c) {
      p.diffuse[c] = halfToFloat(d[c]);
      p.specular[c] = halfToFloat(s[c]);
    }
    return p;
  }
};

// How much a neighbour lies on the centre's surface: same facing, view z within a few percent.
inline float sameSurface(const InputPixel& c, const InputPixel& q) {
  if (q.z == 0.0f) return 0.0f;
  const float facing = c.n.x * q.n.x + c.n.y * q.n.y + c.n.z * q.n.z;
  const float depth = std::fabs(q.z - c.z) / std::fabs(c.z);
  return saturate((facing - 0.8f) * 5.0f) * saturate(1.0f - depth * 20.0f);
}

inline bool finite4(const F4& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]) && std::isfinite(v[3]); }

void relaxPrepare(const DispatchContext& ctx, GroupId g) {
  const auto& v = ctx.shared<PrepareViews>();
  if (!v.ok) return;
  const Constants& k = v.k;
  const TileRect r = tileOf(g, k, v.out[0].width(), v.out[0].height());
  const int radius = static_cast<int>(k.reconstructionRadius);
  for (std::uint32_t y = r.y0; y < r.y1; ++y) {
    const auto diffuseOut = v.out[0].row<F4>(y), specularOut = v.out[1].row<F4>(y);
    const auto roughnessOut = v.out[2].row<float>(y);
    const auto geometryOut = v.out[3].row<F4>(y);
    if (diffuseOut.empty() || specularOut.empty() || roughnessOut.empty() || geometryOut.empty()) return;
    for (std::uint32_t x = r.x0; x < r.x1; ++x) {
      InputPixel c = v.pixel(x, y);
      if (!finite4(c.diffuse)) c.diffuse = {};
      if (!finite4(c.specular)) c.specular = {};
      if (c.z != 0.0f) {
        // Hit distances rebuilt from the same surface around.
        for (int s = 0; s < 2; ++s) {
          F4& own = s == 0 ? c.diffuse : c.specular;
          if (own[3] > 0.0f || radius == 0) continue;
          float sum = 0, weight = 0;
          for (int dy = -radius; dy <= radius; ++dy) {
            for (int dx = -radius; dx <= radius; ++dx) {
              const InputPixel q = v.pixel(std::int64_t{x} + dx, std::int64_t{y} + dy);
              const float hit = s == 0 ? q.diffuse[3] : q.specular[3];
              if (!(hit > 0.0f) || !std::isfinite(hit)) continue;
              const float w = sameSurface(c, q);
              sum += w * hit;
              weight += w;
            }
          }
          if (weight > 0.0f) own[3] = sum / weight;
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
      roughnessOut[x] = c.roughness;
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
  }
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
  for (std::uint32_t y = r.y0; y < r.y1; ++y) {
    const auto motion = v.in[0].row<H4>(y);
    const auto diffuse = v.in[1].row<F4>(y), specular = v.in[2].row<F4>(y), geometry = v.in[3].row<F4>(y);
    std::array<std::span<F4>, 5> out;
    for (int i = 0; i < 5; ++i) out[i] = v.out[i].row<F4>(y);
    if (motion.empty() || diffuse.empty() || specular.empty() || geometry.empty() ||
        std::any_of(out.begin(), out.end(), [](const auto& s) { return s.empty(); }))
      return;
    for (std::uint32_t x = r.x0; x < r.x1; ++x) {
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
              const auto px = static_cast<std::uint32_t>(qx), py = static_cast<std::uint32_t>(qy);
              const F4 before = prevGeometry.load<F4>(px, py);
              const float sameFacing = geo[0] * before[0] + geo[1] * before[1] + geo[2] * before[2];
              if (before[3] == 0.0f || std::fabs(before[3] - expectedZ) > tolerance || sameFacing < 0.8f) continue;
              for (int h = 0; h < 5; ++h) {
                const F4 value = v.in[5 + h].load<F4>(px, py);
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

void relaxHistoryClamping(const DispatchContext& ctx, GroupId g) {
  const auto& v = ctx.shared<PassViews<6, 5>>();
  if (!v.ok) return;
  const Constants& k = v.k;
  const Texture2D& geometryTex = v.in[0];
  const TileRect r = tileOf(g, k, v.out[0].width(), v.out[0].height());
  const std::uint32_t w = std::min(k.rectSize[0], geometryTex.width()), h = std::min(k.rectSize[1], geometryTex.height());
  for (std::uint32_t y = r.y0; y < r.y1; ++y) {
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
    for (std::uint32_t x = r.x0; x < r.x1; ++x) {
      const F4 centreFastD = fastRowsD[1][x], centreFastS = fastRowsS[1][x];
      hits[x] = {centreFastD[3], centreFastS[3]};
      if (geometry[x][3] == 0.0f) {
        outD[x] = {slowD[x][0], slowD[x][1], slowD[x][2], 0.0f};
        outS[x] = {slowS[x][0], slowS[x][1], slowS[x][2], 0.0f};
        continue;
      }
      // Statistics of the fast history around, and of this frame's luminance (same surface only).
      std::array<float, 3> sumD{}, sumD2{}, sumS{}, sumS2{};
      float lumD = 0, lumD2 = 0, lumS = 0, lumS2 = 0, n = 0;
      for (int j = 0; j < 3; ++j) {
        for (int i = -1; i <= 1; ++i) {
          const auto xx = static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::int64_t{x} + i, 0, w - 1));
          if (geometryRows[j][xx][3] == 0.0f) continue;
          const F4& a = fastRowsD[j][xx];
          const F4& b = fastRowsS[j][xx];
          for (int c = 0; c < 3; ++c) {
            sumD[c] += a[c];
            sumD2[c] += a[c] * a[c];
            sumS[c] += b[c];
            sumS2[c] += b[c] * b[c];
          }
          const F4& da = inputRowsD[j][xx];
          const F4& db = inputRowsS[j][xx];
          const float la = luma(da[0], da[1], da[2]), lb = luma(db[0], db[1], db[2]);
          lumD += la;
          lumD2 += la * la;
          lumS += lb;
          lumS2 += lb * lb;
          n += 1.0f;
        }
      }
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


// What the taps of one group read, as planes (structure of arrays): the rows and columns the 3 x 3 taps
// at the pass's step reach from the group's 8 x 8 pixels. Below a step of 8 that is one square of
// 8 + 2 step; from 8 on, three bands of 8 each way. Taps beyond the rectangle's edges are mirrored back
// into it, so a gradient is filtered from both sides there too.
struct AtrousTile {
  static constexpr int kSide = 24;
  using Plane = float[kSide][kSide];
  alignas(32) Plane nx, ny, nz, z, px, py, pz, rough, lumD, lumS;
  alignas(32) Plane d[4], s[4];
  int side = 0;
  int step = 1;
  // Tile index of the tap at offset -1, 0, 1 (times the step) from tile-local pixel 0.
  int base(int offset) const { return step < 8 ? step + offset * step : (offset + 1) * 8; }
  // The rectangle coordinate of tile index k, before mirroring.
  std::int64_t coordinate(std::int64_t origin, int k) const {
    return step < 8 ? origin - step + k : origin + (k / 8 - 1) * std::int64_t{step} + k % 8;
  }
};

inline std::int64_t mirrored(std::int64_t v, std::int64_t n) {
  if (v < 0) v = -v;
  if (v >= n) v = 2 * n - 2 - v;
  return std::clamp<std::int64_t>(v, 0, n - 1);
}

struct AtrousViews : PassViews<5, 2> {
  PixelToWorld toWorld;
  bool halfOutput = false;
  float cosLobe[2] = {};
  explicit AtrousViews(const DispatchContext& ctx) : PassViews(ctx), toWorld(k) {
    halfOutput = out[0].format() == DXGI_FORMAT_R16G16B16A16_FLOAT;
    ok = ok && (halfOutput ? out[0].texelBytes() == 8 && out[1].texelBytes() == 8 : out[0].texelBytes() == 16 && out[1].texelBytes() == 16);
    for (int i = 0; i < 2; ++i) cosLobe[i] = std::cos(k.lobeAngleFraction[i] * std::numbers::pi_v<float> * 0.5f);
  }

  // Fills the tile's planes; false when a row cannot be read.
  bool gather(std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, AtrousTile& t) const {
    t.step = static_cast<int>(std::max(1u, std::min(k.step, 1u << 20)));
    t.side = t.step < 8 ? 8 + 2 * t.step : 24;
    alignas(32) float column[AtrousTile::kSide] = {};
    std::size_t columns[AtrousTile::kSide] = {};
    for (int c = 0; c < t.side; ++c) {
      const std::int64_t x = mirrored(t.coordinate(x0, c), w);
      columns[c] = static_cast<std::size_t>(x);
      column[c] = static_cast<float>(x) + 0.5f + toWorld.jitter[0];
    }
    for (int r = 0; r < t.side; ++r) {
      const auto y = static_cast<std::uint32_t>(mirrored(t.coordinate(y0, r), h));
      const auto geometry = in[0].row<F4>(y), diffuse = in[2].row<F4>(y), specular = in[3].row<F4>(y);
      const auto roughness = in[1].row<float>(y);
      if (geometry.empty() || roughness.empty() || diffuse.empty() || specular.empty()) return false;
      for (int c = 0; c < t.side; ++c) {
        const std::size_t x = columns[c];
        const F4 geo = geometry[x], dv = diffuse[x], sv = specular[x];
        t.nx[r][c] = geo[0];
        t.ny[r][c] = geo[1];
        t.nz[r][c] = geo[2];
        t.z[r][c] = geo[3];
        t.rough[r][c] = roughness[x];
        for (int ch = 0; ch < 4; ++ch) {
          t.d[ch][r][c] = dv[ch];
          t.s[ch][r][c] = sv[ch];
        }
      }
      // World positions and luminances, lane by lane.
      const float v = static_cast<float>(y) + 0.5f + toWorld.jitter[1];
      float a[3], b[3];
      for (int i = 0; i < 3; ++i) {
        a[i] = toWorld.a0[i] + toWorld.ay[i] * v;
        b[i] = toWorld.b0[i] + toWorld.by[i] * v;
      }
      for (int c = 0; c < t.side; ++c) {
        const float u = column[c], zc = t.z[r][c];
        t.px[r][c] = zc * (a[0] + toWorld.ax[0] * u) + (b[0] + toWorld.bx[0] * u);
        t.py[r][c] = zc * (a[1] + toWorld.ax[1] * u) + (b[1] + toWorld.bx[1] * u);
        t.pz[r][c] = zc * (a[2] + toWorld.ax[2] * u) + (b[2] + toWorld.bx[2] * u);
        t.lumD[r][c] = luma(t.d[0][r][c], t.d[1][r][c], t.d[2][r][c]);
        t.lumS[r][c] = luma(t.s[0][r][c], t.s[1][r][c], t.s[2][r][c]);
      }
    }
    return true;
  }
};

// Four lanes at a time in vector registers.
using V4 = float __attribute__((vector_size(16)));
using I4 = std::int32_t __attribute__((vector_size(16)));

inline V4 load4(const float* p) {
  V4 v;
  __builtin_memcpy(&v, p, sizeof(v));
  return v;
}
inline V4 splat(float f) { return V4{f, f, f, f}; }
inline V4 abs4(V4 v) { return reinterpret_cast<V4>(reinterpret_cast<I4>(v) & 0x7fffffff); }
inline V4 max4(V4 a, V4 b) { return a > b ? a : b; }
inline V4 min4(V4 a, V4 b) { return a < b ? a : b; }
inline V4 clamp014(V4 v) { return min4(max4(v, splat(0.0f)), splat(1.0f)); }
// e^x for x <= 0, about 1e-4 relative.
inline V4 exp4(V4 x) {
  const V4 t = max4(x, splat(-80.0f)) * 1.44269504f;
  const I4 whole = __builtin_convertvector(t, I4);  // towards 0
  const V4 f = t - __builtin_convertvector(whole, V4);
  const V4 p = 1.0f + f * (0.693147f + f * (0.240227f + f * (0.0555041f + f * 0.00961813f)));
  return p * reinterpret_cast<V4>((whole + 127) << 23);
}

void relaxAtrous(const DispatchContext& ctx, GroupId g) {
  const auto& v = ctx.shared<AtrousViews>();
  if (!v.ok) return;
  const Constants& k = v.k;
  const TileRect r = tileOf(g, k, v.out[0].width(), v.out[0].height());
  const std::uint32_t w = std::min(k.rectSize[0], v.in[0].width()), h = std::min(k.rectSize[1], v.in[0].height());
  if (r.x0 >= r.x1 || r.y0 >= r.y1) return;
  AtrousTile t;
  if (!v.gather(r.x0, r.y0, w, h, t)) return;
  constexpr float kSpline[3] = {0.25f, 0.5f, 0.25f};
  const float cosDiffuse = v.cosLobe[0];
  const float invDiffuseLobe = 1.0f / (1.0f - cosDiffuse + 1e-6f);
  const int c0 = t.base(0);
  for (std::uint32_t y = r.y0; y < r.y1; ++y) {
    const int ly = static_cast<int>(y - r.y0);
    const int cr = c0 + ly;
    alignas(32) float sumD[4][kTile], sumS[4][kTile], weightD[kTile], weightS[kTile];
    for (int half = 0; half < 2; ++half) {
      const int cc = c0 + 4 * half;
      // The centre lanes: luminance scales from the variance averaged over the taps on a surface (which
      // steadies its estimate), the specular lobe, the roughness and plane tolerances.
      V4 varianceD{}, varianceS{}, varianceWeight{};
      for (int tap = 0; tap < 9; ++tap) {
        const int qr = t.base(tap / 3 - 1) + ly, qc = t.base(tap % 3 - 1) + 4 * half;
        const V4 weight = load4(&t.z[qr][qc]) != 0.0f ? splat(kSpline[tap / 3] * kSpline[tap % 3]) : splat(0.0f);
        varianceD += weight * load4(&t.d[3][qr][qc]);
        varianceS += weight * load4(&t.s[3][qr][qc]);
        varianceWeight += weight;
      }
      const V4 invVarianceWeight = varianceWeight > 0.0f ? 1.0f / varianceWeight : splat(0.0f);
      alignas(16) float deviationD[4], deviationS[4], lobe[4];
      const V4 meanVarianceD = max4(varianceD * invVarianceWeight, splat(0.0f));
      const V4 meanVarianceS = max4(varianceS * invVarianceWeight, splat(0.0f));
      const V4 roughness = load4(&t.rough[cr][cc]);
      const V4 lobeAngle = min4(splat(1.0f), k.lobeAngleFraction[1] * max4(roughness, splat(0.1f)) * 2.0f) *
                           (std::numbers::pi_v<float> * 0.5f);
      for (int l = 0; l < 4; ++l) {
        deviationD[l] = std::sqrt(meanVarianceD[l]);
        deviationS[l] = std::sqrt(meanVarianceS[l]);
        lobe[l] = std::cos(lobeAngle[l]);
      }
      const V4 invPhiD = 1.0f / (k.phiLuminance[0] * load4(deviationD) + 1e-4f);
      const V4 invPhiS = 1.0f / (k.phiLuminance[1] * load4(deviationS) + 1e-4f);
      const V4 cosSpec = load4(lobe);
      const V4 invSpecLobe = 1.0f / (1.0f - cosSpec + 1e-6f);
      const V4 invRough = 1.0f / (k.roughnessFraction * max4(roughness, splat(0.05f)) + 1e-3f);
      const V4 invPlane = 1.0f / (abs4(load4(&t.z[cr][cc])) * k.planeDistanceSensitivity + 1e-6f);
      const V4 cnx = load4(&t.nx[cr][cc]), cny = load4(&t.ny[cr][cc]), cnz = load4(&t.nz[cr][cc]);
      const V4 cpx = load4(&t.px[cr][cc]), cpy = load4(&t.py[cr][cc]), cpz = load4(&t.pz[cr][cc]);
      const V4 clumD = load4(&t.lumD[cr][cc]), clumS = load4(&t.lumS[cr][cc]);
      V4 wD{}, wS{}, d0{}, d1{}, d2{}, d3{}, s0{}, s1{}, s2{}, s3{};
      for (int tap = 0; tap < 9; ++tap) {
        const int qr = t.base(tap / 3 - 1) + ly, qc = t.base(tap % 3 - 1) + 4 * half;
        const float spline = kSpline[tap / 3] * kSpline[tap % 3];
        const V4 facing = cnx * load4(&t.nx[qr][qc]) + cny * load4(&t.ny[qr][qc]) + cnz * load4(&t.nz[qr][qc]);
        const V4 plane = abs4(cnx * (load4(&t.px[qr][qc]) - cpx) + cny * (load4(&t.py[qr][qc]) - cpy) +
                              cnz * (load4(&t.pz[qr][qc]) - cpz));
        const V4 geometry = (load4(&t.z[qr][qc]) != 0.0f ? splat(spline) : splat(0.0f)) * clamp014(1.0f - plane * invPlane);
        const V4 normalD = clamp014((facing - cosDiffuse) * invDiffuseLobe);
        const V4 normalS = clamp014((facing - cosSpec) * invSpecLobe);
        const V4 lumWeightD = max4(splat(k.minLuminanceWeight[0]), exp4(-abs4(load4(&t.lumD[qr][qc]) - clumD) * invPhiD));
        const V4 lumWeightS = max4(splat(k.minLuminanceWeight[1]), exp4(-abs4(load4(&t.lumS[qr][qc]) - clumS) * invPhiS));
        const V4 roughWeight = clamp014(1.0f - abs4(load4(&t.rough[qr][qc]) - roughness) * invRough);
        const V4 wd = geometry * normalD * lumWeightD;
        const V4 ws = geometry * normalS * lumWeightS * roughWeight;
        wD += wd;
        wS += ws;
        d0 += wd * load4(&t.d[0][qr][qc]);
        d1 += wd * load4(&t.d[1][qr][qc]);
        d2 += wd * load4(&t.d[2][qr][qc]);
        d3 += wd * wd * load4(&t.d[3][qr][qc]);
        s0 += ws * load4(&t.s[0][qr][qc]);
        s1 += ws * load4(&t.s[1][qr][qc]);
        s2 += ws * load4(&t.s[2][qr][qc]);
        s3 += ws * ws * load4(&t.s[3][qr][qc]);
      }
      const auto keep = [&](float* out, V4 value) { __builtin_memcpy(out + 4 * half, &value, sizeof(value)); };
      keep(weightD, wD);
      keep(weightS, wS);
      keep(sumD[0], d0);
      keep(sumD[1], d1);
      keep(sumD[2], d2);
      keep(sumD[3], d3);
      keep(sumS[0], s0);
      keep(sumS[1], s1);
      keep(sumS[2], s2);
      keep(sumS[3], s3);
    }
    // Out: the filtered lanes; pixels passed through keep their value.
    const std::uint32_t lanes = r.x1 - r.x0;
    alignas(32) F4 outD[kTile], outS[kTile];
    for (std::uint32_t l = 0; l < kTile; ++l) {
      const bool filtered = t.z[cr][c0 + l] != 0.0f;
      const float invD = filtered && weightD[l] > 0.0f ? 1.0f / weightD[l] : 0.0f;
      const float invS = filtered && weightS[l] > 0.0f ? 1.0f / weightS[l] : 0.0f;
      for (int c = 0; c < 4; ++c) {
        const float scaleD = c == 3 ? invD * invD : invD, scaleS = c == 3 ? invS * invS : invS;
        outD[l][c] = invD > 0.0f ? sumD[c][l] * scaleD : t.d[c][cr][c0 + l];
        outS[l][c] = invS > 0.0f ? sumS[c][l] * scaleS : t.s[c][cr][c0 + l];
      }
    }
    if (v.halfOutput) {
      const auto hits = v.in[4].row<std::array<float, 2>>(y);
      const auto diffuseOut = v.out[0].row<H4>(y), specularOut = v.out[1].row<H4>(y);
      if (hits.empty() || diffuseOut.empty() || specularOut.empty()) return;
      for (std::uint32_t l = 0; l < lanes; ++l) {
        const std::uint32_t x = r.x0 + l;
        diffuseOut[x] = {floatToHalf(outD[l][0]), floatToHalf(outD[l][1]), floatToHalf(outD[l][2]), floatToHalf(hits[x][0])};
        specularOut[x] = {floatToHalf(outS[l][0]), floatToHalf(outS[l][1]), floatToHalf(outS[l][2]), floatToHalf(hits[x][1])};
      }
    } else {
      v.out[0].storeRow(r.x0, y, outD, lanes);
      v.out[1].storeRow(r.x0, y, outS, lanes);
    }
  }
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
