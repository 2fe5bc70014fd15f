#pragma once

// Readers of the light-override and viewer-light lists. Each takes a JSON array and raises a
// std::runtime_error with a full-sentence message at the first invalid element (the JSON layer's
// own error for a missing required key or a value of the wrong type).

#include <vector>

#include "documents/viewer_lights.h"
#include "platform/json.h"

// At most 4096 overrides; ids unique within the list. Document order.
std::vector<LightOverride> readLightOverrides(const platform::Json& array);

// At most 256 lights, each checked with isValidViewerLight. Relative IES paths stay as written.
std::vector<ViewerLight> readViewerLights(const platform::Json& array);
