// The update popup, the mandatory prompt and the settings dialog as they stand so far: the popup is
// only marked as wanted (the window itself is not made yet), and the prompt and the dialog show nothing.

#include "update/update_ui_state.h"

namespace halvane_update_ui {

void showPopup() { state().popupPending = true; }

void hidePopup() {
  State& s = state();
  s.popupPending = false;
  if (popupAlive()) platform::ui::showWindow(s.popupWindow, false);
}

void layoutPopup() {}

void showMandatoryPrompt() { hidePopup(); }

bool popupAlive() { return platform::ui::isWindow(state().popupWindow); }

void showSettingsDialog(void*) {}

}  // namespace halvane_update_ui
