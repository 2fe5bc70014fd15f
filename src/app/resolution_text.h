#pragma once

// Render sizes written as "<width>x<height>" on the command line and in input scripts.

#include <cstdint>
#include <string_view>

namespace player {

inline constexpr std::uint32_t kMinRenderWidth = 320;
inline constexpr std::uint32_t kMinRenderHeight = 180;
inline constexpr std::uint32_t kMaxRenderWidth = 7680;
inline constexpr std::uint32_t kMaxRenderHeight = 4320;

// Two decimal numbers with an "x" between them, read the way the C library's scanf reads "%ux%u":
// white space before each number and a sign are taken, text after the second number is ignored.
// A number that does not fit 32 bits, or a negative one, is refused rather than wrapped.
bool readResolutionText(std::string_view text, std::uint32_t& width, std::uint32_t& height);

// True when the size lies within 320x180 to 7680x4320, both ends included.
inline bool renderSizeInRange(std::uint32_t width, std::uint32_t height) {
  return width >= kMinRenderWidth && width <= kMaxRenderWidth && height >= kMinRenderHeight &&
         height <= kMaxRenderHeight;
}

}  // namespace player
