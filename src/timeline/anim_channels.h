#pragma once

// The scene values a timeline may animate by keys: a constant table of 70 rows, addressed by row
// index, and three rows of the same shape outside it for the timeline's own tracks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

struct AnimChannel {
  const char* name;  // ASCII, case-sensitive
  std::int32_t group;  // 0 camera and lens, 1 sun, 2 environment, sky, clouds and fog, 3 lights, 4 post
  float min;
  float max;
  std::int32_t kind;  // 0 continuous, 1 angle in degrees over 0..360, 2 stepped (keys always "step")
  float defaultValue;  // the value of a key that gives none
};

inline constexpr std::size_t kAnimChannelCount = 70;
// Kind of a row whose keys always step.
inline constexpr std::int32_t kSteppedChannel = 2;

extern const std::array<AnimChannel, kAnimChannelCount> animChannels;
extern const AnimChannel shutterChannel;
extern const AnimChannel lightMultiplierChannel;
extern const AnimChannel lightEnabledChannel;

// The first row whose name equals `name` byte for byte; the three extra rows are not found.
std::optional<std::uint8_t> findAnimChannel(std::string_view name);
// The row at an index that findAnimChannel returned.
const AnimChannel& animChannelAt(std::uint8_t index);
