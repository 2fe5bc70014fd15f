// The window's popup menus: the top-bar widgets, the camera strip and the camera-path editor. Each
// shows its menu with the themed popup menu and queues the chosen command's action.

#include <optional>
#include <utility>

#include "platform/ui_menu.h"
#include "ui/player_window.h"
#include "ui/themed_menu.h"
#include "ui/window_dialogs.h"
#include "ui/window_menus.h"

namespace player {

namespace ui = platform::ui;

void PlayerWindow::showWidgetMenu(std::int32_t widgetId) {
  const HitRegion* anchor = nullptr;
  for (const HitRegion& region : regions) {
    if (region.id == widgetId) anchor = &region;
  }
  if (anchor == nullptr) return;
  ui::Menu menu;
  buildWidgetMenu(widgetId, *ui, menu);
  if (menu.itemCount() == 0) return;
  const Point corner = ui::clientToScreen(hwnd, {anchor->rect.right, anchor->rect.bottom});
  const int chosen = trackThemedPopupMenu(&menu, kTpmReturnCmd | kTpmRightAlign, corner.x, corner.y, 0, hwnd);
  if (std::optional<InputAction> action = widgetMenuAction(static_cast<unsigned>(chosen), *ui)) {
    pushUiAction(std::move(*action));
  }
}

void PlayerWindow::showCameraMenu(std::int32_t index, Point screen) {
  ui::Menu menu;
  buildCameraMenu(index, *ui, menu);
  if (menu.itemCount() == 0) return;
  const int chosen = trackThemedPopupMenu(&menu, kTpmReturnCmd, screen.x, screen.y, 0, hwnd);
  if (chosen == static_cast<int>(kCameraMenuRename)) {
    std::string name = ui->stripItems[static_cast<std::size_t>(index)].name;
    if (!runRenameViewDialog(hwnd, name)) return;
    InputAction rename;
    rename.kind = kActionRenameView;
    rename.amount = index;
    rename.text = std::move(name);
    pushUiAction(std::move(rename));
    return;
  }
  if (std::optional<InputAction> action = cameraMenuAction(static_cast<unsigned>(chosen), index)) {
    pushUiAction(std::move(*action));
  }
}

void PlayerWindow::showPathItemMenu(std::int32_t position, Point screen) {
  ui::Menu menu;
  buildPathItemMenu(position, *ui, menu);
  if (menu.itemCount() == 0) return;
  const int chosen = trackThemedPopupMenu(&menu, kTpmReturnCmd, screen.x, screen.y, 0, hwnd);
  if (std::optional<InputAction> action = pathItemMenuAction(static_cast<unsigned>(chosen), position)) {
    pushUiAction(std::move(*action));
  }
}

void PlayerWindow::showSegmentTimeMenu(std::int32_t segment, Point screen) {
  ui::Menu menu;
  buildSegmentTimeMenu(segment, *ui, menu);
  if (menu.itemCount() == 0) return;
  const int chosen = trackThemedPopupMenu(&menu, kTpmReturnCmd, screen.x, screen.y, 0, hwnd);
  if (std::optional<InputAction> action = segmentTimeMenuAction(static_cast<unsigned>(chosen), segment)) {
    pushUiAction(std::move(*action));
  }
}

}  // namespace player
