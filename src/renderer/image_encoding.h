#pragma once

// Image encoding around the stills: the 150 x 84 PNG thumbnail a camera or saved view carries, and
// floating-point images written as PNG with 8 or 16 bits per channel.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/imaging.h"

inline constexpr std::uint32_t kThumbnailWidth = 150;
inline constexpr std::uint32_t kThumbnailHeight = 84;

// Box-filters BGRA pixels of width x height (at least 150 x 84) to 150 x 84 (each channel the rounded
// mean of the covered pixels, alpha 255) and returns the PNG bytes, which pass isValidThumbnailPng.
// Throws "Invalid thumbnail source image" for a smaller or mis-sized source and "Thumbnail exceeds
// project budget" for a PNG of more than 65,536 bytes.
std::string encodeCameraThumbnail(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height);

// A floating-point image: rows top to bottom, channels red, green, blue, alpha (as many as given),
// values 0..1.
struct FloatImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;  // 1, 3 or 4
  std::vector<float> pixels;   // width x height x channels
};

// Writes the image as PNG with 8 or 16 bits per channel (grey, colour or colour with alpha by the
// channel count); values at or below 0 (and NaN) become 0, values of 1 or more the largest sample,
// others are rounded half up. Throws for a size of 0 or above 65,535, a channel count other than 1, 3
// or 4, a buffer of the wrong length, or a bit depth other than 8 and 16; the target is then untouched.
void writeImageFile(const std::filesystem::path& path, const FloatImage& image, std::uint32_t bitsPerChannel);

// The general encoder under writeImageFile: PNG or JPEG (quality above 0, else none given) of pixels
// in the layout, written through a temporary file beside the target that replaces it when complete.
void encodeImageWithWic(const std::filesystem::path& path, platform::ImageFormat container, platform::PixelLayout layout,
                        std::uint32_t width, std::uint32_t height, std::size_t stride, const void* pixels,
                        float jpegQuality);
