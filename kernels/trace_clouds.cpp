/*
 * Looks up the cloud sky for rays that leave the scene. The constructor validates the state and
 * the texture, works out the column offset and intensity, and sets shown_ last. For each ray,
 * escaped() decides whether the backdrop applies, and radiance() turns the direction into a texel
 * and decodes it with sharedExponentValue().
 */
#include "kernels/trace_clouds.h"

#include <algorithm>
#include <cmath>

#include "kernels/bindings.h"
#include "kernels/trace_scene.h"

namespace kernels::trace {

// For example, a mantissa of 256 with exponent 16 gives 256 x 2^-8 = 1.
V3 sharedExponentValue(std::uint32_t word) {
  const float scale = std::ldexp(1.0f, static_cast<int>(word >> 27) - 24);
  return V3{static_cast<float>(word & 511u), static_cast<float>((word >> 9) & 511u),
            static_cast<float>((word >> 18) & 511u)} *
         scale;
}

CloudBackdrop::CloudBackdrop(const DispatchContext& ctx, const LightingConstants& lighting) {
  const float state = lighting.cloudState;
  if (!(state >= 0.0f && state <= 3.0f) || (std::lround(state) & kCloudStateBackdrop) == 0) return;
  if (!ctx.bound(kCloudBackdropReg)) return;
  texels_ = ctx.texture(kCloudBackdropReg);
  if (!texels_.usable() || texels_.format() != DXGI_FORMAT_R32_UINT || texels_.texelBytes() != 4) return;
  width_ = texels_.width();
  height_ = texels_.height();
  if (width_ < 4 || height_ == 0) return;
  mirrored_ = (lighting.flags & 1u) != 0;
  float rotation = lighting.setting(lighting::environmentRotation);
  if (!std::isfinite(rotation)) rotation = 0.0f;
  // In turns: a rotation of 90 degrees gives 0.75, and with none azimuth 0 falls at the middle of
  // the width.
  columnOffset_ = 0.5f + rotation / 360.0f;
  intensity_ = lighting.setting(lighting::environmentIntensity);
  if (!(intensity_ >= 0.0f) || !std::isfinite(intensity_)) intensity_ = 0.0f;
  shown_ = true;
}

V3 CloudBackdrop::radiance(V3 d) const {
  const float theta = std::acos(std::clamp(d.z, -1.0f, 1.0f));
  const float rowScale = static_cast<float>(width_ / 2) / kPi;
  const auto row = static_cast<std::uint32_t>(std::clamp(theta * rowScale, 0.0f, static_cast<float>(height_ - 1)));
  float phi = std::atan2(d.y, d.x);
  // Only the azimuth is negated, since the rotation setting arrives already mirrored.
  if (mirrored_) phi = -phi;
  float turn = phi * (0.5f / kPi) + columnOffset_;
  // Wraps into one turn; a tiny negative value can round to exactly 1, which the column clamp
  // below catches.
  turn -= std::floor(turn);
  const float columns = static_cast<float>(width_);
  const auto column = static_cast<std::uint32_t>(std::clamp(turn * columns, 0.0f, columns - 1.0f));
  const V3 r = sharedExponentValue(texels_.load<std::uint32_t>(column, row)) * intensity_;
  return finite(r) ? r : V3{};
}

V3 CloudBackdrop::escaped(V3 direction, bool onlyDelta, std::uint32_t& mapTexel) const {
  if (!shown_ || !onlyDelta || mapTexel == kNoTexel || !finite(direction)) return {};
  mapTexel = kNoTexel;
  return radiance(direction);
}

}  // namespace kernels::trace
