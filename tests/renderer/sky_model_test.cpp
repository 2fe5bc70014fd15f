// The daylight sky, its parameters, correction tables and the sun it asks for.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "documents/lighting_settings.h"
#include "renderer/daylight_sky.h"
#include "renderer/sky_correction.h"
#include "renderer/sky_parameters.h"
#include "renderer/sky_sun.h"

namespace sky_model_test {

namespace {

constexpr double kDegree = std::numbers::pi / 180.0;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::array<double, 3> direction(double elevationDeg, double azimuthDeg) {
  const double el = elevationDeg * kDegree;
  const double az = azimuthDeg * kDegree;
  return {std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)};
}

double luminance(const std::array<float, 3>& c) { return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]; }

SkyParameters daylight(float elevation, float azimuth, float turbidity, bool physical) {
  LightingSettings s;
  s.skyMode = 1;
  s.sunElevation = elevation;
  s.sunAzimuth = azimuth;
  s.skyTurbidity = turbidity;
  s.physicalSunSky = physical ? 1.0f : 0.0f;
  return makeSkyParameters(s, 1);
}

TEST(SkySettings, ModelIndexModeAndClouds) {
  struct ModelCase {
    float value;
    std::int32_t index;
  } models[] = {{kNaN, 5}, {std::numeric_limits<float>::infinity(), 5}, {-1, 0}, {2.5f, 3}, {2.49f, 2}, {9, 5}};
  for (const ModelCase& c : models) {
    LightingSettings s;
    s.skyModel = c.value;
    EXPECT_EQ(skyModelIndex(s), c.index) << c.value;
  }
  struct CloudCase {
    float skyMode, cloudsEnabled;
    bool active;
  } clouds[] = {{1.4f, 1, true}, {1.5f, 1, false}, {0.5f, 1, true}, {1, 0.49f, false}, {1, 0.5f, true}, {0.49f, 1, false}};
  for (const CloudCase& c : clouds) {
    LightingSettings s;
    s.skyMode = c.skyMode;
    s.cloudsEnabled = c.cloudsEnabled;
    EXPECT_EQ(skyCloudsActive(s), c.active) << c.skyMode << " " << c.cloudsEnabled;
  }
}

