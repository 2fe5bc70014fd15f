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

namespace {
namespace player_window_menus_local {

// Shows the menu at the screen point and returns the chosen command (0: none, or an empty menu).
unsigned chooseFrom(const ui::Menu& menu, unsigned flags, Point at, WindowHandle owner) {
  if (menu.itemCount() == 0) return 0;
  return static_cast<unsigned>(trackThemedPopupMenu(&menu, kTpmReturnCmd | flags, at.x, at.y, 0, owner));
}

}  // namespace player_window_menus_local
}  // namespace

void PlayerWindow::showWidgetMenu(std::int32_t widgetId) {
  const HitRegion* anchor = nullptr;
  for (const HitRegion& region : regions) {
    if (region.id == widgetId) anchor = &region;
  }
  if (anchor == nullptr) return;
  ui::Menu menu;
  buildWidgetMenu(widgetId, *ui, menu);
  const Point corner = ui::clientToScreen(hwnd, {anchor->rect.right, anchor->rect.bottom});
  if (std::optional<InputAction> action = widgetMenuAction(player_window_menus_local::chooseFrom(menu, kTpmRightAlign, corner, hwnd), *ui)) {
    pushUiAction(std::move(*action));
  }
}

void PlayerWindow::showCameraMenu(std::int32_t index, Point screen) {
  ui::Menu menu;
  buildCameraMenu(index, *ui, menu);
  const unsigned chosen = player_window_menus_local::chooseFrom(menu, 0, screen, hwnd);
  if (chosen == kCameraMenuRename) {
    std::string name = ui->stripItems[static_cast<std::size_t>(index)].name;
    if (!runRenameViewDialog(hwnd, name)) return;
    InputAction rename;
    rename.kind = kActionRenameView;
    rename.amount = index;
    rename.text = std::move(name);
    pushUiAction(std::move(rename));
  } else if (std::optional<InputAction> action = cameraMenuAction(chosen, index)) {
    pushUiAction(std::move(*action));
  }
}

void PlayerWindow::showPathItemMenu(std::int32_t position, Point screen) {
  ui::Menu menu;
  buildPathItemMenu(position, *ui, menu);
  if (std::optional<InputAction> action = pathItemMenuAction(player_window_menus_local::chooseFrom(menu, 0, screen, hwnd), position)) {
    pushUiAction(std::move(*action));
  }
}

void PlayerWindow::showSegmentTimeMenu(std::int32_t segment, Point screen) {
  ui::Menu menu;
  buildSegmentTimeMenu(segment, *ui, menu);
  if (std::optional<InputAction> action = segmentTimeMenuAction(player_window_menus_local::chooseFrom(menu, 0, screen, hwnd), segment)) {
    pushUiAction(std::move(*action));
  }
}

}  // namespace player
