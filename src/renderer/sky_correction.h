#pragma once

// The per-sun-position colour correction of the daylight sky and the normalisation table of the
// non-physical sky.
//
// A correction table holds red, green, blue ratios over the view zenith angle (rows at 0, 2, 5, 10,
// 20, 35, 55, 90 degrees) and the angle between view and sun (columns at 0, 3, 8, 15, 25, 40, 60, 90,
// 120, 150, 180 degrees). A dataset holds one table per (sun elevation, turbidity) node: elevations
// 2, 5, 10, 15, 22, 30, 45, 60, 75, 90, turbidities 2, 2.5, 3.5, 5, table 4 x elevation + turbidity.

#include <array>
#include <cstdint>

#include "renderer/sun_color.h"

using SkyCorrectionTable = std::array<std::array<float, 3>, 8 * 11>;
using SkyCorrectionDataset = std::array<SkyCorrectionTable, 40>;

// The three datasets, one after another. Until measured ratios are bundled every ratio is 1, which
// gives the uncorrected analytic sky.
const std::array<SkyCorrectionDataset, 3>& skyCorrectionDatasets();

// The dataset a sky model number reads: 3 the third, 0 the second, every other number the first.
const SkyCorrectionDataset& skyCorrectionDatasetForModel(std::int32_t model);

// The dataset's tables interpolated bilinearly at the sun elevation (not finite: 45; clamped to 2..90)
// and turbidity (not finite: 2.5; clamped to 2..5).
SkyCorrectionTable skyCorrectionTable(const SkyCorrectionDataset& dataset, float elevation, float turbidity);
SkyCorrectionTable skyCorrectionTable(float elevation, float turbidity, std::int32_t model);

// The table interpolated at theta (clamped to 0..90 degrees) and gamma (clamped to 0..180 degrees).
std::array<double, 3> skyCorrectionAt(const SkyCorrectionTable& table, double theta, double gamma);

// The brightness normalisation of the non-physical sky, on the sun colour tables' nodes.
extern const SunColorTable skyNormalisationTable;
