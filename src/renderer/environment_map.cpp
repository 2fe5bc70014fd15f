#include "renderer/environment_map.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/checked_parallel.h"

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

bool oneColourMap(const std::vector<float>& map) {
  using namespace environment_map;
  if (map.size() < kFloats) return false;
  const float r = map[0], g = map[1], b = map[2];
  // Row by row, so that a map of many colours is told at its first row.
  for (std::uint32_t row = 0; row < kRows; ++row) {
    const float* t = &map[std::size_t{row} * kColumns * 4];
    bool same = true;
    for (std::uint32_t i = 0; i < kColumns; ++i, t += 4) same &= t[0] == r && t[1] == g && t[2] == b;
    if (!same) return false;
  }
  return true;
}

std::vector<EnvironmentAliasRecord> buildCloudAliasTable(const std::vector<float>& map) {
  using namespace environment_map;
  // Scratch kept per thread: bakes repeat while the lighting changes, and fresh pages are costly.
  // (Reached through references: the row loop's workers must see this thread's scratch, not theirs.)
  thread_local std::vector<double> scaledScratch;
  thread_local std::vector<std::uint32_t> listScratch;
  scaledScratch.resize(kTexels);
  listScratch.resize(kTexels);
  std::vector<double>& scaled = scaledScratch;
  std::vector<std::uint32_t>& lists = listScratch;

  // Luminance times solid angle per texel, summed by row.
  std::array<double, kRows> rowSum{};
  platform::parallelFor(std::uint32_t{0}, kRows, [&](std::uint32_t row) {
    const double omega = texelSolidAngle(row);
    double sum = 0.0;
    for (std::uint32_t i = 0; i < kColumns; ++i) {
      const std::size_t f = std::size_t{row} * kColumns + i;
      const float* t = &map[f * 4];
      scaled[f] = (0.2126 * t[0] + 0.7152 * t[1] + 0.0722 * t[2]) * omega;
      sum += scaled[f];
    }
    rowSum[row] = sum;
  });
  double total = 0.0;
  for (double s : rowSum) total += s;
  const double a = total > 0.0 ? 0.99 / total : 0.0;
  const double b = total > 0.0 ? 0.01 : 1.0;

  // Probabilities, densities and the two work lists in one array: the small list grows from its
  // start, the large one from its end (so its most recent entry is at its lowest index).
  std::vector<EnvironmentAliasRecord> table(kTexels);
  std::size_t smallEnd = 0;
  std::size_t largeBegin = kTexels;
  for (std::uint32_t row = 0; row < kRows; ++row) {
    const double omega = texelSolidAngle(row);
    const double uniform = b * omega / (4.0 * std::numbers::pi);
    for (std::uint32_t i = 0; i < kColumns; ++i) {
      const std::uint32_t f = row * kColumns + i;
      const double p = a * scaled[f] + uniform;
      table[f] = {f, 1.0f, static_cast<float>(p / omega), 0};
      scaled[f] = p * kTexels;
      if (scaled[f] < 1.0) {
        lists[smallEnd++] = f;
      } else {
        lists[--largeBegin] = f;
      }
    }
  }
  while (smallEnd > 0 && largeBegin < kTexels) {
    const std::uint32_t s = lists[smallEnd - 1];
    const std::uint32_t g = lists[largeBegin];
    table[s].alias = g;
    table[s].acceptance = static_cast<float>(std::clamp(scaled[s], 0.0, 1.0));
    scaled[g] -= 1.0 - scaled[s];
    if (scaled[g] < 1.0) {
      lists[smallEnd - 1] = g;
      ++largeBegin;
    } else {
      --smallEnd;
    }
  }
  return table;
}
