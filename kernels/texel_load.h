/*
 * Reads a texel by format and widens it to float: half floats are converted, 8-bit channels
 * divided by 255, so 51 gives 0.2. Channels that a format lacks come back as 0, alpha included.
 */
#pragma once

// One texel of a 2-D texture of the formats the denoisers and upscalers read, as four floats, with
// clamped coordinates; zeros for an unusable view or another format.

#include <algorithm>
#include <array>
#include <cstdint>

#include "kernels/dispatch_context.h"
#include "platform/half_float.h"

namespace kernels {

// The coordinates are signed and wide so that callers can pass a neighbour's position unchecked: x
// = -1 reads column 0 and x = width reads the last column. The usable() test has to come first,
// because the clamp bounds are taken from the size.
inline std::array<float, 4> loadTexel(const Texture2D& t, std::int64_t x, std::int64_t y) {
  if (!t.usable()) return {0, 0, 0, 0};
  const auto cx = static_cast<std::uint32_t>(std::clamp<std::int64_t>(x, 0, t.width() - 1));
  const auto cy = static_cast<std::uint32_t>(std::clamp<std::int64_t>(y, 0, t.height() - 1));
  const auto h = [](std::uint16_t v) { return platform::halfToFloat(v); };
  switch (t.format()) {
    case DXGI_FORMAT_R32G32B32A32_FLOAT: return t.load<std::array<float, 4>>(cx, cy);
    case DXGI_FORMAT_R16G16B16A16_FLOAT: {
      const auto v = t.load<std::array<std::uint16_t, 4>>(cx, cy);
      return {h(v[0]), h(v[1]), h(v[2]), h(v[3])};
    }
    case DXGI_FORMAT_R8G8B8A8_UNORM: {
      const auto v = t.load<std::array<std::uint8_t, 4>>(cx, cy);
      return {v[0] / 255.0f, v[1] / 255.0f, v[2] / 255.0f, v[3] / 255.0f};
    }
    case DXGI_FORMAT_R32G32_FLOAT: {
      const auto v = t.load<std::array<float, 2>>(cx, cy);
      return {v[0], v[1], 0, 0};
    }
    case DXGI_FORMAT_R16G16_FLOAT: {
      const auto v = t.load<std::array<std::uint16_t, 2>>(cx, cy);
      return {h(v[0]), h(v[1]), 0, 0};
    }
    case DXGI_FORMAT_R32_FLOAT: return {t.load<float>(cx, cy), 0, 0, 0};
    case DXGI_FORMAT_R16_FLOAT: return {h(t.load<std::uint16_t>(cx, cy)), 0, 0, 0};
    case DXGI_FORMAT_R8_UNORM: return {t.load<std::uint8_t>(cx, cy) / 255.0f, 0, 0, 0};
    // Formats without a case, the sRGB variants among them, read as black with zero alpha.
    default: return {0, 0, 0, 0};
  }
}

}  // namespace kernels
