// The Ray Reconstruction passes of our NGX runtime, registers and constants as ngx_passes.h gives them.
//
// - demodulate: the colour over its albedo (diffuse plus specular, at least kAlbedoFloor a channel) is
//   what the lighting alone looks like, smooth across texture detail; depth becomes a linear depth
//   (1 / (1 - d), or 1 / d inverted: the view depth of an infinite projection, up to a scale).
// - temporal: the previous history is read bilinearly at the position the motion gives, each tap kept
//   only where the previous surface lies at the same depth (10 %) and faces the same way; the history
//   and the moments of the luminance average the frames with weight 1 / n up to maxFrames frames (a
//   surface that was partly off screen starts again). The filter's input carries the variance of that
//   average: the moments' variance (or the 3 x 3 neighbourhood's in the first frames) over the frames
//   averaged.
// - a-trous: a 3 x 3 B-spline at a growing step, each tap weighted by depth, normal, luminance (in
//   standard deviations of the centre) and roughness; the variance is filtered with the squared
//   weights. The last pass multiplies by the albedo again (and the pre-exposure) into the colour the
//   temporal upscaler brings to the output.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>

#include "kernels/dispatch_context.h"
#include "kernels/kernel_registry.h"
#include "kernels/texel_load.h"
#include "platform/half_float.h"
#include "platform/vendor/ngx/ngx_passes.h"

namespace kernels {

namespace {

using ngx_passes::Constants;
using F4 = std::array<float, 4>;
constexpr std::uint32_t kTile = ngx_passes::kGroupSize;
// A previous surface farther than this share of the depth now is another surface.
constexpr float kReprojectionDepth = 0.1f;
constexpr float kReprojectionNormal = 0.8f;
// The history counts as young (its moments too few for a variance) below this many frames.
constexpr float kYoungFrames = 4.0f;

float finite(float v) { return std::isfinite(v) ? v : 0.0f; }
float luminanceOf(const F4& c) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; }

// Linear depth of a device depth; 0 for a pixel that shows nothing (at the far plane or beyond).
float linearDepth(const Constants& k, float d) {
  d = finite(d);
  const float gap = k.depthInverted ? d : 1.0f - d;
  return gap > 1e-7f ? 1.0f / gap : 0.0f;
}

template <typename Body>
void forTile(GroupId g, std::uint32_t w, std::uint32_t h, Body body) {
  for (std::uint32_t y = g.y * kTile; y < std::min(h, (g.y + 1) * kTile); ++y) {
    for (std::uint32_t x = g.x * kTile; x < std::min(w, (g.x + 1) * kTile); ++x) body(x, y);
  }
}

F4 albedoOf(const Texture2D& diffuse, const Texture2D& specular, std::uint32_t x, std::uint32_t y) {
  const F4 d = loadTexel(diffuse, x, y), s = loadTexel(specular, x, y);
  F4 a{};
  for (int c = 0; c < 3; ++c) a[c] = std::max(ngx_passes::kAlbedoFloor, finite(d[c]) + finite(s[c]));
  return a;
}

void demodulate(const DispatchContext& ctx, GroupId g) {
  const auto k = ctx.constants<Constants>(b(0));
  const Texture2D colour = ctx.texture(t(0)), diffuse = ctx.texture(t(1)), specular = ctx.texture(t(2));
  const Texture2D normals = ctx.texture(t(3)), roughness = ctx.texture(t(4)), depth = ctx.texture(t(5));
  const Texture2D radiance = ctx.texture(u(0)), geometry = ctx.texture(u(1));
  const float inverseExposure = 1.0f / k.preExposure;
  forTile(g, k.renderWidth, k.renderHeight, [&](std::uint32_t x, std::uint32_t y) {
    const F4 c = loadTexel(colour, x, y);
    const F4 a = albedoOf(diffuse, specular, x, y);
    const F4 n = loadTexel(normals, x, y);
    const float r = k.packedRoughness ? n[3] : loadTexel(roughness, x, y)[0];
    F4 out{};
    for (int ch = 0; ch < 3; ++ch) out[ch] = std::max(0.0f, finite(c[ch])) * inverseExposure / a[ch];
    out[3] = std::clamp(finite(r), 0.0f, 1.0f);
    radiance.store<F4>(x, y, out);
    const float length = std::sqrt(finite(n[0]) * finite(n[0]) + finite(n[1]) * finite(n[1]) + finite(n[2]) * finite(n[2]));
    const float scale = length > 1e-6f ? 1.0f / length : 0.0f;
    geometry.store<F4>(x, y, {finite(n[0]) * scale, finite(n[1]) * scale, finite(n[2]) * scale,
                              linearDepth(k, loadTexel(depth, x, y)[0])});
  });
}

float dot3(const F4& a, const F4& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// e^-x for x >= 0 to about 1e-4 relative: 2^f on [0, 1) by a cubic, the exponent put in place.
float weightOf(float x) {
  if (!(x < 80.0f)) return 0.0f;
  const float t = -x * 1.44269504f;
  const float whole = std::floor(t), f = t - whole;
  const float p = 1.0f + f * (0.695976f + f * (0.226201f + f * 0.0778236f));
  return std::bit_cast<float>(std::bit_cast<std::int32_t>(p) + (static_cast<std::int32_t>(whole) << 23));
}

// The texels of row y of an RGBA32F image of the effect's own, in place; empty outside it.
std::span<const F4> rowOf(const Texture2D& t, std::int64_t y) {
  if (y < 0 || y >= t.height() || t.format() != DXGI_FORMAT_R32G32B32A32_FLOAT) return {};
  const std::span<F4> r = t.row<F4>(static_cast<std::uint32_t>(y));
  return {r.data(), r.size()};
}

// The variance of the luminance over the 3 x 3 neighbourhood on the same surface.
float neighbourhoodVariance(const Texture2D& radiance, const Texture2D& geometry, const Constants& k, std::uint32_t x,
                            std::uint32_t y, float z) {
  float sum = 0, square = 0, count = 0;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      const std::int64_t sx = std::int64_t{x} + dx, sy = std::int64_t{y} + dy;
      if (sx < 0 || sy < 0 || sx >= k.renderWidth || sy >= k.renderHeight) continue;
      const float zq = loadTexel(geometry, sx, sy)[3];
      if (std::fabs(zq - z) > kReprojectionDepth * z) continue;
      const float l = luminanceOf(loadTexel(radiance, sx, sy));
      sum += l;
      square += l * l;
      count += 1;
    }
  }
  if (count < 2) return 0.0f;
  const float mean = sum / count;
  return std::max(0.0f, square / count - mean * mean);
}

