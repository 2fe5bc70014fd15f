/*
 * Translates the lighting settings into the flat record that the sky bakes read, so that a bake
 * needs no access to the settings themselves. The mode and model readers clamp first, and
 * makeSkyParameters builds on them: it copies the plain values, then derives the sun colours for
 * the physical daylight sky, and last unpacks the cloud values for daylight mode. Fields that a
 * mode doesn't fill keep the record's defaults.
 */
#include "renderer/sky_parameters.h"

#include <algorithm>
#include <cmath>

#include "documents/lighting_settings.h"
#include "renderer/sun_color.h"
#include "renderer/sky_sun.h"

namespace {
namespace sky_parameters_local {

// A value that is not a number counts as the low end (a float outside the int range is never cast).
std::int32_t clampRound(float value, float low, float high) {
  if (std::isnan(value)) return static_cast<std::int32_t>(low);
  return static_cast<std::int32_t>(std::round(std::clamp(value, low, high)));
}

// The table colour of the sun tinted by the temperature (clamped to -1..1 of the ramp).
std::array<float, 3> tintedTableColour(const LightingSettings& s, std::int32_t model) {
  const std::array<float, 3> rgb = sunColorFromElevation(sunColorTableForModel(model), s.sunElevation, s.skyTurbidity);
  // The ramp is centred on 5500 and reaches its ends at 2000 and 9000. At 9000 e is 1, so red is
  // scaled by 3.2 / 3.8 = 0.84 and blue by 3.65 / 2.95 = 1.24; at 5500 the table colour passes
  // unchanged. Green is never scaled.
  const double e = std::clamp((static_cast<double>(s.temperature) - 5500.0) / 3500.0, -1.0, 1.0);
  return {static_cast<float>((3.8 - 0.6 * e) / 3.8 * rgb[0]), rgb[1], static_cast<float>((2.95 + 0.7 * e) / 2.95 * rgb[2])};
}

}  // namespace sky_parameters_local
}  // namespace

std::int32_t skyModeOf(const LightingSettings& s) { return sky_parameters_local::clampRound(s.skyMode, 0.0f, 2.0f); }

std::int32_t skyModelIndex(const LightingSettings& s) {
  return std::isfinite(s.skyModel) ? sky_parameters_local::clampRound(s.skyModel, 0.0f, 5.0f) : 5;
}

bool skyCloudsActive(const LightingSettings& s) { return s.cloudsEnabled >= 0.5f && skyModeOf(s) == 1; }

SkyParameters makeSkyParameters(const LightingSettings& s, std::int32_t mode) {
  SkyParameters p;
  p.mode = mode;
  p.turbidity = s.skyTurbidity;
  p.groundAlbedo = s.skyGroundAlbedo;
  p.sunAzimuth = s.sunAzimuth;
  p.sunElevation = s.sunElevation;
  p.sunIntensity = s.sunIntensity;
  p.environmentRotation = s.environmentRotation;
  if (s.physicalSunSky >= 0.5f && mode == 1) {
    const std::int32_t colourMode = sky_parameters_local::clampRound(s.sunColorMode, 0.0f, 2.0f);
    const std::int32_t model = skyModelIndex(s);
    const SunLight light =
        sunLightFromSky(colourMode, true, s.sunElevation, s.skyTurbidity, s.sunIntensity, s.temperature, model);
    p.sunLight = {light.red, light.green, light.blue};
    p.physical = true;
    p.skyModel = model;
    p.sunColourGiven = true;
    // With no sun intensity sunColour stays black although sunColourGiven is set, so a reader has
    // to expect a given colour of zero.
    if (s.sunIntensity > 0.0f) {
      p.sunColour = sky_parameters_local::tintedTableColour(s, model);
      if (colourMode != 0) {
        // Computed again at intensity 1, so that this colour doesn't depend on the intensity
        // setting, which sunLight above already carries.
        const SunLight unit = sunLightFromSky(colourMode, true, s.sunElevation, s.skyTurbidity, 1.0f, s.temperature, model);
        p.sunColour = {unit.red, unit.green, unit.blue};
      }
    }
    // Left at zero when the sun gives no light; skySunColour reads a green of zero as not set and
    // falls back to sunLight.
    if (skyCloudsActive(s) && light.intensity > 0.0f) p.cloudSunColour = sky_parameters_local::tintedTableColour(s, model);
  }
  p.skyColour = {s.skyColorRed, s.skyColorGreen, s.skyColorBlue};
  if (mode == 1) {
    p.cloudsOn = skyCloudsActive(s);
    p.cloudCoverage = s.cloudCoverage;
    p.cloudDensity = s.cloudDensity;
    p.cloudAltitude = s.cloudAltitude;
    p.cloudThickness = s.cloudThickness;
    p.cloudScale = s.cloudScale;
    p.cloudSeed = s.cloudSeed;
    p.cloudSoftness = s.cloudSoftness;
    p.cloudCirrus = s.cloudCirrus;
    p.cloudWindDirection = s.cloudWindDirection;
    p.cloudWindSpeed = s.cloudWindSpeed;
    p.cloudOffsetX = s.cloudOffsetX;
    p.cloudOffsetY = s.cloudOffsetY;
    p.cloudTime = s.cloudTime;
    // One setting packs three values: bit 0 turns shadows on, bit 1 turns the scene window off,
    // and the rest counts twentieths taken off the strength. For 41 the shadows and the window are
    // on and 41 >> 2 = 10 gives strength 0.5. The limit 83 is 20 * 4 + 3, which keeps the strength
    // from going below 0.
    const std::int32_t packed = sky_parameters_local::clampRound(s.cloudShadows, 0.0f, 83.0f);
    p.cloudShadowsOn = (packed & 1) != 0;
    p.cloudSceneWindow = (packed & 2) == 0;
    p.cloudShadowStrength = 1.0f - static_cast<float>(packed >> 2) / 20.0f;
    p.temperature = s.temperature;
  }
  return p;
}
