// The sky key, the baked environment maps and the alias table that samples them.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "documents/lighting_settings.h"
#include "renderer/daylight_sky.h"
#include "renderer/environment_map.h"
#include "renderer/sky_bake.h"
#include "renderer/sky_key.h"
#include "renderer/sky_parameters.h"

namespace sky_bake_test {

using namespace environment_map;

namespace {

double luminance(const float* t) { return 0.2126 * t[0] + 0.7152 * t[1] + 0.0722 * t[2]; }

LightingSettings daylightSettings() {
  LightingSettings s;
  s.skyMode = 1;
  s.sunElevation = 35;
  s.sunAzimuth = 120;
  s.environmentRotation = 30;
  return s;
}

TEST(SkyKey, HoldsWhatTheEnvironmentDependsOn) {
  LightingSettings s = daylightSettings();
  EXPECT_EQ(skyKeyFor(s, 0), SkyKey{});
  const SkyKey day = skyKeyFor(s, 1);
  EXPECT_EQ(day[0], 1.0f);
  EXPECT_EQ(day[4], 35.0f);
  EXPECT_EQ(day[8], 0.0f);  // no temperature without the physical sky or clouds

  // Values the case does not hold leave the key alone; values it holds change it.
  LightingSettings other = s;
  other.skyColorRed = 9;
  other.cloudCoverage = 0.9f;
  other.temperature = 7000;
  EXPECT_EQ(skyKeyFor(other, 1), day);
  other.sunAzimuth = 121;
  EXPECT_NE(skyKeyFor(other, 1), day);
  LightingSettings uniform = s;
  uniform.sunAzimuth = 10;
  EXPECT_EQ(skyKeyFor(uniform, 2), skyKeyFor(s, 2));
  uniform.skyColorBlue = 0.1f;
  EXPECT_NE(skyKeyFor(uniform, 2), skyKeyFor(s, 2));

  // Physical sky: its flag, the temperature and the model (5 reads as 0).
  s.physicalSunSky = 1;
  s.temperature = 6000;
  SkyKey physical = skyKeyFor(s, 1);
  EXPECT_EQ(physical[7], 1.0f);
  EXPECT_EQ(physical[8], 6000.0f);
  EXPECT_EQ(physical[9], 0.0f);
  s.skyModel = 3;
  EXPECT_EQ(skyKeyFor(s, 1)[9], 3.0f);

  // Clouds: their values, the wind's travel as one number, the unrounded shadow setting.
  s.cloudsEnabled = 1;
  s.cloudTime = 4;
  s.cloudWindSpeed = 2.5f;
  s.cloudShadows = 42.4f;
  const SkyKey clouds = skyKeyFor(s, 1);
  EXPECT_EQ(clouds[10], 1.0f);
  EXPECT_EQ(clouds[11], s.cloudCoverage);
  EXPECT_EQ(clouds[20], 10.0f);
  EXPECT_EQ(clouds[23], 42.4f);
  LightingSettings windier = s;
  windier.cloudTime = 2;
  windier.cloudWindSpeed = 5;
  EXPECT_EQ(skyKeyFor(windier, 1), clouds);

  // A NaN never matches, not even itself.
  s.sunElevation = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(skyKeyFor(s, 1), skyKeyFor(s, 1));
}

TEST(SkyBake, UniformColour) {
  LightingSettings s;
  s.skyMode = 2;
  s.skyColorRed = 0.25f;
  s.skyColorGreen = 2;
  s.skyColorBlue = 7;
  const std::vector<float> map = bakeSky(makeSkyParameters(s, 2));
  ASSERT_EQ(map.size(), kFloats);
  for (std::size_t f = 0; f < kTexels; f += 997) {
    EXPECT_EQ(map[f * 4 + 0], 0.25f);
    EXPECT_EQ(map[f * 4 + 1], 2.0f);
    EXPECT_EQ(map[f * 4 + 2], 7.0f);
    EXPECT_EQ(map[f * 4 + 3], 1.0f);
  }
}

TEST(SkyBake, DaylightSkyAndGround) {
  for (bool physical : {false, true}) {
    LightingSettings s = daylightSettings();
    s.physicalSunSky = physical ? 1.0f : 0.0f;
    s.sunIntensity = 0;  // the ground then reflects the sky alone
    s.skyGroundAlbedo = 0.3f;
    const SkyParameters p = makeSkyParameters(s, 1);
    const std::vector<float> map = bakeSky(p);
    const DaylightSky sky(p);

    // The upper half is the sky; the brightest texel looks at the sun.
    std::size_t brightest = 0;
    std::array<double, 3> irradiance{};
    for (std::uint32_t j = 0; j < kRows / 2; ++j) {
      for (std::uint32_t i = 0; i < kColumns; ++i) {
        const std::size_t f = std::size_t{j} * kColumns + i;
        if (luminance(&map[f * 4]) > luminance(&map[brightest * 4])) brightest = f;
        for (int c = 0; c < 3; ++c) irradiance[c] += map[f * 4 + c] * std::cos(rowTheta(j)) * texelSolidAngle(j);
        EXPECT_EQ(map[f * 4 + 3], 1.0f);
      }
    }
    const auto d = texelDirection(static_cast<std::uint32_t>(brightest / kColumns),
                                  static_cast<std::uint32_t>(brightest % kColumns), p.environmentRotation);
    const auto sun = sky.sunDirection();
    EXPECT_LT(std::acos(std::min(1.0, d[0] * sun[0] + d[1] * sun[1] + d[2] * sun[2])), 1.5 * std::numbers::pi / 180);
    // Sun azimuth 120 with the map turned by 30 degrees: column (120 + 30) / 360 + 0.5 of the width,
    // elevation 35: row 55 / 180 of the height.
    EXPECT_NEAR(static_cast<double>(brightest % kColumns), (150.0 / 360 + 0.5) * kColumns - 0.5, 2.0);
    EXPECT_NEAR(static_cast<double>(brightest / kColumns), 55.0 / 180 * kRows - 0.5, 2.0);
    const std::array<float, 3> expected = sky.radiance(d[0], d[1], d[2]);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(map[brightest * 4 + c], expected[c]);

    // The lower half is one ground colour: a Lambertian ground of the albedo under the sky's
    // irradiance on a horizontal plane.
    const float* ground = &map[std::size_t{kRows / 2} * kColumns * 4];
    for (std::size_t f = std::size_t{kRows / 2} * kColumns; f < kTexels; f += 331) {
      for (int c = 0; c < 4; ++c) EXPECT_EQ(map[f * 4 + c], ground[c]);
    }
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(ground[c], irradiance[c] * 0.3 / std::numbers::pi, 0.01 * ground[c]) << physical << " " << c;
    }
  }
}

TEST(SkyBake, SunLightsTheGround) {
  for (bool physical : {false, true}) {
    LightingSettings s = daylightSettings();
    s.physicalSunSky = physical ? 1.0f : 0.0f;
    s.skyGroundAlbedo = 0.5f;
    s.sunIntensity = 0;
    const float dark = bakeSky(makeSkyParameters(s, 1))[kFloats - 3];
    s.sunIntensity = 2;
    const SkyParameters p = makeSkyParameters(s, 1);
    const std::vector<float> lit = bakeSky(p);
    // The sun adds its green times sin(elevation) to the irradiance, which the albedo reflects: the
    // plain sun 3.45 x intensity, the physical one the given sun colour.
    const double green = physical ? p.sunColour[1] : 3.45 * 2;
    const double sunGreen = green * std::sin(35 * std::numbers::pi / 180) * 0.5 / std::numbers::pi;
    EXPECT_GT(sunGreen, 0.0);
    EXPECT_NEAR(lit[kFloats - 3] - dark, sunGreen, 1e-4 * sunGreen) << physical;
  }
}

// The probability each texel gets from the alias table: its own acceptance plus what others pass on.
std::vector<double> aliasProbabilities(const std::vector<EnvironmentAliasRecord>& table) {
  std::vector<double> p(table.size());
  for (std::size_t f = 0; f < table.size(); ++f) {
    p[f] += table[f].acceptance;
    if (table[f].alias != f) p[table[f].alias] += 1.0 - table[f].acceptance;
  }
  for (double& v : p) v /= static_cast<double>(table.size());
  return p;
}

// A map with a small bright patch, a dim sky gradient and a black band.
std::vector<float> patchMap() {
  std::vector<float> map(kFloats, 1.0f);
  for (std::uint32_t j = 0; j < kRows; ++j) {
    for (std::uint32_t i = 0; i < kColumns; ++i) {
      float* t = &map[(std::size_t{j} * kColumns + i) * 4];
      const bool patch = j >= 100 && j < 110 && i >= 300 && i < 320;
      const float v = patch ? 500.0f : (j > 400 && j < 440 ? 0.0f : 0.1f + j / 512.0f);
      t[0] = v;
      t[1] = v * 0.8f;
      t[2] = v * 0.5f;
    }
  }
  return map;
}

TEST(EnvironmentAlias, DensitiesMatchTheTableAndTheMap) {
  const std::vector<float> map = patchMap();
  const std::vector<EnvironmentAliasRecord> table = buildCloudAliasTable(map);
  ASSERT_EQ(table.size(), kTexels);
  const std::vector<double> p = aliasProbabilities(table);
  double total = 0;
  double weightTotal = 0;
  for (std::size_t f = 0; f < kTexels; ++f) weightTotal += luminance(&map[f * 4]) * texelSolidAngle(f / kColumns);
  for (std::size_t f = 0; f < kTexels; ++f) {
    const double omega = texelSolidAngle(static_cast<std::uint32_t>(f / kColumns));
    const double wanted = 0.99 * luminance(&map[f * 4]) * omega / weightTotal + 0.01 * omega / (4 * std::numbers::pi);
    const EnvironmentAliasRecord& r = table[f];
    ASSERT_NEAR(r.density * omega, wanted, 1e-5 * wanted) << f;
    ASSERT_NEAR(p[f], wanted, 1e-4 * wanted + 1e-12) << f;
    ASSERT_GE(r.acceptance, 0.0f);
    ASSERT_LE(r.acceptance, 1.0f);
    ASSERT_LT(r.alias, kTexels);
    ASSERT_EQ(r.reserved, 0u);
    total += p[f];
  }
  EXPECT_NEAR(total, 1.0, 1e-9);
  // The black band keeps the uniform share, so every direction can be sampled.
  EXPECT_NEAR(table[420 * kColumns + 7].density, 0.01 / (4 * std::numbers::pi), 1e-9);
}

TEST(EnvironmentAlias, BlackMapIsUniform) {
  std::vector<float> map(kFloats, 0.0f);
  const std::vector<EnvironmentAliasRecord> table = buildCloudAliasTable(map);
  for (std::size_t f = 0; f < kTexels; f += 1013) EXPECT_NEAR(table[f].density, 1 / (4 * std::numbers::pi), 1e-6);
  const std::vector<double> p = aliasProbabilities(table);
  for (std::size_t f = 0; f < kTexels; f += 1013) {
    const double omega = texelSolidAngle(static_cast<std::uint32_t>(f / kColumns));
    EXPECT_NEAR(p[f], omega / (4 * std::numbers::pi), 1e-4 * p[f]);
  }
}

// A map of one colour is drawn from uniformly over the sphere, as the trace samples such a map
// without its table; the test of one colour looks at red, green and blue of every texel and no more.
TEST(EnvironmentAlias, AMapOfOneColourIsUniformAndToldAsSuch) {
  std::vector<float> map(kFloats, 1.0f);
  for (std::size_t f = 0; f < kTexels; ++f) {
    map[f * 4] = 0.3f;
    map[f * 4 + 1] = 0.6f;
    map[f * 4 + 2] = 0.9f;
  }
  const std::vector<EnvironmentAliasRecord> table = buildCloudAliasTable(map);
  const std::vector<double> p = aliasProbabilities(table);
  for (std::size_t f = 0; f < kTexels; f += 1013) {
    EXPECT_NEAR(table[f].density, 1 / (4 * std::numbers::pi), 1e-6);
    EXPECT_NEAR(p[f], texelSolidAngle(static_cast<std::uint32_t>(f / kColumns)) / (4 * std::numbers::pi), 1e-4 * p[f]);
  }

  struct Case {
    const char* what;
    std::size_t changed;  // the float made brighter, or kFloats for none
    std::size_t size;
    bool oneColour;
  };
  for (const Case& c : {Case{"as made", kFloats, kFloats, true}, Case{"the last texel's blue", kFloats - 2, kFloats, false},
                        Case{"the first texel's red", 0, kFloats, false}, Case{"an alpha", 4 * 777 + 3, kFloats, true},
                        Case{"a texel short", kFloats, kFloats - 4, false}}) {
    std::vector<float> m = map;
    if (c.changed < kFloats) m[c.changed] += 0.25f;
    m.resize(c.size);
    EXPECT_EQ(oneColourMap(m), c.oneColour) << c.what;
  }
  EXPECT_TRUE(oneColourMap(bakeSky(makeSkyParameters(LightingSettings{}, 2))));
  EXPECT_FALSE(oneColourMap(bakeSky(makeSkyParameters(daylightSettings(), 1))));
}

TEST(EnvironmentAlias, SamplesFollowTheDensity) {
  const std::vector<float> map = patchMap();
  const std::vector<EnvironmentAliasRecord> table = buildCloudAliasTable(map);
  // Bins: 64 bands of 8 rows, split at column 512, and the bright patch alone.
  constexpr int kBins = 129;
  auto binOf = [](std::size_t f) {
    const std::size_t j = f / kColumns;
    const std::size_t i = f % kColumns;
    if (j >= 100 && j < 110 && i >= 300 && i < 320) return kBins - 1;
    return static_cast<int>(j / 8 * 2 + (i >= 512 ? 1 : 0));
  };
  std::vector<double> expected(kBins);
  for (std::size_t f = 0; f < kTexels; ++f) expected[binOf(f)] += table[f].density * texelSolidAngle(f / kColumns);

  std::mt19937_64 random(1234);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  constexpr int kSamples = 400000;
  std::vector<double> counts(kBins);
  for (int n = 0; n < kSamples; ++n) {
    const std::size_t f = std::min<std::size_t>(kTexels - 1, static_cast<std::size_t>(u(random) * kTexels));
    const std::size_t chosen = u(random) < table[f].acceptance ? f : table[f].alias;
    counts[binOf(chosen)] += 1;
  }
  double chiSquare = 0;
  for (int b = 0; b < kBins; ++b) {
    const double e = expected[b] * kSamples;
    ASSERT_GT(e, 5.0) << b;
    chiSquare += (counts[b] - e) * (counts[b] - e) / e;
  }
  // 128 degrees of freedom: the 99.9 % point is about 185.
  EXPECT_LT(chiSquare, 185.0);
  EXPECT_GT(counts[kBins - 1], 0.2 * kSamples);  // the small patch draws a large share
}

}  // namespace

}  // namespace sky_bake_test
