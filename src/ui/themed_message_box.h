#pragma once

// The program's message box: the arguments and results of the system's message box (owner, text,
// caption, type bits; IDOK, IDCANCEL, IDYES, ...), shown as a themed dialog at the UI scale. The
// caption is drawn inside the box as its title; the title bar always reads "Halvane". Ctrl+C copies
// the caption, two line breaks and the text. UI thread only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui_graphics.h"
#include "platform/ui_window.h"

namespace player {

struct MessageBoxButton {
  int id = 0;
  std::string text;  // "&&" shows a single "&"
};

// Returns the pressed button's id. A null text is empty, a null caption "Halvane". Scripted answers
// of the platform (tests and automation) answer in place of the user; without a display nothing is
// shown and the result is 0.
int themedMessageBox(platform::ui::WindowHandle owner, std::optional<std::string_view> text,
                     std::optional<std::string_view> caption, unsigned type);

// The same box with the caller's buttons (the icon bits of the type are kept); the default button is
// buttons[defaultIndex], clamped to the list. Escape and the close box give a button with id 2.
int themedMessageBoxCustom(platform::ui::WindowHandle owner, std::optional<std::string_view> text,
                           std::optional<std::string_view> caption, unsigned type,
                           const std::vector<MessageBoxButton>& buttons, int defaultIndex);

// --- Parts of the box, for its painters and tests ----------------------------------------------------

// The buttons of the type's low four bits.
std::vector<MessageBoxButton> standardMessageBoxButtons(unsigned type);

// The default index: MB_DEFBUTTON1..4 of the type, or the override's index, clamped to the buttons.
int messageBoxDefaultIndex(unsigned type, int count, std::optional<int> overrideIndex);

// What an Escape or close-box command (id 2) and a button command become: the id that ends the box,
// or nothing when the command is ignored.
std::optional<int> messageBoxCommandResult(const std::vector<MessageBoxButton>& buttons, int id);

// Where everything of a box goes, in client pixels at the scale.
struct MessageBoxLayout {
  platform::ui::Rect icon;
  platform::ui::Rect title;
  platform::ui::Rect body;
  std::vector<platform::ui::Rect> buttons;
  int footerTop = 0;
  int clientWidth = 0;
  int clientHeight = 0;
};
MessageBoxLayout layoutMessageBox(std::string_view text, std::string_view caption,
                                  const std::vector<MessageBoxButton>& buttons, bool hasIcon, float scale);

// The round (or, for warnings, triangular) icon with its white glyph.
void drawMessageBoxIcon(platform::ui::Dc& dc, const platform::ui::Rect& rect, unsigned icon);

}  // namespace player
