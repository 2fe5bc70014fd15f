#pragma once

// The lighting passes' acceptance test for a viewer light: the limits every light added by the
// user must keep before it reaches the renderer.

#include "documents/viewer_lights.h"

// True when every member of the light lies within its limits; no side effects.
bool isValidViewerLight(const ViewerLight& light);
