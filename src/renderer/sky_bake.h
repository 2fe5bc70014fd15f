#pragma once

// The environment maps baked on the CPU: the daylight sky (with or without its cloud layer) and the
// uniform sky colour, in the layout of environment_map.h, each with the ground colour in the lower
// half.

#include <array>
#include <cstdint>
#include <vector>

struct SkyParameters;
class DaylightSky;

// 2,097,152 floats: the uniform colour for mode 2, else the daylight sky.
std::vector<float> bakeSky(const SkyParameters& parameters);
// The daylight sky with its cloud layer; the ground colour also goes to ground when given.
std::vector<float> bakeSkyWithClouds(const SkyParameters& parameters, const DaylightSky& sky,
                                     std::array<float, 3>* ground);

// The sky's irradiance on a horizontal plane, integrated over the 256 upper rows and every eighth
// column of the map.
std::array<double, 3> skyHorizontalIrradiance(const DaylightSky& sky, float environmentRotation);

// The jitter value of a texel of the cloud-lit bake, in 0..1.
double skyTexelJitter(std::uint32_t row, std::uint32_t column);
