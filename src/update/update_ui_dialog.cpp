// The frame of the update dialogs: the context's record of the open dialog, the refresh timer and
// the Cancel button.

#include "platform/ui_dialog.h"
#include "platform/ui_message_box.h"
#include "update/update_ui_state.h"

namespace halvane_update_ui {

namespace ui = platform::ui;

bool UpdateDialogProcedure::initDialog(ui::WindowHandle dialog) {
  ui_.state.*openDialog_ = dialog;
  fill(dialog);
  ui::setDialogTimer(dialog, kDialogRefreshTimer, refreshMs_);
  firstRefresh(dialog);
  return true;
}

void UpdateDialogProcedure::command(ui::WindowHandle dialog, int id) {
  if (id == ui::kIdCancel) {
    ui::endDialog(dialog, ui::kIdCancel);
    return;
  }
  dialogCommand(dialog, id);
}

void UpdateDialogProcedure::timer(ui::WindowHandle dialog, unsigned id) {
  if (id == kDialogRefreshTimer) refresh(dialog);
}

void UpdateDialogProcedure::destroy(ui::WindowHandle dialog) {
  ui::killDialogTimer(dialog, kDialogRefreshTimer);
  ui_.state.*openDialog_ = nullptr;
}

}  // namespace halvane_update_ui
