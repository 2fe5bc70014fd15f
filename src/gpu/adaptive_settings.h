#pragma once

// The adaptive-quality settings of a run (read from the environment), the ladder of quality levels the
// frame-rate governor steps through, which of those levels a renderer may take, and the idle delay
// after which unused texture tiles are released.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

struct AdaptiveSettings {
  bool enabled = true;             // HALVANE_ADAPTIVE
  float targetFps = 30.0f;         // HALVANE_ADAPTIVE_FPS, 5 to 240
  bool allowResolution = true;     // HALVANE_ADAPTIVE_RES
  bool allowBounces = true;        // HALVANE_ADAPTIVE_BOUNCES
  bool reactToVram = true;         // HALVANE_ADAPTIVE_VRAM
  std::uint32_t textureLimit = 0;  // HALVANE_TEXTURE_LIMIT in pixels, 64 to 16384; 0 none
  bool hideInactive = true;        // HALVANE_ADAPTIVE_HIDDEN
  float minimumScale = 0.4f;
  friend bool operator==(const AdaptiveSettings&, const AdaptiveSettings&) = default;
};

// The settings as the environment gives them now.
AdaptiveSettings adaptiveSettingsFromEnvironment();
// The settings of this run: read from the environment on the first call, the same afterwards.
AdaptiveSettings readAdaptiveSettings();

struct AdaptiveLevel {
  float scale;              // resolution scale
  std::int32_t bounceCut;   // bounces taken off the path depth
};
inline constexpr int kAdaptiveLevelCount = 8;
// Level 0 is full quality.
inline constexpr std::array<AdaptiveLevel, kAdaptiveLevelCount> adaptiveLadder{{
    {1.0f, 0}, {0.85f, 0}, {0.71f, 0}, {0.6f, 0}, {0.5f, 0}, {0.5f, 2}, {0.42f, 2}, {0.35f, 2}}};

// The levels a renderer may take, ascending; levels that would look the same as the one before them
// (same effective scale under the floor, same bounce cut) are left out.
struct AdaptiveLevels {
  std::int32_t highest = 0;  // the highest allowed ladder level
  std::array<std::int32_t, kAdaptiveLevelCount> levels{};
  std::int32_t count = 0;
};
// scaleFloor: no level is taken below this scale (the governor's floor; 0 for none).
AdaptiveLevels allowedAdaptiveLevels(const AdaptiveSettings& settings, float scaleFloor);
// The level a renderer at `current` moves to when the allowed levels change: the last allowed level not
// above it, else the first allowed level.
std::int32_t adaptiveLevelWithin(const AdaptiveLevels& levels, std::int32_t current);

// The idle delay in milliseconds for a value of HALVANE_RELEASE_IDLE_S (seconds, 0 to 3600; anything
// else, or no value, gives 10,000 ms). 0 turns the release off.
double releaseIdleMsFromText(std::optional<std::string_view> seconds);
// The idle delay of this run, HALVANE_RELEASE_IDLE_S read once.
double releaseIdleSeconds();
