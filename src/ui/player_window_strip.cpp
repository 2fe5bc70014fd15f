// The camera strip's painting: tabs, thumbnails with their frames and captions, the scroll arrows,
// and the placeholder glyph of a camera without a thumbnail.

#include <algorithm>

#include "ui/player_window.h"
#include "ui/themed_controls.h"
#include "ui/window_menus.h"

namespace player {

namespace ui = platform::ui;

ui::Bitmap bitmapOfUiImage(const UiImage& image);

namespace {
namespace player_window_strip_local {

// Opaque ARGB for the pen, equal to the palette's accent with FF in front, so no argbOf call is
// needed. The hot frame matches the muted text colour in the same way.
constexpr std::uint32_t kCurrentFrame = 0xFFE87D0D;
constexpr std::uint32_t kHotFrame = 0xFFABABAB;

}  // namespace player_window_strip_local
}  // namespace

// The point (x, y) is the centre and size is the full width of the frame. At size 26 the frame is
// 26 by 19.5, and its line is 26 / 12, about 2.2, thick. Below size 14.4 the line stays at 1.2 so
// that it remains visible.
void PlayerWindow::drawThumbnailPlaceholder(Graphics& graphics, float x, float y, float size, ui::ColorRef pen,
                                            ui::ColorRef fill) {
  const float w = size;
  const float h = 0.75f * size;
  ui::GraphicsPath frame;
  addRoundRectPathXYWH(frame, x - w / 2, y - h / 2, w, h, 0.15f * size);
  graphics.drawPath(ui::Pen::solid(ui::argbOf(pen), std::max(size / 12.0f, 1.2f)), frame);
  // The tip lies 0.22 of the size right of the centre and the base 0.15 left of it, which keeps
  // the triangle's centre of mass near the middle.
  const ui::PointF play[] = {{x - 0.15f * size, y - 0.22f * size}, {x - 0.15f * size, y + 0.22f * size},
                             {x + 0.22f * size, y}};
  graphics.fillPolygon(ui::Brush::solid(ui::argbOf(fill)), play);
}

// Paints from rectangles already stored in stripRect, stripTabs and stripThumbs and lays out
// nothing itself, so those must be current before it runs. An empty strip rectangle leaves the
// surface untouched.
void PlayerWindow::paintCameraStrip(Graphics& graphics, ui::Dc& dc) const {
  if (stripRect.empty()) return;
  const UiState& s = *ui;
  const float scale = uiScale();
  const ui::FontHandle font = uiFont(scale);
  const ui::FontHandle previous = dc.selectFont(font);
  dc.setBackgroundMode(ui::BackgroundMode::transparent);
  dc.fillRect(stripRect, palette::kBody);
  dc.fillRect({stripRect.left, stripRect.top, stripRect.right, stripRect.top + 1}, palette::kRaisedHot);

  for (const SlotRect& tab : stripTabs) {
    const bool selected = s.selectedGroup == tab.index;
    // The tab's hit id is its index plus one, so index -1, the tab for all cameras, maps to
    // kHitStripTab itself. Selection wins over hover.
    dc.fillRect(tab.rect, selected ? palette::kSelection : (hotId == tab.index + kHitStripTab + 1 ? palette::kRaisedHot : palette::kRaised));
    const std::string name = tab.index < 0 ? std::string("All cameras")
                             : static_cast<std::size_t>(tab.index) < s.cameraGroups.size()
                                 ? s.cameraGroups[static_cast<std::size_t>(tab.index)].name
                                 : std::string();
    Rect box = tab.rect;
    dc.setTextColor(selected ? palette::kHeading : palette::kText);
    dc.drawText(name, box, ui::kDtCenter | ui::kDtVCenter | ui::kDtSingleLine | ui::kDtEndEllipsis | ui::kDtNoPrefix);
  }

  // Keeps thumbnails out of the 32 scaled pixels at both ends, where the arrows occupy 4 to 30.
  dc.clipTo({scaled(32), stripRect.top, stripRect.right - scaled(32), stripRect.bottom});
  for (const SlotRect& slot : stripThumbs) {
    if (slot.rect.right < 0 || slot.rect.left > stripRect.right) continue;
    if (slot.index < 0 || static_cast<std::size_t>(slot.index) >= s.stripItems.size()) continue;
    const UiStripItem& camera = s.stripItems[static_cast<std::size_t>(slot.index)];
    const Rect image{slot.rect.left, slot.rect.top, slot.rect.right, slot.rect.top + scaled(92)};
    dc.fillRect(image, palette::kField);
    const ui::RectF box{static_cast<float>(image.left), static_cast<float>(image.top),
                        static_cast<float>(image.width()), static_cast<float>(image.height())};
    if (camera.thumbnail && camera.thumbnail->width > 0 && camera.thumbnail->height > 0) {
      graphics.drawImage(bitmapOfUiImage(*camera.thumbnail), box);
    } else {
      drawThumbnailPlaceholder(graphics, box.x + box.width / 2, box.y + box.height / 2, 26.0f * scale, palette::kBorder,
                               palette::kBorder);
    }
    const bool current = s.currentStrip == slot.index;
    // No plus one here, unlike the tabs: negative indexes were skipped above.
    const bool hot = hotId == slot.index + kHitStripThumb;
    if (current || hot) {
      const ui::Pen pen = ui::Pen::solid(current ? player_window_strip_local::kCurrentFrame : player_window_strip_local::kHotFrame, (current ? 2.0f : 1.0f) * scale);
      // The path runs half a scaled pixel inside the image. At scale 1 a box 100 wide gives a
      // rectangle 99 wide that starts at 0.5.
      graphics.drawRectangle(pen, {box.x + 0.5f * scale, box.y + 0.5f * scale, box.width - scale, box.height - scale});
    }
    const std::string caption = stripCaption(slot.index, camera.name);
    Rect text{slot.rect.left + scaled(2), image.bottom, slot.rect.right - scaled(2), slot.rect.bottom};
    dc.setTextColor(current ? palette::kHeading : palette::kTextMuted);
    dc.drawText(caption, text, ui::kDtLeft | ui::kDtVCenter | ui::kDtSingleLine | ui::kDtEndEllipsis | ui::kDtNoPrefix);
  }
  // Must come before the arrows, which lie in the columns the clip shuts out.
  dc.removeClip();

  // The arrows line up with the first thumbnail; without thumbnails they sit at the strip's top.
  const int y0 = stripThumbs.empty() ? stripRect.top : stripThumbs.front().rect.top;
  const Rect left{scaled(4), y0, scaled(30), y0 + scaled(92)};
  const Rect right{stripRect.right - scaled(30), y0, stripRect.right - scaled(4), y0 + scaled(92)};
  if (hotId == kHitStripLeft) dc.fillRect(left, palette::kRaisedHot);
  if (hotId == kHitStripRight) dc.fillRect(right, palette::kRaisedHot);
  drawButtonGlyph(graphics, kHitStripLeft, left, false);
  drawButtonGlyph(graphics, kHitStripRight, right, false);
  dc.selectFont(previous);
}

}  // namespace player
