// The frame-generation passes of our NGX runtime, registers and constants as ngx_fg_passes.h gives them.
//
// - interpolate: output pixel y at phase t shows the surface that sits at y at time t. A surface seen
//   at x now (motion m(x) = previous position minus x, in output pixels) sits at x + (1 - t) m(x) at time
//   t, so the pass looks for x with x + (1 - t) m(x) = y: it starts from the motions of a few render
//   texels around y, refines each start once and keeps the starts that land within a pixel of y; of
//   those the nearest surface (smallest linear depth) wins, so a moving object in front covers what it
//   passes. The surface's colour now is read at x, its previous colour at x + m(x), both bilinearly,
//   and mixed by t. The previous colour is used only where the previous linear depth there is the
//   surface's own (within the separation) and inside the image; elsewhere (a surface that was covered
//   or off screen) the colour now stands alone. Without a previous image the image now is copied.
// - keep: the image now and its linear depth become the previous ones.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>

#include "kernels/dispatch_context.h"
#include "kernels/kernel_registry.h"
#include "kernels/texel_load.h"
#include "platform/half_float.h"
#include "platform/vendor/ngx/ngx_fg_passes.h"

namespace kernels {

namespace {

using ngx_fg_passes::Constants;
using F4 = std::array<float, 4>;
constexpr std::uint32_t kTile = ngx_fg_passes::kGroupSize;
// A start is kept when its refined position lands this close to the output pixel (output pixels).
constexpr float kLanding = 1.0f;
// The render texels around the pixel whose motions start the search, as offsets in render texels.
constexpr int kStarts[][2] = {{0, 0}, {-2, 0}, {2, 0}, {0, -2}, {0, 2}, {-2, -2}, {2, 2}, {-2, 2}, {2, -2}};

float finite(float v) { return std::isfinite(v) ? v : 0.0f; }

template <typename Body>
void forTile(GroupId g, std::uint32_t w, std::uint32_t h, Body body) {
  for (std::uint32_t y = g.y * kTile; y < std::min(h, (g.y + 1) * kTile); ++y) {
    for (std::uint32_t x = g.x * kTile; x < std::min(w, (g.x + 1) * kTile); ++x) body(x, y);
  }
}

// Linear depth of a device depth with the planes of the constants; the far plane where the pixel shows
// nothing.
float linearDepth(const Constants& k, float d) {
  d = std::clamp(finite(d), 0.0f, 1.0f);
  if (k.depthInverted) d = 1.0f - d;
  const float n = k.nearPlane > 0.0f ? k.nearPlane : 0.01f, f = k.farPlane > n ? k.farPlane : n * 1e6f;
  return n * f / std::max(f - d * (f - n), n);
}

// Bilinear read at a position in pixels (texel centres at i + 0.5), edges clamped.
F4 bilinear(const Texture2D& t, float px, float py) {
  const float fx = px - 0.5f, fy = py - 0.5f;
  const float x0 = std::floor(fx), y0 = std::floor(fy);
  const float ax = fx - x0, ay = fy - y0;
  const auto ix = static_cast<std::int64_t>(x0), iy = static_cast<std::int64_t>(y0);
  F4 out{};
  using Rgba8 = std::array<std::uint8_t, 4>;
  const std::span<const Rgba8> top = t.format() == DXGI_FORMAT_R8G8B8A8_UNORM && ix >= 0 && iy >= 0 && ix + 1 < t.width() &&
                                             iy + 1 < t.height()
                                         ? t.row<Rgba8>(static_cast<std::uint32_t>(iy))
                                         : std::span<Rgba8>();
  const std::span<const Rgba8> bottom = top.empty() ? std::span<Rgba8>() : t.row<Rgba8>(static_cast<std::uint32_t>(iy + 1));
  if (!bottom.empty()) {
    // The common case, four texels inside the image read as bytes.
    const auto x = static_cast<std::size_t>(ix);
    const Rgba8 a = top[x], b = top[x + 1], c = bottom[x], d = bottom[x + 1];
    const float wa = (1.0f - ax) * (1.0f - ay) / 255.0f, wb = ax * (1.0f - ay) / 255.0f, wc = (1.0f - ax) * ay / 255.0f,
                wd = ax * ay / 255.0f;
    for (int ch = 0; ch < 4; ++ch) out[ch] = a[ch] * wa + b[ch] * wb + c[ch] * wc + d[ch] * wd;
    return out;
  }
  const F4 a = loadTexel(t, ix, iy), b = loadTexel(t, ix + 1, iy), c = loadTexel(t, ix, iy + 1), d = loadTexel(t, ix + 1, iy + 1);
  for (int ch = 0; ch < 4; ++ch) {
    out[ch] = (a[ch] * (1.0f - ax) + b[ch] * ax) * (1.0f - ay) + (c[ch] * (1.0f - ax) + d[ch] * ax) * ay;
  }
  return out;
}

void storeColour(const Texture2D& t, std::uint32_t x, std::uint32_t y, const F4& c) {
  switch (t.format()) {
    case DXGI_FORMAT_R8G8B8A8_UNORM: {
      std::array<std::uint8_t, 4> v{};
      // Rounded half up (no value is negative), as lround would.
      for (int ch = 0; ch < 4; ++ch) v[ch] = static_cast<std::uint8_t>(std::clamp(finite(c[ch]), 0.0f, 1.0f) * 255.0f + 0.5f);
      t.store(x, y, v);
      break;
    }
    case DXGI_FORMAT_R16G16B16A16_FLOAT:
      t.store<std::array<std::uint16_t, 4>>(x, y, {platform::floatToHalf(c[0]), platform::floatToHalf(c[1]),
                                                   platform::floatToHalf(c[2]), platform::floatToHalf(c[3])});
      break;
    case DXGI_FORMAT_R32G32B32A32_FLOAT: t.store<F4>(x, y, c); break;
    default: break;
  }
}

struct Frame {
  const Constants& k;
  Texture2D depth, motion, previousDepth;
  float toRenderX, toRenderY;  // output pixels to render pixels

