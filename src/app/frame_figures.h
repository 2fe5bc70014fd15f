#pragma once

// Figures the drawing turn works out from the frame's lighting.

#include "app/ui_state.h"

namespace player {

// The exposure of a physical camera: 9.152707 - (log2(N * N * S) - log2(ISO / 100)), clamped to
// -16..16; values not above 0 take ISO 100, shutter 1/125 s and f/8.
float physicalExposure(float iso, float shutter, float fNumber);

// The focal length in mm of a 36 mm wide frame with this horizontal field of view (degrees).
float focalLabelFor(float fieldOfViewDegrees);

// The sun widget: the azimuth rounded and reduced modulo 360 (keeping its sign), the elevation
// rounded; all zero and off when the widget is hidden.
UiSunWidget sunWidgetFor(bool shown, float azimuth, float elevation, bool moved);

}  // namespace player
