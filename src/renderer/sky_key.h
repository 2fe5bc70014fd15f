#pragma once

// The 24 values that identify an environment: all zero for the scene's own environment. Keys are
// compared value by value, so a NaN in a key never matches anything.

#include <array>
#include <cstdint>

struct LightingSettings;

using SkyKey = std::array<float, 24>;

// The key of the sky mode (0, 1 or 2) for the settings.
SkyKey skyKeyFor(const LightingSettings& settings, std::int32_t mode);