  // The render texel under an output position (a texel read clamps it to the image).
  std::int64_t renderX(float px) const { return static_cast<std::int64_t>(std::floor(px * toRenderX)); }
  std::int64_t renderY(float py) const { return static_cast<std::int64_t>(std::floor(py * toRenderY)); }
  // The motion of a render texel in output pixels, and its linear depth now.
  std::array<float, 2> motionOf(std::int64_t rx, std::int64_t ry) const {
    const F4 m = loadTexel(motion, rx, ry);
    return {finite(m[0]) * k.motionScaleX / toRenderX, finite(m[1]) * k.motionScaleY / toRenderY};
  }
  float depthOf(std::int64_t rx, std::int64_t ry) const { return linearDepth(k, loadTexel(depth, rx, ry)[0]); }
};

// The motions and linear depths of the render texels under a tile and a margin around it, decoded once for
// all of the tile's pixels; texels outside it are read from the textures.
class TileTexels {
 public:
  TileTexels(const Frame& f, std::uint32_t x0, std::uint32_t y0) : f_(f) {
    constexpr float kMarginPx = static_cast<float>(kMargin);
    // Only texels inside both images, where no read is clamped.
    const std::int64_t w = std::min(f.motion.width(), f.depth.width()), h = std::min(f.motion.height(), f.depth.height());
    const std::int64_t rx0 = std::clamp<std::int64_t>(f.renderX(x0 - kMarginPx / std::max(f.toRenderX, 1e-6f)), 0, w);
    const std::int64_t ry0 = std::clamp<std::int64_t>(f.renderY(y0 - kMarginPx / std::max(f.toRenderY, 1e-6f)), 0, h);
    const std::int64_t rx1 = std::clamp<std::int64_t>(f.renderX(x0 + kTile + kMarginPx / std::max(f.toRenderX, 1e-6f)) + 1, 0, w);
    const std::int64_t ry1 = std::clamp<std::int64_t>(f.renderY(y0 + kTile + kMarginPx / std::max(f.toRenderY, 1e-6f)) + 1, 0, h);
    if (rx1 - rx0 > kSide || ry1 - ry0 > kSide) return;  // a render size far above the output's
    x0_ = rx0, y0_ = ry0, w_ = rx1 - rx0, h_ = ry1 - ry0;
    for (std::int64_t y = 0; y < h_; ++y) {
      for (std::int64_t x = 0; x < w_; ++x) {
        const std::size_t i = static_cast<std::size_t>(y * kSide + x);
        motion_[i] = f.motionOf(x0_ + x, y0_ + y);
        depth_[i] = f.depthOf(x0_ + x, y0_ + y);
      }
    }
  }
  std::array<float, 2> motionAt(float px, float py) const {
    const std::int64_t rx = f_.renderX(px), ry = f_.renderY(py);
    return holds(rx, ry) ? motion_[index(rx, ry)] : f_.motionOf(rx, ry);
  }
  float depthAt(float px, float py) const {
    const std::int64_t rx = f_.renderX(px), ry = f_.renderY(py);
    return holds(rx, ry) ? depth_[index(rx, ry)] : f_.depthOf(rx, ry);
  }

 private:
  // Render texels around the tile: the starts reach 2 texels out, the refinements as far as the motion.
  static constexpr int kMargin = 8;
  static constexpr std::int64_t kSide = kTile + 2 * kMargin + 4;
  bool holds(std::int64_t rx, std::int64_t ry) const { return rx >= x0_ && ry >= y0_ && rx - x0_ < w_ && ry - y0_ < h_; }
  std::size_t index(std::int64_t rx, std::int64_t ry) const { return static_cast<std::size_t>((ry - y0_) * kSide + (rx - x0_)); }

