#pragma once

// The three quality presets, indexed by the application's quality.

#include <array>
#include <cstdint>

namespace player {

struct QualityPreset {
  const char* name;             // the settings value, the log word and the event value
  std::int32_t rendererTier;    // 0 quality, 1 balanced, 2 performance
  std::int32_t dlssQuality;     // 0 DLAA, 1 Quality, 2 Balanced, 3 Performance, 4 Ultra Performance
};

inline constexpr std::array<QualityPreset, 3> qualityPresets{{
    {"performance", 2, 3},
    {"balanced", 1, 1},
    {"quality", 0, 0},
}};

// The preset of an index, clamped to 0..2.
inline const QualityPreset& qualityPreset(std::int32_t index) {
  return qualityPresets[static_cast<std::size_t>(index < 0 ? 0 : (index > 2 ? 2 : index))];
}

}  // namespace player
