// The camera-path editor's painting: header with title, status or export progress and buttons; the
// path's thumbnails and captions, the segment times, the drop slot and the insertion marker.

#include <algorithm>

#include "platform/text.h"
#include "ui/player_window.h"
#include "ui/themed_controls.h"
#include "ui/window_menus.h"

namespace player {

namespace ui = platform::ui;

// Paints the camera-path strip from rectangles laid out beforehand: editorRect, editorButtons,
// pathItems and pathTimes say where things go, the UI state says what they show, and hotId,
// dragMoved and dropIndex add the pointer's effects. The header is painted first, then the body
// under a clip, with the insertion marker last so that it lies on top. Painting is const and
// changes none of the layout, so the rectangles must be up to date before it runs. Slot indices
// are checked against the state's lists before they are used.
ui::Bitmap bitmapOfUiImage(const UiImage& image);

namespace {
namespace player_window_path_editor_local {

constexpr ui::ColorRef kTrack = ui::rgb(58, 58, 58);

constexpr unsigned kLine = ui::kDtSingleLine | ui::kDtNoPrefix;

}  // namespace player_window_path_editor_local
}  // namespace

void PlayerWindow::paintPathEditor(ui::Dc& dc, Graphics& graphics) const {
  // An empty rectangle means there is no editor to paint. Returning before a font is selected
  // leaves nothing to restore.
  if (editorRect.empty()) return;
  const UiState& s = *ui;
  const float scale = uiScale();
  const ui::FontHandle font = uiFont(scale);
  const ui::FontHandle previous = dc.selectFont(uiFontSemibold(scale));
  dc.setBackgroundMode(ui::BackgroundMode::transparent);
  const int top = editorRect.top;
  const int header = top + scaled(34);
  dc.fillRect(editorRect, palette::kBody);
  dc.fillRect({editorRect.left, top, editorRect.right, top + 1}, palette::kRaisedHot);

  Rect title{scaled(12), top, scaled(140), header};
  dc.setTextColor(palette::kText);
  dc.drawText("Camera path", title, player_window_path_editor_local::kLine | ui::kDtVCenter);

  dc.selectFont(font);
  const int statusLeft = scaled(130);
  // The status ends 16 units before the last entry of editorButtons, which is taken to be the
  // leftmost button. A change to the order of that list would let the text run under the others.
  const int statusRight = (editorButtons.empty() ? editorRect.right : editorButtons.back().rect.left) - scaled(16);
  if (s.videoExporting) {
    // While exporting, the header holds the message above a bar. At scale 1 with top 0 the header
    // ends at 34, so middle is 8 + 17 = 25: the text ends at 23 and the bar covers 25 to 29.
    const int middle = scaled(8) + (header + top) / 2;
    Rect text{statusLeft, top, statusRight, middle - scaled(2)};
    dc.setTextColor(palette::kText);
    dc.drawText(s.videoMessage, text, player_window_path_editor_local::kLine | ui::kDtBottom | ui::kDtEndEllipsis);
    dc.fillRect({statusLeft, middle, statusRight, middle + scaled(4)}, player_window_path_editor_local::kTrack);
    const double p = std::clamp(s.videoProgress, 0.0, 1.0);
    const int filled = static_cast<int>(p * static_cast<double>(statusRight - statusLeft));
    dc.fillRect({statusLeft, middle, statusLeft + filled, middle + scaled(4)}, palette::kAccent);
  } else {
    // A message takes precedence over the hints; without one, the hint depends on whether the path
    // has any cameras yet.
    const std::string line = !s.videoMessage.empty() ? s.videoMessage
                             : s.pathCameras.empty()
                                 ? std::string("Drag camera thumbnails here to build a path. It starts at the first "
                                               "camera and ends at the last.")
                                 : std::string("Click a time to change it. Right-click a camera to move or remove it.");
    Rect text{statusLeft, top, statusRight, header};
    dc.setTextColor(palette::kTextMuted);
    dc.drawText(line, text, player_window_path_editor_local::kLine | ui::kDtVCenter | ui::kDtEndEllipsis);
  }

  const bool shortPath = s.pathCameras.size() < 2;
  for (const HitRegion& button : editorButtons) {
    // The close button has no themed frame: it is a glyph whose background is filled only under
    // the pointer.
    if (button.id == kHitEditorClose) {
      if (hotId == button.id) dc.fillRect(button.rect, palette::kRaisedHot);
      drawButtonGlyph(graphics, button.id, button.rect, false);
      continue;
    }
    // Playing and exporting need at least two cameras, as one alone has no segment to travel. A
    // disabled button does not show the hover look either.
    const bool disabled = shortPath && (button.id == kHitEditorPlay || button.id == kHitEditorExport);
    const ButtonKind kind = button.id == kHitEditorExport ? ButtonKind::primary : ButtonKind::neutral;
    drawThemedButton(dc, button.rect, button.caption, kind, ButtonState{hotId == button.id && !disabled, false, false, disabled},
                     scale, font);
  }

  // Items can be scrolled, so the clip keeps them from painting over the header. It stays in force
  // until after the marker is drawn.
  dc.clipTo({0, header, editorRect.right, editorRect.bottom});
  for (const SlotRect& item : pathItems) {
    const std::size_t k = static_cast<std::size_t>(item.index);
    // A negative index becomes a huge size_t and fails the same test as one past the end. Either
    // way camera is -1, and the slot shows the placeholder and a question mark, as it also does
    // for a camera that is no longer in the strip.
    const std::int32_t camera = k < s.pathCameras.size() ? s.pathCameras[k] : -1;
    const bool valid = camera >= 0 && static_cast<std::size_t>(camera) < s.stripItems.size();
    // The upper 72 units hold the thumbnail, and what is left of the slot below holds the caption.
    const Rect box{item.rect.left, item.rect.top, item.rect.right, item.rect.top + scaled(72)};
    dc.fillRect(box, palette::kField);
    const ui::RectF boxF{static_cast<float>(box.left), static_cast<float>(box.top), static_cast<float>(box.width()),
                         static_cast<float>(box.height())};
    const UiStripItem* entry = valid ? &s.stripItems[static_cast<std::size_t>(camera)] : nullptr;
    if (entry != nullptr && entry->thumbnail && entry->thumbnail->width > 0 && entry->thumbnail->height > 0) {
      graphics.drawImage(bitmapOfUiImage(*entry->thumbnail), boxF);
    } else {
      drawThumbnailPlaceholder(graphics, boxF.x + boxF.width / 2, boxF.y + boxF.height / 2, 22.0f * scale, palette::kBorder, palette::kBorder);
    }
    if (item.index == hotId - kHitPathItem) {
      // The rectangle is inset by half the pen's width, so the whole outline stays inside the
      // thumbnail.
      graphics.drawRectangle(ui::Pen::solid(ui::argbOf(palette::kTextMuted), scale),
                             {boxF.x + scale / 2, boxF.y + scale / 2, boxF.width - scale, boxF.height - scale});
    }
    const std::string caption =
        platform::formatInt(item.index + 1) + "  " + (entry != nullptr ? cameraCaption(entry->name) : std::string("?"));
    Rect text{item.rect.left + scaled(2), box.bottom, item.rect.right - scaled(2), item.rect.bottom};
    dc.setTextColor(palette::kTextMuted);
    dc.drawText(caption, text, player_window_path_editor_local::kLine | ui::kDtVCenter | ui::kDtEndEllipsis);
  }

  for (const SlotRect& time : pathTimes) {
    const int middle = (time.rect.top + time.rect.bottom) / 2;
    // The line is drawn across the full width first and the time box then covers its middle,
    // leaving 6 units visible on each side as a link between the cameras.
    dc.fillRect({time.rect.left, middle, time.rect.right, middle + 1}, palette::kRaisedHot);
    Rect box{time.rect.left + scaled(6), time.rect.top, time.rect.right - scaled(6), time.rect.bottom};
    dc.fillRect(box, time.index == hotId - kHitPathTime ? palette::kRaisedHot : palette::kRaised);
    const std::size_t k = static_cast<std::size_t>(time.index);
    // A segment without a stored time is shown as 3 seconds.
    const float seconds = time.index >= 0 && k < s.pathSeconds.size() ? s.pathSeconds[k] : 3.0f;
    dc.setTextColor(palette::kText);
    dc.drawText(formatSeconds(seconds), box, player_window_path_editor_local::kLine | ui::kDtCenter | ui::kDtVCenter);
  }

  // The slot follows the last camera at a gap of 12. Only the empty case subtracts the scroll,
  // because the item rectangles are used as they stand and must already include it.
  const int x0 = pathItems.empty() ? scaled(12) - editorScroll : pathItems.back().rect.right + scaled(12);
  const int y0 = top + scaled(40);
  // No slot is offered during an export. Its position is still worked out above, since the marker
  // below uses it as well.
  if (!s.videoExporting) {
    ui::Pen dashed = ui::Pen::solid(ui::argbOf(dragMoved ? palette::kAccent : palette::kBorder), scale);
    dashed.dash = ui::DashStyle::dash;
    graphics.drawRectangle(dashed, {static_cast<float>(x0) + 0.5f, static_cast<float>(y0) + 0.5f,
                                    static_cast<float>(scaled(128) - 1), static_cast<float>(scaled(72) - 1)});
    Rect text{x0, y0, x0 + scaled(128), y0 + scaled(72)};
    dc.setTextColor(palette::kBorder);
    dc.drawText(s.pathCameras.empty() ? "Drop cameras here" : "Drop here", text, player_window_path_editor_local::kLine | ui::kDtCenter | ui::kDtVCenter);
  }
  if (dragMoved && dropIndex >= 0) {
    // The marker starts out just before the slot, which stands for adding at the end, and moves to
    // the left of an item whose index equals dropIndex. With the last item ending at 300 and scale
    // 1, the slot starts at 312 and the marker covers 305 to 308.
    int x = x0 - scaled(6);
    for (const SlotRect& item : pathItems) {
      if (item.index == dropIndex) x = item.rect.left - scaled(4);
    }
    dc.fillRect({x - scaled(1), y0 - scaled(4), x + scaled(2), y0 + scaled(4) + scaled(72)}, palette::kAccent);
  }
  dc.removeClip();
  // This puts back the font that was selected on entry, so the caller's context keeps its own.
  dc.selectFont(previous);
}

}  // namespace player
