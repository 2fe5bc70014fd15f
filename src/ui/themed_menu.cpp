// The themed popup menu: its rows, measures, placement, painting and the modal loop that drives it.

#include "ui/themed_menu.h"

#include <algorithm>
#include <cmath>

#include "platform/text.h"
#include "platform/ui_modal_loop.h"
#include "ui/theme_palette.h"
#include "ui/theme_startup.h"
#include "ui/themed_controls.h"
#include "ui/ui_scale.h"

namespace player {

namespace ui = platform::ui;
using ui::Point;
using ui::Rect;

namespace {
namespace themed_menu_local {

constexpr ui::ColorRef kPanel = ui::hexColor(0x303030);
constexpr ui::ColorRef kFrame = ui::hexColor(0x525252);
constexpr ui::ColorRef kSeparator = ui::hexColor(0x3B3B3B);
constexpr ui::ColorRef kHotRow = ui::hexColor(0x4A3622);
constexpr ui::ColorRef kHotRowDisabled = ui::hexColor(0x3B3B3B);
constexpr ui::ColorRef kAccent = ui::hexColor(0xE87D0D);
constexpr ui::ColorRef kDisabled = ui::hexColor(0x525252);
constexpr ui::ColorRef kHotText = ui::hexColor(0xFFB869);
constexpr ui::ColorRef kText = ui::hexColor(0xFFFFFF);
constexpr ui::ColorRef kMuted = ui::hexColor(0xABABAB);

// Folds a single UTF-16 unit and keeps only the first unit of the result, or the unit itself when
// the fold gives nothing. menuMnemonic and onChar both fold through here, so a typed letter and a
// marked one are compared in the same form.
char16_t upperUnit(char16_t unit) {
  const std::u16string folded = platform::ordinalFoldUtf16(std::u16string_view(&unit, 1));
  return folded.empty() ? unit : folded.front();
}

// The label as drawn: "&&" shows one ampersand, any other "&" marks the next character and is hidden.
std::string hidePrefixes(std::string_view label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '&' && i + 1 < label.size()) {
      // Steps onto the character after the marker, which is then appended whatever it is: "A&&B"
      // gives "A&B" and "&Open" gives "Open".
      ++i;
    } else if (label[i] == '&') {
      // A lone "&" at the very end marks nothing and is dropped.
      continue;
    }
    out += label[i];
  }
  return out;
}

int textWidthIn(ui::FontHandle font, std::string_view text) { return ui::textMeasurer().width(font->logFont(), text); }

}  // namespace themed_menu_local
}  // namespace

// --- Rows, measures and placement ---------------------------------------------------------------------

char32_t menuMnemonic(const std::string& label) {
  // The scan stops one unit before the end, so a trailing "&" is no marker and an empty label
  // gives 0. The first marker wins.
  const std::u16string units = platform::utf8ToUtf16(label);
  for (std::size_t i = 0; i + 1 < units.size(); ++i) {
    if (units[i] != u'&') continue;
    if (units[i + 1] == u'&') {
      // Steps over the second "&" too, or it would be taken for a marker itself: in "A&&B&C" the
      // mnemonic is C, not B.
      ++i;
      continue;
    }
    return themed_menu_local::upperUnit(units[i + 1]);
  }
  return 0;
}

// Copies the menu into flat rows, but each submenu stays a plain pointer into the source, so the
// menu must outlive the rows and the panels built from them.
std::vector<ThemedMenuItem> importMenuItems(const ui::Menu& menu) {
  std::vector<ThemedMenuItem> items;
  for (int position = 0; position < menu.itemCount(); ++position) {
    const ui::MenuItem* source = menu.item(position);
    // Skipped entries leave no row behind, so a row index need not equal the menu position.
    if (source == nullptr) continue;
    ThemedMenuItem item;
    item.id = source->id;
    item.submenu = source->submenu.get();
    item.separator = source->separator;
    item.checked = source->checked;
    item.radio = source->radio;
    item.disabled = source->grayed || source->disabled;
    // A row is the default by its own flag or by the menu's default id. The id match is not
    // applied to rows that open a submenu.
    item.isDefault = source->isDefault || (item.submenu == nullptr && menu.defaultItem() != ui::kNoDefaultItem &&
                                           source->id == menu.defaultItem());
    // The cut comes before the split, so a tab beyond the limit is not found and such a row has no
    // shortcut. With no tab, substr(0, npos) takes the whole text as the label; a second tab stays
    // in the shortcut.
    const std::string text = platform::utf16Truncate(source->text, 511);
    const std::size_t tab = text.find('\t');
    item.label = text.substr(0, tab);
    if (tab != std::string::npos) item.shortcut = text.substr(tab + 1);
    item.mnemonic = menuMnemonic(item.label);
    items.push_back(std::move(item));
  }
  return items;
}

