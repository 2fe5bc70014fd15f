#pragma once

// The one UI scale: every length of the window and the themed toolkit is given in device-independent
// pixels (96 per inch) and multiplied by this scale when it is used. Nothing caches a scaled length.

#include <optional>
#include <string_view>

#include "platform/ui_window.h"

namespace player {

// The scale of any window: K3_UI_SCALE when it holds an accepted value, else the window's DPI / 96,
// else 1.
float dialogUiScale(platform::ui::WindowHandle window);

// K3_UI_SCALE as read once per process: its value when accepted (0.5 to 4), else nothing.
std::optional<float> uiScaleOverride();

// The value of the variable's text when it is accepted: parsed as a number from its start (leading
// blanks and a sign allowed, the rest ignored), kept when 0.5 <= value <= 4.
std::optional<float> parseUiScaleOverride(std::string_view text);

// The rule itself: the override, else dpi / 96 for a non-zero DPI, else 1.
float uiScaleFor(std::optional<float> override, unsigned dpi);

// A length in device-independent pixels at the scale, rounded half away from zero.
int scaled(float length, float scale);

}  // namespace player
