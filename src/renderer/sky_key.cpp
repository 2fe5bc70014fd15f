/*
 * Turns the lighting settings into the key under which an environment is bound and cached. Slots
 * that the mode or its switches don't use stay zero, so changing a setting without effect there
 * keeps the key and spares a new bake.
 */
#include "renderer/sky_key.h"

#include "documents/lighting_settings.h"
#include "renderer/sky_parameters.h"

SkyKey skyKeyFor(const LightingSettings& s, std::int32_t mode) {
  SkyKey k{};
  if (mode == 2) {
    k[0] = 2.0f;
    k[1] = s.skyColorRed;
    k[2] = s.skyColorGreen;
    k[3] = s.skyColorBlue;
    return k;
  }
  if (mode != 1) return k;
  const bool physical = s.physicalSunSky >= 0.5f;
  const bool clouds = skyCloudsActive(s);
  k[0] = 1.0f;
  k[1] = s.skyTurbidity;
  k[2] = s.skyGroundAlbedo;
  k[3] = s.sunAzimuth;
  k[4] = s.sunElevation;
  k[5] = s.sunIntensity;
  k[6] = s.environmentRotation;
  if (physical) {
    k[7] = 1.0f;
    const std::int32_t model = skyModelIndex(s);
    k[9] = model == 5 ? 0.0f : static_cast<float>(model);
  }
  if (physical || clouds) k[8] = s.temperature;
  if (clouds) {
    k[10] = 1.0f;
    const float values[9] = {s.cloudCoverage, s.cloudDensity, s.cloudAltitude,  s.cloudThickness,    s.cloudScale,
                             s.cloudSeed,     s.cloudSoftness, s.cloudCirrus, s.cloudWindDirection};
    for (int i = 0; i < 9; ++i) k[11 + i] = values[i];
    // Only the product enters the key: time 10 at speed 2 and time 20 at speed 1 both give 20 and
    // share one environment.
    k[20] = s.cloudTime * s.cloudWindSpeed;
    k[21] = s.cloudOffsetX;
    k[22] = s.cloudOffsetY;
    k[23] = s.cloudShadows;
  }
  return k;
}
