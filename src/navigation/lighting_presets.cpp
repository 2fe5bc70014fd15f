/*
 * Looks up a built-in lighting preset by name and writes it over a caller's lighting record and
 * sun location. The lookup hands out a pointer into the constant table, and applying works on the
 * caller's objects in place. The order matters at the start: brightness is carried over from the
 * record's old sun values, which the preset then overwrites. Sun direction, clouds and white
 * balance follow, and parts that a preset does not use mostly keep what the record held.
 */
#include "navigation/lighting_presets.h"

#include <algorithm>
#include <cmath>

#include "documents/settings_records.h"
#include "navigation/solar_position.h"
#include "platform/text.h"
#include "renderer/sun_color.h"

// clang-format off
const std::array<LightingPreset, 10> lightingPresets = {{
    // name           elev  azim  pm     sun     temp   turb env  sky  sky colour                clouds cov   dens  soft  cirr  alt   thick shadow mode  wb     wbTemp
    {"Sunrise",        6,   95, false, 1.0f,    4300, 2.5f, 1, 1, {0, 0, 0},                     true,  0.3f,  0.5f, 0.45f, 0.5f, 1600, 1000, 0.8f,  1, false, 6500},
    {"Morning",       22,  112, false, 1.0f,    5200, 2.6f, 1, 1, {0, 0, 0},                     true,  0.25f, 0.5f, 0.4f, 0.25f, 1500, 1100, 1.0f,  1, false, 6500},
    {"Noon",          72,  180, false, 1.0f,    5500, 2.2f, 1, 1, {0, 0, 0},                     true,  0.3f,  0.5f, 0.35f, 0.0f, 1500, 1300, 1.0f,  1, false, 6500},
    {"Afternoon",     35,  245, true,  1.0f,    5400, 2.6f, 1, 1, {0, 0, 0},                     true,  0.35f, 0.5f, 0.4f, 0.15f, 1600, 1300, 1.0f,  1, false, 6500},
    {"Golden hour",    9,  268, true,  1.0f,    4100, 3.0f, 1, 1, {0, 0, 0},                     true,  0.3f,  0.5f, 0.45f, 0.6f, 1700, 1000, 0.85f, 1, false, 6500},
    {"Sunset",         5,  285, true,  1.0f,    3800, 2.6f, 1, 1, {0, 0, 0},                     true,  0.35f, 0.5f, 0.5f,  0.7f, 1800,  900, 0.7f,  1, false, 6500},
    {"Blue hour",      1,  290, true,  0.0f,    5500, 3.0f, 1, 1, {0, 0, 0},                     true,  0.15f, 0.45f, 0.55f, 0.4f, 1800,  800, 0.7f,  1, true,  4300},
    {"Night",         40,  135, false, 0.0004f, 9000, 2.5f, 1, 2, {0.0006f, 0.0013f, 0.0036f},  false, 0.0f,  0.0f, 0.0f,  0.0f,    0,    0, 1.0f,  1, false, 6500},
    {"Overcast",      45,  200, false, 1.0f,    5500, 4.0f, 1, 1, {0, 0, 0},                     true,  1.0f,  0.85f, 0.7f, 0.0f,  800, 1500, 0.15f, 3, true,  6900},
    {"Cloudy",        50,  200, false, 1.0f,    5500, 3.0f, 1, 1, {0, 0, 0},                     true,  0.7f,  0.6f, 0.5f,  0.3f, 1300, 1100, 0.55f, 3, false, 6500},
}};
// clang-format on

const LightingPreset* findLightingPreset(std::string_view name) {
  // The pointer refers to the static table, so it stays valid while the program runs and the
  // caller must not free it.
  for (const LightingPreset& preset : lightingPresets) {
    if (platform::equalsIgnoreCase(preset.name, name)) return &preset;
  }
  return nullptr;
}

float cloudShadowsCode(float strength, int mode) {
  // Rounding to twentieths comes before the multiplication by 4, which leaves the two low bits
  // free for the mode. Strength 0.85 with mode 1 keeps 0.15, which is 3 twentieths, so the code is
  // 3 x 4 + 1 = 13. Strength 0.15 with mode 3 gives 17 x 4 + 3 = 71.
  const double kept = 1.0 - std::clamp(static_cast<double>(strength), 0.0, 1.0);
  return static_cast<float>(std::lround(kept * 20.0) * 4 + (mode & 3));
}

