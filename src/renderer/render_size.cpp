/*
 * Turns a scaled side into a bounded multiple of 8 and finds the level that a value reaches.
 */
#include "renderer/render_size.h"

#include <algorithm>
#include <cmath>

std::uint32_t scaledRenderSize(std::uint32_t size, float scale, std::uint32_t minimum) {
  if (scale >= 0.9999f) return size;
  // Size 1080, scale 0.5 and minimum 64 give 540, cut to 536; scale 0.01 gives 10, cut to 8, and
  // then 64 is returned.
  const double product = std::floor(static_cast<double>(size) * static_cast<double>(scale));
  // A negative or not-a-number product counts as 0, so the result is the lower bound.
  const std::uint64_t scaled = product > 0.0 ? static_cast<std::uint64_t>(product) & ~std::uint64_t{7} : 0;
  const std::uint32_t low = std::min(size, minimum);
  if (scaled > size) return size;
  if (scaled < low) return low;
  return static_cast<std::uint32_t>(scaled);
}

std::uint32_t thresholdIndex(const ThresholdLevels& table, std::uint32_t value) {
  std::uint32_t index = 0;
  const std::uint32_t count = std::min<std::uint32_t>(table.count, 8);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (table.levels[i] <= value) index = i;
  }
  return index;
}
