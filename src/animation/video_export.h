#pragma once

// The pieces of the camera-path video export that stand on their own: the video size for a render
// size, and the box filter that scales a rendered image down to it.

#include <cstdint>
#include <vector>

namespace player {

struct VideoSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The video is never wider than the render and keeps its aspect: both sides at least 16 and even.
VideoSize videoExportSize(std::int32_t renderWidth, std::int32_t renderHeight, std::int32_t requestedWidth);

// Scales BGRA pixels with a box filter (alpha too, rounded); all zero for a source that is empty or
// holds fewer pixels than its size.
std::vector<std::uint8_t> boxResizeBgra(const std::vector<std::uint8_t>& pixels, std::uint32_t sourceWidth,
                                        std::uint32_t sourceHeight, std::uint32_t width, std::uint32_t height);

}  // namespace player
