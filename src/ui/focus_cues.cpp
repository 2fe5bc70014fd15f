/*
 * Keeps a keyboard-or-mouse mode for each thread and mirrors it into the hide-focus state of
 * top-level windows. focusCueHook sorts the messages it is given, updates the mode, calls
 * showFocusCues and repaints the focused window if the mode changed. installFocusCues registers
 * that hook.
 */
#include "ui/focus_cues.h"

#include "platform/log_line.h"

namespace player {

namespace ui = platform::ui;

namespace {
namespace focus_cues_local {

thread_local bool t_keyboardMode = false;
thread_local bool t_hookInstalled = false;

bool isMousePress(unsigned message) {
  switch (message) {
    case ui::kWmLButtonDown:
    case ui::kWmLButtonDblClk:
    case ui::kWmRButtonDown:
    case ui::kWmMButtonDown:
    case ui::kWmXButtonDown:
    case ui::kWmNcLButtonDown:
    case ui::kWmNcRButtonDown:
      return true;
    default:
      return false;
  }
}

bool isNavigationKey(unsigned key) {
  switch (key) {
    case ui::kVkTab:
    case ui::kVkReturn:
    case ui::kVkSpace:
    case ui::kVkPrior:
    case ui::kVkNext:
    case ui::kVkEnd:
    case ui::kVkHome:
    case ui::kVkLeft:
    case ui::kVkUp:
    case ui::kVkRight:
    case ui::kVkDown:
      return true;
    default:
      return false;
  }
}

}  // namespace focus_cues_local
}  // namespace

void installFocusCues() {
  if (focus_cues_local::t_hookInstalled) return;
  focus_cues_local::t_hookInstalled = ui::installMessageHook(focusCueHook);
  platform::writeLogLine(std::string("FOCUS CUES ") + (focus_cues_local::t_hookInstalled ? "installed" : "failed"));
}

bool isKeyboardMode() { return focus_cues_local::t_keyboardMode; }

void showFocusCues(ui::WindowHandle window, bool show) {
  if (window == nullptr) return;
  const ui::WindowHandle root = ui::rootWindow(window);
  if (root == nullptr) return;
  // The bit means hidden, so it is compared with the wanted result first and no change is sent
  // when they agree. Showing clears the focus bit alone; hiding also sets the accelerator bit.
  const bool hidden = (ui::uiState(root) & ui::kUisfHideFocus) != 0;
  if (show && hidden) ui::changeUiState(root, ui::kUisClear, ui::kUisfHideFocus);
  if (!show && !hidden) ui::changeUiState(root, ui::kUisSet, ui::kUisfHideFocus | ui::kUisfHideAccel);
}

void focusCueHook(const ui::QueuedMessage& message) {
  if (focus_cues_local::isMousePress(message.message)) {
    const bool wasKeyboard = focus_cues_local::t_keyboardMode;
    focus_cues_local::t_keyboardMode = false;
    // Runs even when the mode was already mouse, because the pressed window may belong to another
    // top-level window whose cues still show.
    showFocusCues(message.window, false);
    if (wasKeyboard) ui::invalidate(ui::focusWindow(), false);
    return;
  }
  // Keys held with Ctrl leave the mode alone. A repeated arrow key finds wasKeyboard true and
  // causes no second repaint.
  if (message.message == ui::kWmKeyDown && focus_cues_local::isNavigationKey(message.virtualKey) && !message.controlDown) {
    const bool wasKeyboard = focus_cues_local::t_keyboardMode;
    focus_cues_local::t_keyboardMode = true;
    showFocusCues(message.window, true);
    if (!wasKeyboard) ui::invalidate(ui::focusWindow(), false);
  }
}

}  // namespace player
