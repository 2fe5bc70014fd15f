// The passes of the temporal upscaler library (platform/vendor/fsr3), registers and constants as
// fsr3_passes.h gives them.
//
// - prepare (render size): the nearest surface of each pixel's 3 x 3 neighbourhood (smallest view
//   depth) gives the dilated depth and, from that pixel, the dilated motion, so thin edges move with
//   the surface in front. The previous frame's nearest depth is read at the position the motion gives
//   (the nearest of the four texels around it), which tells the accumulate pass what covered this
//   surface a frame ago.
// - accumulate (display size): the output pixel's centre in render space gathers the 3 x 3 jittered
//   samples around it, each weighted by exp(-kSharpness d^2) of its distance d to the centre in display pixels.
//   The history is read with the dilated motion (Catmull-Rom), dropped off screen and where the
//   previous nearest depth lies clearly in front of the surface now (a disocclusion), clipped towards
//   the neighbourhood's mean into its YCoCg box, and its weight lowered by the reactive mask; the new
//   value is the weighted mean of the history (its stored weight, capped) and the current samples.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>

#include "kernels/dispatch_context.h"
#include "kernels/kernel_registry.h"
#include "kernels/texel_load.h"
#include "platform/half_float.h"
#include "platform/vendor/fsr3/fsr3_passes.h"

