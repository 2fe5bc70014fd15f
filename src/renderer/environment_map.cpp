#include "renderer/environment_map.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace environment_map {

double rowTheta(std::uint32_t row) { return (row + 0.5) * std::numbers::pi / kRows; }

double texelSolidAngle(std::uint32_t row) {
  return (std::cos(row * std::numbers::pi / kRows) - std::cos((row + 1) * std::numbers::pi / kRows)) * 2.0 *
         std::numbers::pi / kColumns;
}

double columnPhi(std::uint32_t column, float environmentRotation) {
  return ((column + 0.5) / kColumns - 0.5 - environmentRotation / 360.0) * 2.0 * std::numbers::pi;
}

std::array<double, 3> texelDirection(std::uint32_t row, std::uint32_t column, float environmentRotation) {
  const double theta = rowTheta(row);
  const double phi = columnPhi(column, environmentRotation);
  return {std::cos(phi) * std::sin(theta), std::sin(phi) * std::sin(theta), std::cos(theta)};
}

}  // namespace environment_map

std::vector<EnvironmentAliasRecord> buildCloudAliasTable(const std::vector<float>& map) {
  using namespace environment_map;
  std::vector<double> weight(kTexels);
  std::vector<double> rowSum(kRows);
  tbb::parallel_for(std::uint32_t{0}, kRows, [&](std::uint32_t row) {
    const double omega = texelSolidAngle(row);
    double sum = 0.0;
    for (std::uint32_t i = 0; i < kColumns; ++i) {
      const std::size_t f = std::size_t{row} * kColumns + i;
      const float* t = &map[f * 4];
      weight[f] = (0.2126 * t[0] + 0.7152 * t[1] + 0.0722 * t[2]) * omega;
      sum += weight[f];
    }
    rowSum[row] = sum;
  });
  double total = 0.0;
  for (double s : rowSum) total += s;
  const double a = total > 0.0 ? 0.99 / total : 0.0;
  const double b = total > 0.0 ? 0.01 : 1.0;

  std::vector<EnvironmentAliasRecord> table(kTexels);
  std::vector<double> scaled(kTexels);
  std::vector<std::uint32_t> small;
  std::vector<std::uint32_t> large;
  small.reserve(kTexels);
  large.reserve(kTexels);
  for (std::uint32_t f = 0; f < kTexels; ++f) {
    const double omega = texelSolidAngle(f / kColumns);
    const double p = a * weight[f] + b * omega / (4.0 * std::numbers::pi);
    table[f] = {f, 1.0f, static_cast<float>(p / omega), 0};
    scaled[f] = p * kTexels;
    (scaled[f] < 1.0 ? small : large).push_back(f);
  }
  // The large list is used from its most recent entry, as a stack; so is the small one.
  while (!small.empty() && !large.empty()) {
    const std::uint32_t s = small.back();
    const std::uint32_t g = large.back();
    table[s].alias = g;
    table[s].acceptance = static_cast<float>(std::clamp(scaled[s], 0.0, 1.0));
    scaled[g] -= 1.0 - scaled[s];
    if (scaled[g] < 1.0) {
      small.back() = g;
      large.pop_back();
    } else {
      small.pop_back();
    }
  }
  return table;
}
