#pragma once

// The flat record every sky, cloud and environment operation works from, made from the lighting
// settings, and the two readers of those settings that decide the sky model and whether clouds exist.

#include <array>
#include <cstdint>

struct LightingSettings;

struct SkyParameters {
  std::int32_t mode = 0;  // the sky mode the record was made for
  float turbidity = 2.5f;
  float groundAlbedo = 0.2f;
  float sunAzimuth = 216.1f;    // degrees
  float sunElevation = 53.7f;   // degrees
  float sunIntensity = 1.0f;
  float environmentRotation = 0.0f;  // degrees
  std::array<float, 3> skyColour{0.5f, 0.6f, 0.8f};
  bool physical = false;             // the physical sun and sky (daylight mode only)
  std::array<float, 3> sunLight{};   // colour of the sun light (physical only)
  bool cloudsOn = false;
  float cloudCoverage = 0.35f;
  float cloudDensity = 0.5f;
  float cloudAltitude = 1500.0f;   // metres
  float cloudThickness = 700.0f;   // metres
  float cloudScale = 2.0f;         // kilometres
  float cloudSeed = 1.0f;
  float cloudSoftness = 0.5f;
  float cloudCirrus = 0.0f;
  float cloudWindDirection = 90.0f;  // degrees
  float cloudWindSpeed = 0.0f;
  float cloudOffsetX = 0.0f;  // metres
  float cloudOffsetY = 0.0f;
  float cloudTime = 0.0f;
  bool cloudShadowsOn = true;
  float cloudShadowStrength = 1.0f;
  bool cloudSceneWindow = true;
  std::array<float, 3> cloudSunColour{};  // sun colour for the cloud layer (physical only)
  float temperature = 5500.0f;            // kelvin (daylight mode only)
  std::int32_t skyModel = 5;
  bool sunColourGiven = false;
  std::array<float, 3> sunColour{};
};

// The sky mode of the settings: skyMode clamped to 0..2 and rounded half away from zero (0 the scene's
// environment, 1 the daylight sky, 2 a uniform colour).
std::int32_t skyModeOf(const LightingSettings& settings);
// 5 when skyModel is not finite, else skyModel clamped to 0..5 and rounded half away from zero.
std::int32_t skyModelIndex(const LightingSettings& settings);
// Clouds exist: cloudsEnabled at least 0.5 and the daylight sky mode.
bool skyCloudsActive(const LightingSettings& settings);

SkyParameters makeSkyParameters(const LightingSettings& settings, std::int32_t mode);
