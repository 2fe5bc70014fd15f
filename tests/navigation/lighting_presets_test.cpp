// The built-in lighting presets on a lighting record and a copy of the scene's sun location: the
// sun by direction or by location, the clouds and their shadow code, the white balance and the
// brightness hand-over from a plain sun.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "documents/lighting_settings.h"
#include "documents/settings_records.h"
#include "navigation/lighting_presets.h"
#include "navigation/solar_position.h"
#include "renderer/sun_color.h"

namespace lighting_presets_test {

namespace {

const LightingPreset& preset(const std::string& name) {
  const LightingPreset* found = findLightingPreset(name);
  EXPECT_NE(found, nullptr) << name;
  return found ? *found : lightingPresets[0];
}

TEST(LightingPresets, NamesAreFoundInAnyLetterCase) {
  ASSERT_EQ(lightingPresets.size(), 10u);
  EXPECT_EQ(findLightingPreset("GOLDEN hour"), &lightingPresets[4]);
  EXPECT_EQ(findLightingPreset("overcast"), &lightingPresets[8]);
  EXPECT_EQ(findLightingPreset("Dusk"), nullptr);
  EXPECT_EQ(findLightingPreset("Golden"), nullptr);
  EXPECT_EQ(findLightingPreset(""), nullptr);
}

TEST(LightingPresets, SunSkyCloudsAndWhiteBalanceWithoutALocation) {
  struct Case {
    const char* name;
    float northOffset;
    float cloudsBefore;
    float sunAzimuth, sunElevation;
    float cloudsEnabled, cloudShadows;
    float whiteBalanceEnabled, whiteBalanceTemperature;
  } cases[] = {
      // fmod(90 - 285 + 720, 360) = 165
      {"Sunset", 0, 0, 165, 5, 0, 25, 0, 3000},
      {"Sunset", 30, 1, 135, 5, 1, 25, 0, 3000},
      // coverage 0.3: the clouds stay as they were, on or off
      {"Sunrise", 0, 0, 355, 6, 0, 17, 0, 3000},
      {"Sunrise", 0, 1, 355, 6, 1, 17, 0, 3000},
      // coverage 1: on; (lround(0.85 x 20) x 4) + 3 = 71
      {"Overcast", 0, 0, 250, 45, 1, 71, 1, 6900},
      {"Cloudy", 0, 0, 250, 50, 1, 39, 0, 3000},
      {"Golden hour", 0, 0, 182, 9, 0, 13, 0, 3000},
      {"Blue hour", 0, 1, 160, 1, 1, 25, 1, 4300},
      // no clouds: off, the shadow code kept
      {"Night", 0, 1, 315, 40, 0, 5, 0, 3000},
  };
  for (const Case& c : cases) {
    LightingSettings lighting;
    lighting.physicalSunSky = 1.0f;
    lighting.cloudsEnabled = c.cloudsBefore;
    lighting.cloudShadows = 5.0f;
    lighting.cloudCoverage = 0.9f;
    lighting.whiteBalanceTemperature = 3000.0f;
    lighting.whiteBalanceTint = 0.25f;
    SunLocation location;
    location.northOffset = c.northOffset;
    const SunLocation before = location;
    const LightingPreset& row = preset(c.name);
    applyLightingPreset(row, lighting, location);
    const std::string what = std::string(c.name) + " north " + std::to_string(c.northOffset);
    EXPECT_EQ(location, before) << what;  // already off: nothing to change
    EXPECT_FLOAT_EQ(lighting.sunAzimuth, c.sunAzimuth) << what;
    EXPECT_EQ(lighting.sunElevation, c.sunElevation) << what;
    EXPECT_EQ(lighting.cloudsEnabled, c.cloudsEnabled) << what;
    EXPECT_EQ(lighting.cloudShadows, c.cloudShadows) << what;
    EXPECT_EQ(lighting.cloudCoverage, row.clouds ? row.cloudCoverage : 0.9f) << what;
    EXPECT_EQ(lighting.whiteBalanceEnabled, c.whiteBalanceEnabled) << what;
    EXPECT_EQ(lighting.whiteBalanceTemperature, c.whiteBalanceTemperature) << what;
    EXPECT_EQ(lighting.whiteBalanceTint, c.whiteBalanceEnabled == 1.0f ? 0.0f : 0.25f) << what;
    EXPECT_EQ(lighting.physicalSunSky, 1.0f) << what;
    EXPECT_EQ(lighting.skyMode, static_cast<float>(row.skyMode)) << what;
    EXPECT_EQ(lighting.temperature, row.temperature) << what;
    EXPECT_EQ(lighting.sunIntensity, row.sunIntensity) << what;
    EXPECT_EQ(lighting.skyTurbidity, row.skyTurbidity) << what;
    EXPECT_EQ(lighting.daylightBalance, 0.0f) << what;  // already the physical sun: kept
  }
}

TEST(LightingPresets, TheSkyColourOnlyForAPlainSky) {
  LightingSettings lighting;
  SunLocation location;
  applyLightingPreset(preset("Noon"), lighting, location);
  EXPECT_EQ(lighting.skyColorRed, LightingSettings{}.skyColorRed);
  applyLightingPreset(preset("Night"), lighting, location);
  EXPECT_EQ(lighting.skyMode, 2.0f);
  EXPECT_EQ(lighting.skyColorRed, 0.0006f);
  EXPECT_EQ(lighting.skyColorGreen, 0.0013f);
  EXPECT_EQ(lighting.skyColorBlue, 0.0036f);
}

TEST(LightingPresets, WithALocationTheSunIsPlacedByTheTimeOfDay) {
  // The highest sun of the day, sampled every minute.
  auto highest = [](const SunLocation& s) {
    double best = -90.0;
    for (int minute = 0; minute <= 1440; ++minute) {
      best = std::max(best, solarPosition(s.latitude, s.longitude, s.timeZone, minute / 60.0, s.northOffset,
                                          static_cast<int>(s.year), static_cast<int>(s.month), static_cast<int>(s.day))
                                .elevation);
    }
    return best;
  };

  // 52 N in December: the sun never reaches 72 degrees, so Noon takes the day's highest sun and
  // the location keeps its date.
  SunLocation north;
  north.geolocation = true;
  north.latitude = 52.0f;
  north.longitude = 13.0f;
  north.timeZone = 1.0f;
  north.month = 12.0f;
  north.northOffset = 20.0f;
  LightingSettings lighting;
  lighting.physicalSunSky = 1.0f;
  SunLocation copy = north;
  applyLightingPreset(preset("Noon"), lighting, copy);
  EXPECT_TRUE(copy.geolocation);
  EXPECT_EQ(copy.year, north.year);
  EXPECT_EQ(copy.month, north.month);
  EXPECT_EQ(copy.day, north.day);
  EXPECT_NEAR(lighting.sunElevation, highest(north), 1e-3);
  EXPECT_LT(lighting.sunElevation, 16.0f);
  EXPECT_NEAR(copy.hour, 12.0f, 0.5f);
  const SolarPosition atNoon = solarPosition(north.latitude, north.longitude, north.timeZone, copy.hour,
                                             north.northOffset, 2026, 12, 21);
  EXPECT_NEAR(lighting.sunAzimuth, atNoon.sceneAzimuth, 1e-3);

  // Near the tropic in June the sun passes 72 degrees: Noon finds it in the morning; Sunset in the
  // evening, its elevation held at 1 or above.
  SunLocation south;
  south.geolocation = true;
  copy = south;
  applyLightingPreset(preset("Noon"), lighting, copy);
  EXPECT_NEAR(lighting.sunElevation, 72.0f, 0.3f);
  EXPECT_LT(copy.hour, 12.0f);
  copy = south;
  applyLightingPreset(preset("Sunset"), lighting, copy);
  EXPECT_NEAR(lighting.sunElevation, 5.0f, 0.3f);
  EXPECT_GT(copy.hour, 16.0f);

  // The night sky is not the sky model: the location is switched off and the direction is turned
  // by the north offset.
  copy = north;
  applyLightingPreset(preset("Night"), lighting, copy);
  EXPECT_FALSE(copy.geolocation);
  EXPECT_EQ(copy.hour, north.hour);
  EXPECT_EQ(lighting.sunElevation, 40.0f);
  EXPECT_FLOAT_EQ(lighting.sunAzimuth, 295.0f);  // 90 - (135 + 20) + 360
}

TEST(LightingPresets, APlainSunHandsItsBrightnessToTheDaylightBalance) {
  // The plain sun's tinted luminance before equals the physical sun's after, scaled by the balance.
  for (const float temperature : {3000.0f, 5500.0f, 9000.0f}) {
    LightingSettings lighting;
    lighting.physicalSunSky = 0.0f;
    lighting.sunIntensity = 2.0f;
    lighting.sunElevation = 30.0f;
    lighting.temperature = temperature;
    lighting.daylightBalance = 1.0f;
    const SunLight sun = sunLightColor(30.0f, lighting.skyTurbidity, 2.0f, temperature, 5);
    const double before = tintLuminance(std::clamp((temperature - 5500.0) / 3500.0, -1.0, 1.0)) * 2.0 * std::exp2(1.0);
    SunLocation location;
    applyLightingPreset(preset("Afternoon"), lighting, location);
    const double after = tintLuminance(std::clamp((sun.temperature - 5500.0) / 3500.0, -4.2, 1.0)) * sun.intensity *
                         std::exp2(static_cast<double>(lighting.daylightBalance));
    EXPECT_NEAR(after / before, 1.0, 1e-5) << temperature;
    EXPECT_NE(lighting.daylightBalance, 1.0f) << temperature;
    EXPECT_EQ(lighting.physicalSunSky, 1.0f);
  }
  // A sun switched off counts as intensity 1; the balance stays within -16..8.
  LightingSettings off;
  off.sunIntensity = 0.0f;
  off.daylightBalance = -16.0f;
  SunLocation location;
  applyLightingPreset(preset("Morning"), off, location);
  EXPECT_GE(off.daylightBalance, -16.0f);
  EXPECT_LE(off.daylightBalance, 8.0f);
}

}  // namespace

}  // namespace lighting_presets_test
