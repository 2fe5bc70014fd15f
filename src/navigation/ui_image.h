#pragma once

// An image the window draws, decoded below the application (camera thumbnails, covers, logos).

#include <cstdint>
#include <vector>

namespace player {

// An image the window draws (cover, logo); the window owns its pixels.
struct UiImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgra;
};

}  // namespace player
