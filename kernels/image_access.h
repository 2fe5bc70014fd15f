#pragma once

// What the image kernels share: colour arithmetic, float4 images in buffers (bilinear, clamped), the
// half-float post input texture, the light above a threshold and the walk over a group's pixels.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kernels/dispatch_context.h"
#include "kernels/tone_map.h"
#include "platform/half_float.h"

namespace kernels {

inline constexpr std::uint32_t kImageTile = 8;

inline float luminance(const Rgb& c) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; }
inline Rgb add(const Rgb& a, const Rgb& b, float scale = 1.0f) {
  return {a[0] + b[0] * scale, a[1] + b[1] * scale, a[2] + b[2] * scale};
}
inline Rgb scaled(const Rgb& a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
inline Rgb finiteRgb(const Float4& v) {
  Rgb out{};
  for (int c = 0; c < 3; ++c) out[c] = std::isfinite(v[c]) ? std::max(0.0f, v[c]) : 0.0f;
  return out;
}

// x halved `times` times, each time max(1, (x + 1) / 2).
inline std::uint32_t halved(std::uint32_t x, std::uint32_t times) {
  for (std::uint32_t i = 0; i < times; ++i) x = std::max(1u, (x + 1) / 2);
  return x;
}

// A float4 image in a buffer, rows `pitch` elements apart (the width when 0), read with clamped
// coordinates and bilinear filtering.
struct BufferImage {
  Buffer<Float4> data;
  std::uint64_t first = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t pitch = 0;

  std::uint64_t rowPitch() const { return pitch ? pitch : width; }
  bool valid() const {
    return data.usable() && width > 0 && height > 0 && rowPitch() >= width &&
           first + rowPitch() * (height - 1) + width <= data.size();
  }
  std::uint64_t index(std::uint32_t x, std::uint32_t y) const { return first + y * rowPitch() + x; }
  Rgb at(std::int64_t x, std::int64_t y) const {
    x = std::clamp<std::int64_t>(x, 0, width - 1);
    y = std::clamp<std::int64_t>(y, 0, height - 1);
    return finiteRgb(data.load(index(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y))));
  }
  void store(std::uint32_t x, std::uint32_t y, const Rgb& c) const {
    data.store(index(x, y), Float4{c[0], c[1], c[2], 1.0f});
  }
  // Bilinear at continuous pixel coordinates (pixel centres at + 0.5).
  Rgb sample(float fx, float fy) const {
    const float sx = fx - 0.5f, sy = fy - 0.5f;
    const float x0 = std::floor(sx), y0 = std::floor(sy);
    const float tx = sx - x0, ty = sy - y0;
    const auto ix = static_cast<std::int64_t>(x0), iy = static_cast<std::int64_t>(y0);
    const Rgb top = add(scaled(at(ix, iy), 1 - tx), at(ix + 1, iy), tx);
    const Rgb bottom = add(scaled(at(ix, iy + 1), 1 - tx), at(ix + 1, iy + 1), tx);
    return add(scaled(top, 1 - ty), bottom, ty);
  }
};

inline Rgb loadHdr(const Texture2D& tex, std::int64_t x, std::int64_t y) {
  x = std::clamp<std::int64_t>(x, 0, tex.width() - 1);
  y = std::clamp<std::int64_t>(y, 0, tex.height() - 1);
  const auto h = tex.load<std::array<std::uint16_t, 4>>(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
  return finiteRgb({platform::halfToFloat(h[0]), platform::halfToFloat(h[1]), platform::halfToFloat(h[2]), 1.0f});
}
inline Rgb sampleHdr(const Texture2D& tex, float fx, float fy) {
  const float sx = fx - 0.5f, sy = fy - 0.5f;
  const float x0 = std::floor(sx), y0 = std::floor(sy);
  const float tx = sx - x0, ty = sy - y0;
  const auto ix = static_cast<std::int64_t>(x0), iy = static_cast<std::int64_t>(y0);
  const Rgb top = add(scaled(loadHdr(tex, ix, iy), 1 - tx), loadHdr(tex, ix + 1, iy), tx);
  const Rgb bottom = add(scaled(loadHdr(tex, ix, iy + 1), 1 - tx), loadHdr(tex, ix + 1, iy + 1), tx);
  return add(scaled(top, 1 - ty), bottom, ty);
}

// Light above the threshold (on the exposed luminance), in scene-referred terms.
inline Rgb aboveThreshold(const Rgb& c, float exposureScale, float threshold) {
  const float l = luminance(c) * exposureScale;
  if (!(l > 0.0f)) return {};
  return scaled(c, std::max(0.0f, l - threshold) / l);
}

// Every pixel of group g's tile x tile square inside width x height.
template <typename Body>
void forTile(GroupId g, std::uint32_t tile, std::uint32_t width, std::uint32_t height, Body body) {
  for (std::uint32_t y = g.y * tile; y < (g.y + 1) * tile && y < height; ++y) {
    for (std::uint32_t x = g.x * tile; x < (g.x + 1) * tile && x < width; ++x) body(x, y);
  }
}

}  // namespace kernels
