#pragma once

// The program's popup menus: a menu built with platform::ui::Menu, shown in panels of its own in the
// dark look at the owner's UI scale, with cascading submenus, keyboard navigation and mnemonics. The
// call runs its own modal loop and returns (or posts to the owner) the chosen command. UI thread
// only; one themed menu at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui_graphics.h"
#include "platform/ui_menu.h"
#include "platform/ui_window.h"

namespace player {

using platform::ui::WindowHandle;

// Flags of trackThemedPopupMenu (the system's values).
inline constexpr unsigned kTpmLeftAlign = 0x0;
inline constexpr unsigned kTpmRightButton = 0x2;
inline constexpr unsigned kTpmCenterAlign = 0x4;
inline constexpr unsigned kTpmRightAlign = 0x8;
inline constexpr unsigned kTpmVCenterAlign = 0x10;
inline constexpr unsigned kTpmBottomAlign = 0x20;
inline constexpr unsigned kTpmReturnCmd = 0x100;

// One row of an open menu level.
struct ThemedMenuItem {
  unsigned id = 0;
  const platform::ui::Menu* submenu = nullptr;
  std::string label;     // the text before the first tab, "&" markers kept
  std::string shortcut;  // the text after the first tab
  bool separator = false;
  bool checked = false;
  bool radio = false;
  bool disabled = false;
  bool isDefault = false;
  char32_t mnemonic = 0;  // upper case; 0 for none
  int top = 0;
  int bottom = 0;
};

struct ThemedMenuPanel;

// What a panel's window reports: it paints its panel.
class ThemedMenuPanelEvents : public platform::ui::WindowEvents {
 public:
  explicit ThemedMenuPanelEvents(const ThemedMenuPanel& panel) : panel_(panel) {}
  void paint(platform::ui::Dc& dc, const platform::ui::Rect& paintRect) override;

 private:
  const ThemedMenuPanel& panel_;
};

// One open menu level.
struct ThemedMenuPanel {
  const platform::ui::Menu* menu = nullptr;
  WindowHandle window = nullptr;
  std::vector<ThemedMenuItem> items;
  int hot = -1;
  float scale = 1.0f;
  int width = 0;
  int height = 0;
  platform::ui::Rect bounds;  // on the screen
  std::unique_ptr<ThemedMenuPanelEvents> events;
};

// Shows the menu at (x, y) on the screen. Returns 0 when nothing was chosen, for a null menu or
// owner, or while another themed menu runs; with kTpmReturnCmd the chosen command id; without it,
// 1 after posting the command to the owner (platform::ui::postCommand).
int trackThemedPopupMenu(const platform::ui::Menu* menu, unsigned flags, int x, int y, int reserved,
                         WindowHandle owner);

// --- Parts of the menu, for its painters and tests ----------------------------------------------------

// The rows of a menu: label and shortcut split at the first tab, the mnemonic found.
std::vector<ThemedMenuItem> importMenuItems(const platform::ui::Menu& menu);
// The upper-case mnemonic of a label ("&&" is a literal ampersand); 0 for none.
char32_t menuMnemonic(const std::string& label);
// Sizes the panel and its rows at its scale.
void measureMenuPanel(ThemedMenuPanel& panel);
// Where a top-level panel of the size goes for the flags and the point, inside the work area.
platform::ui::Rect placeTopLevelMenu(unsigned flags, int x, int y, int width, int height,
                                     const platform::ui::Rect& work);
// Where a submenu goes beside its parent panel (screen rectangle), its first row beside the parent's
// hot row.
platform::ui::Rect placeSubmenu(const platform::ui::Rect& parent, int hotRowTop, int width, int height, float scale,
                                const platform::ui::Rect& work);
// The next non-separator row from index in the direction (+1 or -1), wrapping; -1 when every row is
// a separator.
int nextMenuItem(const std::vector<ThemedMenuItem>& items, int index, int direction);
void paintMenuPanel(platform::ui::Dc& dc, const ThemedMenuPanel& panel);

// Tests: the windows of the open panels, top level first (empty when no menu runs).
std::vector<WindowHandle> openThemedMenuPanels();

}  // namespace player
