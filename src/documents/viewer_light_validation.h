#pragma once

// The lighting passes' acceptance test for a viewer light: the limits every light added by the
// user must keep before it reaches the renderer. Defined in full beside the viewer-light documents
// that check it, below the renderer.

#include <cmath>
#include <cstdint>

#include "documents/viewer_lights.h"
#include "platform/text.h"

// True when every member of the light lies within its limits; no side effects.
inline bool isValidViewerLight(const ViewerLight& light) {
  const auto within = [](float value, float minimum, float maximum) {
    return value >= minimum && value <= maximum;  // NaN fails
  };
  const auto type = static_cast<std::int32_t>(light.type);
  if (platform::utf16Length(light.name) > 256 || type < 0 || type > 6 ||
      platform::utf16Length(light.iesFile) > 4096) {
    return false;
  }
  for (const float p : light.position) {
    if (!std::isfinite(p) || std::fabs(p) >= 10000000.0f) return false;
  }
  for (const float c : light.color) {
    if (!within(c, 0.0f, 100.0f)) return false;
  }
  return std::isfinite(light.azimuth) && within(light.elevation, -90.0f, 90.0f) &&
         within(light.power, 0.0f, 10000000.0f) &&
         (light.temperature == 0.0f || within(light.temperature, 1000.0f, 40000.0f)) &&
         within(light.size, 0.0f, 1000.0f) && within(light.sizeV, 0.0f, 1000.0f) && within(light.cone, 1.0f, 179.0f) &&
         within(light.blend, 0.0f, 1.0f);
}
