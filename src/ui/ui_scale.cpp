#include "ui/ui_scale.h"

#include <cmath>
#include <mutex>

#include "platform/environment.h"
#include "platform/text.h"

namespace player {

std::optional<float> parseUiScaleOverride(std::string_view text) {
  const platform::DoubleParse parsed = platform::parseDoublePrefix(text);
  // A text that is not a number reads as 0 and is not accepted.
  const double value = parsed.status == platform::ParseStatus::invalid ? 0.0 : parsed.value;
  if (!(value >= 0.5 && value <= 4.0)) return std::nullopt;
  return static_cast<float>(value);
}

std::optional<float> uiScaleOverride() {
  static std::once_flag once;
  static std::optional<float> value;
  std::call_once(once, [] {
    // A buffer of 32 characters: only values of 1 to 31 characters are read.
    const std::string text = platform::environmentString("K3_UI_SCALE", 32);
    if (!text.empty()) value = parseUiScaleOverride(text);
  });
  return value;
}

float uiScaleFor(std::optional<float> override, unsigned dpi) {
  if (override) return *override;
  if (dpi != 0) return static_cast<float>(dpi) / 96.0f;
  return 1.0f;
}

float dialogUiScale(platform::ui::WindowHandle window) {
  const std::optional<float> override = uiScaleOverride();
  if (override) return *override;
  return uiScaleFor(std::nullopt, window != nullptr ? platform::ui::dpiForWindow(window) : 0);
}

int scaled(float length, float scale) { return static_cast<int>(std::lround(length * scale)); }

}  // namespace player