void temporal(const DispatchContext& ctx, GroupId g) {
  const auto k = ctx.constants<Constants>(b(0));
  const Texture2D radiance = ctx.texture(t(0)), geometry = ctx.texture(t(1)), previousGeometry = ctx.texture(t(2));
  const Texture2D motion = ctx.texture(t(3)), previousHistory = ctx.texture(t(4)), previousMoments = ctx.texture(t(5));
  const Texture2D history = ctx.texture(u(0)), moments = ctx.texture(u(1)), filterInput = ctx.texture(u(2));
  const std::int64_t w = k.renderWidth, h = k.renderHeight;
  forTile(g, k.renderWidth, k.renderHeight, [&](std::uint32_t x, std::uint32_t y) {
    const F4 current = loadTexel(radiance, x, y);
    const F4 surface = loadTexel(geometry, x, y);
    const float z = surface[3];
    const float l = luminanceOf(current);
    F4 past{0, 0, 0, 0}, pastMoments{0, 0, 0, 0};
    float weights = 0.0f;
    const F4 m = loadTexel(motion, x, y);
    const float px = x + 0.5f + finite(m[0]) * k.motionScaleX - 0.5f, py = y + 0.5f + finite(m[1]) * k.motionScaleY - 0.5f;
    // A surface that was (partly) off screen has no history: its edge texels alone would hold it in
    // place while the view moves on.
    if (k.historyValid && z > 0.0f && px >= 0.0f && py >= 0.0f && px <= w - 1 && py <= h - 1) {
      const float fx = std::floor(px), fy = std::floor(py);
      const float tx = px - fx, ty = py - fy;
      const auto x0 = static_cast<std::int64_t>(fx), y0 = static_cast<std::int64_t>(fy);
      const bool faces = dot3(surface, surface) > 0.5f;
      for (int j = 0; j < 2; ++j) {
        for (int i = 0; i < 2; ++i) {
          const std::int64_t sx = x0 + i, sy = y0 + j;
          if (sx < 0 || sy < 0 || sx >= w || sy >= h) continue;
          const F4 before = loadTexel(previousGeometry, sx, sy);
          if (!(before[3] > 0.0f) || std::fabs(before[3] - z) > kReprojectionDepth * z) continue;
          if (faces && dot3(before, before) > 0.5f && dot3(before, surface) < kReprojectionNormal) continue;
          const float wt = (i ? tx : 1.0f - tx) * (j ? ty : 1.0f - ty);
          if (wt <= 0.0f) continue;
          const F4 hist = loadTexel(previousHistory, sx, sy), mom = loadTexel(previousMoments, sx, sy);
          for (int c = 0; c < 4; ++c) {
            past[c] += wt * finite(hist[c]);
            pastMoments[c] += wt * finite(mom[c]);
          }
          weights += wt;
        }
      }
    }
    float frames = 0.0f;
    if (weights > 1e-3f) {
      for (int c = 0; c < 4; ++c) {
        past[c] /= weights;
        pastMoments[c] /= weights;
      }
      frames = std::clamp(past[3], 0.0f, static_cast<float>(k.maxFrames));
    }
    frames = std::min(frames + 1.0f, static_cast<float>(k.maxFrames));
    const float alpha = 1.0f / frames;
    F4 out{};
    for (int c = 0; c < 3; ++c) out[c] = past[c] + (current[c] - past[c]) * alpha;
    out[3] = frames;
    const float m1 = pastMoments[0] + (l - pastMoments[0]) * alpha;
    const float m2 = pastMoments[1] + (l * l - pastMoments[1]) * alpha;
    history.store<F4>(x, y, out);
    moments.store<F4>(x, y, {m1, m2, 0.0f, 0.0f});
    const float spread = frames < kYoungFrames ? neighbourhoodVariance(radiance, geometry, k, x, y, z) : std::max(0.0f, m2 - m1 * m1);
    filterInput.store<F4>(x, y, {out[0], out[1], out[2], spread / frames});
  });
}