// Must run before placement, painting and hit testing, which all read the sizes and row edges set
// here.
void measureMenuPanel(ThemedMenuPanel& panel) {
  const float s = panel.scale;
  auto px = [s](float v) { return scaled(v, s); };
  int labelWidth = 0;
  int shortcutWidth = 0;
  bool anyShortcut = false;
  for (const ThemedMenuItem& item : panel.items) {
    if (item.separator) continue;
    // Measured as paintMenuPanel draws it: default rows in the semibold font, and without the "&"
    // markers.
    labelWidth = std::max(labelWidth, themed_menu_local::textWidthIn(item.isDefault ? uiFontSemibold(s) : uiFont(s), themed_menu_local::hidePrefixes(item.label)));
    if (!item.shortcut.empty()) {
      anyShortcut = true;
      shortcutWidth = std::max(shortcutWidth, themed_menu_local::textWidthIn(uiFont(s), item.shortcut));
    }
  }
  // The gap between the label and shortcut columns is added once, and only if some row has a
  // shortcut.
  if (anyShortcut) shortcutWidth += px(36);
  // 30 is the check mark column on the left and 24 the arrow column on the right. In unscaled
  // units, a label of 100 and a shortcut of 40 give 100 + 76 + 64 = 240, within the limits of 180
  // and 640.
  panel.width = std::clamp(labelWidth + shortcutWidth + px(30) + px(24) + px(10), px(180), px(640));
  int y = px(4);
  for (ThemedMenuItem& item : panel.items) {
    // Rows touch without gaps and are measured from the panel's top. In unscaled units, a row, a
    // separator and a row take 4 to 30, 30 to 39 and 39 to 65, and the panel is 69 high.
    item.top = y;
    y += item.separator ? px(9) : px(26);
    item.bottom = y;
  }
  panel.height = y + px(4);
}

Rect placeTopLevelMenu(unsigned flags, int x, int y, int width, int height, const Rect& work) {
  int left = x;
  // Right alignment wins if both it and centring are set; with neither flag the point is the left
  // edge. The vertical flags work the same way, bottom before centre.
  if ((flags & kTpmRightAlign) != 0) {
    left = x - width;
  } else if ((flags & kTpmCenterAlign) != 0) {
    left = x - width / 2;
  }
  int top = y;
  if ((flags & kTpmBottomAlign) != 0) {
    top = y - height;
  } else if ((flags & kTpmVCenterAlign) != 0) {
    top = y - height / 2;
  }
  // A menu that would cross the right edge flips to the left of the point: at x 1900 with width
  // 200 and a work area ending at 1920, left becomes 1700.
  if (left + width > work.right) left = std::max(work.left, x - width);
  if (top + height > work.bottom) {
    // A bottom-aligned menu already lies above its point, so it is pushed up to the work area's
    // edge; the others flip to end at the point.
    top = std::max(work.top, (flags & kTpmBottomAlign) != 0 ? work.bottom - height : y - height);
  }
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp
  // requires. A menu larger than the work area is therefore pinned to its left and top edges.
  left = std::clamp(left, work.left, std::max(work.left, work.right - width));
  top = std::clamp(top, work.top, std::max(work.top, work.bottom - height));
  return {left, top, left + width, top + height};
}

