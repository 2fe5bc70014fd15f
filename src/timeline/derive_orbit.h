#pragma once

#include "timeline/timeline.h"

// Fills a view's orbit fields from its explicit vectors: azimuth, elevation (within +-1.45) and roll
// (within +-3.141593) from the forward and up vectors, the distance clamped to 1..200, and the focus
// that far ahead of the eye. The vectors and the explicit flag stay.
void deriveOrbitFromVectors(ShotView& view);
