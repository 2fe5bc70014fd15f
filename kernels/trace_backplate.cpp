/*
 * Places a background image in the trace's pixel grid once, then samples it for single points of
 * that grid. The constructor turns the settings into a rectangle, mirror flags, one mip and an
 * intensity, and sets shown_ last, so that after an early return over() hands back `behind`
 * unchanged. over() changes no field.
 */
#include "kernels/trace_backplate.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernels/bindings.h"
#include "platform/half_float.h"

namespace kernels::trace {

namespace {

// A finite setting, else its default.
float settingOr(const LightingConstants& lighting, SettingOffset offset, float fallback) {
  // std::clamp lets a NaN through and std::lround has no defined result for one, so settings pass
  // here first.
  const float v = lighting.setting(offset);
  return std::isfinite(v) ? v : fallback;
}

}  // namespace

Backplate::Backplate(const DispatchContext& ctx, const LightingConstants& lighting, std::uint32_t width,
                     std::uint32_t height) {
  // Written as !(x >= 0.5) so that a NaN switch counts as off.
  if (!(lighting.setting(lighting::backgroundOverride) >= 0.5f) || !(lighting.setting(backplate::mode) >= 0.5f)) return;
  if (width == 0 || height == 0) return;
  view_ = ctx.textureArray(kBackplateReg);
  // over() reads each texel as 8 bytes of 16-bit halves, so another format must stop here.
  if (!view_.usable() || view_.format() != DXGI_FORMAT_R16G16B16A16_FLOAT || view_.mips() == 0) return;

  const float w = static_cast<float>(width), h = static_cast<float>(height);
  const float pw = static_cast<float>(view_.width(0)), ph = static_cast<float>(view_.height(0));
  const long fit = std::lround(std::clamp(settingOr(lighting, backplate::fit, 0.0f), 0.0f, 2.0f));
  if (fit == 2) {
    width_ = w;
    height_ = h;
  } else {
    // A 1000 x 500 plate in a 1920 x 1080 frame has ratios 1.92 and 2.16: fill takes 2.16 (2160 x
    // 1080, sides cropped), fit takes 1.92 (1920 x 960, 60 rows free above and below).
    const float k = fit == 0 ? std::max(w / pw, h / ph) : std::min(w / pw, h / ph);
    width_ = pw * k;
    height_ = ph * k;
  }
  const float scale = std::clamp(settingOr(lighting, backplate::scale, 1.0f), 0.01f, 100.0f);
  width_ *= scale;
  height_ *= scale;
  const float cx = w * (0.5f + std::clamp(settingOr(lighting, backplate::offsetX, 0.0f), -10.0f, 10.0f));
  // Rows count downwards, so a positive offset is subtracted to move the plate up.
  const float cy = h * (0.5f - std::clamp(settingOr(lighting, backplate::offsetY, 0.0f), -10.0f, 10.0f));
  left_ = cx - 0.5f * width_;
  top_ = cy - 0.5f * height_;
  const long flip = std::lround(std::clamp(settingOr(lighting, backplate::flip, 0.0f), 0.0f, 3.0f));
  mirrorX_ = (flip & 1) != 0;
  mirrorY_ = (flip & 2) != 0;

  // The mip whose texels come nearest one trace pixel without being smaller.
  const float texelsPerPixel = std::max(pw / width_, ph / height_);
  // At 3 texels per pixel log2 is 1.58, so mip 1 is read, at 1.5 texels per pixel.
  const float level = texelsPerPixel > 1.0f ? std::floor(std::log2(texelsPerPixel)) : 0.0f;
  mip_ = static_cast<std::uint32_t>(std::min(level, static_cast<float>(view_.mips() - 1)));
  intensity_ = std::max(0.0f, settingOr(lighting, lighting::backgroundIntensity, 1.0f));
  shown_ = true;
}

V3 Backplate::over(V3 behind, float x, float y) const {
  if (!shown_) return behind;
  float u = (x - left_) / width_, v = (y - top_) / height_;
  // Tested before mirroring, so a flip never moves the rectangle; a NaN coordinate also fails.
  if (!(u >= 0.0f && u < 1.0f && v >= 0.0f && v < 1.0f)) return behind;
  if (mirrorX_) u = 1.0f - u;
  if (mirrorY_) v = 1.0f - v;
  std::uint32_t pitch = 0;
  const unsigned char* texels = view_.level(mip_, 0, pitch);
  if (!texels) return behind;
  const std::uint32_t mw = view_.width(mip_), mh = view_.height(mip_);
  // Texel centres lie at halves: u = 0.5 over 4 texels gives 1.5, an even blend of texels 1 and 2.
  const float fx = u * static_cast<float>(mw) - 0.5f, fy = v * static_cast<float>(mh) - 0.5f;
  const float x0f = std::floor(fx), y0f = std::floor(fy);
  const float tx = fx - x0f, ty = fy - y0f;
  const auto clampTo = [](float c, std::uint32_t n) {
    return static_cast<std::uint32_t>(std::clamp(c, 0.0f, static_cast<float>(n - 1)));
  };
  // At u = 0 columns -1 and 0 both become 0, so the edge texel repeats instead of wrapping.
  const std::uint32_t xs[2] = {clampTo(x0f, mw), clampTo(x0f + 1.0f, mw)};
  const std::uint32_t ys[2] = {clampTo(y0f, mh), clampTo(y0f + 1.0f, mh)};
  V3 sum;
  for (int j = 0; j < 2; ++j) {
    for (int i = 0; i < 2; ++i) {
      std::uint16_t halves[3];
      std::memcpy(halves, texels + std::uint64_t{ys[j]} * pitch + std::uint64_t{xs[i]} * 8, sizeof(halves));
      const float weight = (i ? tx : 1.0f - tx) * (j ? ty : 1.0f - ty);
      sum += V3{platform::halfToFloat(halves[0]), platform::halfToFloat(halves[1]), platform::halfToFloat(halves[2])} *
             weight;
    }
  }
  return sum * intensity_;
}

}  // namespace kernels::trace