Rect placeSubmenu(const Rect& parent, int hotRowTop, int width, int height, float scale, const Rect& work) {
  // The submenu overlaps its parent by 3 scaled units, and by the same amount on the other side
  // when it has to flip left.
  int left = parent.right - scaled(3, scale);
  if (left + width > work.right) left = std::max(work.left, parent.left + scaled(3, scale) - width);
  // Takes off the padding that measureMenuPanel puts above the first row. Unscaled, a parent at
  // 100 with its hot row at 30 puts the submenu at 126, and its first row at 130, level with the
  // hot row.
  int top = parent.top + hotRowTop - scaled(4, scale);
  top = std::clamp(top, work.top, std::max(work.top, work.bottom - height));
  return {left, top, left + width, top + height};
}

// Disabled rows are not skipped, so they can become hot. An index of -1 with direction +1 finds
// the first row, and 0 with -1 the last.
int nextMenuItem(const std::vector<ThemedMenuItem>& items, int index, int direction) {
  const int count = static_cast<int>(items.size());
  if (count == 0) return -1;
  int i = index;
  for (int step = 0; step < count; ++step) {
    // The second modulo brings negative values back into range: with 5 rows, going up from 0 gives
    // (-1 + 5) % 5 = 4. After count steps the search is back at its start, so a lone selectable
    // row finds itself.
    i = ((i + direction) % count + count) % count;
    if (!items[static_cast<std::size_t>(i)].separator) return i;
  }
  return -1;
}

// --- Painting -------------------------------------------------------------------------------------------

void paintMenuPanel(ui::Dc& dc, const ThemedMenuPanel& panel) {
  const float s = panel.scale;
  auto px = [s](float v) { return scaled(v, s); };
  const int width = panel.width;
  dc.fillRect({0, 0, width, panel.height}, themed_menu_local::kPanel);
  if (!isWindows11()) dc.frameRect({0, 0, width, panel.height}, themed_menu_local::kFrame);
  ui::Graphics graphics(dc);
  graphics.setSmoothingMode(ui::SmoothingMode::antiAlias);
  dc.setBackgroundMode(ui::BackgroundMode::transparent);
  for (std::size_t index = 0; index < panel.items.size(); ++index) {
    const ThemedMenuItem& item = panel.items[index];
    const int top = item.top;
    const int bottom = item.bottom;
    if (item.separator) {
      const int y = (top + bottom) / 2;
      dc.fillRect({px(10), y, width - px(10), y + 1}, themed_menu_local::kSeparator);
      continue;
    }
    const bool hot = static_cast<int>(index) == panel.hot;
    if (hot) {
      ui::GraphicsPath path;
      addRoundedRect(path, static_cast<float>(px(4)), static_cast<float>(top + 1), static_cast<float>(width - 2 * px(4)),
                     static_cast<float>(bottom - top - 2), static_cast<float>(px(4)));
      const ui::Brush fill = ui::Brush::solid(ui::argbOf(item.disabled ? themed_menu_local::kHotRowDisabled : themed_menu_local::kHotRow));
      graphics.fillPath(fill, path);
      if (!item.disabled) {
        const float rowHeight = static_cast<float>(bottom - top - 2);
        const ui::Brush bar = ui::Brush::solid(ui::argbOf(themed_menu_local::kAccent));
        // The accent bar covers the middle half of the highlight's height, from a quarter to three
        // quarters, and is at least 2 pixels wide at small scales.
        graphics.fillRectangle(bar, {static_cast<float>(px(4) + 1), static_cast<float>(top + 1) + 0.25f * rowHeight,
                                     static_cast<float>(std::max(px(2), 2)), 0.5f * rowHeight});
      }
    }
    const float cy = static_cast<float>(top + bottom) / 2.0f;
    if (item.checked) {
      const float cx = static_cast<float>(px(2)) + static_cast<float>(px(30)) / 2.0f;
      const std::uint32_t mark = ui::argbOf(item.disabled ? themed_menu_local::kDisabled : themed_menu_local::kAccent);
      if (item.radio) {
        const float r = static_cast<float>(px(3));
        const ui::Brush dot = ui::Brush::solid(mark);
        graphics.fillEllipse(dot, {cx - r, cy - r, 2 * r, 2 * r});
      } else {
        const float e = static_cast<float>(px(5));
        // Left end, low point and right end of the tick around the centre. With e = 5 and a centre
        // of (17, 17) these are (12, 17), (15.5, 20.5) and (22, 13.25).
        const ui::PointF tick[] = {{cx - e, cy}, {cx - 0.3f * e, cy + 0.7f * e}, {cx + e, cy - 0.75f * e}};
        graphics.drawLines(ui::Pen::round(mark, static_cast<float>(std::max(px(2), 1))), tick);
      }
    }
    Rect text{px(30), top, width - px(24), bottom};
    // The font found here is kept and put back after the texts, since the shortcut may select
    // another one in between.
    const ui::FontHandle previous = dc.selectFont(item.isDefault ? uiFontSemibold(s) : uiFont(s));
    dc.setTextColor(item.disabled ? themed_menu_local::kDisabled : (hot ? themed_menu_local::kHotText : themed_menu_local::kText));
    dc.drawText(item.label, text, ui::kDtVCenter | ui::kDtSingleLine | ui::kDtEndEllipsis | ui::kDtHidePrefix);
    if (!item.shortcut.empty()) {
      dc.selectFont(uiFont(s));
      dc.setTextColor(item.disabled ? themed_menu_local::kDisabled : themed_menu_local::kMuted);
      Rect right{px(30), top, width - px(24), bottom};
      dc.drawText(item.shortcut, right, ui::kDtRight | ui::kDtVCenter | ui::kDtSingleLine | ui::kDtNoPrefix);
    }
    dc.selectFont(previous);
    if (item.submenu != nullptr) {
      const float cx = static_cast<float>(width) - static_cast<float>(px(24)) / 2.0f - static_cast<float>(px(2));
      const float a = static_cast<float>(px(3));
      ui::Pen pen = ui::Pen::solid(ui::argbOf(item.disabled ? themed_menu_local::kDisabled : (hot ? themed_menu_local::kHotText : themed_menu_local::kMuted)),
                                   static_cast<float>(std::max(px(1), 1)) + 0.4f);
      pen.join = ui::LineJoin::round;
      const ui::PointF chevron[] = {{cx - 0.6f * a, cy - 1.2f * a}, {cx + 0.6f * a, cy}, {cx - 0.6f * a, cy + 1.2f * a}};
      graphics.drawLines(pen, chevron);
    }
  }
}

