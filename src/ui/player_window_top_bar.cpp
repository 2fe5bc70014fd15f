// The top bar's painting: background, product mark, title, notice, status line and the regions
// with their widgets' labels and their hot and active states.

#include <algorithm>

#include "platform/text.h"
#include "ui/icons.h"
#include "ui/player_window.h"
#include "ui/themed_controls.h"
#include "ui/window_menus.h"

namespace player {

namespace ui = platform::ui;

namespace {
namespace player_window_top_bar_local {

// Indexed by notice level: 0 green, 1 orange, 2 red.
constexpr ui::ColorRef kNotice[3] = {ui::rgb(144, 191, 87), ui::rgb(255, 185, 105), ui::rgb(225, 22, 28)};

// Prefix handling is off, so an ampersand in a title or notice is drawn as it stands. The ellipsis
// flag is added per call.
constexpr unsigned kLine = ui::kDtSingleLine | ui::kDtVCenter | ui::kDtNoPrefix;

bool isWidget(std::int32_t id) { return id == kHitMood || id == kHitQuality || id == kHitFocalLength || id == kHitSun; }

}  // namespace player_window_top_bar_local
}  // namespace

// Shares out the width in order of importance: the regions keep their place at the right, the
// title grows from the left, the notice sits against the regions, and the status line gets what
// remains between.
void PlayerWindow::paintTopBar(ui::Dc& dc, Graphics& graphics) const {
  const UiState& s = *ui;
  const float scale = uiScale();
  const Rect bar = topBarRect;
  dc.fillRect(bar, palette::kField);
  dc.fillRect({0, bar.bottom - 1, bar.right, bar.bottom}, palette::kRaisedHot);
  drawProductMark(graphics, static_cast<float>(scaled(24)), static_cast<float>(bar.bottom / 2), 20.0f * scale);

  dc.setBackgroundMode(ui::BackgroundMode::transparent);
  const ui::FontHandle font = uiFont(scale);
  const ui::FontHandle semibold = uiFontSemibold(scale);
  const ui::FontHandle previous = dc.selectFont(semibold);

  const int titleLeft = scaled(44);
  // The last region's left edge limits the texts, so the region list must end with the leftmost
  // one. Without regions the whole bar is free.
  const int r0 = regions.empty() ? bar.right : regions.back().rect.left;
  int width = r0 - titleLeft - scaled(20);
  if (width < 1) width = 0;
  // At scale 1 with r0 = 600 the title may take 600 - 44 - 20 = 536 pixels. A title 200 wide keeps
  // 200, so x becomes 260 and right 588.
  width = std::min(width, textWidth(semibold, s.title));
  if (width > 0) {
    Rect box{titleLeft, 0, titleLeft + width, bar.bottom};
    dc.setTextColor(palette::kText);
    dc.drawText(s.title, box, player_window_top_bar_local::kLine | ui::kDtEndEllipsis);
  }

  const int x = titleLeft + width + scaled(16);
  int right = r0 - scaled(12);
  dc.selectFont(font);
  if (s.mode == kUiModeScene && !s.noticeText.empty()) {
    const int m = textWidth(font, s.noticeText);
    // The notice is shown whole or left out: more than 40 scaled pixels must stay free before it.
    // With x = 260 and right = 588 it may be up to 287 wide.
    if (x + scaled(40) < right - m) {
      Rect box{right - m, 0, right, bar.bottom};
      // Levels other than 1 and 2 fall back to 0, which keeps the index inside the table.
      dc.setTextColor(player_window_top_bar_local::kNotice[s.noticeLevel == 2 ? 2 : (s.noticeLevel == 1 ? 1 : 0)]);
      dc.drawText(s.noticeText, box, player_window_top_bar_local::kLine | ui::kDtRight);
      // Moves the limit past the notice and a gap, so the status line cannot run into it.
      right -= m + scaled(16);
    }
  }
  if (!s.statusLine.empty() && x < right - scaled(28)) {
    Rect box{x, 0, right, bar.bottom};
    dc.setTextColor(palette::kTextMuted);
    dc.drawText(s.statusLine, box, player_window_top_bar_local::kLine | ui::kDtEndEllipsis);
  }

  for (const HitRegion& region : regions) {
    const std::int32_t id = region.id;
    const bool active = (id == kHitWalk && s.walkMode) || (id == kHitControls && s.helpVisible) ||
                        (id == kHitFullscreen && s.fullscreen) || (id == kHitVideo && s.videoPanelOpen) ||
                        (id == kHitVerticalCorrection && s.autoVertical);
    if (active) {
      dc.fillRect(region.rect, palette::kSelection);
    } else if (id == hotId) {
      dc.fillRect(region.rect, palette::kRaisedHot);
    }
    if (player_window_top_bar_local::isWidget(id)) {
      // Skipped while hot, since this fill would cover the hot colour laid down above; the sun
      // widget also skips it while being dragged.
      if (id != hotId && !(id == kHitSun && sunDragging)) dc.fillRect(region.rect, palette::kRaised);
      std::string label;
      if (id == kHitMood) label = moodLabel(s);
      if (id == kHitQuality) label = qualityLabel(s);
      if (id == kHitFocalLength) label = platform::utf16ToUtf8(focalLengthLabel(s.focalLabel));
      if (id == kHitSun) label = sunLabel(s.sunWidget.azimuth, s.sunWidget.elevation);
      Rect box{region.rect.left + scaled(12), region.rect.top, region.rect.right - scaled(8), region.rect.bottom};
      dc.setTextColor(palette::kText);
      dc.drawText(label, box, player_window_top_bar_local::kLine | ui::kDtEndEllipsis);
    } else {
      drawButtonGlyph(graphics, id, region.rect, active);
    }
    // Drawn last so that the underline stays on top of the glyph.
    if (active) {
      dc.fillRect({region.rect.left + scaled(4), region.rect.bottom - scaled(2), region.rect.right - scaled(4),
                   region.rect.bottom},
                  palette::kAccent);
    }
  }
  dc.selectFont(previous);
}

}  // namespace player
