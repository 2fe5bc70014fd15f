#pragma once

// The sun's colour by elevation and sky turbidity, read from tables of 10 elevations (2, 5, 10, 15,
// 22, 30, 45, 60, 75, 90 degrees) by 4 turbidities (2, 2.5, 3.5, 5), and that colour re-expressed as a
// colour temperature with a brightness scale.

#include <array>

// Linear RGB triples, elevation-major: entry 4 x elevation index + turbidity index.
using SunColorTable = std::array<std::array<float, 3>, 40>;

extern const SunColorTable sunColorTableA;
extern const SunColorTable sunColorTableB;

// The sun as a light: scale (intensity), colour temperature in kelvin and a linear RGB colour.
struct SunLight {
  float intensity = 0.0f;
  float temperature = 5500.0f;
  float red = 0.0f;
  float green = 0.0f;
  float blue = 0.0f;
};

// The colour of the temperature ramp at the normalised temperature e = (T - 5500) / 3500.
std::array<double, 3> temperatureTint(double e);
// The Rec. 709 luminance of temperatureTint (e).
double tintLuminance(double e);

// Bilinear lookup. An elevation that is not finite counts as 45 and is clamped to 2..90; a turbidity
// that is not finite counts as 2.5 and is clamped to 2..5.
std::array<float, 3> sunColorFromElevation(const SunColorTable& table, float elevation, float turbidity);

// The table colour (table A for models 0 and 3, else B), tinted by the temperature, as an equivalent
// colour temperature (3500 w + 5500, w within -4.2..1) and a scale; (0, 5500, 0, 0, 0) when the
// intensity or the table's green is not above 0.
SunLight sunLightColor(float elevation, float turbidity, float intensity, float temperature, int model);

// The table a sky model number reads: A for 0 and 3, B for every other number.
const SunColorTable& sunColorTableForModel(int model);