// --- The modal loop ------------------------------------------------------------------------------------

void ThemedMenuPanelEvents::paint(ui::Dc& dc, const Rect&) { paintMenuPanel(dc, panel_); }

namespace {
namespace themed_menu_local {

// State of one menu run. The panels form a stack: index 0 is the top level, and each later one is
// the submenu of a row in the panel before it. The handlers change this state, while
// trackThemedPopupMenu creates, runs and tears it down.
struct ThemedMenuLoop {
  WindowHandle owner = nullptr;
  unsigned flags = 0;
  std::vector<std::unique_ptr<ThemedMenuPanel>> panels;
  bool done = false;
  unsigned result = 0;
  Point start;
  // Set once the pointer has moved more than 3 pixels from the start, or a button was pressed in
  // the menu. Until then a button release is ignored, so letting go of the click that opened the
  // menu does not choose the row under it.
  bool moved = false;

  // Only records the outcome. The panels stay open until the modal loop has seen done, so a
  // handler may still use them after this call.
  void end(unsigned chosen) {
    result = chosen;
    done = true;
  }

  // Needs at least one open panel. The input handlers keep this true, as they never close level 0.
  ThemedMenuPanel& deepest() { return *panels.back(); }
  int deepestLevel() const { return static_cast<int>(panels.size()) - 1; }

  void setHot(ThemedMenuPanel& panel, int row) {
    if (panel.hot == row) return;
    panel.hot = row;
    ui::invalidate(panel.window, false);
  }

