/*
 * Fills a map of four floats per texel: sky radiance in the upper half, one ground colour in the
 * lower. bakeSky returns a flat colour for mode 2, hands a cloudy sky to bakeSkyWithClouds, and
 * otherwise works out the ground colour before it fills the rows. With clouds the order is
 * reversed: the upper half comes first, because its finished texels light the ground.
 */
#include "renderer/sky_bake.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/checked_parallel.h"
#include "renderer/cloud_layer.h"
#include "renderer/daylight_sky.h"
#include "renderer/environment_map.h"
#include "renderer/sky_parameters.h"

namespace {
namespace sky_bake_local {

using namespace environment_map;

constexpr std::uint32_t kUpperRows = kRows / 2;

// endRow is exclusive. The fourth float of each texel is left alone and keeps the 1 the map was
// created with.
void fillRows(std::vector<float>& map, std::uint32_t firstRow, std::uint32_t endRow, const std::array<float, 3>& rgb) {
  for (std::size_t f = std::size_t{firstRow} * kColumns; f < std::size_t{endRow} * kColumns; ++f) {
    map[f * 4 + 0] = rgb[0];
    map[f * 4 + 1] = rgb[1];
    map[f * 4 + 2] = rgb[2];
  }
}

std::array<float, 3> toFloat(const std::array<double, 3>& v) {
  return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

}  // namespace sky_bake_local
}  // namespace

std::array<double, 3> skyHorizontalIrradiance(const DaylightSky& sky, float environmentRotation) {
  using namespace sky_bake_local;
  std::array<double, 3> e{};
  for (std::uint32_t j = 0; j < kUpperRows; ++j) {
    // Cosine times solid angle makes the sum an irradiance. The factor 8 must match the column
    // step: 128 of the 1,024 columns are sampled, each standing for eight.
    const double weight = std::cos(rowTheta(j)) * texelSolidAngle(j) * 8.0;
    for (std::uint32_t i = 0; i < kColumns; i += 8) {
      const std::array<double, 3> d = texelDirection(j, i, environmentRotation);
      const std::array<float, 3> l = sky.radiance(d[0], d[1], d[2]);
      for (int c = 0; c < 3; ++c) e[c] += l[c] * weight;
    }
  }
  return e;
}

double skyTexelJitter(std::uint32_t row, std::uint32_t column) {
  std::uint32_t h = (row * 0xd8163841u) ^ (column * 0x8da6b343u);
  const std::uint32_t m = h ^ 0xdd6b7a48u;
  h = (m ^ (m >> 16)) * 0x7feb352du;
  h ^= h >> 15;
  h *= 0x846ca68bu;
  // Both operands fit in 24 bits, so their exclusive or is at most 16,777,215 and the quotient
  // stays below 1.
  return static_cast<double>((h >> 8) ^ (h >> 24)) / 16777216.0;
}

std::vector<float> bakeSky(const SkyParameters& p) {
  using namespace sky_bake_local;
  std::vector<float> map(kFloats, 1.0f);
  if (p.mode == 2) {
    fillRows(map, 0, kRows, p.skyColour);
    return map;
  }
  const DaylightSky sky(p);
  if (p.cloudsOn) return bakeSkyWithClouds(p, sky, nullptr);

  const std::array<double, 3> e = skyHorizontalIrradiance(sky, p.environmentRotation);
  // With the sun below the horizon the clamp removes its share, and the sky alone lights the
  // ground.
  const double h = std::max(0.0, sky.sunDirection()[2]);
  std::array<double, 3> ground{};
  for (int c = 0; c < 3; ++c) {
    if (p.physical) {
      const double sun = p.sunColourGiven ? p.sunColour[c] : p.sunLight[c];
      // Irradiance times albedo over pi is the radiance of a diffuse ground: an irradiance of pi
      // with albedo 0.2 gives 0.2.
      ground[c] = (h * sun + e[c]) * p.groundAlbedo / std::numbers::pi;
    } else {
      static constexpr double kTint[3] = {3.8, 3.45, 2.95};
      ground[c] = (kTint[c] * p.sunIntensity * h + e[c]) * p.groundAlbedo / std::numbers::pi;
    }
  }
  const std::array<float, 3> groundColour = toFloat(ground);
  // Each call writes the texels of its own row only, so the rows need no lock.
  platform::parallelFor(std::uint32_t{0}, kRows, [&](std::uint32_t j) {
    if (std::cos(rowTheta(j)) < 0.0) {
      fillRows(map, j, j + 1, groundColour);
      return;
    }
    for (std::uint32_t i = 0; i < kColumns; ++i) {
      const std::array<double, 3> d = texelDirection(j, i, p.environmentRotation);
      const std::array<float, 3> l = sky.radiance(d[0], d[1], d[2]);
      std::copy(l.begin(), l.end(), &map[(std::size_t{j} * kColumns + i) * 4]);
    }
  });
  return map;
}

std::vector<float> bakeSkyWithClouds(const SkyParameters& p, const DaylightSky& sky, std::array<float, 3>* ground) {
  using namespace sky_bake_local;
  std::vector<float> map(kFloats, 1.0f);
  const CloudLighting lighting = cloudLighting(p, sky);
  // One slot per row lets the threads write without sharing. Adding the slots serially afterwards
  // keeps the order of the floating-point sum fixed, whatever the scheduling.
  std::vector<std::array<double, 3>> rowSums(kUpperRows);
  platform::parallelFor(std::uint32_t{0}, kUpperRows, [&](std::uint32_t j) {
    const double cosTheta = std::cos(rowTheta(j));
    std::array<double, 3> sum{};
    for (std::uint32_t i = 0; i < kColumns; ++i) {
      const std::array<double, 3> d = texelDirection(j, i, p.environmentRotation);
      float* texel = &map[(std::size_t{j} * kColumns + i) * 4];
      const std::array<float, 3> l = sky.radiance(d[0], d[1], d[2]);
      std::copy(l.begin(), l.end(), texel);
      cloudComposite(lighting, d, std::numbers::pi / kRows, skyTexelJitter(j, i), texel, 1.0);
      // Summed after cloudComposite, so the clouds count in the light on the ground. The solid
      // angle is the same along a row and is applied once per row below.
      for (int c = 0; c < 3; ++c) sum[c] += texel[c] * cosTheta;
    }
    rowSums[j] = sum;
  });
  std::array<double, 3> e{};
  for (std::uint32_t j = 0; j < kUpperRows; ++j) {
    for (int c = 0; c < 3; ++c) e[c] += texelSolidAngle(j) * rowSums[j][c];
  }
  std::array<double, 3> groundRadiance{};
  for (int c = 0; c < 3; ++c) {
    groundRadiance[c] = (lighting.sunEffective[c] * lighting.sunHeight * lighting.sunTransmittance + e[c]) *
                        p.groundAlbedo / std::numbers::pi;
  }
  const std::array<float, 3> groundColour = toFloat(groundRadiance);
  fillRows(map, kUpperRows, kRows, groundColour);
  // Optional output: bakeSky passes null.
  if (ground) *ground = groundColour;
  return map;
}
