#pragma once

// The render size of a scaled frame and the level lookup of the resolution governor.

#include <array>
#include <cstdint>

// size unchanged for a scale of 0.9999 or more; else floor(size x scale) cut to a multiple of 8, kept
// within min(size, minimum)..size.
std::uint32_t scaledRenderSize(std::uint32_t size, float scale, std::uint32_t minimum);

struct ThresholdLevels {
  std::array<std::uint32_t, 8> levels{};
  std::uint32_t count = 0;  // at most 8
};

// The largest index below the count whose level is at most value; 0 when there is none.
std::uint32_t thresholdIndex(const ThresholdLevels& table, std::uint32_t value);