void atrous(const DispatchContext& ctx, GroupId g) {
  const auto k = ctx.constants<Constants>(b(0));
  const Texture2D input = ctx.texture(t(0)), geometry = ctx.texture(t(1)), radiance = ctx.texture(t(2));
  const Texture2D diffuse = ctx.texture(t(3)), specular = ctx.texture(t(4));
  const Texture2D output = ctx.texture(u(0)), colour = ctx.texture(u(1));
  const std::int64_t w = k.renderWidth, h = k.renderHeight;
  const std::int64_t step = std::max<std::uint32_t>(k.step, 1);
  constexpr float kSpline[3] = {0.25f, 0.5f, 0.25f};
  forTile(g, k.renderWidth, k.renderHeight, [&](std::uint32_t x, std::uint32_t y) {
    const F4 centre = loadTexel(input, x, y);
    const F4 surface = loadTexel(geometry, x, y);
    const float z = surface[3], r = loadTexel(radiance, x, y)[3];
    F4 out = centre;
    if (z > 0.0f) {
      const float inverseLuminance = 1.0f / (k.luminanceSigma * std::sqrt(std::max(centre[3], 0.0f)) + 1e-4f);
      const float inverseDepth = 1.0f / (k.depthSigma * z * static_cast<float>(step) + 1e-6f);
      const float inverseRoughness = 1.0f / k.roughnessSigma;
      const bool faces = dot3(surface, surface) > 0.5f;
      const float l = luminanceOf(centre);
      F4 sum{0, 0, 0, 0};
      float weights = 0.0f;
      for (int j = -1; j <= 1; ++j) {
        const std::int64_t sy = std::int64_t{y} + j * step;
        const std::span<const F4> inputs = rowOf(input, sy), surfaces = rowOf(geometry, sy), radiances = rowOf(radiance, sy);
        if (sy >= h || inputs.empty() || surfaces.empty() || radiances.empty()) continue;
        for (int i = -1; i <= 1; ++i) {
          const std::int64_t sx = std::int64_t{x} + i * step;
          if (sx < 0 || sx >= w || static_cast<std::uint64_t>(sx) >= inputs.size()) continue;
          const auto at = static_cast<std::size_t>(sx);
          const F4& q = inputs[at];
          const F4& qs = surfaces[at];
          if (!(qs[3] > 0.0f)) continue;
          float cosine = faces ? std::max(0.0f, dot3(surface, qs)) : 1.0f;
          for (float p = 1.0f; p < k.normalPower; p *= 2.0f) cosine *= cosine;
          const float exponent = std::fabs(qs[3] - z) * inverseDepth + std::fabs(luminanceOf(q) - l) * inverseLuminance +
                                 std::fabs(radiances[at][3] - r) * inverseRoughness;
          const float wt = kSpline[i + 1] * kSpline[j + 1] * cosine * weightOf(exponent);
          for (int c = 0; c < 3; ++c) sum[c] += wt * q[c];
          sum[3] += wt * wt * std::max(q[3], 0.0f);
          weights += wt;
        }
      }
      if (weights > 1e-12f) out = {sum[0] / weights, sum[1] / weights, sum[2] / weights, sum[3] / (weights * weights)};
    }
    output.store<F4>(x, y, out);
    if (k.lastPass) {
      const F4 a = albedoOf(diffuse, specular, x, y);
      colour.store<std::array<std::uint16_t, 4>>(
          x, y,
          {platform::floatToHalf(out[0] * a[0] * k.preExposure), platform::floatToHalf(out[1] * a[1] * k.preExposure),
           platform::floatToHalf(out[2] * a[2] * k.preExposure), platform::floatToHalf(1.0f)});
    }
  });
}

}  // namespace

void addNgxKernels(std::vector<KernelInfo>& kernels) {
  kernels.push_back({ngx_passes::kDemodulateKernel, demodulate, {kTile, kTile, 1}, kNoFile});
  kernels.push_back({ngx_passes::kTemporalKernel, temporal, {kTile, kTile, 1}, kNoFile});
  kernels.push_back({ngx_passes::kAtrousKernel, atrous, {kTile, kTile, 1}, kNoFile});
}

}  // namespace kernels
