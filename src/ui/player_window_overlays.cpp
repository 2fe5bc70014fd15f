// The help card and the package logo over the viewport: premultiplied images painted after the frame.

#include <algorithm>

#include "ui/icons.h"
#include "ui/player_window.h"

namespace player {

namespace ui = platform::ui;

// Two images are laid over the viewport, and both follow the same path. setHelpVisible or another
// caller triggers refreshOverlays, which works out from the UI state whether and where each one is
// shown, in window coordinates. updateOverlay then runs the given painter once into a new bitmap,
// stores it in the Overlay and invalidates the viewport areas concerned. The painters therefore
// run on a refresh, not for each frame, and a change to the help flag, the logo or the viewport
// rectangle shows only after refreshOverlays is called again.
ui::Bitmap bitmapOfUiImage(const UiImage& image);

void PlayerWindow::setHelpVisible(bool on) {
  ui->helpVisible = on;
  // The flag has to be stored before this call, which reads it. In a mode that cannot show the
  // card the flag stays set, so the card appears at a later refresh.
  refreshOverlays();
}

void PlayerWindow::refreshOverlays() {
  if (hwnd == nullptr) return;
  const Rect& V = viewportRect;
  const bool sceneShown = ui->mode == kUiModeScene && viewportShown;

  // The card keeps 20 scaled pixels free on each side and grows no larger than 640 x 670. At scale
  // 1 a 1000 x 600 viewport gives a 640 x 560 card, 180 from the left and 20 from the top.
  const int width = std::min(V.width() - scaled(40), scaled(640));
  const int height = std::min(V.height() - scaled(40), scaled(670));
  const int left = V.left + (V.width() - width) / 2;
  const int top = V.top + (V.height() - height) / 2;
  const float scale = uiScale();
  updateOverlay(helpOverlay, ui->helpVisible && (sceneShown || ui->mode == kUiModeLoading),
                {left, top, left + width, top + height},
                [this, scale](Graphics& g, int w, int h) { paintHelpCard(g, w, h, scale); });

  if (sceneShown && ui->logoImage && ui->logo.watermark) {
    const UiImage& image = *ui->logoImage;
    // The width is a percentage of the viewport's, with a lower limit, and the height follows the
    // image's proportions. For example, 10 percent of 1200 is 120, and a 400 x 100 image then
    // becomes 30 high. The inner max keeps a zero image width from dividing by zero.
    const int w = std::max(scaled(24), static_cast<int>(static_cast<float>(V.width()) * ui->logo.sizePercent / 100.0f));
    const int h = std::max(1, static_cast<int>(static_cast<double>(w) * image.height / std::max<double>(image.width, 1)));
    // The corner is matched by substring: without "right" the logo goes left, and without "top" it
    // goes to the bottom.
    const int x = ui->logo.corner.find("right") != std::string::npos ? V.right - w - scaled(16) : V.left + scaled(16);
    const int y = ui->logo.corner.find("top") != std::string::npos ? V.top + scaled(16) : V.bottom - h - scaled(16);
    const float opacity = ui->logo.opacity;
    updateOverlay(logoOverlay, true, {x, y, x + w, y + h},
                  [this, opacity](Graphics& g, int w2, int h2) { paintLogo(g, w2, h2, opacity); });
  } else {
    // The empty rectangle and painter are not used, since updateOverlay returns early when the
    // overlay is not visible.
    updateOverlay(logoOverlay, false, {}, {});
  }
}

void PlayerWindow::updateOverlay(Overlay& overlay, bool visible, const Rect& rect,
                                 const std::function<void(Graphics&, int, int)>& painter) {
  // Only where the overlay was and is now is the viewport painted again (in a large window its whole
  // frame is tens of millions of pixels).
  const auto invalidateInViewport = [&](const Rect& r) {
    // Overlay rectangles are relative to the main window while the viewport counts from its own
    // corner. With the viewport's top at 40, an overlay top of 100 becomes 60.
    ui::invalidateRect(viewport, {r.left - viewportRect.left, r.top - viewportRect.top, r.right - viewportRect.left,
                                  r.bottom - viewportRect.top});
  };
  // The old area is invalidated before the rectangle is replaced or the overlay hidden, otherwise
  // its pixels would stay on screen.
  if (overlay.visible) invalidateInViewport(overlay.rect);
  // Only the flag is cleared here. When the window can be seen again, another refresh is needed to
  // bring the overlay back.
  if (!visible || rect.empty() || hidden || !ui::isWindowVisible(hwnd) || isMinimised()) {
    overlay.visible = false;
    return;
  }
  auto image = std::make_shared<ui::Bitmap>(rect.width(), rect.height());
  {
    // The inner scope ends the graphics object and then its device context before the finished
    // bitmap is handed to the overlay.
    ui::Dc dc(*image);
    Graphics graphics(dc);
    graphics.setSmoothingMode(ui::SmoothingMode::antiAlias);
    if (painter) painter(graphics, rect.width(), rect.height());
  }
  overlay.image = std::move(image);
  overlay.rect = rect;
  overlay.visible = true;
  invalidateInViewport(rect);
  invalidate(true);
}

void PlayerWindow::paintLogo(Graphics& graphics, int width, int height, float opacity) const {
  if (!ui->logoImage) return;
  graphics.drawImage(bitmapOfUiImage(*ui->logoImage),
                     {0, 0, static_cast<float>(width), static_cast<float>(height)}, std::clamp(opacity, 0.0f, 1.0f));
}

void PlayerWindow::paintHelpCard(Graphics& graphics, int width, int height, float s) const {
  ui::GraphicsPath card;
  // The half-pixel offset centres the one-pixel outline on pixels and keeps it within the bitmap:
  // at width 640 it runs from 0.5 to 639.5.
  addRoundRectPathXYWH(card, 0.5f, 0.5f, static_cast<float>(width - 1), static_cast<float>(height - 1), 10.0f * s);
  graphics.fillPath(ui::Brush::solid(0xFA272727), card);
  graphics.drawPath(ui::Pen::solid(0xFF525252, 1.0f), card);

  auto font = [](float px, int weight) {
    ui::LogFont logFont;
    // A negative height asks for the character height without internal leading. Adding 0.5 rounds,
    // so 12.5 becomes 13, and the minimum of 1 avoids 0, which would select a default size.
    logFont.height = -std::max(1, static_cast<int>(px + 0.5f));
    logFont.weight = weight;
    logFont.faceName = "Segoe UI";
    return logFont;
  };
  // Fonts are made per card and kept with it for the painter's duration.
  const ui::FontHandle heading = ui::createFont(font(15.0f * s, 700));
  const ui::FontHandle key = ui::createFont(font(12.5f * s, 700));
  const ui::FontHandle body = ui::createFont(font(12.5f * s, 400));
  const ui::Brush white = ui::Brush::solid(0xFFFFFFFF);
  const ui::Brush grey = ui::Brush::solid(0xFFABABAB);
  const ui::Brush accent = ui::Brush::solid(0xFFFFB869);

  graphics.drawString("Controls", heading, {20 * s, 16 * s}, &white);
  graphics.drawString("Mouse", key, {20 * s, 50 * s}, &accent);
  // The rows share this one state, and the second heading and the closing paragraph are placed
  // from its y, so the order of the calls below is the order on the card.
  HelpCardState state;
  state.graphics = &graphics;
  state.keyFont = key;
  state.keyBrush = &white;
  state.descriptionFont = body;
  state.descriptionBrush = &grey;
  state.scale = s;
  state.y = 72 * s;
  state.descriptionRight = static_cast<float>(width) - 20 * s;
  const UiState& u = *ui;
  drawHelpRow(state, {"Left drag", "Orbit around the point under the cursor (walking: look around)"});
  drawHelpRow(state, {"Right drag", "Look around"});
  drawHelpRow(state, {"Middle drag / Shift+Left", "Pan (the point under the cursor follows it)"});
  drawHelpRow(state, {"Wheel", "Zoom towards the cursor (while flying or walking: speed)"});
  if (u.focalWidget) drawHelpRow(state, {"Alt + right drag", "Focal length (wider / longer lens)"});
  if (u.sunWidget.shown) drawHelpRow(state, {"Shift + right drag", "Sun: left / right turns it, up / down raises it"});
  state.y += 8 * s;
  graphics.drawString("Keyboard", key, {20 * s, state.y}, &accent);
  state.y += 22 * s;
  drawHelpRow(state, {"W A S D / arrows", "Fly / walk"});
  drawHelpRow(state, {"Q / E, Space", "Down / up (walking: crouch / jump)"});
  drawHelpRow(state, {"Shift / Ctrl", "4\xC3\x97 faster / slower"});
  drawHelpRow(state, {"[ / ]", "Fly speed slower / faster"});
  drawHelpRow(state, {"H / Home", "Initial camera"});
  // The literal is split because a hex escape takes in every hex digit that follows: without the
  // break, the 9 would become part of \x93.
  drawHelpRow(state, {"1\xE2\x80\x93" "9, PgUp / PgDn", "Cameras"});
  drawHelpRow(state, {"M", "Next lighting mood"});
  drawHelpRow(state, {"C", "Walk mode on / off"});
  drawHelpRow(state, {"Tab", "Camera strip"});
  drawHelpRow(state, {"F11 / Alt+Enter", "Fullscreen"});
  drawHelpRow(state, {"P", "Save screenshot"});
  drawHelpRow(state, {"Ctrl+O", "Open project"});
  drawHelpRow(state, {"F1 / Esc", "This help / close"});
  if (u.canSaveViews) drawHelpRow(state, {"Ctrl+K", "Save this view as a camera"});
  if (u.videoEnabled) drawHelpRow(state, {"V", "Video: build a camera path, preview it, export an MP4"});
  // Listed only where Ctrl+U can act: the updater runs in this copy (a portable copy has none).
  if (isUpdateShortcutEnabled() && openUpdateSettings) {
    drawHelpRow(state, {"Ctrl+U", "Check for updates (updates also download and install by themselves)"});
  }

  Rect box{static_cast<int>(20 * s), static_cast<int>(state.y + 12 * s), static_cast<int>(width - 20 * s),
           static_cast<int>(state.y + 12 * s + 64 * s)};
  ui::Dc& dc = graphics.dc();
  dc.setBackgroundMode(ui::BackgroundMode::transparent);
  dc.setTextColor(ui::rgb(171, 171, 171));
  const ui::FontHandle previous = dc.selectFont(body);
  dc.drawText(
      "Walk mode (C) puts you on the floor under the camera at eye height: walls and furniture block you, stairs and "
      "ramps are climbed, gravity keeps you on the ground. Picking a camera lands on the floor below it. Scattered "
      "grass, gravel and shrubs are walked through.",
      box, ui::kDtLeft | ui::kDtWordBreak | ui::kDtNoPrefix);
  // The earlier font is selected again first, because a font must not be deleted while it is
  // selected into a device context.
  dc.selectFont(previous);
  ui::deleteFont(heading);
  ui::deleteFont(key);
  ui::deleteFont(body);
}

}  // namespace player
