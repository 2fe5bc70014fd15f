#pragma once

// The themed look of standard controls: cached fonts and brushes, buttons, check and radio marks
// and section headings. Sizes are pixels at scale 1, multiplied by the scale of the control's window
// and rounded half away from zero.

#include <string_view>

#include "platform/ui_graphics.h"
#include "ui/theme_palette.h"

namespace player {

using platform::ui::BrushHandle;
using platform::ui::Dc;
using platform::ui::FontHandle;
using platform::ui::Rect;

// "Segoe UI" at the character height lround(size * scale) and the weight; one font per (height,
// weight), kept for the life of the process.
FontHandle themedFont(float scale, float size, int weight);
FontHandle uiFont(float scale);          // 13 px, 400
FontHandle uiFontSemibold(float scale);  // 13 px, 600
FontHandle uiFontTitle(float scale);     // 15 px, 600
// The font at weight 600, made once per font; the font itself when it is null.
FontHandle boldVariant(FontHandle font);
// A solid brush, one per colour, kept for the life of the process.
BrushHandle solidBrush(platform::ui::ColorRef color);

enum class ButtonKind { primary = 0, neutral = 1, destructive = 2 };
struct ButtonState {
  bool hot = false;
  bool pressed = false;
  bool focused = false;
  bool disabled = false;
};

// The colours a button is painted in.
struct ButtonColors {
  platform::ui::ColorRef face;
  platform::ui::ColorRef border;
  platform::ui::ColorRef text;
};
ButtonColors themedButtonColors(ButtonKind kind, const ButtonState& state);

// A rounded rectangle figure: four quarter arcs of diameter 2 * min(radius, width / 2, height / 2).
void addRoundedRect(platform::ui::GraphicsPath& path, float x, float y, float width, float height, float radius);

void drawThemedButton(Dc& dc, const Rect& rect, std::string_view text, ButtonKind kind, const ButtonState& state,
                      float scale, FontHandle font);
void drawCheckBoxMark(Dc& dc, int x, const Rect& item, bool checked, bool disabled, float scale);
void drawRadioMark(Dc& dc, int x, const Rect& item, bool checked, bool disabled, float scale);
void drawSectionHeading(Dc& dc, const Rect& rect, std::string_view text, float scale, FontHandle font);

}  // namespace player
