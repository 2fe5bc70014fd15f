#pragma once

// The themed look of standard controls: cached fonts and brushes, buttons, check and radio marks
// and section headings. Sizes are pixels at scale 1, multiplied by the scale of the control's window
// and rounded half away from zero.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui_graphics.h"
#include "platform/ui_window.h"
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

// The one-pixel frame of a single-line edit: the accent while it has the focus, else the border colour
// (the disabled border when disabled).
void drawEditFrame(Dc& dc, const Rect& rect, bool focused, bool disabled);

// The dark tooltip: #303030 background, white text, 6 pixels of margin left and right and 4 above and
// below the text. Nothing for null.
void themeTooltip(platform::ui::WindowHandle tooltip);

// The background behind a control of a themed dialog: the body colour above the footer line (and
// when the dialog has no footer, footerTop < 0, or there is no control), the footer colour below.
platform::ui::ColorRef themedBackgroundAt(std::optional<int> footerTop, std::optional<int> controlTop);

// --- Painting of the standard controls (what their window procedures paint) ----------------------

enum class ButtonType { push, defaultPush, checkBox, autoCheckBox, threeState, radio, autoRadio, groupBox, ownerDraw };

// One button as the custom-draw pass sees it.
struct ButtonItem {
  ButtonType type = ButtonType::push;
  Rect rect;
  std::string text;
  FontHandle font = nullptr;
  bool hot = false;
  bool selected = false;         // pressed
  bool hasFocus = false;
  bool cuesHideFocus = false;    // the window's cue state hides focus rectangles
  bool disabled = false;
  int check = 0;                 // 0 unchecked, 1 checked, 2 indeterminate
  platform::ui::ColorRef background = palette::kBody;
  float scale = 1.0f;
};
// Paints the button; false (nothing painted) for group boxes and owner-drawn buttons. The focus
// mark shows only when the button has the focus, its cues are not hidden and the thread is in
// keyboard mode.
bool paintButtonItem(Dc& dc, const ButtonItem& item);

// A drop-down list's closed face: the selected item's text and a chevron.
struct ComboFace {
  std::string text;
  bool enabled = true;
  bool dropped = false;
  bool hot = false;
  bool focused = false;
};
void paintThemedCombo(Dc& dc, const Rect& client, const ComboFace& face, float scale, FontHandle font);

// Single-line edits: the text area inside the control's rectangle (the text vertically centred,
// 7 scaled pixels at each side), and the frame painted around it.
Rect themedEditTextRect(const Rect& rect, int textHeight, float scale);
void paintThemedEditFrame(Dc& dc, const Rect& window, const Rect& client, bool disabled, bool readOnly, bool focused);

// A list box's (or drop list's) visible rows.
struct ThemedListRow {
  std::string text;
  Rect rect;
  bool selected = false;
};
struct ThemedList {
  std::vector<ThemedListRow> rows;  // from the top visible row on
  bool isDropList = false;
  bool enabled = true;
  bool multiSelect = false;
  bool focused = false;
  int caretRow = -1;             // index into rows
  std::vector<int> tabStops;     // pixels from the text's left
  FontHandle font = nullptr;
  float scale = 1.0f;
};
void paintThemedList(Dc& dc, const Rect& rect, const ThemedList& list);

}  // namespace player
