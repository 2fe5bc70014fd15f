#pragma once

// The system message box: a modal box with a text, a caption, an icon and a set of buttons, shown
// on the UI thread. The flag and result values are the system's own. The program's own boxes are
// themed (ui/themed_message_box); this one is their fallback and shares their scripted answers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ui {

// Buttons (the low four bits of the type).
inline constexpr unsigned kMbOk = 0x0;
inline constexpr unsigned kMbOkCancel = 0x1;
inline constexpr unsigned kMbAbortRetryIgnore = 0x2;
inline constexpr unsigned kMbYesNoCancel = 0x3;
inline constexpr unsigned kMbYesNo = 0x4;
inline constexpr unsigned kMbRetryCancel = 0x5;
inline constexpr unsigned kMbCancelTryContinue = 0x6;
// The default button (MB_DEFBUTTON2 picks the second).
inline constexpr unsigned kMbDefButton2 = 0x100;
inline constexpr unsigned kMbDefButton3 = 0x200;
// Icons.
inline constexpr unsigned kMbIconError = 0x10;
inline constexpr unsigned kMbIconQuestion = 0x20;
inline constexpr unsigned kMbIconWarning = 0x30;
inline constexpr unsigned kMbIconInformation = 0x40;

// Results: the pressed button; 0 when no box could be shown.
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdAbort = 3;
inline constexpr int kIdRetry = 4;
inline constexpr int kIdIgnore = 5;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;
inline constexpr int kIdTryAgain = 10;
inline constexpr int kIdContinue = 11;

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

// While answers are scripted: records the box and returns its answer (0 when the list ran out);
// otherwise nothing.
std::optional<int> scriptedMessageBoxAnswer(std::string_view text, std::string_view caption, unsigned type);

}  // namespace platform::ui