  // Builds, measures, places and shows one level; a parentLevel of -1 means the top level. On
  // false the stack is as it was, since the panel is pushed only once its window exists.
  bool openPanel(const ui::Menu* menu, int parentLevel, int x, int y) {
    auto panel = std::make_unique<ThemedMenuPanel>();
    panel->menu = menu;
    panel->scale = dialogUiScale(owner);
    panel->items = importMenuItems(*menu);
    if (panel->items.empty()) return false;
    measureMenuPanel(*panel);
    const Rect work = ui::workAreaAt({x, y});
    if (parentLevel < 0) {
      panel->bounds = placeTopLevelMenu(flags, x, y, panel->width, panel->height, work);
    } else {
      const ThemedMenuPanel& parent = *panels[static_cast<std::size_t>(parentLevel)];
      // The parent's hot row must already be set when its submenu opens, because the submenu is
      // lined up with it.
      const int hotTop = parent.hot >= 0 ? parent.items[static_cast<std::size_t>(parent.hot)].top : 0;
      panel->bounds = placeSubmenu(parent.bounds, hotTop, panel->width, panel->height, panel->scale, work);
    }
    // The events object keeps a reference to the panel. The panel lives on the heap, so that
    // reference survives the move into the vector and any growth of it.
    panel->events = std::make_unique<ThemedMenuPanelEvents>(*panel);
    ui::WindowOptions options;
    options.kind = ui::WindowKind::popup;
    // No parent: the panels must not go with a window that closes while the menu runs.
    options.parent = nullptr;
    options.bounds = panel->bounds;
    panel->window = ui::createWindow(*panel->events, options);
    if (panel->window == nullptr) return false;
    ui::moveWindow(panel->window, panel->bounds);
    panels.push_back(std::move(panel));
    ui::showWindow(panels.back()->window, true);
    return true;
  }

  // Closes from the deepest level upwards and leaves levels 0 to level open; -1 closes them all.
  // The window goes before its panel is popped, because the panel owns the events object the
  // window reports to.
  void closeAbove(int level) {
    while (static_cast<int>(panels.size()) > level + 1) {
      ui::destroyWindow(panels.back()->window);
      panels.pop_back();
    }
  }

  // Opens the hot row's submenu of the level unless it is open already; selectFirst makes its first
  // row hot.
  void openHotSubmenu(int level, bool selectFirst) {
    ThemedMenuPanel& panel = *panels[static_cast<std::size_t>(level)];
    if (panel.hot < 0) return;
    const ThemedMenuItem& item = panel.items[static_cast<std::size_t>(panel.hot)];
    if (item.submenu == nullptr || item.disabled) return;
    // Compared by menu pointer, so hovering along the same row does not close and reopen its
    // submenu.
    const bool open = static_cast<int>(panels.size()) > level + 1 &&
                      panels[static_cast<std::size_t>(level + 1)]->menu == item.submenu;
    if (!open) {
      // A sibling's submenu has to go first, so that the new panel lands at index level + 1.
      closeAbove(level);
      if (!openPanel(item.submenu, level, panel.bounds.right, panel.bounds.top + item.top)) return;
    }
    if (selectFirst) {
      ThemedMenuPanel& child = *panels[static_cast<std::size_t>(level + 1)];
      setHot(child, nextMenuItem(child.items, -1, +1));
    }
  }

  // (level, row): the deepest panel holding the point and its row there (-1 on a separator or no
  // row); level -1 outside every panel.
  std::pair<int, int> hitTest(Point p) const {
    // Deepest first, because a submenu overlaps its parent and lies over it there.
    for (int level = deepestLevel(); level >= 0; --level) {
      const ThemedMenuPanel& panel = *panels[static_cast<std::size_t>(level)];
      const Rect& r = panel.bounds;
      if (p.x < r.left || p.x >= r.right || p.y < r.top || p.y >= r.bottom) continue;
      const int y = p.y - r.top;
      for (std::size_t row = 0; row < panel.items.size(); ++row) {
        const ThemedMenuItem& item = panel.items[row];
        if (y >= item.top && y < item.bottom) return {level, item.separator ? -1 : static_cast<int>(row)};
      }
      return {level, -1};
    }
    return {-1, -1};
  }

  void onMouseMove(Point p) {
    if (!moved && (std::abs(p.x - start.x) > 3 || std::abs(p.y - start.y) > 3)) moved = true;
    const auto [level, row] = hitTest(p);
    if (level < 0) {
      // Outside the panels only the deepest one loses its highlight; the parents keep the rows
      // that lead to the open submenu.
      setHot(deepest(), -1);
      return;
    }
    if (row < 0) return;
    ThemedMenuPanel& panel = *panels[static_cast<std::size_t>(level)];
    setHot(panel, row);
    const ThemedMenuItem& item = panel.items[static_cast<std::size_t>(row)];
    if (item.submenu == nullptr || item.disabled) {
      // Pointing at a row that opens nothing closes any submenu left open from another row of this
      // level.
      closeAbove(level);
    } else {
      openHotSubmenu(level, false);
    }
  }

