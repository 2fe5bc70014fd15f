// The pages of the content area without a scene: start, loading and error.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "platform/clock.h"
#include "ui/icons.h"
#include "ui/player_window.h"
#include "ui/themed_controls.h"

namespace player {

namespace ui = platform::ui;

// A straight BGRA image of the UI state as a premultiplied bitmap (1 x 1 transparent when empty).
ui::Bitmap bitmapOfUiImage(const UiImage& image) {
  const int w = static_cast<int>(image.width);
  const int h = static_cast<int>(image.height);
  // Both sides are at least 1, so callers get a bitmap they can draw even for an image without
  // pixels.
  ui::Bitmap bitmap(std::max(w, 1), std::max(h, 1));
  // A buffer too short for its stated size also yields the unfilled bitmap, so the loop never
  // reads past the end. The sign tests come first, since a negative size cast to size_t would turn
  // huge, and the product is formed in size_t to avoid int overflow.
  if (w <= 0 || h <= 0 || image.bgra.size() < std::size_t(w) * std::size_t(h) * 4) return bitmap;
  for (int y = 0; y < h; ++y) {
    std::uint32_t* row = bitmap.row(y);
    // Source rows are tightly packed, four bytes per pixel without padding; the target row is
    // asked for separately, so its stride may differ.
    const std::uint8_t* src = image.bgra.data() + std::size_t(y) * std::size_t(w) * 4;
    for (int x = 0; x < w; ++x) {
      const std::uint32_t a = src[4 * x + 3];
      // Adding 127 rounds to the nearest value: 200 at alpha 128 gives 25727 / 255 = 100. Alpha
      // 255 leaves a channel unchanged and alpha 0 clears it, so no channel exceeds its alpha, as
      // premultiplied drawing requires.
      const std::uint32_t r = (src[4 * x + 2] * a + 127) / 255;
      const std::uint32_t g = (src[4 * x + 1] * a + 127) / 255;
      const std::uint32_t b = (src[4 * x] * a + 127) / 255;
      row[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  return bitmap;
}

namespace {
namespace player_window_pages_local {

constexpr ui::ColorRef kBackground = ui::rgb(28, 28, 28);
constexpr ui::ColorRef kWhite = ui::rgb(255, 255, 255);
constexpr ui::ColorRef kGrey = ui::rgb(171, 171, 171);
constexpr ui::ColorRef kDim = ui::rgb(82, 82, 82);
constexpr ui::ColorRef kTrack = ui::rgb(58, 58, 58);
constexpr ui::ColorRef kFill = ui::rgb(232, 125, 13);

constexpr unsigned kCentredLine = ui::kDtCenter | ui::kDtVCenter | ui::kDtSingleLine | ui::kDtNoPrefix;
// Vertical centring works only for single lines, so wrapped text starts at the top of its box.
// NoPrefix shows an ampersand in a title or message as it is instead of underlining the next
// letter.
constexpr unsigned kWrapped = ui::kDtCenter | ui::kDtWordBreak | ui::kDtNoPrefix;

// The font is put back afterwards but the text colour is not, so later drawing on the same context
// must set its own.
void text(ui::Dc& dc, const std::string& value, ui::ColorRef color, ui::FontHandle font, Rect box, unsigned flags) {
  dc.setTextColor(color);
  const ui::FontHandle previous = dc.selectFont(font);
  dc.drawText(value, box, flags);
  dc.selectFont(previous);
}

}  // namespace player_window_pages_local
}  // namespace

// Fills the content area, then draws the one page that matches the mode; a scene needs only the
// fill. Positions are taken from the area's centre or edges with scaled offsets, so a page follows
// the window's size and scale.
void PlayerWindow::paintPages(Graphics& graphics, ui::Dc& dc) const {
  const UiState& s = *ui;
  const float scale = uiScale();
  const Rect area = contentRect;
  // The letterbox bars of a scene take the page background too; the viewport covers the rest.
  dc.fillRect(area, player_window_pages_local::kBackground);
  if (s.mode == kUiModeScene) return;
  dc.setBackgroundMode(ui::BackgroundMode::transparent);
  const int cx = (area.left + area.right) / 2;
  const int cy = (area.top + area.bottom) / 2;
  const int L = area.left;
  const int R = area.right;
  const int B = area.bottom;
  const ui::FontHandle U = uiFont(scale);
  auto F = [&](float k) { return uiFontTitle(k * scale); };
  // This only paints: the id is compared with hotId for the hover look and no hit region is made.
  // A rectangle moved here must also be moved where the regions are set up.
  auto button = [&](Rect rect, const char* label, ButtonKind kind, std::int32_t id) {
    drawThemedButton(dc, rect, label, kind, ButtonState{hotId == id, false, false, false}, scale, U);
  };

  if (s.mode == kUiModeStartPage) {
    drawProductMark(graphics, static_cast<float>(cx), static_cast<float>(cy - scaled(90)), 64.0f * scale);
    player_window_pages_local::text(dc, "Halvane Player", player_window_pages_local::kWhite, F(1.5f), {L, cy - scaled(40), R, cy - scaled(6)}, player_window_pages_local::kCentredLine);
    player_window_pages_local::text(dc, "Open a project package (.halvane) to explore the building.", player_window_pages_local::kGrey, U, {L, cy, R, cy + scaled(24)},
         player_window_pages_local::kCentredLine);
    button({cx - scaled(90), cy + scaled(40), cx + scaled(90), cy + scaled(72)}, "Open project...", ButtonKind::primary,
           kHitPageOpen);
    player_window_pages_local::text(dc, "or drag a .halvane file onto this window", player_window_pages_local::kDim, U, {L, cy + scaled(80), R, cy + scaled(104)},
         player_window_pages_local::kCentredLine);
    return;
  }

  if (s.mode == kUiModeLoading) {
    const int aw = area.width();
    const int ah = area.height();
    const bool cover = s.coverImage && s.coverImage->width > 0 && s.coverImage->height > 0;
    if (cover) {
      const UiImage& image = *s.coverImage;
      const double r = static_cast<double>(image.width) / std::max<double>(image.height, 1);
      int dw = aw;
      // The cover fills the whole area and the excess is cropped evenly. In a 1600 x 900 area a
      // 3000 x 1000 image would be only 533 high at full width, so it is drawn 2700 x 900 and
      // starts 550 to the left of the area. A square image becomes 1600 x 1600 and starts 350
      // above it.
      int dh = static_cast<int>(aw / r);
      if (dh < ah) {
        dh = ah;
        dw = static_cast<int>(r * ah);
      }
      const ui::Bitmap bitmap = bitmapOfUiImage(image);
      // The enlarged image usually reaches beyond the area on one axis, and without the clip it
      // would paint over the window's other parts.
      dc.clipTo(area);
      graphics.drawImage(bitmap, {static_cast<float>(L + (aw - dw) / 2), static_cast<float>(area.top + (ah - dh) / 2),
                                  static_cast<float>(dw), static_cast<float>(dh)});
      dc.removeClip();
      // The gradient runs from two pixels above the filled rectangle to two below it, so the line
      // where the brush repeats falls outside the fill. Only the alpha changes, from clear to dark
      // behind the text.
      const float gradientTop = static_cast<float>(area.top + ah / 3 - 2);
      const ui::Brush shade = ui::Brush::linearGradient({0.0f, gradientTop}, {0.0f, static_cast<float>(B + 2)},
                                                        0x00141414, 0xE1141414, ui::WrapMode::tileFlipXY);
      graphics.fillRectangle(shade, {static_cast<float>(L), static_cast<float>(area.top + ah / 3),
                                     static_cast<float>(aw), static_cast<float>(ah - ah / 3)});
    } else {
      drawProductMark(graphics, static_cast<float>(cx), static_cast<float>(cy - scaled(60)), 56.0f * scale);
    }
    // Title, progress text and bar all hang from y0: near the bottom over a cover, at the middle
    // without one.
    const int y0 = cover ? B - scaled(120) : cy;
    const unsigned align = cover ? ui::kDtLeft : ui::kDtCenter;
    const unsigned line = align | ui::kDtVCenter | ui::kDtSingleLine | ui::kDtEndEllipsis | ui::kDtNoPrefix;
    player_window_pages_local::text(dc, s.title, player_window_pages_local::kWhite, F(1.4f), {L + scaled(48), y0, R - scaled(48), y0 + scaled(36)}, line);
    player_window_pages_local::text(dc, s.progressText, player_window_pages_local::kGrey, U, {L + scaled(48), y0 + scaled(38), R - scaled(48), y0 + scaled(60)}, line);

    const int trackLeft = cover ? L + scaled(48) : cx - scaled(220);
    const int trackRight = cover ? R - scaled(48) : cx + scaled(220);
    const int trackTop = y0 + scaled(70);
    const int trackWidth = trackRight - trackLeft;
    dc.fillRect({trackLeft, trackTop, trackRight, trackTop + scaled(4)}, player_window_pages_local::kTrack);
    // A negative progress means the amount is unknown, and a moving segment replaces the filled
    // part. Otherwise 0.25 on a 440-pixel track fills 110, and values above 1 are held at the full
    // width.
    if (s.progress >= 0.0) {
      const int filled = static_cast<int>(std::clamp(s.progress, 0.0, 1.0) * trackWidth);
      dc.fillRect({trackLeft, trackTop, trackLeft + filled, trackTop + scaled(4)}, player_window_pages_local::kFill);
    } else {
      const int segment = trackWidth / 5;
      const double ms = std::chrono::duration<double, std::milli>(platform::steadyNow().time_since_epoch()).count();
      const double phase = std::fmod(ms / 1400.0, 1.0);
      // The cosine moves the segment from left to right and back once every 1400 ms, slowing at
      // both ends. On a 440-pixel track the segment is 88 wide, and the offset is 0 at phase 0,
      // 176 at 0.25 and 352 at 0.5. It comes from the clock alone, so no animation state is kept,
      // but it advances only when the page is repainted.
      const int offset = static_cast<int>((0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * phase)) * (trackWidth - segment));
      dc.fillRect({trackLeft + offset, trackTop, trackLeft + offset + segment, trackTop + scaled(4)}, player_window_pages_local::kFill);
    }

    if (s.logoImage && s.logo.onLoading) {
      const UiImage& logo = *s.logoImage;
      const int w = std::max(scaled(32), static_cast<int>(s.logo.sizePercent * static_cast<float>(aw) / 100.0f));
      const int h = static_cast<int>(static_cast<double>(logo.height) * w / std::max<double>(logo.width, 1));
      const bool right = s.logo.corner.find("right") != std::string::npos;
      const bool top = s.logo.corner.find("top") != std::string::npos;
      const int x = right ? R - scaled(24) - w : L + scaled(24);
      int y = top ? area.top + scaled(24) : B - scaled(24) - h;
      // Over a cover the title block sits at the bottom too, so a bottom logo is lifted clear of
      // it. At scale 1 with the bottom at 900 and a logo 60 high, y changes from 816 to 708, which
      // is 12 above the title's box.
      if (!top && cover) y = std::min(y, y0 - h - scaled(12));
      graphics.drawImage(bitmapOfUiImage(logo), {static_cast<float>(x), static_cast<float>(y), static_cast<float>(w),
                                                 static_cast<float>(h)},
                         std::clamp(s.logo.opacity, 0.0f, 1.0f));
    }
    return;
  }

  if (s.mode == kUiModeError) {
    const ui::Pen warning = ui::Pen::solid(0xFFE1161C, 2.5f * scale);
    const float fx = static_cast<float>(cx);
    const float y1 = static_cast<float>(cy - scaled(110));
    const float d = 44.0f * scale;
    graphics.drawEllipse(warning, {fx - d / 2, y1 - d / 2, d, d});
    // The two strokes form an exclamation mark inside the ring: a long one, then a gap and a
    // stroke one unit long as its dot.
    graphics.drawLine(warning, {fx, y1 - 11.0f * scale}, {fx, y1 + 4.0f * scale});
    graphics.drawLine(warning, {fx, y1 + 10.0f * scale}, {fx, y1 + 11.0f * scale});
    player_window_pages_local::text(dc, s.errorTitle, player_window_pages_local::kWhite, F(1.0f), {L + scaled(60), cy - scaled(70), R - scaled(60), cy - scaled(20)}, player_window_pages_local::kWrapped);
    player_window_pages_local::text(dc, s.errorDetail, player_window_pages_local::kGrey, U, {L + scaled(80), cy - scaled(16), R - scaled(80), cy + scaled(60)}, player_window_pages_local::kWrapped);
    // With an action label two buttons of 220 units stand side by side, 20 apart, and the action
    // is the primary one. Without it the open button is centred alone and becomes primary itself.
    if (!s.errorActionLabel.empty()) {
      button({cx - scaled(230), cy + scaled(70), cx - scaled(10), cy + scaled(102)}, s.errorActionLabel.c_str(),
             ButtonKind::primary, kHitPageAction);
      button({cx + scaled(10), cy + scaled(70), cx + scaled(230), cy + scaled(102)}, "Open another project...",
             ButtonKind::neutral, kHitPageOpen);
    } else {
      button({cx - scaled(110), cy + scaled(70), cx + scaled(110), cy + scaled(102)}, "Open another project...",
             ButtonKind::primary, kHitPageOpen);
    }
  }
}

}  // namespace player
