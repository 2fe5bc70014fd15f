#pragma once

// Light overrides of cameras and moods: the scene lights rebuilt from the lights as loaded with each
// entry's switch, multiplier, tint, visibility, contributions and sun size, and the emission-scale
// groups of emissive materials. applyLightOverrides itself is declared with the Renderer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <vector>

#include "documents/viewer_lights.h"
#include "scene/light_record.h"

// The failure of a light-override list: its text is "Invalid light override"; entry is the position of the
// first bad entry in the list.
class InvalidLightOverride : public std::runtime_error {
 public:
  explicit InvalidLightOverride(std::size_t entry) : std::runtime_error("Invalid light override"), entry(entry) {}
  std::size_t entry;
};

// The linear value of an sRGB-encoded byte.
double srgbByteToLinear(std::uint32_t byte);

// The emission-scale table of the group entries (ids 0x10000 to 0x2FFFF): group number to the
// multiplied red, green and blue scales and the multiplier; all zero for a group switched off.
// Entries that change nothing are left out; of two entries for a group the later one wins. Throws
// InvalidLightOverride for a group entry with a tint above 0xFFFFFF or a multiplier outside 0..100.
std::map<std::uint32_t, std::array<float, 4>> emissionScaleTableOf(const std::vector<LightOverride>& overrides);

// The scene lights as loaded with the light entries of the list applied (group entries are skipped).
// Throws InvalidLightOverride for an id past the lights, a light named twice, a tint above 0xFFFFFF, a
// multiplier outside 0..100 or a sun size outside 0..57.
std::vector<LightRecord> lightsWithOverrides(const std::vector<LightRecord>& base,
                                             const std::vector<LightOverride>& overrides);