  void onButtonDown(Point p) {
    // From here on a release counts, even if the pointer has not moved since the menu opened.
    moved = true;
    const auto [level, row] = hitTest(p);
    if (level < 0) {
      end(0);
      return;
    }
    if (row < 0) return;
    setHot(*panels[static_cast<std::size_t>(level)], row);
    // A press opens submenus but chooses nothing; commands are chosen in onButtonUp.
    openHotSubmenu(level, false);
  }

  void onButtonUp(ui::MouseButton button, Point p) {
    if (button != ui::MouseButton::left && !(button == ui::MouseButton::right && (flags & kTpmRightButton) != 0)) return;
    if (!moved) return;
    const auto [level, row] = hitTest(p);
    if (level < 0 || row < 0) return;
    const ThemedMenuItem& item = panels[static_cast<std::size_t>(level)]->items[static_cast<std::size_t>(row)];
    // Releasing on a disabled row or a submenu row leaves the menu open.
    if (item.disabled || item.submenu != nullptr) return;
    end(item.id);
  }

  // Returns true when the key is used up; onInput then does not pass its text on to onChar. Keys
  // act on the deepest panel only.
  bool onKey(unsigned vk) {
    if (vk < ui::kVkTab || vk > ui::kVkF1 + 9) return false;
    ThemedMenuPanel& panel = deepest();
    const int level = deepestLevel();
    const int hot = panel.hot;
    const ThemedMenuItem* hotItem = hot >= 0 ? &panel.items[static_cast<std::size_t>(hot)] : nullptr;
    switch (vk) {
      case ui::kVkDown: setHot(panel, nextMenuItem(panel.items, hot, +1)); return true;
      // With no hot row, starting from 0 makes Up land on the last row; starting from -1 with 5
      // rows would give 3 and miss it.
      case ui::kVkUp: setHot(panel, nextMenuItem(panel.items, std::max(hot, 0), -1)); return true;
      case ui::kVkHome: setHot(panel, nextMenuItem(panel.items, -1, +1)); return true;
      case ui::kVkEnd: setHot(panel, nextMenuItem(panel.items, 0, -1)); return true;
      case ui::kVkReturn:
      case ui::kVkSpace:
        if (hotItem == nullptr) return true;
        if (hotItem->submenu != nullptr) {
          openHotSubmenu(level, true);
        } else if (!hotItem->disabled) {
          end(hotItem->id);
        }
        return true;
      case ui::kVkRight:
        if (hotItem != nullptr && hotItem->submenu != nullptr && !hotItem->disabled) {
          openHotSubmenu(level, true);
        } else {
          // With no submenu to enter, Right closes the whole menu with nothing chosen.
          end(0);
        }
        return true;
      case ui::kVkLeft:
      case ui::kVkEscape:
        if (level > 0) {
          // Closes only the deepest level; the parent's row is still hot.
          closeAbove(level - 1);
        } else {
          end(0);
        }
        return true;
      case ui::kVkMenu:
      case ui::kVkLWin:
      case ui::kVkLWin + 1:  // the right Windows key
      case ui::kVkF1 + 9:    // F10
        end(0);
        return true;
      case ui::kVkTab: return true;
      default: return false;
    }
  }

