#pragma once

// The window's vector icons and the painters that share their drawing context: icons looked up by
// name and drawn on a 20 by 20 design grid with every point snapped to the pixel grid, the rows of
// the help card, the product mark and the text of the focal-length control.

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "platform/ui_graphics.h"

namespace player {

using platform::ui::ColorRef;
using platform::ui::Graphics;
using platform::ui::PointF;
using platform::ui::RectF;

// The drawing context of one icon: grid units to pixels, with snapping.
class IconCanvas {
 public:
  static constexpr std::size_t kMaxPolylinePoints = 16;

  IconCanvas(Graphics& target, float originX, float originY, float unitScale, float halfPixelOffset,
             const platform::ui::Pen& pen)
      : target_(target), originX_(originX), originY_(originY), scale_(unitScale), offset_(halfPixelOffset),
        pen_(pen) {}

  Graphics& target() const { return target_; }
  float originX() const { return originX_; }
  float originY() const { return originY_; }
  float unitScale() const { return scale_; }
  float halfPixelOffset() const { return offset_; }
  const platform::ui::Pen& pen() const { return pen_; }

  // A grid coordinate as a snapped pixel coordinate.
  float snapX(float v) const;
  float snapY(float v) const;

  void line(float x1, float y1, float x2, float y2) const;
  // Draws at most kMaxPolylinePoints points; closed draws a polygon.
  void polyline(std::span<const PointF> points, bool closed) const;
  void polyline(std::initializer_list<PointF> points, bool closed) const {
    polyline(std::span<const PointF>(points.begin(), points.size()), closed);
  }
  void roundedRect(float left, float top, float right, float bottom, float radius) const;
  // The pixel box around (cx, cy) with half-size h, at least 1 px wide and high.
  RectF snapRect(float cx, float cy, float h) const;
  void circle(float cx, float cy, float r) const;
  void arc(float cx, float cy, float r, float startAngle, float sweepAngle) const;
  void arrowHead(float cx, float cy, float r, float angleDegrees, float direction, float size) const;
  void fillDot(float x, float y, float radius, ColorRef color) const;
  void penDot(float x, float y, float radius) const;
  void cameraGlyph(float dy) const;

 private:
  Graphics& target_;
  float originX_;
  float originY_;
  float scale_;
  float offset_;
  platform::ui::Pen pen_;
};

using IconPainter = void (*)(const IconCanvas&);

struct IconRow {
  std::u16string_view name;
  std::size_t nameLength;
  IconPainter painter;
};

// The icons in their fixed order.
std::span<const IconRow> iconTable();

// The painter of the named icon (a trailing ".png" is ignored), or null.
IconPainter findIconPainter(std::u16string_view name);

// Draws the named icon into the box of the given size whose top-left corner is (x, y); false (and
// nothing drawn) for an unknown name.
bool drawIcon(Graphics& target, std::u16string_view name, float x, float y, float size, float strokeWeight,
              ColorRef color);

// The pen width and half-pixel offset that drawIcon uses for a stroke weight.
struct IconStroke {
  float width;
  float halfPixelOffset;
};
IconStroke iconStroke(float strokeWeight);

// The help card's painting state: fonts, brushes, pixels per unit and the current row's top.
struct HelpCardState {
  Graphics* graphics = nullptr;
  platform::ui::FontHandle keyFont = nullptr;
  const platform::ui::Brush* keyBrush = nullptr;
  platform::ui::FontHandle descriptionFont = nullptr;
  const platform::ui::Brush* descriptionBrush = nullptr;
  float scale = 1.0f;
  float y = 0.0f;
  // Where a description must end (0: anywhere): a longer one is drawn in a smaller size of its font.
  float descriptionRight = 0.0f;
};
struct HelpRow {
  std::string key;
  std::string description;
};
// Paints the row and returns the next row's top.
float drawHelpRow(HelpCardState& state, const HelpRow& row);

// The product mark centred at (x, y).
void drawProductMark(Graphics& target, float x, float y, float size);

// "35 mm  \u25BE" for 35 (rounded half away from zero).
std::u16string focalLengthLabel(float millimetres);

}  // namespace player