namespace {
namespace lighting_presets_local {

// A plain sun tinted by a colour temperature becomes the physical sun of the same elevation: the
// daylight balance takes up the change in brightness, so the switch does not flash.
void handOverBrightness(LightingSettings& lighting) {
  // An intensity of zero or less counts as 1, otherwise the old brightness could not serve as the
  // divisor below.
  const float intensity = lighting.sunIntensity > 0.0f ? lighting.sunIntensity : 1.0f;
  const SunLight sun = sunLightColor(lighting.sunElevation, lighting.skyTurbidity, intensity, lighting.temperature, 5);
  // Temperatures become a tint position: 5500 K is 0, 9000 K is 1 and 2000 K is -1. The lower
  // limit for the physical sun is wider, so one redder than 2000 K is not cut off at -1.
  const double a = std::clamp((static_cast<double>(lighting.temperature) - 5500.0) / 3500.0, -1.0, 1.0);
  const double b = std::clamp((static_cast<double>(sun.temperature) - 5500.0) / 3500.0, -4.2, 1.0);
  const double before = tintLuminance(a) * intensity;
  const double after = tintLuminance(b) * sun.intensity;
  // The change is counted in doublings. If the new sun is half as bright as the old one, log2
  // gives -1 and the balance rises by 1. A luminance that is not above zero has no usable
  // logarithm and leaves the balance alone.
  const double change = before > 0.0 && after > 0.0 ? std::log2(after / before) : 0.0;
  if (change != 0.0) {
    lighting.daylightBalance =
        static_cast<float>(std::clamp(static_cast<double>(lighting.daylightBalance) - change, -16.0, 8.0));
  }
}

}  // namespace lighting_presets_local
}  // namespace

void applyLightingPreset(const LightingPreset& preset, LightingSettings& lighting, SunLocation& location) {
  // This has to run before the assignments below, because it reads the old elevation, turbidity,
  // intensity and temperature. Once the physical sun is on, applying another preset does not shift
  // the balance again.
  if (lighting.physicalSunSky < 0.5f) lighting_presets_local::handOverBrightness(lighting);
  lighting.physicalSunSky = 1.0f;

  lighting.skyMode = static_cast<float>(preset.skyMode);
  lighting.skyTurbidity = preset.skyTurbidity;
  lighting.sunIntensity = preset.sunIntensity;
  lighting.temperature = preset.temperature;
  lighting.environmentIntensity = preset.environmentIntensity;
  // Other sky modes leave the record's sky colour as it was.
  if (preset.skyMode == 2) {
    lighting.skyColorRed = preset.skyColor[0];
    lighting.skyColorGreen = preset.skyColor[1];
    lighting.skyColorBlue = preset.skyColor[2];
  }

  // Night uses sky mode 2, so it takes the other branch even in a located scene and keeps its
  // fixed direction.
  if (location.geolocation && preset.skyMode == 1) {
    location.hour = solarHourForElevation(location, preset.sunElevation, preset.afternoon);
    const SolarPosition sun = solarPosition(
        location.latitude, location.longitude, location.timeZone, location.hour, location.northOffset,
        static_cast<int>(std::round(location.year)), static_cast<int>(std::round(location.month)),
        static_cast<int>(std::round(location.day)));
    // The elevation comes from the solved hour and not straight from the preset, so it agrees with
    // the azimuth. It is held between 1 and 89 degrees.
    lighting.sunElevation = static_cast<float>(std::clamp(sun.elevation, 1.0, 89.0));
    lighting.sunAzimuth = static_cast<float>(sun.sceneAzimuth);
  } else {
    location.geolocation = false;
    lighting.sunElevation = preset.sunElevation;
    // Compass degrees run clockwise from north, while the scene angle runs the other way and has
    // north at 90. With no north offset, 180 becomes 90 - 180 + 720 = 630, then 270. Adding 720
    // keeps the usual sums positive, since fmod keeps the sign of its input.
    lighting.sunAzimuth = static_cast<float>(
        std::fmod(90.0 - (static_cast<double>(preset.sunAzimuth) + location.northOffset) + 720.0, 360.0));
  }

  if (preset.clouds) {
    // Only coverage of at least 0.5 switches clouds on. A lighter preset such as Noon at 0.3 still
    // writes its cloud values but leaves the switch as it was, so they show only where clouds were
    // already enabled.
    if (preset.cloudCoverage >= 0.5f) lighting.cloudsEnabled = 1.0f;
    lighting.cloudCoverage = preset.cloudCoverage;
    lighting.cloudDensity = preset.cloudDensity;
    lighting.cloudSoftness = preset.cloudSoftness;
    lighting.cloudCirrus = preset.cloudCirrus;
    lighting.cloudAltitude = preset.cloudAltitude;
    lighting.cloudThickness = preset.cloudThickness;
    lighting.cloudShadows = cloudShadowsCode(preset.cloudShadowStrength, preset.cloudShadowMode);
  } else {
    lighting.cloudsEnabled = 0.0f;
  }

  // Without white balance only the switch changes, and the stored temperature and tint remain.
  lighting.whiteBalanceEnabled = preset.whiteBalance ? 1.0f : 0.0f;
  if (preset.whiteBalance) {
    lighting.whiteBalanceTemperature = preset.whiteBalanceTemperature;
    lighting.whiteBalanceTint = 0.0f;
  }
}
