#include "renderer/selection_outline.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

void putRow(OutlineBlock& block, std::size_t row, const std::array<float, 3>& xyz) {
  for (std::size_t i = 0; i < 3; ++i) block[row * 4 + i] = std::bit_cast<std::uint32_t>(xyz[i]);
}

}  // namespace

OutlineBlock outlineCameraBlock(const OutlineCamera& c) {
  OutlineBlock block{};
  putRow(block, 0, c.origin);
  putRow(block, 1, c.originDu);
  putRow(block, 2, c.originDv);
  putRow(block, 3, c.direction);
  putRow(block, 4, c.directionDu);
  block[19] = std::bit_cast<std::uint32_t>(c.nearClip);
  putRow(block, 5, c.directionDv);
  block[23] = std::bit_cast<std::uint32_t>(c.farClip);
  putRow(block, 6, c.forward);
  return block;
}

OutlineBlock outlineBlock(const OutlineBlock& cameraRows, const OutlineFrame& f) {
  OutlineBlock block{};
  std::copy(cameraRows.begin(), cameraRows.begin() + 28, block.begin());
  block[3] = f.width;
  block[7] = f.height;
  block[11] = f.key;
  block[15] = f.count;
  block[27] = (f.furtherRanges << 8) | (f.boundsValid ? 1u : 0u);
  if (f.boundsValid) {
    putRow(block, 7, f.boundsMin);
    putRow(block, 8, f.boundsMax);
  }
  block[31] = std::bit_cast<std::uint32_t>(f.strength);
  block[35] = f.rowPitchPixels;
  const std::array<float, 4> colour{232.0f / 255.0f, 125.0f / 255.0f, 13.0f / 255.0f, 1.0f};
  for (std::size_t i = 0; i < 4; ++i) block[36 + i] = std::bit_cast<std::uint32_t>(colour[i]);
  return block;
}

std::uint32_t outlineRangesToWrite(std::size_t furtherRanges) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(furtherRanges, kOutlineMaxRanges));
}

void writeOutlineRanges(void* buffer, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
  const std::uint32_t n = outlineRangesToWrite(ranges.size());
  auto* out = static_cast<std::uint8_t*>(buffer);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t words[2] = {ranges[i].first, ranges[i].second};
    std::memcpy(out + std::size_t{i} * kOutlineRangeBytes, words, kOutlineRangeBytes);
  }
}
