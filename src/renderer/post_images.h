#pragma once

// Post images: a file named by an image id (background plate, lens dirt, watermark, glare obstacle)
// as a mip chain of float RGBA levels, reduced to a bounded size by dropping finer levels, the
// premultiplied sRGB form of the watermark, and the once-per-id report of a plate that fails.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "renderer/plate_image.h"

struct MipLevel {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<float> pixels;  // red, green, blue, alpha per pixel, rows from the top
};

struct MipSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const MipSize&, const MipSize&) = default;
};

// The sizes of the chain of an image: itself, then halved (at least 1) until 1 x 1.
std::vector<MipSize> mipChainSizes(std::uint32_t width, std::uint32_t height);

// The index of the first size whose longer side is at most limit; the last index when none is.
std::size_t firstLevelWithin(const std::vector<MipSize>& sizes, std::uint32_t limit);

// The image and its box-filtered reductions down to 1 x 1 (edge pixels repeat for odd sides).
std::vector<MipLevel> buildMipChain(const PlateImage& image);

// The image of the id reduced to at most limit pixels on its longer side; throws what
// loadBackgroundPlate throws (an id without a path gives the empty path, which it refuses).
MipLevel loadPostImage(float id, std::uint32_t limit);

// Colour clamped to 0..1, sRGB-encoded and multiplied by alpha (clamped to 0..1).
MipLevel toPremultipliedSrgb(const MipLevel& level);

// Writes "Background plate disabled: <message>" to the error stream the first time an id fails in
// this process; later failures of the same id are silent.
void reportPlateDisabled(float id, const std::string& message);
