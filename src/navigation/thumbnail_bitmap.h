#pragma once

// Camera thumbnails, covers and logos decoded into images the window draws.

#include <cstdint>
#include <memory>
#include <vector>

#include "navigation/ui_image.h"

// Decodes the image bytes (any supported container) into an owned image of width x height pixels;
// 0 and 0 keep the image's own size (a large JPEG's scaled size that still covers a large screen).
// Throws when the bytes are not a decodable image, or one of more than 32 million pixels.
std::unique_ptr<player::UiImage> decodeThumbnailBitmap(const std::vector<std::uint8_t>& bytes, std::uint32_t width,
                                                       std::uint32_t height);
