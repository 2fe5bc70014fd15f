/*
 * Measures load stages as laps: each call logs the time since the caller's mark and then moves it,
 * so consecutive stages join without gaps.
 */
#include "scene/asset_timing.h"

#include <string>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/text.h"
#include "scene/scene_log.h"

bool assetTimingEnabled() {
  static const bool enabled = [] {
    const std::string value = platform::environmentString("HALVANE_ASSET_TIMING", 4, platform::EnvUnits::bytes);
    // Only the first character counts.
    return !value.empty() && value[0] == '1';
  }();
  return enabled;
}

void markAssetTiming(std::chrono::steady_clock::time_point& mark, const char* stage) {
  if (!assetTimingEnabled()) return;
  const auto now = platform::steadyNow();
  const double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - mark).count()) / 1e6;
  scene_log::line(std::string("ASSET TIMING ") + stage + " ms=" + platform::formatGeneral(ms, 6));
  // Taken before the line was logged, so logging time falls into the next stage.
  mark = now;
}
