#pragma once

// The selection outline's constant block and ranges buffer, as the two outline kernels read them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// Ten rows of four 32-bit words (160 bytes).
using OutlineBlock = std::array<std::uint32_t, 40>;

inline constexpr std::size_t kOutlineConstantBytes = 256;
inline constexpr std::uint32_t kOutlineMaxRanges = 4096;
inline constexpr std::size_t kOutlineRangeBytes = 8;
inline constexpr std::size_t kOutlineRangesBytes = kOutlineMaxRanges * kOutlineRangeBytes;

// The ray origin and direction at the screen corner (0,0) and their changes per unit of u and v,
// the camera's forward axis and the clip distances (0 when camera clipping is off).
struct OutlineCamera {
  std::array<float, 3> origin{}, originDu{}, originDv{};
  std::array<float, 3> direction{}, directionDu{}, directionDv{};
  std::array<float, 3> forward{};
  float nearClip = 0.0f, farClip = 0.0f;
};
// The camera rows of the block (words 0 to 27; the rest zero).
OutlineBlock outlineCameraBlock(const OutlineCamera& camera);

struct OutlineFrame {
  std::uint32_t width = 0, height = 0;
  std::uint32_t key = 0xFFFFFFFFu, count = 0;
  std::uint32_t furtherRanges = 0;  // already capped, see outlineRangesToWrite
  bool boundsValid = false;
  std::array<float, 3> boundsMin{}, boundsMax{};
  float strength = 0.0f;  // intensity x 0.9
  std::uint32_t rowPitchPixels = 0;
};
// The whole block: the camera rows with the frame's words, flags (bit 0 bounds valid, bits 8 and up
// the number of further ranges), bounds, strength, row pitch and the orange outline colour.
OutlineBlock outlineBlock(const OutlineBlock& cameraRows, const OutlineFrame& frame);

// How many of the further ranges go into the ranges buffer: all of them, at most the 4,096 it holds.
std::uint32_t outlineRangesToWrite(std::size_t furtherRanges);
// Writes those ranges (first key, count) from offset 0 of the buffer of kOutlineRangesBytes bytes.
void writeOutlineRanges(void* buffer, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges);
