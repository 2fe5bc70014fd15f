/*
 * Finds how much of the sun the clouds let through to a point. The constructor checks the state,
 * the map and its placement once, and sets on_ only after every check has passed. After that, at()
 * slides the point along the sun direction to the cloud base and filters the map there.
 */
#include "kernels/trace_cloud_shadow.h"

#include <algorithm>
#include <cmath>

#include "kernels/bindings.h"
#include "platform/half_float.h"

namespace kernels::trace {

CloudShadow::CloudShadow(const DispatchContext& ctx, const LightingConstants& lighting, V3 sunDirection) {
  const float state = lighting.cloudState;
  // The range test is negated so that NaN also returns here, before lround sees it.
  if (!(state >= 0.0f && state <= 3.0f) || (std::lround(state) & kCloudStateShadow) == 0) return;
  if (!ctx.bound(kCloudShadowReg) || !finite(sunDirection)) return;
  map_ = ctx.texture(kCloudShadowReg);
  if (!map_.usable() || map_.format() != DXGI_FORMAT_R16_FLOAT || map_.texelBytes() != 2 || map_.width() == 0 ||
      map_.height() == 0) {
    return;
  }
  originX_ = lighting.cloudShadow[0];
  originY_ = lighting.cloudShadow[1];
  inverseExtent_ = lighting.cloudShadow[2];
  base_ = lighting.cloudShadow[3];
  if (!std::isfinite(originX_) || !std::isfinite(originY_) || !(inverseExtent_ > 0.0f) ||
      !std::isfinite(inverseExtent_) || !std::isfinite(base_)) {
    return;
  }
  sun_ = sunDirection;
  // The floor bounds the sideways shift under a low sun: with a unit direction, at most about 33
  // units per unit of height.
  sz_ = std::max(0.03f, sunDirection.z);
  on_ = true;
}

float CloudShadow::at(V3 p) const {
  if (!on_ || !finite(p)) return 1.0f;
  const float t = (base_ - p.z) / sz_;
  const float u = (p.x + sun_.x * t - originX_) * inverseExtent_ + 0.5f;
  const float v = (p.y + sun_.y * t - originY_) * inverseExtent_ + 0.5f;
  const auto w = static_cast<float>(map_.width()), h = static_cast<float>(map_.height());
  // Texel centres lie at half steps: with 4 columns, u = 0.5 gives x = 1.5, an even blend of
  // columns 1 and 2.
  const float x = std::clamp(u * w - 0.5f, 0.0f, w - 1.0f), y = std::clamp(v * h - 0.5f, 0.0f, h - 1.0f);
  const auto x0 = static_cast<std::uint32_t>(x), y0 = static_cast<std::uint32_t>(y);
  const std::uint32_t x1 = std::min(x0 + 1, map_.width() - 1), y1 = std::min(y0 + 1, map_.height() - 1);
  const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
  const auto texel = [&](std::uint32_t i, std::uint32_t j) { return platform::halfToFloat(map_.load<std::uint16_t>(i, j)); };
  const float top = texel(x0, y0) + (texel(x1, y0) - texel(x0, y0)) * fx;
  const float bottom = texel(x0, y1) + (texel(x1, y1) - texel(x0, y1)) * fx;
  const float value = top + (bottom - top) * fy;
  return std::isfinite(value) ? std::clamp(value, 0.0f, 1.0f) : 1.0f;
}

}  // namespace kernels::trace
