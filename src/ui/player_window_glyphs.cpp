// The glyphs of the window's icon buttons and the rounded-rectangle figures.

#include <algorithm>
#include <cmath>

#include "ui/icons.h"
#include "ui/player_window.h"

namespace player {

namespace ui = platform::ui;

// Builds rounded-rectangle outlines from quarter arcs and draws the symbol of one icon button,
// chosen by its hit id. Ids that have a named icon go to drawIcon and return at once; three others
// are stroked by hand from offsets around the button's centre, and the rest draw nothing. Two of
// the stroked glyphs use the position-and-size helper for their body. The drawing changes no
// window state; it reads only the UI scale, hotId and the fullscreen flag.
void addRoundRectPath(ui::GraphicsPath& path, float left, float top, float right, float bottom, float radius) {
  const float r = std::min(radius, std::min(right - left, bottom - top) * 0.5f);
  if (r < 0.5f) {
    path.addRectangle({left, top, right - left, bottom - top});
    return;
  }
  // Each arc is given by the box of its full circle, hence the diameter. A 100 x 40 rectangle with
  // radius 30 gets r = 20 and d = 40, so its short sides become half circles.
  const float d = 2.0f * r;
  path.startFigure();
  path.addArc({left, top, d, d}, 180.0f, 90.0f);
  path.addArc({right - d, top, d, d}, 270.0f, 90.0f);
  path.addArc({right - d, bottom - d, d, d}, 0.0f, 90.0f);
  path.addArc({left, bottom - d, d, d}, 90.0f, 90.0f);
  path.closeFigure();
}

// Callers must keep the radius within half the smaller side, or the corner boxes overlap. The
// bodies drawn below use 0.2h against sides of at least 1.1h.
void addRoundRectPathXYWH(ui::GraphicsPath& path, float x, float y, float width, float height, float radius) {
  const float d = 2.0f * radius;
  path.startFigure();
  path.addArc({x, y, d, d}, 180.0f, 90.0f);
  path.addArc({x + width - d, y, d, d}, 270.0f, 90.0f);
  path.addArc({x + width - d, y + height - d, d, d}, 0.0f, 90.0f);
  path.addArc({x, y + height - d, d, d}, 90.0f, 90.0f);
  path.closeFigure();
}

void PlayerWindow::drawButtonGlyph(Graphics& graphics, std::int32_t id, const Rect& rect, bool active) const {
  const float scale = uiScale();
  const char16_t* icon = nullptr;
  switch (id) {
    case kHitOpen: icon = u"k3_folder"; break;
    case kHitHome: icon = u"k3_home"; break;
    case kHitWalk: icon = u"walk"; break;
    case kHitControls: icon = u"help"; break;
    case kHitFullscreen: icon = ui->fullscreen ? u"fullscreen_exit" : u"fullscreen"; break;
    case kHitQuit:
    case kHitEditorClose: icon = u"close"; break;
    case kHitStripLeft: icon = u"chevron_left"; break;
    case kHitStripRight: icon = u"chevron_right"; break;
    // Leaves icon null, which sends the id on to the stroked glyphs.
    default: break;
  }
  if (icon != nullptr) {
    const float size = std::round(20.0f * scale);
    const float x = static_cast<float>(rect.left + rect.right) * 0.5f - size * 0.5f;
    const float y = static_cast<float>(rect.top + rect.bottom) * 0.5f - size * 0.5f;
    // Active wins over hover, so a switched-on button keeps its colour under the pointer.
    const ui::ColorRef color = active ? ui::rgb(232, 125, 13)
                                      : (hotId == id ? ui::rgb(255, 184, 105) : ui::rgb(171, 171, 171));
    drawIcon(graphics, icon, x, y, size, scale, color);
    return;
  }

  const float gx = static_cast<float>(rect.left + rect.right) * 0.5f;
  const float gy = static_cast<float>(rect.top + rect.bottom) * 0.5f;
  // Unit of all offsets below: 8 pixels at scale 1, 12 at scale 1.5.
  const float h = 8.0f * scale;
  const std::uint32_t accent = 0xFFFFB869;
  // Hover is not considered for stroked glyphs; only the active flag changes this pen.
  const ui::Pen pen = ui::Pen::round(active ? accent : 0xFFFFFFFF, 1.6f * scale);
  switch (id) {
    case kHitSaveView: {
      ui::GraphicsPath body;
      addRoundRectPathXYWH(body, gx - h, gy - 0.45f * h, 1.6f * h, 1.2f * h, 0.2f * h);
      graphics.drawPath(pen, body);
      graphics.drawEllipse(pen, {gx - 0.55f * h, gy - 0.2f * h, 0.7f * h, 0.7f * h});
      // Left open at the bottom: both ends lie on the body's top edge at gy - 0.45h, which closes
      // the shape.
      const PointF bump[] = {{gx - 0.65f * h, gy - 0.45f * h},
                             {gx - 0.45f * h, gy - 0.75f * h},
                             {gx - 0.05f * h, gy - 0.75f * h},
                             {gx + 0.1f * h, gy - 0.45f * h}};
      graphics.drawLines(pen, bump);
      const ui::Pen plus = ui::Pen::round(accent, 1.6f * scale);
      graphics.drawLine(plus, {gx + 0.85f * h, gy - 0.95f * h}, {gx + 0.85f * h, gy - 0.25f * h});
      graphics.drawLine(plus, {gx + 0.5f * h, gy - 0.6f * h}, {gx + 1.2f * h, gy - 0.6f * h});
      return;
    }
    case kHitVideo: {
      ui::GraphicsPath body;
      addRoundRectPathXYWH(body, gx - h, gy - 0.55f * h, 1.25f * h, 1.1f * h, 0.2f * h);
      graphics.drawPath(pen, body);
      // The body ends at gx + 0.25h, so a gap of 0.1h separates the two shapes.
      const PointF horn[] = {{gx + 0.35f * h, gy - 0.15f * h},
                             {gx + h, gy - 0.5f * h},
                             {gx + h, gy + 0.5f * h},
                             {gx + 0.35f * h, gy + 0.15f * h}};
      graphics.drawPolygon(pen, horn);
      return;
    }
    case kHitVerticalCorrection: {
      graphics.drawLine(pen, {gx - 0.45f * h, gy - 0.85f * h}, {gx - 0.45f * h, gy + 0.85f * h});
      graphics.drawLine(pen, {gx + 0.45f * h, gy - 0.85f * h}, {gx + 0.45f * h, gy + 0.85f * h});
      const ui::Pen level = ui::Pen::round(active ? 0xFFE87D0D : 0xFFABABAB, 1.2f * scale);
      graphics.drawLine(level, {gx - 1.05f * h, gy + 0.2f * h}, {gx + 1.05f * h, gy + 0.2f * h});
      return;
    }
    default:
      return;  // the widgets draw labels, not glyphs
  }
}

}  // namespace player