  // Looks for a marked mnemonic first and falls back to the first character of the labels only
  // when no row has one that matches.
  void onChar(char16_t character) {
    ThemedMenuPanel& panel = deepest();
    const int level = deepestLevel();
    const char16_t k = upperUnit(character);
    std::vector<int> candidates;
    for (std::size_t row = 0; row < panel.items.size(); ++row) {
      const ThemedMenuItem& item = panel.items[row];
      if (!item.separator && item.mnemonic == k) candidates.push_back(static_cast<int>(row));
    }
    if (candidates.empty()) {
      for (std::size_t row = 0; row < panel.items.size(); ++row) {
        const ThemedMenuItem& item = panel.items[row];
        if (item.separator || item.label.empty()) continue;
        const std::u16string units = platform::utf8ToUtf16(item.label);
        if (!units.empty() && upperUnit(units.front()) == k) candidates.push_back(static_cast<int>(row));
      }
    }
    if (candidates.empty()) return;
    // A single match acts at once: it opens the submenu or chooses the command. A disabled row
    // just becomes hot.
    if (candidates.size() == 1) {
      const int row = candidates.front();
      setHot(panel, row);
      const ThemedMenuItem& item = panel.items[static_cast<std::size_t>(row)];
      if (item.submenu != nullptr) {
        openHotSubmenu(level, true);
      } else if (!item.disabled) {
        end(item.id);
      }
      return;
    }
    // Several matches are stepped through without choosing: with rows 1, 4 and 6, a hot row of 4
    // leads to 6, and 6 wraps to 1.
    int next = candidates.front();
    for (int row : candidates) {
      if (row > panel.hot) {
        next = row;
        break;
      }
    }
    setHot(panel, next);
  }

  void onInput(const ui::LoopInput& input) {
    // Input still arriving after the end must not replace the recorded result.
    if (done) return;
    using Kind = ui::LoopInput::Kind;
    switch (input.kind) {
      case Kind::mouseMove: onMouseMove(input.screen); break;
      case Kind::buttonDown: onButtonDown(input.screen); break;
      case Kind::buttonUp: onButtonUp(input.button, input.screen); break;
      case Kind::keyDown:
        if (!onKey(input.virtualKey)) {
          for (char16_t c : input.text) {
            // One key may carry several characters; the rest are dropped once one of them has
            // ended the menu.
            if (done) break;
            onChar(c);
          }
        }
        break;
      case Kind::cancel: end(0); break;
      case Kind::keyUp:
      case Kind::wheel: break;
    }
  }
};

// Points to the loop on the stack of the running trackThemedPopupMenu. It turns away a second menu
// and lets openThemedMenuPanels find the panels, so it is cleared on each way out after it is set.
ThemedMenuLoop* g_active = nullptr;

}  // namespace themed_menu_local
}  // namespace

int trackThemedPopupMenu(const ui::Menu* menu, unsigned flags, int x, int y, int /*reserved*/, WindowHandle owner) {
  if (menu == nullptr || owner == nullptr || themed_menu_local::g_active != nullptr) return 0;
  initTheme();
  themed_menu_local::ThemedMenuLoop loop;
  loop.owner = owner;
  loop.flags = flags;
  // The drag distance is counted from the cursor, not from (x, y), which may be elsewhere.
  loop.start = ui::cursorPosition();
  themed_menu_local::g_active = &loop;
  if (!loop.openPanel(menu, -1, x, y)) {
    themed_menu_local::g_active = nullptr;
    return 0;
  }
  const WindowHandle top = loop.panels.front()->window;
  // The top panel holds the capture for all levels, as it stays open for the whole run; onInput
  // gets screen points and finds the level itself.
  ui::setCapture(top);
  const ui::ModalLoopEnd ending = ui::runModalInputLoop(
      owner, [&loop](const ui::LoopInput& input) { loop.onInput(input); },
      [&loop, top] {
        // Losing the capture to another window cancels the menu.
        if (!loop.done && ui::captureWindow() != top) loop.end(0);
        return loop.done;
      });
  // If the loop ended in any other way, a choice already recorded is dropped.
  if (ending != ui::ModalLoopEnd::finished) loop.result = 0;
  themed_menu_local::g_active = nullptr;
  // Released only if still held, so a capture taken by another window is left alone.
  if (ui::captureWindow() == top) ui::releaseCapture();
  loop.closeAbove(-1);
  if (loop.result != 0 && (flags & kTpmReturnCmd) == 0) {
    // Posted after the panels are closed and g_active is cleared, so the owner's handler can open
    // a themed menu again.
    ui::postCommand(owner, loop.result);
    return 1;
  }
  return static_cast<int>(loop.result);
}

// The handles are a snapshot and go stale as soon as their level closes.
std::vector<WindowHandle> openThemedMenuPanels() {
  std::vector<WindowHandle> windows;
  if (themed_menu_local::g_active == nullptr) return windows;
  for (const auto& panel : themed_menu_local::g_active->panels) windows.push_back(panel->window);
  return windows;
}

}  // namespace player
