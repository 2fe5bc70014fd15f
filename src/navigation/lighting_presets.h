#pragma once

// The ten built-in lighting presets (sunrise to night) that a package's moods may name, and their
// application to a lighting record: the physical sun and sky with the preset's sun, sky, clouds and
// white balance, the sun placed by the scene's location when it has one.

#include <array>
#include <string_view>

#include "documents/lighting_settings.h"

struct SunLocation;

struct LightingPreset {
  std::string_view name;
  float sunElevation;  // degrees
  float sunAzimuth;    // compass degrees
  bool afternoon;      // the side of noon on which the time is solved from the elevation
  float sunIntensity;
  float temperature;  // kelvin
  float skyTurbidity;
  float environmentIntensity;
  int skyMode;
  std::array<float, 3> skyColor;  // used with sky mode 2
  bool clouds;
  float cloudCoverage;
  float cloudDensity;
  float cloudSoftness;
  float cloudCirrus;
  float cloudAltitude;
  float cloudThickness;
  float cloudShadowStrength;  // 0..1
  int cloudShadowMode;
  bool whiteBalance;
  float whiteBalanceTemperature;
};

extern const std::array<LightingPreset, 10> lightingPresets;

// The preset of this name ignoring case, or none.
const LightingPreset* findLightingPreset(std::string_view name);

// The packed cloud-shadow value: 4 x round((1 - strength) x 20) plus the mode's two low bits.
float cloudShadowsCode(float strength, int mode);

// Puts the preset on the lighting. The location's enabled flag and hour may change: with a location
// and the sky model the sun is placed at the hour the preset's elevation is reached; otherwise the
// location is switched off and the preset's direction is turned by the location's north offset.
void applyLightingPreset(const LightingPreset& preset, LightingSettings& lighting, SunLocation& location);