TEST(SkySettings, ParametersFromSettings) {
  // The packed cloud-shadow value: bit 0 shadows, bit 1 scene window off, the rest a strength step.
  struct ShadowCase {
    float value;
    bool on, window;
    float strength;
  } shadows[] = {{1, true, true, 1}, {83, true, false, 0}, {200, true, false, 0}, {0, false, true, 1},
                 {42.4f, false, false, 0.5f}, {-3, false, true, 1}};
  for (const ShadowCase& c : shadows) {
    LightingSettings s;
    s.skyMode = 1;
    s.cloudShadows = c.value;
    const SkyParameters p = makeSkyParameters(s, 1);
    EXPECT_EQ(p.cloudShadowsOn, c.on) << c.value;
    EXPECT_EQ(p.cloudSceneWindow, c.window) << c.value;
    EXPECT_FLOAT_EQ(p.cloudShadowStrength, c.strength) << c.value;
  }
  // Cloud values and the temperature are copied for the daylight sky only.
  LightingSettings s;
  s.cloudCoverage = 0.9f;
  s.temperature = 7000;
  s.cloudsEnabled = 1;
  s.skyMode = 2;
  EXPECT_EQ(makeSkyParameters(s, 2).cloudCoverage, SkyParameters().cloudCoverage);
  EXPECT_EQ(makeSkyParameters(s, 2).temperature, 5500.0f);
  EXPECT_FALSE(makeSkyParameters(s, 2).cloudsOn);
  s.skyMode = 1;
  EXPECT_EQ(makeSkyParameters(s, 1).cloudCoverage, 0.9f);
  EXPECT_TRUE(makeSkyParameters(s, 1).cloudsOn);
  EXPECT_FALSE(makeSkyParameters(s, 1).physical);

  // The physical sky with no sun: the given sun colour is black, so the sun adds nothing.
  s.physicalSunSky = 1;
  s.sunIntensity = 0;
  const SkyParameters dark = makeSkyParameters(s, 1);
  EXPECT_TRUE(dark.physical);
  EXPECT_TRUE(dark.sunColourGiven);
  EXPECT_EQ(dark.sunColour, (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(dark.cloudSunColour, (std::array<float, 3>{0, 0, 0}));
  // With a sun, clouds get the tinted table colour.
  s.sunIntensity = 1;
  const SkyParameters lit = makeSkyParameters(s, 1);
  EXPECT_GT(lit.sunColour[1], 0.0f);
  EXPECT_GT(lit.cloudSunColour[1], 0.0f);
  EXPECT_EQ(skySunColour(lit)[1], lit.cloudSunColour[1]);
  // The physical sky exists only in the daylight mode.
  EXPECT_FALSE(makeSkyParameters(s, 2).physical);
}

TEST(SkySun, ColourModes) {
  // Physical, mode 0: the sun colour table's light.
  const SunLight table = sunLightFromSky(0, true, 30, 3, 2, 6000, 5);
  const SunLight reference = sunLightColor(30, 3, 2, 6000, 5);
  EXPECT_EQ(table.intensity, reference.intensity);
  EXPECT_EQ(table.temperature, reference.temperature);
  // Mode 2 reads the table's brightness at 90 degrees whatever the elevation; mode 1 at the elevation.
  EXPECT_EQ(sunLightFromSky(2, true, 10, 3, 1, 6000, 5).intensity, sunLightFromSky(2, true, 60, 3, 1, 6000, 5).intensity);
  EXPECT_LT(sunLightFromSky(1, true, 10, 3, 1, 6000, 5).intensity, sunLightFromSky(1, true, 60, 3, 1, 6000, 5).intensity);
  EXPECT_EQ(sunLightFromSky(1, true, 60, 3, 0, 6000, 5).intensity, 0.0f);
  // Modes 1 and 2 keep the given temperature; the colour is the ramp's, as bright as the table's sun.
  const SunLight given = sunLightFromSky(1, true, 45, 2.5f, 1, 5500, 5);
  EXPECT_EQ(given.temperature, 5500.0f);
  const std::array<float, 3> rgb = sunColorFromElevation(sunColorTableB, 45, 2.5f);
  EXPECT_NEAR(luminance({given.red, given.green, given.blue}), luminance(rgb), 1e-3 * luminance(rgb));
  // Not physical, mode 0: the table's temperature, with the brightness of the given temperature kept.
  const SunLight plain = sunLightFromSky(0, false, 10, 3, 2, 5500, 5);
  EXPECT_EQ(plain.temperature, sunLightColor(10, 3, 1, 5500, 5).temperature);
  EXPECT_NEAR(luminance({plain.red, plain.green, plain.blue}), 2 * tintLuminance(0), 1e-4);
  // Not physical, modes 1 and 2: intensity and temperature as given.
  const SunLight kept = sunLightFromSky(2, false, 10, 3, 2, 6500, 5);
  EXPECT_EQ(kept.intensity, 2.0f);
  EXPECT_EQ(kept.temperature, 6500.0f);
}

TEST(SkyCorrection, DatasetChoiceAndInterpolation) {
  const auto& all = skyCorrectionDatasets();
  EXPECT_EQ(&skyCorrectionDatasetForModel(3), &all[2]);
  EXPECT_EQ(&skyCorrectionDatasetForModel(0), &all[1]);
  for (int model : {1, 2, 4, 5}) EXPECT_EQ(&skyCorrectionDatasetForModel(model), &all[0]);

  // A dataset and a table linear in their axes are reproduced exactly between nodes.
  static constexpr float kElevations[10] = {2, 5, 10, 15, 22, 30, 45, 60, 75, 90};
  static constexpr float kTurbidities[4] = {2, 2.5f, 3.5f, 5};
  auto dataset = std::make_unique<SkyCorrectionDataset>();
  for (int e = 0; e < 10; ++e) {
    for (int t = 0; t < 4; ++t) {
      for (int i = 0; i < 88; ++i) (*dataset)[4 * e + t][i] = {kElevations[e], kTurbidities[t], static_cast<float>(i)};
    }
  }
  struct TableCase {
    float elevation, turbidity, expectedElevation, expectedTurbidity;
  } tables[] = {{12.5f, 3, 12.5f, 3}, {1, 7, 2, 5}, {95, 1.7f, 90, 2}, {kNaN, kNaN, 45, 2.5f}, {3, 4.25f, 3, 4.25f}};
  for (const TableCase& c : tables) {
    const SkyCorrectionTable table = skyCorrectionTable(*dataset, c.elevation, c.turbidity);
    EXPECT_NEAR(table[17][0], c.expectedElevation, 1e-4) << c.elevation;
    EXPECT_NEAR(table[17][1], c.expectedTurbidity, 1e-5) << c.turbidity;
    EXPECT_EQ(table[17][2], 17.0f);
  }

  static constexpr double kTheta[8] = {0, 2, 5, 10, 20, 35, 55, 90};
  static constexpr double kGamma[11] = {0, 3, 8, 15, 25, 40, 60, 90, 120, 150, 180};
  SkyCorrectionTable linear{};
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 11; ++c) {
      linear[r * 11 + c] = {static_cast<float>(kTheta[r]), static_cast<float>(kGamma[c]),
                            static_cast<float>(kTheta[r] * kGamma[c])};
    }
  }
  struct AtCase {
    double theta, gamma, expectedTheta, expectedGamma;
  } points[] = {{1, 1.5, 1, 1.5}, {70, 165, 70, 165}, {100, -5, 90, 0}, {-1, 200, 0, 180}, {12, 50, 12, 50}};
  for (const AtCase& c : points) {
    const std::array<double, 3> k = skyCorrectionAt(linear, c.theta, c.gamma);
    EXPECT_NEAR(k[0], c.expectedTheta, 1e-9) << c.theta;
    EXPECT_NEAR(k[1], c.expectedGamma, 1e-9) << c.gamma;
  }
  // Within one cell the product is bilinear too: exact at the cell's corners and its centre.
  EXPECT_NEAR(skyCorrectionAt(linear, 7.5, 11.5)[2], (5 * 8 + 5 * 15 + 10 * 8 + 10 * 15) / 4.0, 1e-9);
}

