// The sun's position from place, date and time, and the sun colour tables.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "documents/settings_records.h"
#include "navigation/solar_position.h"
#include "renderer/sun_color.h"

namespace sun_position_test {

namespace {

double luminance(double r, double g, double b) { return 0.2126 * r + 0.7152 * g + 0.0722 * b; }

TEST(SolarPosition, WorkedExamplesAndPublishedPositions) {
  struct Case {
    const char* what;
    double latitude, longitude, timeZone, hour;
    int year, month, day;
    double azimuth, elevation, tolerance;  // azimuth < 0: not checked
  } cases[] = {
      {"summer afternoon at 48 N", 48, 11, 1, 13, 2024, 6, 21, 202.8, 64.0, 0.1},
      {"winter noon at 48 N", 48, 11, 1, 12, 2023, 12, 21, -1, 18.5, 0.1},
      // 17 Oct 2003 12:30:30 at 39.742476 N 105.1786 W (UTC-7): zenith 50.11162 with refraction
      // (about 0.02 degrees there), azimuth 194.34024.
      {"reference position, Colorado", 39.742476, -105.1786, -7, 12.5083333, 2003, 10, 17, 194.34, 39.87, 0.5},
      // 13 Oct 1992: apparent declination -7.78507 degrees; at the equator's solar noon the sun
      // stands 90 - 7.785 degrees high.
      {"equator at solar noon", 0, 0, 0, 11.772, 1992, 10, 13, -1, 82.215, 0.5},
  };
  for (const Case& c : cases) {
    const SolarPosition p =
        solarPosition(c.latitude, c.longitude, c.timeZone, c.hour, 0.0, c.year, c.month, c.day);
    EXPECT_NEAR(p.elevation, c.elevation, c.tolerance) << c.what;
    if (c.azimuth >= 0) {
      EXPECT_NEAR(p.azimuth, c.azimuth, c.tolerance) << c.what;
    }
    EXPECT_TRUE(p.aboveHorizon) << c.what;
  }
  const SolarPosition summer = solarPosition(48, 11, 1, 13, 0, 2024, 6, 21);
  EXPECT_NEAR(summer.sceneAzimuth, 247.2, 0.1);
  // The north offset turns the scene azimuth the other way round, wrapped into 0..360.
  EXPECT_NEAR(solarPosition(48, 11, 1, 13, 200, 2024, 6, 21).sceneAzimuth, 47.2, 0.1);
  EXPECT_NEAR(solarPosition(48, 11, 1, 13, 10, 2024, 6, 21).sceneAzimuth, 237.2, 0.1);
}

TEST(SolarPosition, DaysOfTheYear) {
  auto same = [](int y1, int m1, int d1, double h1, int y2, int m2, int d2, double h2) {
    const SolarPosition a = solarPosition(30, 20, 2, h1, 0, y1, m1, d1);
    const SolarPosition b = solarPosition(30, 20, 2, h2, 0, y2, m2, d2);
    return std::fabs(a.elevation - b.elevation) < 1e-9 && std::fabs(a.azimuth - b.azimuth) < 1e-9;
  };
  // In a leap year 1 March follows 29 February; in other years 28 February. The day is counted, so
  // day 29 + 1 of February and day 1 of March are the same fractional year.
  EXPECT_TRUE(same(2024, 3, 1, 10, 2024, 2, 30, 10));
  EXPECT_TRUE(same(2023, 3, 1, 10, 2023, 2, 29, 10));
  EXPECT_FALSE(same(2024, 3, 1, 10, 2024, 2, 29, 10));
  // Months outside 1..12: below counts as January without the leap shift, above as December.
  EXPECT_TRUE(same(2024, 0, 5, 9, 2024, 1, 5, 9));
  EXPECT_TRUE(same(2024, -3, 5, 9, 2024, 1, 5, 9));
  EXPECT_TRUE(same(2024, 13, 5, 9, 2024, 12, 5, 9));
}

TEST(SolarPosition, HourForElevation) {
  SunLocation place;
  place.latitude = 48;
  place.longitude = 11;
  place.timeZone = 1;
  place.year = 2024;
  place.month = 6;
  place.day = 21;
  auto elevationAt = [&](double hour) {
    return solarPosition(48, 11, 1, hour, 0, 2024, 6, 21).elevation;
  };
  const float noon = solarHourForElevation(place, 90.0, true);
  EXPECT_GT(elevationAt(noon), 64.0);
  EXPECT_GE(elevationAt(noon), elevationAt(noon - 1.0 / 60));
  EXPECT_GE(elevationAt(noon), elevationAt(noon + 1.0 / 60));
  EXPECT_EQ(solarHourForElevation(place, std::numeric_limits<double>::quiet_NaN(), false), noon);

  // Sunset: the afternoon minute nearest the horizon.
  const float sunset = solarHourForElevation(place, 0.0, true);
  EXPECT_GT(sunset, noon);
  EXPECT_GT(sunset, 20.0f);
  EXPECT_GE(elevationAt(sunset - 1.0 / 60), 0.0);
  EXPECT_LE(elevationAt(sunset + 1.0 / 60), 0.0);
  const float morning = solarHourForElevation(place, 30.0, false);
  EXPECT_LE(morning, noon);
  EXPECT_NEAR(elevationAt(morning), 30.0, 0.2);
}

TEST(SunColor, TableLookupClampsAndInterpolates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float elevation, turbidity;
    std::array<float, 3> expected;
  } cases[] = {
      {95, 2, {251.9f, 210.1f, 172.2f}},   // above 90 reads the 90-degree row
      {1, 2.5f, {3.373f, 0.706f, 0.0f}},   // below 2 reads the 2-degree row
      {45, 7, {167.8f, 124.5f, 84.43f}},   // turbidity above 5 reads the last column
      {nan, nan, {223.0f, 178.4f, 135.0f}},  // neither finite: 45 degrees, turbidity 2.5
      {inf, -inf, {223.0f, 178.4f, 135.0f}},
      // Midway between 5 and 10 degrees and between turbidities 2.5 and 3.5: the mean of four cells.
      {7.5f, 3, {(30.85f + 12.35f + 91.9f + 57.0f) / 4, (12.79f + 4.202f + 53.89f + 29.87f) / 4,
                 (1.991f + 0.3394f + 20.94f + 9.509f) / 4}},
  };
  for (const Case& c : cases) {
    const std::array<float, 3> rgb = sunColorFromElevation(sunColorTableA, c.elevation, c.turbidity);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(rgb[k], c.expected[k], 1e-3f) << c.elevation << " " << c.turbidity;
  }
  EXPECT_EQ(sunColorFromElevation(sunColorTableB, 90, 5)[2], 132.63f);
}

TEST(SunColor, LightColorKeepsTheTableBrightness) {
  const SunLight none = sunLightColor(40, 3, 0, 6000, 5);
  EXPECT_EQ(none.intensity, 0.0f);
  EXPECT_EQ(none.temperature, 5500.0f);
  EXPECT_EQ(none.red + none.green + none.blue, 0.0f);
  // Below 2 degrees at turbidity 5 table A has no blue; the light is still made.
  for (int model : {0, 3, 5}) {
    for (float elevation : {3.0f, 20.0f, 70.0f}) {
      for (float temperature : {3000.0f, 5500.0f, 9000.0f}) {
        const float intensity = 2.0f;
        const SunLight light = sunLightColor(elevation, 2.5f, intensity, temperature, model);
        const std::array<float, 3> t =
            sunColorFromElevation(model == 0 || model == 3 ? sunColorTableA : sunColorTableB, elevation, 2.5f);
        const double e = std::clamp((temperature - 5500.0) / 3500.0, -1.0, 1.0);
        const double tinted = luminance((3.8 - 0.6 * e) / 3.8 * t[0], t[1], (2.95 + 0.7 * e) / 2.95 * t[2]);
        // The colour is on the temperature ramp and as bright as the tinted table colour.
        EXPECT_NEAR(luminance(light.red, light.green, light.blue), tinted * intensity, 1e-3 * tinted);
        EXPECT_NEAR(light.green / light.intensity, 3.45, 1e-4);
        const double w = (light.temperature - 5500.0) / 3500.0;
        EXPECT_GE(w, -4.2 - 1e-6);
        EXPECT_LE(w, 1.0 + 1e-6);
        EXPECT_NEAR(light.red / light.intensity, 3.8 - 0.6 * w, 1e-4);
      }
    }
  }
  // A low sun is warmer (lower colour temperature) than a high one.
  EXPECT_LT(sunLightColor(5, 2.5f, 1, 5500, 5).temperature, sunLightColor(60, 2.5f, 1, 5500, 5).temperature);
}

}  // namespace

}  // namespace sun_position_test
