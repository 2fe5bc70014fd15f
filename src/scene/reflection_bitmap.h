#pragma once

// A prebuilt reflection bitmap: its format, size, mip count and the bytes of its kept levels.

#include <cstdint>
#include <vector>

struct ReflectionBitmap {
  std::uint32_t format = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t mipCount = 0;
  std::vector<std::uint8_t> payload;  // empty when the texture service serves the bitmaps
};
