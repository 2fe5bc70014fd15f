#pragma once

// Process-wide switches of the renderer that the load thread sets from the project: camera clipping
// and caustics. Read by every renderer of the run.

#include "documents/project_settings.h"

// The project's camera clipping value.
void setCameraClippingEnabled(bool enabled);
bool cameraClippingEnabled();

// The project's caustics setting (enabled, quality).
void setCausticsEnabled(const CausticsSettings& settings);
CausticsSettings causticsSettings();
