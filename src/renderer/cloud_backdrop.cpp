#include "renderer/cloud_backdrop.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "renderer/cloud_layer.h"
#include "renderer/daylight_sky.h"
#include "renderer/sky_bake.h"
#include "renderer/sky_parameters.h"

std::vector<float> bakeCloudBackdrop(const SkyParameters& p, std::uint32_t width, const std::array<float, 3>& ground) {
  const std::uint32_t skyRows = width / 4;
  const std::uint32_t rows = skyRows + 2;
  std::vector<float> image(std::size_t{width} * rows * 4, 1.0f);
  const DaylightSky sky(p);
  const CloudLighting lighting = cloudLighting(p, sky);
  const double footprint = 2.0 * std::numbers::pi / width;
  tbb::parallel_for(std::uint32_t{0}, rows, [&](std::uint32_t a) {
    const double theta = (a + 0.5) * std::numbers::pi / (width / 2);
    const double cosTheta = std::cos(theta);
    const double sinTheta = std::sin(theta);
    for (std::uint32_t i = 0; i < width; ++i) {
      float* texel = &image[(std::size_t{a} * width + i) * 4];
      if (cosTheta < 0.0) {
        std::copy(ground.begin(), ground.end(), texel);
        continue;
      }
      const double phi =
          ((i + 0.5) / width - 0.5 - p.environmentRotation / 360.0) * 2.0 * std::numbers::pi;
      const std::array<double, 3> d{std::cos(phi) * sinTheta, std::sin(phi) * sinTheta, cosTheta};
      const std::array<float, 3> l = sky.radiance(d[0], d[1], d[2]);
      std::copy(l.begin(), l.end(), texel);
      cloudComposite(lighting, d, footprint, skyTexelJitter(a, i), texel, 1.5);
    }
  });

  static constexpr float kTaps[5] = {1.0f / 16, 4.0f / 16, 6.0f / 16, 4.0f / 16, 1.0f / 16};
  std::vector<float> across(std::size_t{width} * skyRows * 4);
  tbb::parallel_for(std::uint32_t{0}, skyRows, [&](std::uint32_t a) {
    for (std::uint32_t i = 0; i < width; ++i) {
      float sum[4] = {};
      for (int k = -2; k <= 2; ++k) {
        const std::uint32_t column = static_cast<std::uint32_t>((std::int64_t{i} + width + k) % width);
        const float* s = &image[(std::size_t{a} * width + column) * 4];
        for (int c = 0; c < 4; ++c) sum[c] += kTaps[k + 2] * s[c];
      }
      std::copy(sum, sum + 4, &across[(std::size_t{a} * width + i) * 4]);
    }
  });
  tbb::parallel_for(std::uint32_t{0}, skyRows, [&](std::uint32_t a) {
    for (std::uint32_t i = 0; i < width; ++i) {
      float sum[4] = {};
      for (int k = -2; k <= 2; ++k) {
        const auto row = static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::int64_t{a} + k, 0, skyRows - 1));
        const float* s = &across[(std::size_t{row} * width + i) * 4];
        for (int c = 0; c < 4; ++c) sum[c] += kTaps[k + 2] * s[c];
      }
      std::copy(sum, sum + 4, &image[(std::size_t{a} * width + i) * 4]);
    }
  });
  return image;
}

std::vector<std::uint32_t> packSharedExponent(const std::vector<float>& image) {
  std::vector<std::uint32_t> words(image.size() / 4);
  for (std::size_t t = 0; t < words.size(); ++t) {
    float c[3];
    for (int k = 0; k < 3; ++k) {
      const float v = image[t * 4 + k];
      c[k] = std::isfinite(v) && v >= 0.0f ? std::min(v, 65408.0f) : 0.0f;
    }
    const float m = std::max({c[0], c[1], c[2], 0x1p-16f});
    const std::uint32_t e = ((std::bit_cast<std::uint32_t>(m) + 0x4000u) >> 23) & 0xffu;
    const float scale = std::ldexp(1.0f, 135 - static_cast<int>(e));
    std::uint32_t word = (e - 111u) << 27;
    for (int k = 0; k < 3; ++k) {
      word |= static_cast<std::uint32_t>(std::nearbyint(c[k] * scale)) << (9 * k);
    }
    words[t] = word;
  }
  return words;
}
