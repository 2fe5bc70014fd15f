/*
 * Builds menu trees: append decodes flag bits into an item, and appendSubmenu adds an item owning
 * a nested menu.
 */
#include "platform/ui_menu.h"

namespace platform::ui {

void Menu::append(unsigned flags, unsigned id, std::string_view text) {
  MenuItem item;
  item.id = id;
  item.separator = (flags & kMfSeparator) != 0;
  if (!item.separator) item.text = std::string(text);
  item.checked = (flags & kMfChecked) != 0;
  item.radio = (flags & kMftRadioCheck) != 0;
  item.grayed = (flags & kMfGrayed) != 0;
  item.disabled = (flags & kMfDisabled) != 0;
  item.isDefault = (flags & kMfDefault) != 0;
  items_.push_back(std::move(item));
}

// Clears the separator flag, which would make append drop the text. The submenu lives on the heap,
// so the returned reference survives growth of items_.
Menu& Menu::appendSubmenu(unsigned flags, std::string_view text) {
  append(flags & ~kMfSeparator, 0, text);
  items_.back().submenu = std::make_unique<Menu>();
  return *items_.back().submenu;
}

// The pointer is good until the next append, which may move the items.
const MenuItem* Menu::item(int position) const {
  if (position < 0 || position >= itemCount()) return nullptr;
  return &items_[static_cast<std::size_t>(position)];
}

}  // namespace platform::ui
