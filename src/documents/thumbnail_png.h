#pragma once

// Camera thumbnails are PNG pictures of 150 x 84 pixels of at most 65,536 bytes.

#include <cstddef>
#include <string_view>

inline constexpr std::size_t kMaxThumbnailBytes = 65536;

// True when the bytes are 45 to 65,536 long, begin with the PNG signature, and the first chunk is an
// IHDR chunk of length 13 giving a width of 150 and a height of 84. Looks at nothing else.
bool isValidThumbnailPng(std::string_view bytes);
