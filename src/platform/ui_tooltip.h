#pragma once

// A tooltip control of a window: when the pointer rests in the owner window, the tool text of that
// point (the owner's toolTip event) shows in a box of its own below the pointer, also while the owner
// is not the active window; the box goes when the pointer leaves the tool, a button is pressed or the
// text has shown for ten double-click times. The text is wrapped at the control's maximum width and
// drawn in its colours with its margins, without prefix handling. UI thread only.

#include <string>
#include <string_view>

#include "platform/ui_graphics.h"
#include "platform/ui_window.h"

namespace platform::ui {

// Makes the owner's tooltip control (hidden); null without an owner. It goes with the owner.
WindowHandle createToolTipControl(WindowHandle owner);
// The owner's tooltip control; null when it has none.
WindowHandle toolTipControlOf(WindowHandle owner);

// Background and text colours (by default the toolkit's tooltip colours).
void setToolTipControlColors(WindowHandle tip, ColorRef background, ColorRef text);
// Pixels between the box's edges and the text (by default 3 on each side).
void setToolTipControlMargins(WindowHandle tip, int left, int top, int right, int bottom);
// Lines wider than this many pixels are broken at spaces; 0 or less: one line per text line.
void setToolTipControlMaxWidth(WindowHandle tip, int pixels);

// Shows the text in the box with its top-left corner below the screen point (moved to stay on the
// point's screen), or hides the box for an empty text.
void showToolTip(WindowHandle tip, std::string_view text, Point screen);
void hideToolTip(WindowHandle tip);
// The text the box shows; empty while it is hidden.
std::string shownToolTip(WindowHandle tip);
// The box as it shows the text: its size and pixels (tests, captures).
Bitmap renderToolTip(WindowHandle tip, std::string_view text);

}  // namespace platform::ui
