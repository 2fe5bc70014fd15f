#include "ui/focus_cues.h"

#include "platform/log_line.h"

namespace player {

namespace ui = platform::ui;

namespace {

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

}  // namespace

void installFocusCues() {
  if (t_hookInstalled) return;
  t_hookInstalled = ui::installMessageHook(focusCueHook);
  platform::writeLogLine(std::string("FOCUS CUES ") + (t_hookInstalled ? "installed" : "failed"));
}

bool isKeyboardMode() { return t_keyboardMode; }

void showFocusCues(ui::WindowHandle window, bool show) {
  if (window == nullptr) return;
  const ui::WindowHandle root = ui::rootWindow(window);
  if (root == nullptr) return;
  const bool hidden = (ui::uiState(root) & ui::kUisfHideFocus) != 0;
  if (show && hidden) ui::changeUiState(root, ui::kUisClear, ui::kUisfHideFocus);
  if (!show && !hidden) ui::changeUiState(root, ui::kUisSet, ui::kUisfHideFocus | ui::kUisfHideAccel);
}

void focusCueHook(const ui::QueuedMessage& message) {
  if (isMousePress(message.message)) {
    const bool wasKeyboard = t_keyboardMode;
    t_keyboardMode = false;
    showFocusCues(message.window, false);
    if (wasKeyboard) ui::invalidate(ui::focusWindow(), false);
    return;
  }
  if (message.message == ui::kWmKeyDown && isNavigationKey(message.virtualKey) && !message.controlDown) {
    const bool wasKeyboard = t_keyboardMode;
    t_keyboardMode = true;
    showFocusCues(message.window, true);
    if (!wasKeyboard) ui::invalidate(ui::focusWindow(), false);
  }
}

}  // namespace player
