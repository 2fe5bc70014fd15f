#pragma once

// The sun as the sky settings ask for it: its light (intensity, colour temperature, colour) and the
// colour that lights the clouds and the ground.

#include <array>
#include <cstdint>

#include "renderer/sun_color.h"

struct SkyParameters;

// sunColorMode 0 follows the sun colour table of the model; 1 takes the table's luminance at the
// real elevation, 2 at elevation 90, both with the colour of the given temperature.
SunLight sunLightFromSky(std::int32_t sunColorMode, bool physical, float elevation, float turbidity, float intensity,
                         float temperature, std::int32_t skyModel);

std::array<double, 3> skySunColour(const SkyParameters& parameters);
