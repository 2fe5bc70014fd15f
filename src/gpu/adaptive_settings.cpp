/*
 * Turns environment variables into the adaptive-quality settings and works out which ladder levels
 * they permit. Unset, malformed or out-of-range values keep their defaults. The run's settings and
 * idle delay are each read once and then stay fixed, while the functions on levels depend only on
 * their arguments.
 */
#include "gpu/adaptive_settings.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/environment.h"
#include "platform/text.h"

namespace {
namespace adaptive_settings_local {

constexpr float kSameScale = 0.0001f;

// A flag is off only when set to a text that begins with "0".
bool flagValue(std::string_view name) {
  const std::string value = platform::environmentString(name, 8);
  return value.empty() || value[0] != '0';
}

std::string numberText(std::string_view name) { return platform::environmentString(name, 16); }

}  // namespace adaptive_settings_local
}  // namespace

AdaptiveSettings adaptiveSettingsFromEnvironment() {
  AdaptiveSettings s;
  s.enabled = adaptive_settings_local::flagValue("HALVANE_ADAPTIVE");
  double fps = 0.0;
  // A value outside the range is ignored, not clamped: 300 leaves the default of 30.
  if (platform::parseDouble(adaptive_settings_local::numberText("HALVANE_ADAPTIVE_FPS"), fps) && fps >= 5.0 && fps <= 240.0) {
    s.targetFps = static_cast<float>(fps);
  }
  s.allowResolution = adaptive_settings_local::flagValue("HALVANE_ADAPTIVE_RES");
  s.allowBounces = adaptive_settings_local::flagValue("HALVANE_ADAPTIVE_BOUNCES");
  s.reactToVram = adaptive_settings_local::flagValue("HALVANE_ADAPTIVE_VRAM");
  std::int64_t limit = 0;
  if (platform::parseInt(adaptive_settings_local::numberText("HALVANE_TEXTURE_LIMIT"), limit) && limit >= 64 && limit <= 16384) {
    s.textureLimit = static_cast<std::uint32_t>(limit);
  }
  s.hideInactive = adaptive_settings_local::flagValue("HALVANE_ADAPTIVE_HIDDEN");
  return s;
}

AdaptiveSettings readAdaptiveSettings() {
  static const AdaptiveSettings settings = adaptiveSettingsFromEnvironment();
  return settings;
}

AdaptiveLevels allowedAdaptiveLevels(const AdaptiveSettings& settings, float scaleFloor) {
  AdaptiveLevels out;
  if (settings.enabled && settings.allowResolution) {
    // Searches from the lowest quality up and stops at the first scale that is large enough: with
    // a minimum of 0.4, level 7 (0.35) fails and level 6 (0.42) is taken.
    for (int level = kAdaptiveLevelCount - 1; level >= 0; --level) {
      if (adaptiveLadder[level].scale >= settings.minimumScale - adaptive_settings_local::kSameScale) {
        out.highest = level;
        break;
      }
    }
  }
  // Levels with a bounce cut lie at the end of the ladder, so barring them lowers the top from 6
  // to 4.
  if (!settings.allowBounces) {
    while (out.highest > 0 && adaptiveLadder[out.highest].bounceCut > 0) --out.highest;
  }
  const auto effective = [scaleFloor](int level) { return std::max(adaptiveLadder[level].scale, scaleFloor); };
  for (int level = 0; level <= out.highest; ++level) {
    if (out.count > 0) {
      const int last = out.levels[out.count - 1];
      // Compares with the last level kept. With a floor of 0.5, level 5 stays for its bounce cut,
      // but level 6 is also raised to 0.5 with the same cut and is dropped.
      if (std::fabs(effective(level) - effective(last)) < adaptive_settings_local::kSameScale &&
          adaptiveLadder[level].bounceCut == adaptiveLadder[last].bounceCut)
        continue;
    }
    out.levels[out.count++] = level;
  }
  return out;
}

// For allowed levels 0, 2, 5 and a current level of 4 the result is 2; an empty list gives 0.
std::int32_t adaptiveLevelWithin(const AdaptiveLevels& levels, std::int32_t current) {
  std::int32_t chosen = levels.count > 0 ? levels.levels[0] : 0;
  for (std::int32_t i = 0; i < levels.count; ++i) {
    if (levels.levels[i] <= current) chosen = levels.levels[i];
  }
  return chosen;
}

double releaseIdleMsFromText(std::optional<std::string_view> seconds) {
  double value = 0.0;
  if (seconds && platform::parseDouble(*seconds, value) && value >= 0.0 && value <= 3600.0) return value * 1000.0;
  return 10000.0;
}

// The result is in milliseconds.
double releaseIdleSeconds() {
  static const double ms = [] {
    const std::optional<std::string> text = platform::environmentValue("HALVANE_RELEASE_IDLE_S");
    return releaseIdleMsFromText(text ? std::optional<std::string_view>(*text) : std::nullopt);
  }();
  return ms;
}
