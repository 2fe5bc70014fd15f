#pragma once

// Records that travel with LightingSettings in documents: the sun location, a camera's environment
// override and the clay-render settings.

#include "documents/lighting_settings.h"

// A date, time and place from which the sun's position is worked out.
struct SunLocation {
  bool geolocation = false;
  float latitude = 10.7769f;
  float longitude = 106.7009f;
  float timeZone = 7.0f;
  float northOffset = 0.0f;
  float year = 2026.0f;  // year, month and day hold whole numbers
  float month = 6.0f;
  float day = 21.0f;
  float hour = 10.5f;

  friend bool operator==(const SunLocation&, const SunLocation&) = default;
};

// A camera's own environment: only environmentFieldGroup and the sun location are ever taken from a
// document; every other field keeps its default.
struct CameraEnvironment {
  LightingSettings lighting;
  SunLocation sunLocation;

  friend bool operator==(const CameraEnvironment&, const CameraEnvironment&) = default;
};

struct ClaySettings {
  bool enabled = false;
  bool keepRefraction = true;
  bool keepReflection = false;
  bool keepBump = true;
  bool keepOpacity = true;
  bool edges = false;
  float albedo = 0.5f;

  friend bool operator==(const ClaySettings&, const ClaySettings&) = default;
};
