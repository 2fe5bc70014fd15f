#pragma once

// The reader of a host-recorded animation object. Strict: every number has a range, every list a
// cap, every text a length limit, and the first problem ends the read with std::runtime_error (its
// fixed message) or the JSON layer's error.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "timeline/host_animation.h"
#include "platform/json.h"

// A host animation with the fields of a transfer in parts.
struct HostAnimationRead {
  HostAnimation animation;
  std::string id;  // the transfer id, at most 128 units
  std::int32_t part = 0;
  std::int32_t parts = 1;
  // The samples the read built, copies of repeats included: the work it did, which a repeat that
  // the trimming of trailing duplicates drops does not add to.
  std::uint64_t samplesBuilt = 0;
};

HostAnimationRead readHostAnimation(const platform::Json& object);

// The key's string (default empty); longer than `maxUnits` UTF-16 units fails.
std::string readHostText(const platform::Json& object, std::string_view key, std::size_t maxUnits);
// The key's array (empty when missing); more than `maxCount` elements fail.
const platform::Json& readHostTrackArray(const platform::Json& object, std::string_view key, std::size_t maxCount);
// A missing key gives the default for both ends; else exactly two mode texts.
OutOfRange readOutOfRange(const platform::Json& object, std::string_view key, OutOfRangeMode fallback);
OutOfRangeMode parseOutOfRangeMode(std::string_view text);
// An object with exactly one member, named "repeat".
bool isRepeatMarker(const platform::Json& value);
// Sorts the four track lists by their keys and refuses duplicates.
void checkHostTrackNames(HostAnimation& animation);
