#pragma once

// Camera thumbnails, covers and logos decoded into images the window draws.

#include <cstdint>
#include <memory>
#include <vector>

#include "navigation/ui_image.h"

// Decodes the image bytes (any supported container) into an owned image of width x height pixels
// (straight alpha), drawn with bicubic scaling (a large shrink is averaged down to twice the target
// first); a width or height of 0 keeps the image's own (for both, a large JPEG's scaled size that
// still covers a large screen). Nothing for empty bytes, bytes that are not a decodable image, or an
// image of more than 32 million pixels.
std::unique_ptr<player::UiImage> decodeThumbnailBitmap(const std::vector<std::uint8_t>& bytes, std::uint32_t width,
                                                       std::uint32_t height);