TEST(DaylightSky, SymmetricAboutTheSunAndBrightestNearIt) {
  for (bool physical : {false, true}) {
    for (float elevation : {8.0f, 35.0f, 70.0f}) {
      const SkyParameters p = daylight(elevation, 216.1f, 3.0f, physical);
      const DaylightSky sky(p);
      // Mirror pairs about the sun's vertical plane.
      for (double el : {2.0, 20.0, 50.0, 85.0}) {
        for (double offset : {5.0, 40.0, 120.0, 175.0}) {
          const auto a = direction(el, 216.1 + offset);
          const auto b = direction(el, 216.1 - offset);
          const std::array<float, 3> la = sky.radiance(a[0], a[1], a[2]);
          const std::array<float, 3> lb = sky.radiance(b[0], b[1], b[2]);
          for (int c = 0; c < 3; ++c) EXPECT_NEAR(la[c], lb[c], 1e-5 * (la[c] + 1e-6)) << el << " " << offset;
        }
      }
      // The brightest direction of a 1-degree grid of the upper hemisphere lies next to the sun.
      double best = -1;
      std::array<double, 3> bestDir{};
      for (int el = 0; el <= 90; ++el) {
        for (int az = 0; az < 360; ++az) {
          const auto d = direction(el, az);
          const double y = luminance(sky.radiance(d[0], d[1], d[2]));
          EXPECT_GE(y, 0.0);
          if (y > best) {
            best = y;
            bestDir = d;
          }
        }
      }
      const auto sun = sky.sunDirection();
      const double angle = std::acos(std::min(1.0, bestDir[0] * sun[0] + bestDir[1] * sun[1] + bestDir[2] * sun[2]));
      EXPECT_LT(angle / kDegree, 1.5) << physical << " " << elevation;
    }
  }
}

TEST(DaylightSky, ZenithAndClamps) {
  const SkyParameters p = daylight(30, 100, 2.5f, false);
  const DaylightSky sky(p);
  // At the zenith every Perez ratio is 1: the colour of the zenith values times the scale.
  const std::array<double, 3> rgb = skyRgbFromYxy(sky.zenithLuminance(), sky.zenithX(), sky.zenithY());
  const std::array<float, 3> zenith = sky.radiance(0, 0, 1);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(zenith[c], rgb[c] * sky.channelScale()[c], 1e-6 * rgb[c] * sky.channelScale()[c]);
  // The non-physical scale is 1/29 over the normalisation table; the physical one is 2 pi / 3.
  EXPECT_NEAR(sky.channelScale()[0], 1.0 / 29 / 0.5966, 1e-4);
  EXPECT_DOUBLE_EQ(DaylightSky(daylight(30, 100, 2.5f, true)).channelScale()[1], 2.0 * std::numbers::pi / 3.0);

  // The model clamps the elevation to 0.5 degrees and the turbidity to 1.7..10 itself.
  EXPECT_NEAR(DaylightSky(daylight(-10, 0, 2.5f, true)).sunZenithAngle(), (90 - 0.5) * kDegree, 1e-12);
  const auto onHorizon = [](float turbidity) {
    const DaylightSky s(daylight(40, 0, turbidity, true));
    return s.radiance(0, 1, 0);
  };
  EXPECT_EQ(onHorizon(10), onHorizon(25));
  EXPECT_NE(onHorizon(1.7f), onHorizon(2.0f));
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(onHorizon(1.7f)[c], onHorizon(1.0f)[c], 1e-5 * onHorizon(1.0f)[c]);
}

}  // namespace

}  // namespace sky_model_test
