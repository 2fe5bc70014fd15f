#pragma once

// Viewer lights as the light buffer takes them: each one converted into the common light record, the
// power of an "ies" light turned into an intensity through its profile. Renderer::setViewerLights
// (defined beside these) checks, converts and installs a list.

#include <array>

#include "documents/viewer_lights.h"
#include "scene/light_record.h"

// Linear sRGB of a black body at the temperature (kelvin, clamped to 1667..25000), luminance 1.
std::array<double, 3> temperatureColor(double kelvin);

// The light record of a viewer light; an "ies" light still needs its profile's flux for its intensity.
LightRecord makeViewerLightRecord(const ViewerLight& light);
