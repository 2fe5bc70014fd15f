#include "kernels/tone_map.h"

#include <algorithm>
#include <cmath>

namespace kernels {

namespace {

// The tone curves of the filmic switch, each monotone with curve(0) = 0 and curve(x) < 1.
float filmicCurve(float x, int curve) {
  if (!(x > 0.0f)) return 0.0f;
  switch (curve) {
    case 1:  // Reinhard
      return x / (1.0f + x);
    case 2: {  // Hable's filmic curve, white point 11.2
      auto f = [](float v) {
        constexpr float a = 0.15f, b = 0.50f, c = 0.10f, d = 0.20f, e = 0.02f, g = 0.30f;
        return ((v * (a * v + c * b) + d * e) / (v * (a * v + b) + d * g)) - e / g;
      };
      return f(2.0f * x) / f(11.2f);
    }
    default: {  // Narkowicz's fit of the ACES curve
      constexpr float a = 2.51f, b = 0.03f, c = 2.43f, d = 0.59f, e = 0.14f;
      return std::clamp((x * (a * x + b)) / (x * (c * x + d) + e), 0.0f, 1.0f);
    }
  }
}

}  // namespace

std::array<float, 3> toneMap(const LightingConstants& lighting, const std::array<float, 3>& radiance) {
  using namespace lighting;
  float ev = lighting.f(exposure);
  if (!std::isfinite(ev)) ev = 0.0f;
  const float scale = std::exp2(std::clamp(ev, -16.0f, 16.0f));
  std::array<float, 3> c{};
  for (int i = 0; i < 3; ++i) c[i] = std::isfinite(radiance[i]) ? std::max(0.0f, radiance[i]) * scale : 0.0f;

  // White balance: the matrix rows of the block (all zero means none was written).
  const std::size_t rows[3] = {whiteBalanceRow0, whiteBalanceRow1, whiteBalanceRow2};
  float m[3][3];
  bool any = false;
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) {
      m[r][k] = lighting.f(rows[r] + 4 * k);
      any = any || m[r][k] != 0.0f;
    }
  }
  if (any) {
    const std::array<float, 3> in = c;
    for (int r = 0; r < 3; ++r) c[r] = std::max(0.0f, m[r][0] * in[0] + m[r][1] * in[1] + m[r][2] * in[2]);
  }

  if (lighting.f(filmicEnabled) >= 0.5f) {
    const float curveSetting = lighting.f(tonemapCurve);
    const int curve = std::isfinite(curveSetting) ? static_cast<int>(std::lround(std::clamp(curveSetting, 0.0f, 2.0f))) : 0;
    for (float& v : c) v = filmicCurve(v, curve);
  }
  for (float& v : c) v = std::clamp(v, 0.0f, 1.0f);
  return c;
}

float encodeSrgb(float v) {
  v = std::clamp(v, 0.0f, 1.0f);
  return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

std::array<std::uint8_t, 4> displayPixel(const LightingConstants& lighting,
                                         const std::array<float, 3>& radiance) {
  const std::array<float, 3> c = toneMap(lighting, radiance);
  std::array<std::uint8_t, 4> out{0, 0, 0, 255};
  for (int i = 0; i < 3; ++i) out[i] = static_cast<std::uint8_t>(encodeSrgb(c[i]) * 255.0f + 0.5f);
  return out;
}

}  // namespace kernels