namespace kernels {

namespace {

using fsr3_passes::Constants;
using F3 = std::array<float, 3>;
using F4 = std::array<float, 4>;
constexpr std::uint32_t kTile = fsr3_passes::kGroupSize;
// A previous surface nearer than this share of the depth now marks a disocclusion.
constexpr float kDisocclusion = 0.05f;
// The weight of a sample at distance d (display pixels) from the centre is exp(-kSharpness d^2): a
// Gaussian of deviation 0.3 pixels, about the blur of a box filter over the pixel.
constexpr float kSharpness = 5.5f;
constexpr float kClipDeviations = 2.0f;
// The most weight a moving pixel's history keeps (a frame's samples weigh about 0.3 at 0.7 scale).
constexpr float kMovingHistoryWeight = 0.4f;

float finiteOr(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

// The view depth of a device depth: standard or inverted, finite or (far = the largest float) infinite.
float viewDepth(const Constants& k, float d) {
  const double n = k.nearPlane, f = k.farPlane;
  const double dd = std::clamp(static_cast<double>(finiteOr(d, 0.0f)), 0.0, 1.0);
  const double denominator = k.depthInverted ? n + dd * (f - n) : f - dd * (f - n);
  if (!(denominator > 0.0)) return 3.0e38f;
  return static_cast<float>(std::min(n * f / denominator, 3.0e38));
}

F3 toYCoCg(const F4& c) {
  return {0.25f * c[0] + 0.5f * c[1] + 0.25f * c[2], 0.5f * c[0] - 0.5f * c[2], -0.25f * c[0] + 0.5f * c[1] - 0.25f * c[2]};
}
F4 fromYCoCg(const F3& v, float a) { return {v[0] + v[1] - v[2], v[0] + v[2], v[0] - v[1] - v[2], a}; }

void prepare(const DispatchContext& ctx, GroupId g) {
  const auto k = ctx.constants<Constants>(b(0));
  const Texture2D depth = ctx.texture(t(0)), motion = ctx.texture(t(1));
  const Texture2D dilatedDepth = ctx.texture(u(0)), dilatedMotion = ctx.texture(u(1)), previousDepth = ctx.texture(u(2));
  const Texture2D historyNow = ctx.texture(u(3)), historyBefore = ctx.texture(u(4));
  const std::uint32_t w = std::min(k.renderWidth, depth.width()), h = std::min(k.renderHeight, depth.height());
  for (std::uint32_t y = g.y * kTile; y < std::min(h, (g.y + 1) * kTile); ++y) {
    for (std::uint32_t x = g.x * kTile; x < std::min(w, (g.x + 1) * kTile); ++x) {
      // The view depth falls as the device depth rises (inverted) or falls: the nearest pixel is
      // found on device depths and converted once.
      const float sign = k.depthInverted ? 1.0f : -1.0f;
      float best = -3.0e38f;
      std::int64_t nx = x, ny = y;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const std::int64_t sx = std::clamp<std::int64_t>(std::int64_t{x} + dx, 0, w - 1);
          const std::int64_t sy = std::clamp<std::int64_t>(std::int64_t{y} + dy, 0, h - 1);
          const float d = sign * std::clamp(finiteOr(loadTexel(depth, sx, sy)[0], 0.0f), 0.0f, 1.0f);
          if (d > best) {
            best = d;
            nx = sx;
            ny = sy;
          }
        }
      }
      const float nearest = viewDepth(k, sign * best);
      const F4 m = loadTexel(motion, nx, ny);
      const float mx = finiteOr(m[0] * k.motionScaleX, 0.0f), my = finiteOr(m[1] * k.motionScaleY, 0.0f);
      dilatedDepth.store<float>(x, y, nearest);
      dilatedMotion.store<std::array<std::uint16_t, 2>>(x, y, {platform::floatToHalf(mx), platform::floatToHalf(my)});
      historyNow.store<float>(x, y, nearest);
      float before = 0.0f;
      if (k.historyValid) {
        // The previous frame's pixel grid may have had another size.
        const float px = (x + 0.5f + mx) * k.previousRenderWidth / k.renderWidth;
        const float py = (y + 0.5f + my) * k.previousRenderHeight / k.renderHeight;
        if (px >= 0.0f && py >= 0.0f && px < k.previousRenderWidth && py < k.previousRenderHeight) {
          const auto x0 = static_cast<std::int64_t>(std::floor(px - 0.5f)), y0 = static_cast<std::int64_t>(std::floor(py - 0.5f));
          before = 3.0e38f;
          for (int j = 0; j < 2; ++j) {
            for (int i = 0; i < 2; ++i) {
              const std::int64_t sx = std::clamp<std::int64_t>(x0 + i, 0, k.previousRenderWidth - 1);
              const std::int64_t sy = std::clamp<std::int64_t>(y0 + j, 0, k.previousRenderHeight - 1);
              before = std::min(before, loadTexel(historyBefore, sx, sy)[0]);
            }
          }
        }
      }
      previousDepth.store<float>(x, y, before);
    }
  }
}

// Catmull-Rom weights of the four texels around a fractional position t in [0, 1).
std::array<float, 4> catmullRom(float t) {
  const float t2 = t * t, t3 = t2 * t;
  return {-0.5f * t3 + t2 - 0.5f * t, 1.5f * t3 - 2.5f * t2 + 1.0f, -1.5f * t3 + 2.0f * t2 + 0.5f * t, 0.5f * t3 - 0.5f * t2};
}

void accumulate(const DispatchContext& ctx, GroupId g) {
  const auto k = ctx.constants<Constants>(b(0));
  const Texture2D colour = ctx.texture(t(0)), reactive = ctx.texture(t(1));
  const Texture2D dilatedDepth = ctx.texture(u(0)), dilatedMotion = ctx.texture(u(1)), previousDepth = ctx.texture(u(2));
  const Texture2D historyBefore = ctx.texture(u(3)), historyNow = ctx.texture(u(4)), output = ctx.texture(u(5));
  const std::uint32_t dw = k.displayWidth, dh = k.displayHeight;
  const std::int64_t rw = k.renderWidth, rh = k.renderHeight;
  const float toRenderX = static_cast<float>(k.renderWidth) / dw, toRenderY = static_cast<float>(k.renderHeight) / dh;
  const float inverseExposure = 1.0f / k.preExposure;
  for (std::uint32_t oy = g.y * kTile; oy < std::min(dh, (g.y + 1) * kTile); ++oy) {
    for (std::uint32_t ox = g.x * kTile; ox < std::min(dw, (g.x + 1) * kTile); ++ox) {
      const float rx = (ox + 0.5f) * toRenderX, ry = (oy + 0.5f) * toRenderY;
      // The render pixel whose sample lies nearest the centre.
      const auto cx = static_cast<std::int64_t>(std::floor(rx + k.jitterX));
      const auto cy = static_cast<std::int64_t>(std::floor(ry + k.jitterY));
      // The weights factor into x and y parts: six exponentials instead of nine.
      std::array<float, 3> weightX{}, weightY{};
      for (int i = -1; i <= 1; ++i) {
        const std::int64_t sx = std::clamp<std::int64_t>(cx + i, 0, rw - 1), sy = std::clamp<std::int64_t>(cy + i, 0, rh - 1);
        const float dx = (sx + 0.5f - k.jitterX - rx) / toRenderX, dy = (sy + 0.5f - k.jitterY - ry) / toRenderY;
        weightX[i + 1] = std::exp(-kSharpness * dx * dx);
        weightY[i + 1] = std::exp(-kSharpness * dy * dy);
      }
      F4 sum{0, 0, 0, 0};
      float weights = 0.0f;
      F3 low{3e38f, 3e38f, 3e38f}, high{-3e38f, -3e38f, -3e38f}, mean{0, 0, 0}, square{0, 0, 0};
      for (int j = -1; j <= 1; ++j) {
        for (int i = -1; i <= 1; ++i) {
          const std::int64_t sx = std::clamp<std::int64_t>(cx + i, 0, rw - 1), sy = std::clamp<std::int64_t>(cy + j, 0, rh - 1);
          F4 c = loadTexel(colour, sx, sy);
          for (int ch = 0; ch < 3; ++ch) c[ch] = std::max(0.0f, finiteOr(c[ch], 0.0f)) * inverseExposure;
          const float w = weightX[i + 1] * weightY[j + 1];
          for (int ch = 0; ch < 3; ++ch) sum[ch] += w * c[ch];
          weights += w;
          const F3 v = toYCoCg(c);
          for (int ch = 0; ch < 3; ++ch) {
            low[ch] = std::min(low[ch], v[ch]);
            high[ch] = std::max(high[ch], v[ch]);
            mean[ch] += v[ch] / 9.0f;
            square[ch] += v[ch] * v[ch] / 9.0f;
          }
        }
      }
      // Nine point samples miss the extremes of detail between them: the box also spans the mean
      // +- kClipDeviations standard deviations.
      for (int ch = 0; ch < 3; ++ch) {
        const float deviation = std::sqrt(std::max(0.0f, square[ch] - mean[ch] * mean[ch]));
        low[ch] = std::min(low[ch], mean[ch] - kClipDeviations * deviation);
        high[ch] = std::max(high[ch], mean[ch] + kClipDeviations * deviation);
      }
      const std::int64_t px = std::clamp<std::int64_t>(static_cast<std::int64_t>(rx), 0, rw - 1);
      const std::int64_t py = std::clamp<std::int64_t>(static_cast<std::int64_t>(ry), 0, rh - 1);
      const F4 m = loadTexel(dilatedMotion, px, py);
      float historyWeight = 0.0f;
      F4 history{0, 0, 0, 0};
      if (k.historyValid) {
        const float hx = (rx + m[0]) / toRenderX, hy = (ry + m[1]) / toRenderY;  // display pixels
        const float z = loadTexel(dilatedDepth, px, py)[0], before = loadTexel(previousDepth, px, py)[0];
        const bool uncovered = before > 0.0f && before < z * (1.0f - kDisocclusion);
        if (hx >= 0.0f && hy >= 0.0f && hx <= dw && hy <= dh && !uncovered) {
          const float sx = hx - 0.5f, sy = hy - 0.5f;
          const float fx = std::floor(sx), fy = std::floor(sy);
          const auto wx = catmullRom(sx - fx), wy = catmullRom(sy - fy);
          // The history is ours (RGBA32F): its rows are read in place.
          const auto hx0 = static_cast<std::int64_t>(fx) - 1, hy0 = static_cast<std::int64_t>(fy) - 1;
          const std::int64_t lastX = std::int64_t{historyBefore.width()} - 1, lastY = std::int64_t{historyBefore.height()} - 1;
          for (int j = 0; j < 4; ++j) {
            const std::span<F4> row = historyBefore.row<F4>(static_cast<std::uint32_t>(std::clamp<std::int64_t>(hy0 + j, 0, lastY)));
            if (row.empty()) break;
            for (int i = 0; i < 4; ++i) {
              const F4& hcol = row[static_cast<std::size_t>(std::clamp<std::int64_t>(hx0 + i, 0, lastX))];
              const float w = wx[i] * wy[j];
              for (int ch = 0; ch < 3; ++ch) history[ch] += w * hcol[ch];
            }
          }
          historyWeight = loadTexel(historyBefore, static_cast<std::int64_t>(std::floor(hx)), static_cast<std::int64_t>(std::floor(hy)))[3];
          // Each resampling of a moving history blurs it a little: a moving pixel keeps less of it.
          const float moved = std::hypot(m[0] / toRenderX, m[1] / toRenderY);
          const float cap = moved > 0.01f ? kMovingHistoryWeight : k.maxHistoryWeight;
          historyWeight = std::clamp(finiteOr(historyWeight, 0.0f), 0.0f, cap);
          // Clip towards the neighbourhood's mean into its box.
          const F3 v = toYCoCg(history);
          float scale = 1.0f;
          const float tolerance = 1e-3f * (std::fabs(mean[0]) + 1e-3f);
          for (int ch = 0; ch < 3; ++ch) {
            const float d = v[ch] - mean[ch];
            // A tolerance keeps rounding from collapsing a channel the neighbourhood does not vary in.
            const float room = (d > 0 ? high[ch] - mean[ch] : mean[ch] - low[ch]) + tolerance;
            if (std::fabs(d) > room) scale = std::min(scale, std::max(room, 0.0f) / std::fabs(d));
          }
          history = fromYCoCg({mean[0] + (v[0] - mean[0]) * scale, mean[1] + (v[1] - mean[1]) * scale, mean[2] + (v[2] - mean[2]) * scale}, 0);
          if (reactive.usable()) historyWeight *= 1.0f - std::clamp(loadTexel(reactive, px, py)[0], 0.0f, 1.0f);
        }
      }
      const float total = historyWeight + weights;
      F4 out{0, 0, 0, 0};
      for (int ch = 0; ch < 3; ++ch) out[ch] = std::max(0.0f, (historyWeight * history[ch] + sum[ch]) / total);
      out[3] = std::min(total, k.maxHistoryWeight);
      historyNow.store<F4>(ox, oy, out);
      F4 shown{out[0] * k.preExposure, out[1] * k.preExposure, out[2] * k.preExposure, 1.0f};
      if (output.format() == DXGI_FORMAT_R16G16B16A16_FLOAT) {
        output.store<std::array<std::uint16_t, 4>>(ox, oy, {platform::floatToHalf(shown[0]), platform::floatToHalf(shown[1]),
                                                            platform::floatToHalf(shown[2]), platform::floatToHalf(1.0f)});
      } else {
        output.store<F4>(ox, oy, shown);
      }
    }
  }
}

}  // namespace

void addFsr3Kernels(std::vector<KernelInfo>& kernels) {
  kernels.push_back({fsr3_passes::kPrepareKernel, prepare, {kTile, kTile, 1}, kNoFile});
  kernels.push_back({fsr3_passes::kAccumulateKernel, accumulate, {kTile, kTile, 1}, kNoFile});
}

}  // namespace kernels
