/*
 * Draws small line icons by name, plus a help-card row, a product mark and a focal-length label.
 * drawIcon finds the painter in a constant table, derives the stroke, switches the target's modes
 * under a guard and hands the painter an IconCanvas. Painters give coordinates on a 20 by 20 grid
 * with y pointing down; the canvas turns them into pixels, snapping outlines to the pixel grid and
 * leaving filled dots unsnapped. Painters keep no state, so an icon depends only on the canvas it
 * is given. The other three helpers draw or format without the canvas.
 */
#include "ui/icons.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "platform/text.h"

namespace player {

using platform::ui::Brush;
using platform::ui::GraphicsPath;
using platform::ui::Pen;
using platform::ui::PixelOffsetMode;
using platform::ui::SmoothingMode;

namespace {
namespace icons_local {

// Fixed red of the record and recording icons, which ignore the colour passed to drawIcon.
constexpr ColorRef kRecordRed = platform::ui::rgb(226, 64, 52);

float radians(float degrees) { return degrees * std::numbers::pi_v<float> / 180.0f; }

// Rounds half away from zero.
float roundAway(float v) { return std::round(v); }

}  // namespace icons_local
}  // namespace

// --- The canvas -----------------------------------------------------------------------------------

float IconCanvas::snapX(float v) const { return icons_local::roundAway(scale_ * v - offset_) + originX_ + offset_; }
float IconCanvas::snapY(float v) const { return icons_local::roundAway(scale_ * v - offset_) + originY_ + offset_; }

void IconCanvas::line(float x1, float y1, float x2, float y2) const {
  target_.drawLine(pen_, {snapX(x1), snapY(y1)}, {snapX(x2), snapY(y2)});
}

// Points past kMaxPolylinePoints are dropped silently, so a longer outline would lose its tail.
// The longest one here is the seven-point outline in iconSelect.
void IconCanvas::polyline(std::span<const PointF> points, bool closed) const {
  std::array<PointF, kMaxPolylinePoints> snapped{};
  const std::size_t count = std::min(points.size(), kMaxPolylinePoints);
  for (std::size_t i = 0; i < count; ++i) snapped[i] = {snapX(points[i].x), snapY(points[i].y)};
  const std::span<const PointF> used(snapped.data(), count);
  if (closed) {
    target_.drawPolygon(pen_, used);
  } else {
    target_.drawLines(pen_, used);
  }
}

void IconCanvas::roundedRect(float left, float top, float right, float bottom, float radius) const {
  const float l = snapX(left);
  const float t = snapY(top);
  const float r = snapX(right);
  const float b = snapY(bottom);
  const float w = r - l;
  const float h = b - t;
  // The radius is held to half the shorter side so that the arcs cannot overlap, and below half a
  // pixel the corners are drawn square. The 0.5-unit radius in iconMemory therefore gives square
  // corners once the scale is under 1.
  const float rad = std::min(scale_ * radius, std::min(w, h) / 2.0f);
  if (rad < 0.5f) {
    target_.drawRectangle(pen_, {l, t, w, h});
    return;
  }
  const float d = 2.0f * rad;
  GraphicsPath path;
  // Angles are in degrees and grow clockwise from the right, as y points down. The arcs go round
  // the corners in that same order, so each ends where the next side starts; another order would
  // draw lines across the shape.
  path.addArc({l, t, d, d}, 180, 90);
  path.addArc({r - d, t, d, d}, 270, 90);
  path.addArc({r - d, b - d, d, d}, 0, 90);
  path.addArc({l, b - d, d, d}, 90, 90);
  path.closeFigure();
  target_.drawPath(pen_, path);
}

// The box around a circle of radius h. Its edges snap separately, so width and height can differ
// by a pixel, and each side is at least one pixel so that a tiny circle does not collapse.
RectF IconCanvas::snapRect(float cx, float cy, float h) const {
  const float left = snapX(cx - h);
  const float top = snapY(cy - h);
  const float right = snapX(cx + h);
  const float bottom = snapY(cy + h);
  return {left, top, std::max(right, left + 1.0f) - left, std::max(bottom, top + 1.0f) - top};
}

void IconCanvas::circle(float cx, float cy, float r) const { target_.drawEllipse(pen_, snapRect(cx, cy, r)); }

void IconCanvas::arc(float cx, float cy, float r, float startAngle, float sweepAngle) const {
  target_.drawArc(pen_, snapRect(cx, cy, r), startAngle, sweepAngle);
}

// The tip lies on the circle at the given angle, the base sits size units back along the tangent,
// and the wings spread 0.85 size to each side along the radius. Direction 1 points clockwise, -1
// the other way. At angle 0 with direction 1 the tip is (cx + r, cy) and the base lies size above
// it, so the head points down.
void IconCanvas::arrowHead(float cx, float cy, float r, float angleDegrees, float direction, float size) const {
  const float a = icons_local::radians(angleDegrees);
  const PointF tip{cx + r * std::cos(a), cy + r * std::sin(a)};
  const PointF base{tip.x + direction * size * std::sin(a), tip.y - direction * size * std::cos(a)};
  const PointF wingOffset{0.85f * size * std::cos(a), 0.85f * size * std::sin(a)};
  polyline({{base.x + wingOffset.x, base.y + wingOffset.y}, tip, {base.x - wingOffset.x, base.y - wingOffset.y}},
           false);
}

// The dot keeps its exact place, but a radius under 0.75 pixel is raised to that so it stays
// visible: radius 1 at scale 0.7 would give 0.7.
void IconCanvas::fillDot(float x, float y, float radius, ColorRef color) const {
  const float cx = scale_ * x + originX_;
  const float cy = scale_ * y + originY_;
  const float r = std::max(scale_ * radius, 0.75f);
  const Brush brush = Brush::solid(platform::ui::argbOf(color));
  target_.fillEllipse(brush, {cx - r, cy - r, 2 * r, 2 * r});
}

void IconCanvas::penDot(float x, float y, float radius) const {
  // The canvas pen is always a solid colour; its colour without the alpha.
  const std::uint32_t argb = pen_.argb;
  fillDot(x, y, radius,
          platform::ui::rgb(static_cast<int>((argb >> 16) & 0xFF), static_cast<int>((argb >> 8) & 0xFF),
                            static_cast<int>(argb & 0xFF)));
}

// dy moves the glyph down in grid units: 0 centres it for iconCamera, and 2.5 puts its body at 8
// to 17, below the plus sign of iconCameraAdd.
void IconCanvas::cameraGlyph(float dy) const {
  roundedRect(2.5f, dy + 5.5f, 12.5f, dy + 14.5f, 2);
  polyline({{12.5f, dy + 8.5f}, {17.5f, dy + 6.5f}, {17.5f, dy + 13.5f}, {12.5f, dy + 11.5f}}, true);
}

// --- The icons ------------------------------------------------------------------------------------

namespace {
namespace icons_local {

using C = const IconCanvas&;

void folderOutline(C c) {
  c.polyline({{2.5f, 4.5f}, {7.5f, 4.5f}, {9.5f, 6.5f}, {17.5f, 6.5f}, {17.5f, 15.5f}, {2.5f, 15.5f}}, true);
}

void screenFrame(C c) { c.roundedRect(2.5f, 4, 17.5f, 16, 2); }

void iconSelect(C c) {
  c.polyline({{5, 2.5f}, {5, 16}, {8.5f, 12.8f}, {10.8f, 17.5f}, {13, 16.5f}, {10.8f, 11.8f}, {15.5f, 11.8f}}, true);
}
void iconPicker(C c) {
  c.polyline({{3, 17}, {3, 14.8f}, {10, 7.8f}, {12.2f, 10}, {5.2f, 17}}, true);
  c.line(8.6f, 6.4f, 13.6f, 11.4f);
  c.line(11.1f, 8.9f, 12.7f, 7.3f);
  c.circle(14.5f, 5.5f, 2.5f);
}
void iconFocus(C c) {
  c.circle(10, 10, 5.5f);
  c.line(10, 2.5f, 10, 6);
  c.line(10, 14, 10, 17.5f);
  c.line(2.5f, 10, 6, 10);
  c.line(14, 10, 17.5f, 10);
  c.penDot(10, 10, 1.25f);
}
void iconLight(C c) {
  // The sweep from 135 degrees over the top ends at 405, that is 45. The arc's ends fall at x = 10
  // ± 5.5 × 0.707, about 6.1 and 13.9, where the polyline below starts and stops, so a new radius
  // means moving those points too.
  c.arc(10, 8, 5.5f, 135, 270);
  c.polyline({{6.1f, 11.9f}, {7.5f, 13.5f}, {12.5f, 13.5f}, {13.9f, 11.9f}}, false);
  c.line(8, 16.5f, 12, 16.5f);
}
void iconCameraAdd(C c) {
  c.cameraGlyph(2.5f);
  c.line(13, 4, 17, 4);
  c.line(15, 2, 15, 6);
}
void iconCamera(C c) { c.cameraGlyph(0); }
void iconSceneState(C c) {
  c.polyline({{10, 2.5f}, {17.5f, 6.5f}, {10, 10.5f}, {2.5f, 6.5f}}, true);
  c.polyline({{2.5f, 10}, {10, 14}, {17.5f, 10}}, false);
  c.polyline({{2.5f, 13.5f}, {10, 17.5f}, {17.5f, 13.5f}}, false);
}
void iconMove(C c) {
  c.line(10, 2.5f, 10, 17.5f);
  c.line(2.5f, 10, 17.5f, 10);
  c.polyline({{7.5f, 5}, {10, 2.5f}, {12.5f, 5}}, false);
  c.polyline({{7.5f, 15}, {10, 17.5f}, {12.5f, 15}}, false);
  c.polyline({{5, 7.5f}, {2.5f, 10}, {5, 12.5f}}, false);
  c.polyline({{15, 7.5f}, {17.5f, 10}, {15, 12.5f}}, false);
}
void iconRotate(C c) {
  c.arc(10, 10.5f, 6.5f, -60, 300);
  c.arrowHead(10, 10.5f, 6.5f, 240, 1, 2.6f);
}
void iconScale(C c) {
  c.roundedRect(2.5f, 8.5f, 11.5f, 17.5f, 1.5f);
  c.line(8.5f, 11.5f, 17, 3);
  c.polyline({{12, 3}, {17, 3}, {17, 8}}, false);
}
void iconPlace(C c) {
  c.line(10, 2.5f, 10, 12.5f);
  c.polyline({{6.5f, 9}, {10, 12.5f}, {13.5f, 9}}, false);
  c.line(3, 16.5f, 17, 16.5f);
}
void iconPublish(C c) {
  screenFrame(c);
  c.polyline({{8.5f, 7.5f}, {8.5f, 12.5f}, {12.75f, 10}}, true);
}
void iconTeapot(C c) {
  // The body is an ellipse of 10 by 8.5 units, which circle cannot draw, so its edges are snapped
  // here and it goes to the target directly.
  const float left = c.snapX(5);
  const float top = c.snapY(8);
  const float right = c.snapX(15);
  const float bottom = c.snapY(16.5f);
  c.target().drawEllipse(c.pen(), {left, top, right - left, bottom - top});
  c.arc(10, 8, 2, 180, 180);
  c.line(7, 8, 13, 8);
  c.polyline({{5.4f, 10.8f}, {2.5f, 8}, {5.3f, 13.8f}}, false);
  c.arc(15, 12.25f, 2.25f, -90, 180);
}
void iconSnapshot(C c) {
  c.roundedRect(2.5f, 6, 17.5f, 16, 2);
  c.polyline({{6.5f, 6}, {7.75f, 3.75f}, {12.25f, 3.75f}, {13.5f, 6}}, false);
  c.circle(10, 11, 3);
}
void iconPin(C c) {
  c.line(6.5f, 2.5f, 13.5f, 2.5f);
  c.polyline({{8, 2.5f}, {8, 8}, {5, 11.5f}, {15, 11.5f}, {12, 8}, {12, 2.5f}}, false);
  c.line(10, 11.5f, 10, 17.5f);
}
void iconHome(C c) {
  c.polyline({{2.5f, 9.5f}, {10, 3}, {17.5f, 9.5f}}, false);
  c.polyline({{4.5f, 8}, {4.5f, 17}, {15.5f, 17}, {15.5f, 8}}, false);
  c.polyline({{8.25f, 17}, {8.25f, 12.5f}, {11.75f, 12.5f}, {11.75f, 17}}, false);
}
void iconStateEnv(C c) {
  c.line(2.5f, 13.5f, 17.5f, 13.5f);
  c.arc(10, 13.5f, 4.5f, 180, 180);
  c.line(6, 16.5f, 14, 16.5f);
  // The three rays start 6.5 units from the arc's centre (10, 13.5); for the slanted ones that is
  // 6.5 × 0.707 = 4.6 on each axis.
  c.line(10, 7, 10, 5);
  c.line(14.6f, 8.9f, 16, 7.5f);
  c.line(5.4f, 8.9f, 4, 7.5f);
}
void iconNavigation(C c) {
  c.circle(10, 10, 7);
  c.polyline({{10, 5}, {12, 10}, {10, 15}, {8, 10}}, true);
}
void iconStill(C c) {
  screenFrame(c);
  c.polyline({{5, 13.5f}, {8.5f, 9.5f}, {11, 12}, {12.5f, 10.5f}, {15, 13.5f}}, false);
  c.circle(13, 7.25f, 1.25f);
}
void iconFolder(C c) { folderOutline(c); }
void iconFolderAdd(C c) {
  folderOutline(c);
  c.line(7.5f, 11, 12.5f, 11);
  c.line(10, 8.5f, 10, 13.5f);
}
void iconQuality(C c) {
  constexpr float rows[] = {5.5f, 10, 14.5f};
  constexpr float knobs[] = {13, 7, 11};
  for (int i = 0; i < 3; ++i) {
    const float y = rows[i];
    const float knob = knobs[i];
    // Each track stops 2.25 units from the knob's centre, half a unit outside its 1.75 radius, so
    // no line enters the open circle. In the second row the knob is at 7, and the pieces are 2.5
    // to 4.75 and 9.25 to 17.5.
    c.line(2.5f, y, knob - 2.25f, y);
    c.line(knob + 2.25f, y, 17.5f, y);
    c.circle(knob, y, 1.75f);
  }
}
void iconResolution(C c) {
  screenFrame(c);
  c.roundedRect(5, 9.5f, 10, 13.5f, 1);
  c.line(11.5f, 8, 14.5f, 6.5f);
  c.polyline({{12.5f, 6}, {14.5f, 6.5f}, {13.75f, 8.5f}}, false);
}
// A padlock: the body with its keyhole, and a shackle whose arc is centred at arcY; its left leg
// runs up from the body to leftTop, its right leg from rightBottom up to rightTop.
void padlock(C c, float leftTop, float rightBottom, float rightTop, float arcY) {
  c.roundedRect(4.5f, 9, 15.5f, 17.5f, 1.5f);
  c.line(7, 9, 7, leftTop);
  c.line(13, rightBottom, 13, rightTop);
  c.arc(10, arcY, 3, 180, 180);
  c.line(10, 12, 10, 14.5f);
}
void iconLock(C c) { padlock(c, 6.5f, 9, 6.5f, 6.5f); }
// The right leg is a stub from 5.5 to 6 that ends 3 units above the body's top at 9, which leaves
// the shackle open; in iconLock both legs reach the body.
void iconUnlock(C c) { padlock(c, 5.5f, 5.5f, 6, 5.5f); }
void iconFit(C c) {
  c.polyline({{2.5f, 7}, {2.5f, 2.5f}, {7, 2.5f}}, false);
  c.polyline({{13, 2.5f}, {17.5f, 2.5f}, {17.5f, 7}}, false);
  c.polyline({{17.5f, 13}, {17.5f, 17.5f}, {13, 17.5f}}, false);
  c.polyline({{7, 17.5f}, {2.5f, 17.5f}, {2.5f, 13}}, false);
  c.line(5, 5, 8, 8);
  c.line(15, 5, 12, 8);
  c.line(15, 15, 12, 12);
  c.line(5, 15, 8, 12);
}
void iconClapper(C c) {
  c.roundedRect(2.5f, 9, 17.5f, 17, 1.5f);
  c.polyline({{2.5f, 9}, {17.2f, 5.3f}, {16.57f, 2.78f}, {1.87f, 6.48f}}, true);
  c.line(7.35f, 7.78f, 8.19f, 4.89f);
  c.line(12.2f, 6.56f, 13.04f, 3.67f);
}
void iconFirst(C c) {
  c.line(5, 4.5f, 5, 15.5f);
  c.polyline({{15, 4.5f}, {15, 15.5f}, {7.5f, 10}}, true);
}
void iconLast(C c) {
  c.line(15, 4.5f, 15, 15.5f);
  c.polyline({{5, 4.5f}, {5, 15.5f}, {12.5f, 10}}, true);
}
void iconPlay(C c) { c.polyline({{6, 3.5f}, {6, 16.5f}, {16.5f, 10}}, true); }
void iconPause(C c) {
  c.line(7.5f, 4.5f, 7.5f, 15.5f);
  c.line(12.5f, 4.5f, 12.5f, 15.5f);
}
void iconLoop(C c) {
  c.line(3, 9.5f, 3, 8.5f);
  c.arc(6, 8.5f, 3, 180, 90);
  c.line(6, 5.5f, 16.5f, 5.5f);
  c.polyline({{14, 3}, {16.5f, 5.5f}, {14, 8}}, false);
  // The lower half is the upper one turned by 180 degrees about (10, 10), so (3, 9.5) becomes (17,
  // 10.5). A change to one half needs its counterpart in the other.
  c.line(17, 10.5f, 17, 11.5f);
  c.arc(14, 11.5f, 3, 0, 90);
  c.line(14, 14.5f, 3.5f, 14.5f);
  c.polyline({{6, 12}, {3.5f, 14.5f}, {6, 17}}, false);
}
void iconRecord(C c) { c.fillDot(10, 10, 3.75f, kRecordRed); }
void iconDot(C c) { c.penDot(10, 10, 3.75f); }
void iconRecording(C c) {
  // Scaled but not snapped.
  const float s = c.unitScale();
  const float l = s * 6.5f + c.originX();
  const float t = s * 6.5f + c.originY();
  const float r = s * 13.5f + c.originX();
  const float b = s * 13.5f + c.originY();
  // The corner diameter is 3 units, under the same half-side limit as in roundedRect. That method
  // strokes with the pen and snaps, while this square is filled, so the path is built here.
  const float d = 2.0f * std::min(s * 1.5f, std::min(r - l, b - t) / 2.0f);
  GraphicsPath path;
  path.addArc({l, t, d, d}, 180, 90);
  path.addArc({r - d, t, d, d}, 270, 90);
  path.addArc({r - d, b - d, d, d}, 0, 90);
  path.addArc({l, b - d, d, d}, 90, 90);
  path.closeFigure();
  c.target().fillPath(Brush::solid(platform::ui::argbOf(kRecordRed)), path);
}
void iconObject(C c) {
  c.polyline({{10, 2.5f}, {16.5f, 6.25f}, {16.5f, 13.75f}, {10, 17.5f}, {3.5f, 13.75f}, {3.5f, 6.25f}}, true);
  c.polyline({{3.5f, 6.25f}, {10, 10}, {16.5f, 6.25f}}, false);
  c.line(10, 10, 10, 17.5f);
}
void iconSun(C c) {
  c.circle(10, 10, 3.5f);
  for (int i = 0; i < 8; ++i) {
    const float a = radians(45.0f * static_cast<float>(i));
    c.line(10 + 6 * std::cos(a), 10 + 6 * std::sin(a), 10 + 7.75f * std::cos(a), 10 + 7.75f * std::sin(a));
  }
}
// Two arcs of 130 degrees, half a turn apart, with a 50-degree gap after each. The arrowheads sit
// where the sweeps end, at 200 + 130 = 330 and 20 + 130 = 150, and must move with them.
void iconUpdate(C c) {
  c.arc(10, 10, 6.5f, 200, 130);
  c.arrowHead(10, 10, 6.5f, 330, 1, 2.6f);
  c.arc(10, 10, 6.5f, 20, 130);
  c.arrowHead(10, 10, 6.5f, 150, 1, 2.6f);
}
void iconDelete(C c) {
  c.line(3, 5.5f, 17, 5.5f);
  c.polyline({{7.5f, 5.5f}, {7.5f, 3}, {12.5f, 3}, {12.5f, 5.5f}}, false);
  c.polyline({{4.75f, 5.5f}, {5.5f, 17}, {14.5f, 17}, {15.25f, 5.5f}}, false);
  c.line(8.25f, 8.5f, 8.25f, 14);
  c.line(11.75f, 8.5f, 11.75f, 14);
}
void iconSearch(C c) {
  c.circle(8.5f, 8.5f, 5.5f);
  c.line(12.5f, 12.5f, 17, 17);
}
void iconFilter(C c) {
  c.polyline({{2.5f, 4}, {17.5f, 4}, {11.5f, 11}, {11.5f, 16.5f}, {8.5f, 15}, {8.5f, 11}}, true);
}
void iconSort(C c) {
  c.line(3, 5, 10, 5);
  c.line(3, 10, 8.5f, 10);
  c.line(3, 15, 7, 15);
  c.line(14.5f, 3.5f, 14.5f, 16.5f);
  c.polyline({{12, 14}, {14.5f, 16.5f}, {17, 14}}, false);
}
void iconListerSplit(C c) {
  c.roundedRect(2.5f, 3.5f, 17.5f, 16.5f, 2);
  c.line(12, 3.5f, 12, 16.5f);
  for (float y : {7.0f, 10.0f, 13.0f}) c.line(14.25f, y, 15.25f, y);
}
void iconLog(C c) {
  c.roundedRect(4.5f, 2.5f, 15.5f, 17.5f, 2);
  c.line(7.5f, 7, 12.5f, 7);
  c.line(7.5f, 10, 12.5f, 10);
  c.line(7.5f, 13, 10.5f, 13);
}
void iconClock(C c) {
  c.circle(10, 11, 6.5f);
  c.polyline({{10, 7.5f}, {10, 11}, {12.5f, 12.5f}}, false);
  c.line(8, 2.5f, 12, 2.5f);
  c.line(10, 2.5f, 10, 4.5f);
}
void iconMemory(C c) {
  c.roundedRect(2.5f, 5.5f, 17.5f, 13.5f, 1.5f);
  c.roundedRect(5.5f, 8.5f, 14.5f, 10.5f, 0.5f);
  for (float x : {5.0f, 8.33f, 11.67f, 15.0f}) c.line(x, 13.5f, x, 16);
}
void iconGpu(C c) {
  c.line(2.5f, 3.5f, 2.5f, 17);
  c.roundedRect(4.5f, 5, 17.5f, 14, 1.5f);
  c.circle(12.5f, 9.5f, 2.5f);
  c.polyline({{7, 14}, {7, 16.5f}, {13, 16.5f}, {13, 14}}, false);
}
void iconWalk(C c) {
  c.circle(10, 4, 1.75f);
  c.line(10, 6.5f, 10, 11.5f);
  c.line(10, 11.5f, 7.25f, 17);
  c.line(10, 11.5f, 12.75f, 17);
  c.line(6.5f, 9, 13.5f, 9);
}
void iconHelp(C c) {
  c.circle(10, 10, 7.5f);
  // The hook ends at 180 + 225 = 405, or 45 degrees, which is (10 + 1.77, 8 + 1.77), and the stem
  // starts there.
  c.arc(10, 8, 2.5f, 180, 225);
  c.line(11.77f, 9.77f, 10, 11.5f);
  c.line(10, 11.5f, 10, 12);
  c.penDot(10, 14.5f, 1);
}
void iconFullscreen(C c) {
  c.polyline({{3, 7}, {3, 3}, {7, 3}}, false);
  c.polyline({{13, 3}, {17, 3}, {17, 7}}, false);
  c.polyline({{17, 13}, {17, 17}, {13, 17}}, false);
  c.polyline({{7, 17}, {3, 17}, {3, 13}}, false);
}
void iconFullscreenExit(C c) {
  c.polyline({{3, 7}, {7, 7}, {7, 3}}, false);
  c.polyline({{13, 3}, {13, 7}, {17, 7}}, false);
  c.polyline({{17, 13}, {13, 13}, {13, 17}}, false);
  c.polyline({{7, 17}, {7, 13}, {3, 13}}, false);
}
void iconClose(C c) {
  c.line(4.5f, 4.5f, 15.5f, 15.5f);
  c.line(15.5f, 4.5f, 4.5f, 15.5f);
}
void iconChevronLeft(C c) { c.polyline({{12, 4.5f}, {7, 10}, {12, 15.5f}}, false); }
void iconChevronRight(C c) { c.polyline({{8, 4.5f}, {13, 10}, {8, 15.5f}}, false); }

constexpr IconRow row(std::u16string_view name, IconPainter painter) { return {name, name.size(), painter}; }

// Names are matched exactly, so the k3_ prefix counts where a row has it. The size is written out:
// adding a row without raising 54 does not compile.
constexpr std::array<IconRow, 54> kIconTable = {{
    row(u"select", iconSelect),
    row(u"picker", iconPicker),
    row(u"k3_focus", iconFocus),
    row(u"k3_light", iconLight),
    row(u"k3_camera_add", iconCameraAdd),
    row(u"camera", iconCamera),
    row(u"k3_scene_state", iconSceneState),
    row(u"move", iconMove),
    row(u"rotate", iconRotate),
    row(u"scale", iconScale),
    row(u"place", iconPlace),
    row(u"publish", iconPublish),
    row(u"k3_teapot", iconTeapot),
    row(u"k3_snapshot", iconSnapshot),
    row(u"k3_pin", iconPin),
    row(u"k3_home", iconHome),
    row(u"k3_state_env", iconStateEnv),
    row(u"k3_navigation", iconNavigation),
    row(u"k3_still", iconStill),
    row(u"k3_folder", iconFolder),
    row(u"folder_add", iconFolderAdd),
    row(u"k3_quality", iconQuality),
    row(u"k3_resolution", iconResolution),
    row(u"lock", iconLock),
    row(u"unlock", iconUnlock),
    row(u"fit", iconFit),
    row(u"clapper", iconClapper),
    row(u"first", iconFirst),
    row(u"last", iconLast),
    row(u"k3_play", iconPlay),
    row(u"k3_pause", iconPause),
    row(u"loop", iconLoop),
    row(u"record", iconRecord),
    row(u"dot", iconDot),
    row(u"recording", iconRecording),
    row(u"object", iconObject),
    row(u"sun", iconSun),
    row(u"k3_update", iconUpdate),
    row(u"k3_delete", iconDelete),
    row(u"k3_search", iconSearch),
    row(u"k3_filter", iconFilter),
    row(u"k3_sort", iconSort),
    row(u"k3_lister_split", iconListerSplit),
    row(u"k3_log", iconLog),
    row(u"k3_clock", iconClock),
    row(u"k3_memory", iconMemory),
    row(u"k3_gpu", iconGpu),
    row(u"walk", iconWalk),
    row(u"help", iconHelp),
    row(u"fullscreen", iconFullscreen),
    row(u"fullscreen_exit", iconFullscreenExit),
    row(u"close", iconClose),
    row(u"chevron_left", iconChevronLeft),
    row(u"chevron_right", iconChevronRight),
}};

// Restores the graphics' smoothing and pixel-offset modes when the icon is done (or throws).
class ModeGuard {
 public:
  // Reads the modes at construction, so the guard has to exist before they are changed. It holds
  // the graphics by reference and must not outlive it.
  explicit ModeGuard(Graphics& g) : g_(g), smoothing_(g.smoothingMode()), offset_(g.pixelOffsetMode()) {}
  ~ModeGuard() {
    g_.setSmoothingMode(smoothing_);
    g_.setPixelOffsetMode(offset_);
  }
  ModeGuard(const ModeGuard&) = delete;
  ModeGuard& operator=(const ModeGuard&) = delete;

