/*
 * Works out the sun's intensity, temperature and colour from the sky settings, and picks the
 * colour that lights clouds and ground. makeSkyParameters calls sunLightFromSky and stores its
 * colours in the record; skySunColour later chooses among those stored colours or, for the
 * non-physical sky, tints the plain intensity.
 */
#include "renderer/sky_sun.h"

#include <algorithm>

#include "renderer/sky_parameters.h"

namespace {
namespace sky_sun_local {

double normalisedTemperature(double kelvin, double low) { return std::clamp((kelvin - 5500.0) / 3500.0, low, 1.0); }

}  // namespace sky_sun_local
}  // namespace

SunLight sunLightFromSky(std::int32_t sunColorMode, bool physical, float elevation, float turbidity, float intensity,
                         float temperature, std::int32_t skyModel) {
  if (physical && sunColorMode == 0) return sunLightColor(elevation, turbidity, intensity, temperature, skyModel);
  SunLight out;
  out.intensity = intensity;
  out.temperature = temperature;
  if (physical) {
    const float at = sunColorMode == 1 ? elevation : 90.0f;
    const std::array<float, 3> rgb = sunColorFromElevation(sunColorTableForModel(skyModel), at, turbidity);
    const double luminance = 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2];
    // The tint is multiplied in again below, so its luminance is divided out here; the temperature
    // then changes the hue while the brightness follows the table.
    out.intensity = intensity > 0.0f
                        ? static_cast<float>(intensity * luminance / tintLuminance(sky_sun_local::normalisedTemperature(temperature, -4.2)))
                        : 0.0f;
  } else if (sunColorMode == 0) {
    // Asked at intensity 1 only to learn the table's temperature and whether the sun gives light
    // at all. If it gives none, the requested temperature and intensity stay as they are.
    const SunLight table = sunLightColor(elevation, turbidity, 1.0f, temperature, skyModel);
    if (table.intensity > 0.0f) {
      out.temperature = table.temperature;
      out.intensity = static_cast<float>(intensity * tintLuminance(sky_sun_local::normalisedTemperature(temperature, -4.2)) /
                                         tintLuminance(sky_sun_local::normalisedTemperature(table.temperature, -4.2)));
    }
  }
  const std::array<double, 3> tint = temperatureTint(sky_sun_local::normalisedTemperature(out.temperature, -4.2));
  out.red = static_cast<float>(tint[0] * out.intensity);
  out.green = static_cast<float>(tint[1] * out.intensity);
  out.blue = static_cast<float>(tint[2] * out.intensity);
  return out;
}

std::array<double, 3> skySunColour(const SkyParameters& p) {
  if (p.physical) {
    // Green above zero serves as the sign that the cloud colour was filled in, since the record
    // starts it at zero.
    const std::array<float, 3>& c = p.cloudSunColour[1] > 0.0f ? p.cloudSunColour : p.sunLight;
    return {c[0], c[1], c[2]};
  }
  const std::array<double, 3> tint = temperatureTint(sky_sun_local::normalisedTemperature(p.temperature, -1.0));
  return {tint[0] * p.sunIntensity, tint[1] * p.sunIntensity, tint[2] * p.sunIntensity};
}