  const Frame& f_;
  std::int64_t x0_ = 0, y0_ = 0, w_ = 0, h_ = 0;
  std::array<std::array<float, 2>, kSide * kSide> motion_;
  std::array<float, kSide * kSide> depth_;
};

void interpolate(const DispatchContext& ctx, GroupId g) {
  const auto k = ctx.constants<Constants>(b(0));
  const Texture2D now = ctx.texture(t(0)), previous = ctx.texture(t(3)), output = ctx.texture(u(0));
  const Frame f{k, ctx.texture(t(1)), ctx.texture(t(2)), ctx.texture(t(4)),
                static_cast<float>(k.renderWidth) / static_cast<float>(std::max(k.outputWidth, 1u)),
                static_cast<float>(k.renderHeight) / static_cast<float>(std::max(k.outputHeight, 1u))};
  const float back = 1.0f - k.phase, w = static_cast<float>(k.outputWidth), h = static_cast<float>(k.outputHeight);
  if (!k.usePrevious) {
    forTile(g, k.outputWidth, k.outputHeight, [&](std::uint32_t x, std::uint32_t y) { storeColour(output, x, y, loadTexel(now, x, y)); });
    return;
  }
  const TileTexels texels(f, g.x * kTile, g.y * kTile);
  forTile(g, k.outputWidth, k.outputHeight, [&](std::uint32_t x, std::uint32_t y) {
    const float py[2] = {x + 0.5f, y + 0.5f};
    // The surface that sits at the pixel at time t: the landing start with the nearest surface, else the
    // start that lands closest. Starts with the motion of an earlier one end where it did.
    float bestX = py[0], bestY = py[1], bestDepth = INFINITY, bestMiss = INFINITY;
    bool landed = false;
    std::array<std::array<float, 2>, std::size(kStarts)> tried;
    std::size_t triedCount = 0;
    for (const auto& s : kStarts) {
      const auto m0 = texels.motionAt(py[0] + s[0] / f.toRenderX, py[1] + s[1] / f.toRenderY);
      if (std::find(tried.begin(), tried.begin() + static_cast<std::ptrdiff_t>(triedCount), m0) != tried.begin() + static_cast<std::ptrdiff_t>(triedCount)) {
        continue;
      }
      tried[triedCount++] = m0;
      float cx = py[0] - back * m0[0], cy = py[1] - back * m0[1];
      const auto m1 = texels.motionAt(cx, cy);
      cx = py[0] - back * m1[0];
      cy = py[1] - back * m1[1];
      const auto m2 = texels.motionAt(cx, cy);
      const float dx = cx + back * m2[0] - py[0], dy = cy + back * m2[1] - py[1];
      const float miss = std::sqrt(dx * dx + dy * dy);
      const float z = texels.depthAt(cx, cy);
      const bool lands = miss <= kLanding;
      if ((lands && (!landed || z < bestDepth)) || (!lands && !landed && miss < bestMiss)) {
        bestX = cx, bestY = cy, bestDepth = z, bestMiss = miss;
        landed = landed || lands;
      }
    }
    const F4 current = bilinear(now, bestX, bestY);
    const auto m = texels.motionAt(bestX, bestY);
    const float prevX = bestX + m[0], prevY = bestY + m[1];
    bool usable = prevX >= 0.0f && prevY >= 0.0f && prevX <= w && prevY <= h;
    if (usable) {
      const float zPrevious = finite(loadTexel(f.previousDepth, f.renderX(prevX), f.renderY(prevY))[0]);
      usable = std::fabs(zPrevious - bestDepth) <= k.separation * std::max(bestDepth, zPrevious);
    }
    F4 out = current;
    if (usable) {
      const F4 before = bilinear(previous, prevX, prevY);
      for (int ch = 0; ch < 4; ++ch) out[ch] = before[ch] * back + current[ch] * k.phase;
    }
    storeColour(output, x, y, out);
  });
}

void keep(const DispatchContext& ctx, GroupId g) {
  const auto k = ctx.constants<Constants>(b(0));
  const Texture2D now = ctx.texture(t(0)), depth = ctx.texture(t(1));
  const Texture2D previous = ctx.texture(u(0)), previousDepth = ctx.texture(u(1));
  forTile(g, k.outputWidth, k.outputHeight, [&](std::uint32_t x, std::uint32_t y) { storeColour(previous, x, y, loadTexel(now, x, y)); });
  forTile(g, k.renderWidth, k.renderHeight,
          [&](std::uint32_t x, std::uint32_t y) { previousDepth.store<float>(x, y, linearDepth(k, loadTexel(depth, x, y)[0])); });
}

}  // namespace

void addNgxFrameGenerationKernels(std::vector<KernelInfo>& kernels) {
  kernels.push_back({ngx_fg_passes::kInterpolateKernel, interpolate, {kTile, kTile, 1}, kNoFile});
  kernels.push_back({ngx_fg_passes::kKeepKernel, keep, {kTile, kTile, 1}, kNoFile});
}

}  // namespace kernels