 private:
  Graphics& g_;
  SmoothingMode smoothing_;
  PixelOffsetMode offset_;
};

}  // namespace icons_local
}  // namespace

std::span<const IconRow> iconTable() { return icons_local::kIconTable; }

IconPainter findIconPainter(std::u16string_view name) {
  // One trailing .png is cut, in lower case only, so "move.png" finds move, while a bare ".png"
  // stays whole and matches no row. An unknown name gives null, which drawIcon tests for.
  if (name.size() > 4 && name.ends_with(u".png")) name.remove_suffix(4);
  for (const IconRow& r : icons_local::kIconTable) {
    if (r.nameLength == name.size() && r.name == name) return r.painter;
  }
  return nullptr;
}

IconStroke iconStroke(float strokeWeight) {
  // The width is 1.5 pixels per unit of weight, cut to half-pixel steps and never below 1.5.
  // Weight 1 gives floor(3.25) / 2 = 1.5, weight 1.5 gives floor(4.75) / 2 = 2, and weight 2 gives
  // 3.
  const float w = std::max(std::floor(3.0f * strokeWeight + 0.25f) / 2.0f, 1.5f);
  // The whole part of the width decides: odd (1.5 or 3) takes pixel centres, even (2 or 2.5) pixel
  // edges. The later widening of 1.5 to 1.55 does not affect it.
  const float offset = (static_cast<long long>(std::floor(w)) % 2 == 1) ? 0.5f : 0.0f;
  return {w == 1.5f ? 1.55f : w, offset};
}

bool drawIcon(Graphics& target, std::u16string_view name, float x, float y, float size, float strokeWeight,
              ColorRef color) {
  const IconPainter painter = findIconPainter(name);
  if (painter == nullptr) return false;
  // Created after the lookup, so an unknown name leaves the target untouched, and before the
  // setters, so the caller's modes are the ones saved. Half offset puts pixel centres at .5
  // coordinates, which the snapping counts on.
  icons_local::ModeGuard guard(target);
  target.setSmoothingMode(SmoothingMode::antiAlias);
  target.setPixelOffsetMode(PixelOffsetMode::half);
  const IconStroke stroke = iconStroke(strokeWeight);
  // Position and size are rounded to whole pixels first; a size of 24 gives a scale of 1.2.
  const IconCanvas canvas(target, std::round(x), std::round(y), std::round(size) / 20.0f, stroke.halfPixelOffset,
                          Pen::round(platform::ui::argbOf(color), stroke.width));
  painter(canvas);
  return true;
}

namespace {
namespace icons_local {

// The description's font, or a smaller size of it (made here, owned by the caller) when the text would
// end right of the limit in it; the fonts that stand in for the card's face run wider than it.
platform::ui::FontHandle fittedFont(platform::ui::FontHandle font, std::string_view text, float room) {
  // A null result tells the caller to keep its own font: there is no font to measure, no room at
  // all, or the text already fits.
  if (font == nullptr || room <= 0.0f) return nullptr;
  const platform::ui::TextMeasurer& measurer = platform::ui::textMeasurer();
  platform::ui::LogFont logFont = font->logFont();
  if (static_cast<float>(measurer.width(logFont, text)) <= room) return nullptr;
  int pixels = std::abs(logFont.height);
  const int sign = logFont.height < 0 ? -1 : 1;
  // Goes down a pixel at a time, at least once because the current size is known to be too wide,
  // and stops at 6 even if the text still does not fit. A height of -16 tries -15, -14 and so on
  // to -6, keeping its sign.
  do {
    --pixels;
    logFont.height = sign * pixels;
  } while (pixels > 6 && static_cast<float>(measurer.width(logFont, text)) > room);
  return platform::ui::createFont(logFont);
}

}  // namespace icons_local
}  // namespace

// Without graphics nothing is drawn but y still moves down by 20 scaled units, so the same calls
// can measure the card's height. A descriptionRight of 0 or less turns font fitting off.
float drawHelpRow(HelpCardState& state, const HelpRow& row) {
  if (state.graphics != nullptr) {
    state.graphics->drawString(row.key, state.keyFont, {28 * state.scale, state.y}, state.keyBrush);
    const float left = 230 * state.scale;
    const platform::ui::FontHandle fitted =
        state.descriptionRight > 0.0f ? icons_local::fittedFont(state.descriptionFont, row.description, state.descriptionRight - left)
                                      : nullptr;
    state.graphics->drawString(row.description, fitted != nullptr ? fitted : state.descriptionFont, {left, state.y},
                               state.descriptionBrush);
    if (fitted != nullptr) platform::ui::deleteFont(fitted);
  }
  state.y += 20 * state.scale;
  return state.y;
}

void drawProductMark(Graphics& target, float x, float y, float size) {
  // size is the ring's outer diameter: 52 units plus the 6-unit pen make 58.
  const float u = size / 58.0f;
  Pen ring = Pen::solid(platform::ui::argbOf(platform::ui::rgb(242, 242, 242)), 6 * u);
  ring.startCap = ring.endCap = platform::ui::LineCap::round;
  // The tail is 2 units wide but at least one pixel, a floor that takes effect below a size of 29.
  Pen tail = Pen::solid(platform::ui::argbOf(platform::ui::rgb(232, 125, 13)), std::max(2 * u, 1.0f));
  tail.startCap = tail.endCap = platform::ui::LineCap::round;
  // The ring's centre lies up and left of (x, y) so that the whole mark is about centred there:
  // the ring reaches 21 + 26 + 3 = 50 units to the left, the tail about as far to the right.
  const PointF m{x - 21 * u, y - 13 * u};
  target.drawEllipse(ring, {m.x - 26 * u, m.y - 26 * u, 52 * u, 52 * u});
  target.drawLine(ring, {m.x + 12 * u, m.y + 12 * u}, {m.x + 40 * u, m.y + 32 * u});
  target.drawLine(tail, {m.x + 44 * u, m.y + 35 * u}, {m.x + 70 * u, m.y + 54 * u});
}

std::u16string focalLengthLabel(float millimetres) {
  // A length that is not a number shows as 0 rather than an undefined conversion.
  const double rounded = std::isfinite(millimetres) ? std::round(static_cast<double>(millimetres)) : 0.0;
  // The clamp keeps a huge length within the range of a 64-bit integer, where the cast is defined.
  // A length of 49.6 gives 50.
  const std::string number = platform::formatInt(static_cast<std::int64_t>(std::clamp(rounded, -1e15, 1e15)));
  std::u16string label(number.begin(), number.end());
  label += u" mm  \u25BE";
  return label;
}

}  // namespace player
