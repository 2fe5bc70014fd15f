#pragma once

// Popup menus as the program builds them before it shows one: items with a command id, a text (a
// tab separates the shortcut; "&" marks the mnemonic, "&&" is a literal ampersand), states and
// submenus. A menu owns its submenus. The flag values are the system's own.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ui {

// Flags of appendMenu.
inline constexpr unsigned kMfString = 0x0;
inline constexpr unsigned kMfGrayed = 0x1;
inline constexpr unsigned kMfDisabled = 0x2;
inline constexpr unsigned kMfChecked = 0x8;
inline constexpr unsigned kMfPopup = 0x10;
inline constexpr unsigned kMftRadioCheck = 0x200;
inline constexpr unsigned kMfSeparator = 0x800;
inline constexpr unsigned kMfDefault = 0x1000;

// The default-item answer when there is none.
inline constexpr unsigned kNoDefaultItem = 0xFFFFFFFFu;

class Menu;

// One item as the menu holds it.
struct MenuItem {
  unsigned id = 0;
  std::string text;
  bool separator = false;
  bool checked = false;
  bool radio = false;
  bool grayed = false;
  bool disabled = false;
  bool isDefault = false;
  std::unique_ptr<Menu> submenu;
};

class Menu {
 public:
  // Appends an item (or a separator with kMfSeparator).
  void append(unsigned flags, unsigned id, std::string_view text);
  void appendSeparator() { append(kMfSeparator, 0, {}); }
  // Appends an item that opens a new, empty submenu, and returns the submenu.
  Menu& appendSubmenu(unsigned flags, std::string_view text);

  int itemCount() const { return static_cast<int>(items_.size()); }
  // The item at the position; null outside the menu.
  const MenuItem* item(int position) const;

  // The default item by command id (kNoDefaultItem: none).
  void setDefaultItem(unsigned id) { defaultItem_ = id; }
  unsigned defaultItem() const { return defaultItem_; }

 private:
  std::vector<MenuItem> items_;
  unsigned defaultItem_ = kNoDefaultItem;
};

}  // namespace platform::ui
