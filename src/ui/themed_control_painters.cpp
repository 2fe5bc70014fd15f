/*
 * Paints standard controls in the dark look from plain descriptions of their state: buttons, check
 * boxes, radio buttons, combo faces, edit frames and list rows. Nothing is kept between calls;
 * rectangles, fonts, scale and flags come from the caller. Push buttons and marks are handed to
 * the shared drawing helpers, and the code here adds the hover ring, the label and the focus line.
 * Backgrounds are filled first because later steps draw over them. A painter that selects a font
 * puts the previous one back before it returns.
 */
#include <algorithm>
#include <cmath>

#include "ui/focus_cues.h"
#include "ui/themed_controls.h"

namespace player {

namespace ui = platform::ui;

namespace {
namespace themed_control_painters_local {

int lroundScaled(float length, float scale) { return static_cast<int>(std::lround(length * scale)); }

bool isRadio(ButtonType type) { return type == ButtonType::radio || type == ButtonType::autoRadio; }

}  // namespace themed_control_painters_local
}  // namespace

// The boundary belongs to the footer: with footerTop 300, a control at 299 gets the body colour
// and one at 300 the footer colour.
ui::ColorRef themedBackgroundAt(std::optional<int> footerTop, std::optional<int> controlTop) {
  if (!footerTop || *footerTop < 0 || !controlTop) return palette::kBody;
  return *controlTop < *footerTop ? palette::kBody : palette::kField;
}

bool paintButtonItem(Dc& dc, const ButtonItem& item) {
  // Returns before the background fill, so false means the surface is unchanged.
  if (item.type == ButtonType::groupBox || item.type == ButtonType::ownerDraw) return false;
  const float s = item.scale;
  dc.fillRect(item.rect, item.background);
  // Decided once for both uses: the ring inside a push button and the line under the label of a
  // check box or radio button.
  const bool focused = item.hasFocus && !item.cuesHideFocus && isKeyboardMode();

  if (item.type == ButtonType::push || item.type == ButtonType::defaultPush) {
    // The braces fill ButtonState in field order: hot, pressed, focused, disabled.
    drawThemedButton(dc, item.rect, item.text,
                     item.type == ButtonType::defaultPush ? ButtonKind::primary : ButtonKind::neutral,
                     {item.hot, item.selected, focused, item.disabled}, s, item.font);
    return true;
  }

  // Must equal the mark size used in drawCheckBoxMark and drawRadioMark, or the hover ring and the
  // label would no longer line up with the mark.
  const int b = themed_control_painters_local::lroundScaled(14, s);
  if (themed_control_painters_local::isRadio(item.type)) {
    // Here 2 counts as unchecked, unlike for a check box.
    drawRadioMark(dc, item.rect.left, item.rect, item.check == 1, item.disabled, s);
  } else {
    // An indeterminate box shows as checked.
    drawCheckBoxMark(dc, item.rect.left, item.rect, item.check != 0, item.disabled, s);
  }

  if (item.hot && !item.disabled) {
    ui::Graphics graphics(dc);
    graphics.setSmoothingMode(ui::SmoothingMode::antiAlias);
    // Repeats the mark's vertical centring, then steps half a pixel outwards. At scale 1, an item
    // from 10 to 30 has its mark at 13 to 27 and the ring at 12.5 to 27.5.
    const float y0 = static_cast<float>(item.rect.top + (item.rect.height() - b) / 2) - 0.5f;
    const float x0 = static_cast<float>(item.rect.left) - 0.5f;
    const float size = static_cast<float>(b + 1);
    const ui::Pen ring = ui::Pen::solid(ui::argbOf(palette::kText, 0x46), 1.0f);
    if (themed_control_painters_local::isRadio(item.type)) {
      graphics.drawEllipse(ring, {x0, y0, size, size});
    } else {
      ui::GraphicsPath path;
      // The extra half pixel of radius keeps the ring's corners concentric with those of the mark,
      // whose radius is 3 scaled pixels.
      addRoundedRect(path, x0, y0, size, size, static_cast<float>(themed_control_painters_local::lroundScaled(3, s)) + 0.5f);
      graphics.drawPath(ring, path);
    }
  }

  const FontHandle previous = dc.selectFont(item.font);
  dc.setBackgroundMode(ui::BackgroundMode::transparent);
  dc.setTextColor(item.disabled ? palette::kBorder : palette::kText);
  Rect textRect = item.rect;
  textRect.left += b + themed_control_painters_local::lroundScaled(8, s);
  // Drawing gets its own copy so that textRect is still intact as the start of the measurement
  // below.
  Rect drawn = textRect;
  dc.drawText(item.text, drawn, ui::kDtVCenter | ui::kDtSingleLine | ui::kDtEndEllipsis | ui::kDtHidePrefix);

  if (focused) {
    Rect measured = textRect;
    dc.drawText(item.text, measured, ui::kDtCalcRect | ui::kDtSingleLine | ui::kDtHidePrefix);
    // The measured text can be wider than the item when the label was cut with an ellipsis, so the
    // line stops at the item's edge.
    const int right = std::min(measured.left + measured.width(), item.rect.right);
    // One pixel below the centred text: for an item from 10 to 30 and text 16 high this is 20 + 8
    // + 1 = 29.
    const int top = std::min((item.rect.top + item.rect.bottom) / 2 + measured.height() / 2 + 1, item.rect.bottom);
    const int thickness = themed_control_painters_local::lroundScaled(1, s) >= 2 ? themed_control_painters_local::lroundScaled(1, s) : 1;
    dc.fillRect(Rect{measured.left, top, right, top + thickness}, palette::kAccent);
  }
  dc.selectFont(previous);
  return true;
}

void paintThemedCombo(Dc& dc, const Rect& client, const ComboFace& face, float scale, FontHandle font) {
  dc.fillRect(client, face.dropped || face.hot ? palette::kRaisedHot : palette::kRaised);
  dc.frameRect(client, face.enabled ? palette::kBorder : palette::kRaisedHot);
  // Painted over the border just drawn, so focus or an open list replaces that colour.
  if (face.focused || face.dropped) dc.frameRect(client, palette::kAccent);

  const FontHandle previous = dc.selectFont(font);
  dc.setBackgroundMode(ui::BackgroundMode::transparent);
  dc.setTextColor(face.enabled ? palette::kText : palette::kBorder);
  // Leaves 18 scaled pixels at the right for the chevron, so long text ends in an ellipsis before
  // it.
  Rect textRect{client.left + themed_control_painters_local::lroundScaled(8, scale), client.top, client.right - themed_control_painters_local::lroundScaled(18, scale), client.bottom};
  dc.drawText(face.text, textRect, ui::kDtVCenter | ui::kDtSingleLine | ui::kDtNoPrefix | ui::kDtEndEllipsis);
  dc.selectFont(previous);

  const int unit = themed_control_painters_local::lroundScaled(1, scale);
  const int penWidth = unit >= 2 ? unit + 1 : 1;
  const int cx = client.right - themed_control_painters_local::lroundScaled(18, scale) / 2 - unit;
  const int cy = (client.top + client.bottom) / 2;
  const int dx = themed_control_painters_local::lroundScaled(4, scale);
  const int dy = themed_control_painters_local::lroundScaled(2, scale);
  // At scale 1 the points are (-4, -2), (0, 2) and (5, -3) from the centre. The last one goes a
  // pixel further along the same slope, which suits lines that leave out their end pixel, as GDI's
  // do.
  const ui::Point chevron[] = {{cx - dx, cy - dy}, {cx, cy + dy}, {cx + dx + 1, cy - dy - 1}};
  dc.polyline(chevron, face.enabled ? palette::kTextMuted : palette::kBorder, penWidth);
}

// For a 100 by 24 rectangle at scale 1 and text 16 high the result is 7, 4, 93, 20. Text 30 high
// is held to 1 and 23, which leaves the frame's pixel rows free. A control narrower than the
// padding gives an empty width, not a negative one.
Rect themedEditTextRect(const Rect& rect, int textHeight, float scale) {
  const int pad = themed_control_painters_local::lroundScaled(7, scale);
  Rect r = rect;
  r.left += pad;
  r.right = std::max(r.left, r.right - pad);
  r.top += std::max(1, (rect.bottom - rect.top - textHeight) / 2);
  r.bottom = std::max(r.top, std::min(rect.bottom - 1, r.top + textHeight));
  return r;
}

// Fills four bands around the client area and leaves the inside to the edit control. Both
// rectangles must be in the same coordinates.
void paintThemedEditFrame(Dc& dc, const Rect& window, const Rect& client, bool disabled, bool readOnly, bool focused) {
  const ui::ColorRef fill = disabled || readOnly ? palette::kFieldDisabled : palette::kField;
  // Everything of the window outside the client area.
  dc.fillRect(Rect{window.left, window.top, window.right, client.top}, fill);
  dc.fillRect(Rect{window.left, client.bottom, window.right, window.bottom}, fill);
  dc.fillRect(Rect{window.left, client.top, client.left, client.bottom}, fill);
  dc.fillRect(Rect{client.right, client.top, window.right, client.bottom}, fill);
  // Focus wins over disabled. Read-only changes the fill above but not the border.
  dc.frameRect(window, focused ? palette::kAccent : disabled ? palette::kRaisedHot : palette::kBorder);
}

void paintThemedList(Dc& dc, const Rect& rect, const ThemedList& list) {
  dc.fillRect(rect, list.isDropList ? palette::kRaised : palette::kField);
  const FontHandle previous = dc.selectFont(list.font);
  dc.setBackgroundMode(ui::BackgroundMode::transparent);
  // Read after the font is selected, because the metrics are those of the selected font.
  const int textHeight = dc.textMetrics().height;
  for (std::size_t i = 0; i < list.rows.size(); ++i) {
    const ThemedListRow& row = list.rows[i];
    // Relies on rows being ordered from top to bottom; the first one below the list ends the loop.
    if (row.rect.top >= rect.bottom) break;
    if (row.selected) dc.fillRect(row.rect, list.isDropList ? palette::kAccentPressed : palette::kSelection);
    // A caretRow of -1 matches no row, so no caret frame is drawn.
    if (list.multiSelect && list.focused && static_cast<int>(i) == list.caretRow) dc.frameRect(row.rect, palette::kBorder);
    ui::ColorRef colour = palette::kText;
    // Disabled wins over selected. A selected row of a drop list keeps white text on its accent
    // fill.
    if (!list.enabled) {
      colour = palette::kBorder;
    } else if (row.selected && !list.isDropList) {
      colour = palette::kHeading;
    }
    dc.setTextColor(colour);
    Rect textRect{row.rect.left + themed_control_painters_local::lroundScaled(8, list.scale), row.rect.top, row.rect.right - themed_control_painters_local::lroundScaled(4, list.scale),
                  row.rect.bottom};
    // Custom tab stops need tabbedTextOut, which takes a y position, so the vertical centring is
    // worked out by hand. Other rows go through drawText, which centres and shortens them.
    if (!list.tabStops.empty() && row.text.find('\t') != std::string::npos) {
      dc.tabbedTextOut(textRect.left, (row.rect.top + row.rect.bottom - textHeight) / 2, row.text, list.tabStops,
                       textRect.left);
    } else {
      dc.drawText(row.text, textRect,
                  ui::kDtVCenter | ui::kDtSingleLine | ui::kDtExpandTabs | ui::kDtNoPrefix | ui::kDtEndEllipsis);
    }
  }
  dc.selectFont(previous);
}

}  // namespace player
