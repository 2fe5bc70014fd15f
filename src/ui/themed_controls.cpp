/*
 * Supplies the fonts and brushes of the themed look and the helpers that draw buttons, marks,
 * headings and edit frames with them. Fonts and brushes are made on first request and kept in maps
 * that are not freed, so callers hold the handles without owning them. The maps have no lock, so
 * calls must not overlap between threads. For a button, the kind and state are first turned into
 * colours, then the face, focus ring and text are painted in that order. Helpers that select a
 * font restore the previous one.
 */
#include "ui/themed_controls.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "platform/ui_tooltip.h"
#include "ui/theme_startup.h"

namespace player {

namespace ui = platform::ui;

namespace {
namespace themed_controls_local {

constexpr int kDefaultCharset = 1;

// Returns long, as std::lround does, which is why callers cast and why std::max below compares
// with 1L.
long lroundScaled(float length, float scale) { return std::lround(length * scale); }

}  // namespace themed_controls_local
}  // namespace

FontHandle themedFont(float scale, float size, int weight) {
  // Kept for the life of the process: the painters hold these handles without owning them.
  static auto* const cache = new std::map<std::pair<int, int>, FontHandle>();
  // The negative sign asks for a character height instead of a cell height. Size 13 at scale 1.25
  // is 16.25 and gives -16; scale 1.2 gives 15.6 and the same -16, so both share one font.
  const int height = -static_cast<int>(themed_controls_local::lroundScaled(size, scale));
  const auto key = std::make_pair(height, weight);
  if (const auto found = cache->find(key); found != cache->end()) return found->second;
  ui::LogFont lf;
  lf.height = height;
  lf.weight = weight;
  lf.charset = themed_controls_local::kDefaultCharset;
  lf.quality = ui::kClearTypeQuality;
  lf.faceName = "Segoe UI";
  const FontHandle font = ui::createFont(lf);
  cache->emplace(key, font);
  return font;
}

FontHandle uiFont(float scale) { return themedFont(scale, 13, 400); }
FontHandle uiFontSemibold(float scale) { return themedFont(scale, 13, 600); }
FontHandle uiFontTitle(float scale) { return themedFont(scale, 15, 600); }

// The handle itself is the key, so it must go on meaning the same font for as long as the process
// runs. Two handles with equal descriptions get two bold fonts.
FontHandle boldVariant(FontHandle font) {
  if (font == nullptr) return font;
  static auto* const cache = new std::map<FontHandle, FontHandle>();
  if (const auto found = cache->find(font); found != cache->end()) return found->second;
  // Starting from the font's own description carries over its face and height; weight and quality
  // are then replaced.
  ui::LogFont lf = font->logFont();
  lf.weight = 600;
  lf.quality = ui::kClearTypeQuality;
  const FontHandle bold = ui::createFont(lf);
  cache->emplace(font, bold);
  return bold;
}

// The cache owns the brush, so callers must not delete it. The same colour gives the same pointer
// again.
BrushHandle solidBrush(ui::ColorRef color) {
  static auto* const cache = new std::map<ui::ColorRef, const ui::GdiBrush*>();
  if (const auto found = cache->find(color); found != cache->end()) return found->second;
  const ui::GdiBrush* brush = new ui::GdiBrush{color};
  cache->emplace(color, brush);
  return brush;
}

// Disabled is tested first, then pressed, then hot, so a disabled button ignores the pointer.
// Focus does not affect these colours; drawThemedButton shows it as a ring.
ButtonColors themedButtonColors(ButtonKind kind, const ButtonState& state) {
  if (state.disabled) return {palette::kButtonDisabled, palette::kRaisedHot, palette::kBorder};
  switch (kind) {
    case ButtonKind::primary: {
      const ui::ColorRef face = state.pressed ? palette::kAccentPressed
                                : state.hot   ? palette::kAccentHot
                                              : palette::kAccent;
      // Face and border share one colour, so a filled button shows no separate outline.
      return {face, face, palette::kText};
    }
    case ButtonKind::destructive: {
      const ui::ColorRef face = state.pressed ? palette::kDestructivePressed
                                : state.hot   ? palette::kDestructiveHot
                                              : palette::kDestructive;
      return {face, face, palette::kText};
    }
    case ButtonKind::neutral:
      break;
  }
  // Reached by the neutral kind, the other two having returned. A button held down with the
  // pointer moved off it keeps the pressed face but loses the hot border.
  if (state.pressed) return {palette::kPressed, state.hot ? palette::kBorderHot : palette::kBorder, palette::kText};
  if (state.hot) return {palette::kRaisedHot, palette::kBorderHot, palette::kText};
  return {palette::kRaised, palette::kBorder, palette::kText};
}

void addRoundedRect(ui::GraphicsPath& path, float x, float y, float width, float height, float radius) {
  // Limiting the radius to half of the shorter side keeps the arcs from overlapping. For a 10 by 6
  // rectangle with radius 4, min(4, 5, 3) is 3, so d is 6 and the short sides become half circles.
  const float d = 2.0f * std::min({radius, width / 2.0f, height / 2.0f});
  // The arcs run clockwise from the left end of the top-left corner. Their order matters, as the
  // path joins one arc's end to the next one's start with a straight edge; closing the figure adds
  // the left edge.
  path.addArc({x, y, d, d}, 180, 90);
  path.addArc({x + width - d, y, d, d}, 270, 90);
  path.addArc({x + width - d, y + height - d, d, d}, 0, 90);
  path.addArc({x, y + height - d, d, d}, 90, 90);
  path.closeFigure();
}

void drawThemedButton(Dc& dc, const Rect& rect, std::string_view text, ButtonKind kind, const ButtonState& state,
                      float scale, FontHandle font) {
  const ButtonColors colors = themedButtonColors(kind, state);
  ui::Graphics graphics(dc);
  graphics.setSmoothingMode(ui::SmoothingMode::antiAlias);
  const float r = static_cast<float>(themed_controls_local::lroundScaled(4, scale));

  ui::GraphicsPath face;
  // The half pixel offset and the width less one put the path on pixel centres. For a button from
  // 0 to 80 it runs from 0.5 to 79.5, so the one-pixel border stays sharp and inside the
  // rectangle.
  addRoundedRect(face, static_cast<float>(rect.left) + 0.5f, static_cast<float>(rect.top) + 0.5f,
                 static_cast<float>(rect.width() - 1), static_cast<float>(rect.height() - 1), r);
  graphics.fillPath(ui::Brush::solid(ui::argbOf(colors.face)), face);
  graphics.drawPath(ui::Pen::solid(ui::argbOf(colors.border), 1.0f), face);

  if (state.focused && !state.disabled) {
    // At scale 1 the inset is 2.5, so the ring of a button 80 wide runs from 2.5 to 77.5. Its
    // radius shrinks from 4 to 2 to follow the outer corner.
    const float inset = static_cast<float>(themed_controls_local::lroundScaled(2, scale)) + 0.5f;
    ui::GraphicsPath ring;
    addRoundedRect(ring, static_cast<float>(rect.left) + inset, static_cast<float>(rect.top) + inset,
                   static_cast<float>(rect.width()) - 2 * inset, static_cast<float>(rect.height()) - 2 * inset,
                   std::max(r - 2.0f, 1.0f));
    // An accent ring would vanish on the primary button's accent face, so the filled kinds get a
    // translucent white one.
    const std::uint32_t ringArgb =
        kind == ButtonKind::neutral ? ui::argbOf(palette::kAccent) : ui::argbOf(palette::kText, 0xAA);
    graphics.drawPath(ui::Pen::solid(ringArgb, 1.0f), ring);
  }

  // A disabled primary button keeps the normal weight, so its text changes width when it is
  // enabled.
  const FontHandle textFont = (kind == ButtonKind::primary && !state.disabled) ? boldVariant(font) : font;
  const FontHandle previous = dc.selectFont(textFont);
  dc.setBackgroundMode(ui::BackgroundMode::transparent);
  dc.setTextColor(colors.text);
  const int pad = static_cast<int>(themed_controls_local::lroundScaled(8, scale));
  Rect textRect{rect.left + pad, rect.top, rect.right - pad, rect.bottom};
  dc.drawText(text, textRect,
              ui::kDtCenter | ui::kDtVCenter | ui::kDtSingleLine | ui::kDtEndEllipsis | ui::kDtHidePrefix);
  dc.selectFont(previous);
}

void drawCheckBoxMark(Dc& dc, int x, const Rect& item, bool checked, bool disabled, float scale) {
  const int b = static_cast<int>(themed_controls_local::lroundScaled(14, scale));
  // Centres the mark in the item's height: an item 20 high at scale 1 puts a 14 pixel mark 3 below
  // its top.
  const int y = item.top + (item.height() - b) / 2;
  ui::Graphics graphics(dc);
  graphics.setSmoothingMode(ui::SmoothingMode::antiAlias);
  ui::GraphicsPath box;
  addRoundedRect(box, static_cast<float>(x), static_cast<float>(y), static_cast<float>(b), static_cast<float>(b),
                 static_cast<float>(themed_controls_local::lroundScaled(3, scale)));
  // A checked box has no border; the solid fill marks its edge. A disabled one uses the dim
  // selection colour.
  if (checked) {
    graphics.fillPath(ui::Brush::solid(ui::argbOf(disabled ? palette::kSelection : palette::kAccent)), box);
    const float fb = static_cast<float>(b);
    const float fx = static_cast<float>(x);
    const float fy = static_cast<float>(y);
    // The points are fractions of the box so that the tick grows with it. At 14 pixels they are
    // about (3.4, 7.3), (6.0, 9.9) and (10.8, 4.3).
    const ui::PointF tick[] = {{fx + 0.24f * fb, fy + 0.52f * fb},
                               {fx + 0.43f * fb, fy + 0.71f * fb},
                               {fx + 0.77f * fb, fy + 0.31f * fb}};
    graphics.drawLines(ui::Pen::round(ui::argbOf(palette::kText), static_cast<float>(themed_controls_local::lroundScaled(2, scale))), tick);
  } else {
    graphics.fillPath(ui::Brush::solid(ui::argbOf(palette::kField)), box);
    // At least one pixel, so the border survives a scale small enough to round to zero.
    const float width = static_cast<float>(std::max(themed_controls_local::lroundScaled(1, scale), 1L));
    graphics.drawPath(ui::Pen::solid(ui::argbOf(disabled ? palette::kPressed : palette::kMarkBorder), width), box);
  }
}

void drawRadioMark(Dc& dc, int x, const Rect& item, bool checked, bool disabled, float scale) {
  const int b = static_cast<int>(themed_controls_local::lroundScaled(14, scale));
  const int y = item.top + (item.height() - b) / 2;
  ui::Graphics graphics(dc);
  graphics.setSmoothingMode(ui::SmoothingMode::antiAlias);
  const ui::RectF circle{static_cast<float>(x), static_cast<float>(y), static_cast<float>(b), static_cast<float>(b)};
  graphics.fillEllipse(ui::Brush::solid(ui::argbOf(palette::kField)), circle);
  // Disabled wins over checked, so a disabled selected button has a grey ring and shows its state
  // through the dot.
  const ui::ColorRef ring = disabled ? palette::kPressed : checked ? palette::kAccent : palette::kMarkBorder;
  const float width = static_cast<float>(std::max(themed_controls_local::lroundScaled(1, scale), 1L));
  graphics.drawEllipse(ui::Pen::solid(ui::argbOf(ring), width), circle);
  if (checked) {
    // The dot is half as wide as the mark: 7 of 14 pixels, which leaves 3.5 on each side.
    const float d = static_cast<float>(b) / 2.0f;
    const float cx = circle.x + circle.width / 2.0f;
    const float cy = circle.y + circle.height / 2.0f;
    graphics.fillEllipse(ui::Brush::solid(ui::argbOf(disabled ? palette::kSelection : palette::kAccent)),
                         {cx - d / 2.0f, cy - d / 2.0f, d, d});
  }
}

void drawSectionHeading(Dc& dc, const Rect& rect, std::string_view text, float scale, FontHandle font) {
  const FontHandle previous = dc.selectFont(font);
  dc.setBackgroundMode(ui::BackgroundMode::transparent);
  dc.setTextColor(palette::kHeading);
  Rect textRect = rect;
  dc.drawText(text, textRect, ui::kDtSingleLine | ui::kDtVCenter | ui::kDtNoPrefix);
  Rect measured = rect;
  // Measures without drawing and rewrites the rectangle to the text's extent, hence the separate
  // copy.
  dc.drawText(text, measured, ui::kDtCalcRect | ui::kDtSingleLine | ui::kDtNoPrefix);
  const int ruleLeft = measured.right + static_cast<int>(themed_controls_local::lroundScaled(10, scale));
  // The rule fills the space after the text. In a rectangle from 0 to 300, a heading 80 wide has
  // its rule from 90 to 300; a heading that leaves no room gets none.
  if (ruleLeft < rect.right) {
    const int y = (rect.top + rect.bottom) / 2;
    dc.fillRect(Rect{ruleLeft, y, rect.right, y + 1}, palette::kRaisedHot);
  }
  dc.selectFont(previous);
}

void drawEditFrame(Dc& dc, const Rect& rect, bool focused, bool disabled) {
  dc.frameRect(rect, focused ? palette::kAccent : (disabled ? palette::kRaisedHot : palette::kBorder));
}

void themeTooltip(platform::ui::WindowHandle tooltip) {
  if (tooltip == nullptr) return;
  // Can run for each tooltip, since only the first call in the process does the set-up.
  initTheme();
  ui::setToolTipControlColors(tooltip, palette::kRaised, palette::kText);
  // These margins are plain pixels and do not follow the window's scale.
  ui::setToolTipControlMargins(tooltip, 6, 4, 6, 4);
}

}  // namespace player
