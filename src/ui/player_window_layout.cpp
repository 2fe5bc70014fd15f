// Layout of the player window: the top bar with its buttons and widgets, the content area, the
// letterboxed viewport, the camera strip and the camera-path editor; hit tests and clicks by id.

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/text.h"
#include "platform/ui_window_calls.h"
#include "ui/icons.h"
#include "ui/player_window.h"
#include "ui/themed_controls.h"
#include "ui/window_menus.h"

namespace player {

namespace ui = platform::ui;

namespace {
namespace player_window_layout_local {

// Computes the rectangles that the window is hit-tested by, finds the id under a point and carries
// out a click on it. layout() divides the client area first, because the viewport, strip and
// editor steps read those areas; each step then refills its own list of slots. hitTest searches
// these lists as the last layout left them, so a change of scroll offset or selected group must be
// followed by layout(). onClick turns ids back into indices and queues an action, opens a menu or
// scrolls. Rectangles include their left and top edges but not the right and bottom ones, so
// neighbours never share a point.
bool inside(const Rect& r, Point p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

// An id without a text gives an empty string.
std::string tooltipOf(std::int32_t id) {
  switch (id) {
    case kHitOpen: return "Open a project package (Ctrl+O)";
    case kHitHome: return "Initial camera (H, Home)";
    case kHitWalk:
      return "Walk mode (C): walk on the floors at eye height - walls block, stairs climb, gravity. Space jump, Q "
             "crouch.";
    case kHitMood: return "Lighting mood (M: next)";
    case kHitQuality: return "Quality and resolution";
    case kHitControls: return "Controls (F1)";
    case kHitFullscreen: return "Fullscreen (F11, Esc to leave)";
    case kHitQuit: return "Quit (Alt+F4)";
    case kHitSaveView: return "Save this view as a camera (Ctrl+K)";
    case kHitVideo: return "Video (V): drag cameras into a path, preview it, export an MP4";
    case kHitFocalLength: return "Focal length (Alt + right drag in the view, mouse wheel here)";
    case kHitVerticalCorrection: return "Vertical correction: keep verticals vertical (two-point perspective)";
    case kHitSun:
      return "Sun direction \xC2\xB7 height. Drag here or Shift + right drag in the view: left / right turns the sun, "
             "up / down raises it. Mouse wheel here turns it (Shift + wheel: height). Double-click: the published "
             "sun.";
    default: return {};
  }
}

// Converts UTF-16 to the UTF-8 that textWidth is given elsewhere in this file.
std::string utf8Of(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = text[i];
    // Joins a surrogate pair into one code point and consumes its second half: D83D DE00 becomes
    // 0x1F600, written as F0 9F 98 80.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint32_t>(text[++i]) - 0xDC00);
    }
    // The value decides the length: one byte below 0x80, two below 0x800, three below 0x10000,
    // else four. U+00B7 gives C2 B7 and U+2026 gives E2 80 A6.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string focalLabelText(float millimetres) { return utf8Of(focalLengthLabel(millimetres)); }

// One button or text widget of the top bar, in the right-to-left order of the row.
struct TopBarItem {
  std::int32_t id;
  int width;
  bool widget;
};

// Narrows the widgets, widest first and never below floor, until the row with its gaps fits in
// room; a row that fits keeps every width.
void fitTopBarWidgets(std::vector<TopBarItem>& items, int room, int gap, int floor) {
  int total = 0;
  // Starting at floor keeps the cap from ever falling below it; a widget already narrower than
  // floor keeps its width.
  int widest = floor;
  for (const TopBarItem& item : items) {
    total += item.width;
    if (item.widget) widest = std::max(widest, item.width);
  }
  // The check matters because size() - 1 is unsigned and would wrap for an empty row.
  if (!items.empty()) total += gap * static_cast<int>(items.size() - 1);
  const int excess = total - room;
  if (excess <= 0) return;
  // Pixels saved if no widget were wider than cap. Widgets of 200, 120 and 80 with an excess of 60
  // end at cap 140, touching only the first; with an excess of 100 the cap is 110 and they become
  // 110, 110 and 80.
  auto cutAt = [&](int cap) {
    int cut = 0;
    for (const TopBarItem& item : items) {
      if (item.widget && item.width > cap) cut += item.width - cap;
    }
    return cut;
  };
  // The highest common cap that frees enough; the floor when nothing above it does.
  int cap = widest;
  while (cap > floor && cutAt(cap) < excess) --cap;
  for (TopBarItem& item : items) {
    if (item.widget) item.width = std::min(item.width, cap);
  }
}

}  // namespace player_window_layout_local
}  // namespace

int PlayerWindow::textWidth(ui::FontHandle font, std::string_view text) {
  // A null font measures with the default GUI font.
  const ui::LogFont& logFont = font != nullptr ? font->logFont() : ui::defaultGuiFont()->logFont();
  return ui::textMeasurer().width(logFont, text);
}

void PlayerWindow::layout() {
  if (hwnd == nullptr) return;
  const Rect client = ui::clientRect(hwnd);
  const int W = client.width();
  const int H = client.height();
  const UiState& s = *ui;
  const float scale = uiScale();
  const ui::FontHandle font = uiFont(scale);
  // Set on every layout because it depends on the scale: 720 x 480 becomes 1080 x 720 at scale
  // 1.5.
  ui::setMinimumSize(hwnd, scaled(720), scaled(480));

  // A strip or editor scrolled past its end is pulled back, and the layout runs again.
  for (;;) {
    // An open editor forces the strip to show even when stripVisible is off, since its path is
    // filled by dragging cameras. Without strip items there is still no strip.
    const bool editorShown = s.mode == kUiModeScene && s.videoPanelOpen && s.videoEnabled;
    const bool stripShown = s.mode == kUiModeScene && (s.stripVisible || editorShown) && !s.stripItems.empty();
    layoutAreas(W, H, stripShown, editorShown);
    layoutViewport(W);
    layoutTopBar(W, font);
    // The repeat ends: the limit does not depend on the scroll offset, so an offset pulled back to
    // it passes the next time.
    if (!layoutStrip(W, font, stripShown)) continue;
    if (!layoutEditor(W, scale, editorShown)) continue;
    break;
  }

  // Runs after the loop, when the rectangles are final.
  refreshOverlays();
  invalidate(true);
}

void PlayerWindow::layoutAreas(int W, int H, bool stripShown, bool editorShown) {
  const UiState& s = *ui;
  topBarRect = {0, 0, W, scaled(44)};
  // A hidden editor or strip gets a rectangle of no height: it contains no point, yet the area
  // above can still align to its top edge.
  editorRect = editorShown ? Rect{0, H - scaled(150), W, H} : Rect{0, H, W, H};
  if (stripShown) {
    // The strip loses 28 units when there is no row of group tabs. At scale 1 with H = 900 and the
    // editor shown, it starts at 596 with groups and at 624 without; the content then ends there.
    const int top = editorRect.top - scaled(154) + (s.cameraGroups.empty() ? scaled(28) : 0);
    stripRect = {0, top, W, editorRect.top};
  } else {
    stripRect = {0, editorRect.top, W, editorRect.top};
  }
  contentRect = {0, topBarRect.bottom, W, stripRect.top};
}

void PlayerWindow::layoutViewport(int W) {
  const UiState& s = *ui;
  // The viewport keeps the render aspect: letterboxed or pillarboxed, never stretched.
  const long long F = std::max(W, 1);
  // At least 1, because a low window can leave the content area no height or a negative one.
  const long long G = std::max(contentRect.height(), 1);
  // The height divides, so it is held at 1 or more.
  const double aspect = static_cast<double>(s.displayWidth) / static_cast<double>(std::max(s.displayHeight, 1));
  // Tries the full width first and falls back to the full height if that is too tall. A 1920 x
  // 1080 picture in 1600 x 700 would need 900 rows, so it becomes 1244 x 700 and sits 178 pixels
  // from the left.
  long long cy = std::llround(static_cast<double>(F) / aspect);
  long long cx = F;
  if (G < cy) {
    cx = std::llround(static_cast<double>(G) * aspect);
    cy = G;
  }
  const int x = contentRect.left + static_cast<int>((F - cx) / 2);
  const int y = contentRect.top + static_cast<int>((G - cy) / 2);
  viewportRect = {x, y, x + static_cast<int>(cx), y + static_cast<int>(cy)};
  // Moves the child without changing its stacking order or activating it.
  ui::setWindowPos(viewport, viewportRect.left, viewportRect.top, viewportRect.width(), viewportRect.height(),
                   ui::kSwpNoZOrder | ui::kSwpNoActivate);
}

void PlayerWindow::layoutTopBar(int W, ui::FontHandle font) {
  const UiState& s = *ui;
  // Top-bar regions, right to left. The text widgets give up width (their labels end in an
  // ellipsis) when the whole row would otherwise run over the product mark or off the left edge
  // of a narrow or highly scaled window; the buttons keep theirs.
  std::vector<player_window_layout_local::TopBarItem> items;
  auto button = [&](std::int32_t id) { items.push_back({id, scaled(36), false}); };
  auto widget = [&](std::int32_t id, int w) { items.push_back({id, w, true}); };
  // The order of these calls is the order on screen from the right edge: quit is rightmost and
  // open ends up leftmost.
  button(kHitQuit);
  button(kHitFullscreen);
  button(kHitControls);
  if (s.mode == kUiModeScene) {
    widget(kHitQuality, scaled(24) + textWidth(font, qualityLabel(s)));
    // Needs two moods, like the M key, and limits the width so that a long mood name cannot take
    // over the row.
    if (s.moodNames.size() >= 2) widget(kHitMood, std::min(scaled(260), scaled(24) + textWidth(font, moodLabel(s))));
    if (s.verticalCorrectionWidget && s.focalLabel > 0) button(kHitVerticalCorrection);
    if (s.focalWidget && s.focalLabel > 0) {
      widget(kHitFocalLength, scaled(24) + textWidth(font, player_window_layout_local::focalLabelText(s.focalLabel)));
    }
    if (s.sunWidget.shown) {
      // Measured from a fixed sample with wide angles instead of the current ones, so the row does
      // not shift while the sun is turned.
      widget(kHitSun, scaled(24) + textWidth(font, "Sun  358\xC2\xB0 \xC2\xB7 88\xC2\xB0  \xE2\x96\xBE"));
    }
    if (s.videoEnabled) button(kHitVideo);
    if (s.canSaveViews) button(kHitSaveView);
    button(kHitWalk);
    button(kHitHome);
  }
  button(kHitOpen);
  // The room leaves out 6 units on the right and 44 on the left: 670 pixels for a 720-pixel window
  // at scale 1.
  player_window_layout_local::fitTopBarWidgets(items, W - scaled(6) - scaled(44), scaled(4), scaled(56));

  regions.clear();
  // Walks left from the margin. At W = 1280 and scale 1, the first button covers 1238 to 1274 and
  // the next one ends at 1234, after the gap of 4.
  int cursor = W - scaled(6);
  for (const player_window_layout_local::TopBarItem& item : items) {
    cursor -= item.width;
    regions.push_back(
        {{cursor, scaled(6), cursor + item.width, scaled(38)}, item.id, player_window_layout_local::tooltipOf(item.id), {}});
    cursor -= scaled(4);
  }

  // One tooltip per region.
  tooltip.clear();
  for (const HitRegion& region : regions) tooltip.push_back({region.id, region.rect, region.tooltip});
}

bool PlayerWindow::layoutStrip(int W, ui::FontHandle font, bool stripShown) {
  const UiState& s = *ui;
  // Cleared before the visibility check, so a hidden strip leaves no slots behind.
  stripTabs.clear();
  stripThumbs.clear();
  if (!stripShown) return true;
  int sy = stripRect.top + scaled(6);
  if (!s.cameraGroups.empty()) {
    int sx = scaled(12);
    auto tab = [&](std::int32_t index, const std::string& name) {
      const int w = scaled(22) + textWidth(font, name);
      stripTabs.push_back({{sx, sy, sx + w, sy + scaled(22)}, index});
      sx += w + scaled(4);
    };
    // Index -1 stands for no filter; hitTest adds 1 to bring it to the first tab id.
    tab(-1, "All cameras");
    for (std::size_t g = 0; g < s.cameraGroups.size(); ++g) tab(static_cast<std::int32_t>(g), s.cameraGroups[g].name);
    sy += scaled(28);
  }
  // Starts to the right of the 32-unit scroll arrow; the offset moves the whole row left.
  int sx = scaled(36) - stripScroll;
  // A negative group shows every camera. An index past the groups matches none, so the row stays
  // empty.
  const bool filtered = s.selectedGroup >= 0 && static_cast<std::size_t>(s.selectedGroup) < s.cameraGroups.size();
  for (std::size_t i = 0; i < s.stripItems.size(); ++i) {
    if (s.selectedGroup >= 0 &&
        (!filtered || s.stripItems[i].group != s.cameraGroups[static_cast<std::size_t>(s.selectedGroup)].name)) {
      continue;
    }
    // Stores the position in stripItems, not among the shown thumbnails, so a click still names
    // the right camera when a filter is on.
    stripThumbs.push_back({{sx, sy, sx + scaled(164), sy + scaled(112)}, static_cast<std::int32_t>(i)});
    sx += scaled(172);
  }
  // Adding the offset back gives the row's unscrolled end. Ten thumbnails at scale 1 end at 1756;
  // with W = 1280 the limit is 1756 + 36 - 1280 = 512.
  const int limit = std::max(0, sx + stripScroll + scaled(36) - W);
  if (stripScroll <= limit) return true;
  stripScroll = limit;
  return false;
}

bool PlayerWindow::layoutEditor(int W, float scale, bool editorShown) {
  const UiState& s = *ui;
  editorButtons.clear();
  pathItems.clear();
  pathTimes.clear();
  if (!editorShown) return true;
  const ui::FontHandle semibold = uiFontSemibold(scale);
  int bx = W - scaled(10);
  auto button = [&](std::int32_t id, const std::string& caption) {
    // A button without a caption gets a fixed width for its icon.
    const int w = caption.empty() ? scaled(30) : scaled(36) + textWidth(semibold, caption);
    bx -= w;
    editorButtons.push_back({{bx, editorRect.top + scaled(6), bx + w, editorRect.top + scaled(30)}, id, {}, caption});
    bx -= scaled(6);
  };
  // While an export runs, Cancel is the only button offered.
  if (s.videoExporting) {
    button(kHitEditorCancel, "Cancel");
  } else {
    button(kHitEditorClose, "");
    button(kHitEditorClear, "Clear");
    button(kHitEditorExport, "Export video\xE2\x80\xA6");
    // The same id both starts and stops the preview; only the caption changes.
    button(kHitEditorPlay, s.previewShown ? "\xE2\x96\xA0  Stop" : "\xE2\x96\xB6  Preview");
  }
  int px = scaled(12) - editorScroll;
  if (!s.pathCameras.empty()) {
    const int py = editorRect.top + scaled(40);
    for (std::size_t k = 0; k < s.pathCameras.size(); ++k) {
      pathItems.push_back({{px, py, px + scaled(128), py + scaled(90)}, static_cast<std::int32_t>(k)});
      px += scaled(128);
      // Time slots lie between neighbours, so n cameras have n - 1, and slot k belongs to the
      // stretch from camera k to k + 1.
      if (k + 1 < s.pathCameras.size()) {
        const int half = scaled(72) / 2;
        pathTimes.push_back({{px + scaled(4), py + half - scaled(12), px + scaled(52), py + half + scaled(12)},
                             static_cast<std::int32_t>(k)});
        px += scaled(56);
      }
    }
  }
  // Keeps 152 units free after the last item, more than one 128-unit item needs. Five cameras at
  // scale 1 end at 876, so with W = 800 the limit is 228.
  const int limit = std::max(0, scaled(152) + px + editorScroll - W);
  if (editorScroll <= limit) return true;
  editorScroll = limit;
  return false;
}

// The first match wins, in the order top bar, page buttons, editor, strip; -1 means nothing was
// hit.
std::int32_t PlayerWindow::hitTest(Point p) const {
  for (const HitRegion& region : regions) {
    if (player_window_layout_local::inside(region.rect, p)) return region.id;
  }
  const UiState& s = *ui;
  if (s.mode == kUiModeStartPage || s.mode == kUiModeError) {
    const int cx = (contentRect.left + contentRect.right) / 2;
    const int cy = (contentRect.top + contentRect.bottom) / 2;
    // Page buttons are not stored by layout but worked out here from the content centre. With the
    // centre at (640, 382) and scale 1, the start page's button covers 550 to 730 by 422 to 454.
    auto box = [&](int l, int t, int r, int b) {
      return Rect{cx + scaled(static_cast<float>(l)), cy + scaled(static_cast<float>(t)),
                  cx + scaled(static_cast<float>(r)), cy + scaled(static_cast<float>(b))};
    };
    // An error with an action label has two buttons side by side, the action on the left; without
    // a label a single centred one opens a project.
    if (s.mode == kUiModeError && !s.errorActionLabel.empty()) {
      if (player_window_layout_local::inside(box(-230, 70, -10, 102), p)) return kHitPageAction;
      if (player_window_layout_local::inside(box(10, 70, 230, 102), p)) return kHitPageOpen;
    } else if (s.mode == kUiModeError) {
      if (player_window_layout_local::inside(box(-110, 70, 110, 102), p)) return kHitPageOpen;
    } else if (player_window_layout_local::inside(box(-90, 40, 90, 72), p)) {
      return kHitPageOpen;
    }
  }
  if (player_window_layout_local::inside(editorRect, p)) {
    for (const HitRegion& button : editorButtons) {
      if (player_window_layout_local::inside(button.rect, p)) return button.id;
    }
    for (const SlotRect& time : pathTimes) {
      if (player_window_layout_local::inside(time.rect, p)) return kHitPathTime + time.index;
    }
    for (const SlotRect& item : pathItems) {
      if (player_window_layout_local::inside(item.rect, p)) return kHitPathItem + item.index;
    }
    return -1;
  }
  if (player_window_layout_local::inside(stripRect, p)) {
    // Tabs come before the arrows because they start at 12 units, inside the left arrow's 32-unit
    // column.
    for (const SlotRect& tab : stripTabs) {
      if (player_window_layout_local::inside(tab.rect, p)) return kHitStripTab + 1 + tab.index;
    }
    // Arrows come before thumbnails, since scrolled thumbnails slide beneath both arrow columns.
    if (p.x < scaled(32)) return kHitStripLeft;
    if (p.x > stripRect.right - scaled(32)) return kHitStripRight;
    for (const SlotRect& thumb : stripThumbs) {
      if (player_window_layout_local::inside(thumb.rect, p)) return kHitStripThumb + thumb.index;
    }
    return -1;
  }
  return -1;
}

// Fixed ids are handled by the switch, numbered ones by the ranges after it. An id that matches
// neither, such as -1 or the sun widget's, does nothing. The point is needed only to place the
// segment time menu.
void PlayerWindow::onClick(std::int32_t id, Point client) {
  auto push = [&](std::int32_t kind, std::int32_t amount = -1, std::string text = {}) {
    InputAction action;
    action.kind = kind;
    action.amount = amount;
    action.text = std::move(text);
    pushUiAction(std::move(action));
  };
  switch (id) {
    case kHitOpen:
    case kHitPageOpen: push(kActionOpen); return;
    case kHitPageAction: push(kActionOpen, -1, ui->errorActionPath); return;
    case kHitHome: push(kActionHome); return;
    case kHitWalk: push(kActionWalk); return;
    case kHitMood:
    case kHitQuality:
    case kHitFocalLength: showWidgetMenu(id); return;
    case kHitControls: push(kActionHelp); return;
    case kHitFullscreen: push(kActionFullscreen); return;
    case kHitQuit: push(kActionQuit); return;
    case kHitStripLeft:
      // Moves by three thumbnails, whose pitch is 172 units, and stops at the start of the row.
      stripScroll = std::max(0, stripScroll - 3 * scaled(172));
      layout();
      return;
    case kHitStripRight:
      // No upper check is needed here: layoutStrip pulls an offset beyond the end back.
      stripScroll += 3 * scaled(172);
      layout();
      return;
    case kHitSaveView: push(kActionSaveView); return;
    case kHitVideo: push(kActionVideo); return;
    case kHitVerticalCorrection: push(kActionVerticalCorrection); return;
    case kHitEditorPlay: push(kActionVideoPlay); return;
    case kHitEditorExport: push(kActionVideoExport); return;
    case kHitEditorClear: push(kActionVideoClear); return;
    // Passes 0 as the Escape key does, unlike the top bar's video button, which passes the default
    // -1.
    case kHitEditorClose: push(kActionVideo, 0); return;
    case kHitEditorCancel: push(kActionVideoCancel); return;
    default: break;
  }
  if (id >= kHitStripThumb && id < kHitStripTab) {
    push(kActionCamera, id - kHitStripThumb);
  } else if (id >= kHitStripTab && id < 4000) {
    // Undoes the shift from hitTest: 3000 gives -1 for all cameras and 3001 gives group 0. The
    // choice is written straight into the UiState instead of being queued.
    ui->selectedGroup = id - (kHitStripTab + 1);
    // The new selection may hold fewer cameras, so the old offset means nothing for it.
    stripScroll = 0;
    layout();
  } else if (id >= kHitPathItem && id < kHitPathTime) {
    // The id holds a position in the path, which pathCameras translates to a camera index. The
    // check covers a path that became shorter after the last layout.
    const std::size_t k = static_cast<std::size_t>(id - kHitPathItem);
    if (k < ui->pathCameras.size()) push(kActionCamera, ui->pathCameras[k]);
  } else if (id >= kHitPathTime && id < kHitPathTime + 1000) {
    // The menu takes screen coordinates, so the client point is converted.
    showSegmentTimeMenu(id - kHitPathTime, ui::clientToScreen(hwnd, client));
  }
}

// --- The main window's painting ---------------------------------------------------------------------

void PlayerWindow::paintMainWindow(ui::Dc& dc) const {
  Graphics graphics(dc);
  graphics.setSmoothingMode(ui::SmoothingMode::antiAlias);
  // Painted first because later painters draw over earlier ones; the overlays come last and end up
  // on top.
  paintPages(graphics, dc);

  paintTopBar(dc, graphics);
  paintCameraStrip(graphics, dc);
  paintPathEditor(dc, graphics);

  // The overlays: over the loading page the main window shows them; over a scene the viewport does.
  for (const Overlay* overlay : {&helpOverlay, &logoOverlay}) {
    // An overlay can be marked visible while it has no image, so both are checked before the image
    // is dereferenced.
    if (!overlay->visible || !overlay->image) continue;
    graphics.drawImage(*overlay->image, {static_cast<float>(overlay->rect.left), static_cast<float>(overlay->rect.top),
                                         static_cast<float>(overlay->rect.width()),
                                         static_cast<float>(overlay->rect.height())});
  }
}

}  // namespace player
