#pragma once

// The system message box: a modal box with a text, a caption, an icon and a set of buttons, shown
// on the UI thread. The flag and result values are the system's own.

#include <string>
#include <string_view>
#include <vector>

namespace platform::ui {

// Buttons (the low four bits of the type).
inline constexpr unsigned kMbOk = 0x0;
inline constexpr unsigned kMbOkCancel = 0x1;
inline constexpr unsigned kMbYesNoCancel = 0x3;
inline constexpr unsigned kMbYesNo = 0x4;
// Icons.
inline constexpr unsigned kMbIconError = 0x10;
inline constexpr unsigned kMbIconQuestion = 0x20;
inline constexpr unsigned kMbIconWarning = 0x30;
inline constexpr unsigned kMbIconInformation = 0x40;

// Results: the pressed button; 0 when no box could be shown.
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

// True when a display is there to show windows on (DISPLAY or WAYLAND_DISPLAY set and not empty).
bool hasDisplay();

// Shows the box, owned by owner (a window of the program, or null), and returns the pressed
// button. Without a display no box is shown and the result is 0. The first box of a process that
// has no application object yet creates it.
int messageBox(void* owner, std::string_view text, std::string_view caption, unsigned type);

// One button of a box with buttons of its own: the result it gives and its text ("&&" shows one "&").
struct CustomButton {
  int result = 0;
  std::string text;
};

// A box with the given icon (one of the icon flags) and buttons, in order; returns the result of the
// pressed button, or kIdCancel when the box is closed without one. Without a display no box is
// shown and the result is 0. Scripted answers (below) answer it like any box.
int messageBoxCustom(void* owner, std::string_view text, std::string_view caption, unsigned icon,
                     const std::vector<CustomButton>& buttons);

// --- For tests: answers given in place of the user -------------------------------------------------

struct ShownMessageBox {
  std::string text;
  std::string caption;
  unsigned type = 0;
};

// From now on every box is recorded and answered from this list instead of being shown (0 when
// the list runs out); nothing of the window system is touched.
void scriptMessageBoxAnswers(std::vector<int> answers);
// Ends the scripted answers and returns the boxes asked for since they began.
std::vector<ShownMessageBox> endMessageBoxScript();

}  // namespace platform::ui
