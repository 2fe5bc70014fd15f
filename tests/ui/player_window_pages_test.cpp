/*
 * Drives a real PlayerWindow over a shared UiState and judges it by the pixels it paints, the
 * areas its hit test returns and the overlay rectangles it computes. A test fills the state,
 * builds the window at a chosen size and scale, paints into an off-screen bitmap and classifies
 * colours in bands placed relative to the content centre. Overlay tests change the state
 * afterwards and refresh, since the window keeps reading the same state object. Frame tests
 * instead push pixels through the viewport's present sink and read them back from a paint of the
 * viewport or of the whole window.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "app/local_input_source.h"
#include "app/ui_state.h"
#include "platform/d3d12/presentation_internal.h"
#include "platform/ui_application.h"
#include "platform/ui_graphics.h"
#include "platform/ui_window.h"
#include "ui/player_window.h"

namespace player_window_pages_test {

namespace {

namespace ui = platform::ui;
using player::PlayerWindow;

struct Rgb {
  int r, g, b;
};
// Takes red from bits 16 to 23, green from 8 to 15 and blue from the lowest byte. Alpha is
// dropped, so tests that care about transparency read the top byte of the pixel themselves.
Rgb rgbAt(const ui::Bitmap& b, int x, int y) {
  const std::uint32_t p = b.pixel(x, y);
  return {static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF)};
}
// The tolerance applies to each channel separately and is inclusive: {39, 39, 39} with 3 accepts
// 36 to 42, and 0 demands an exact match.
bool near(Rgb a, Rgb b, int tolerance = 12) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}
// Whether some pixel of the rectangle passes the test.
bool any(const ui::Bitmap& b, const ui::Rect& r, const std::function<bool(Rgb)>& test) {
  // The rectangle is half-open and is clipped to the bitmap, so a band may reach past the edges.
  // An empty or fully outside rectangle gives false.
  for (int y = std::max(r.top, 0); y < std::min(r.bottom, b.height()); ++y) {
    for (int x = std::max(r.left, 0); x < std::min(r.right, b.width()); ++x) {
      if (test(rgbAt(b, x, y))) return true;
    }
  }
  return false;
}
// Built as "no pixel fails", so it is true for a rectangle that holds no pixels. A caller has to
// choose a rectangle that really lies on the bitmap for the result to mean something.
bool all(const ui::Bitmap& b, const ui::Rect& r, const std::function<bool(Rgb)>& test) {
  return !any(b, r, [&](Rgb c) { return !test(c); });
}
const Rgb kBackground{28, 28, 28};
// The text classes are separate brightness bands: white above 200, grey 111 to 199, dim 46 to 99.
// The page background of 28 and the help card's 39 fall below all of them. A blend of white and
// background can land in the grey band, so finding grey alone does not rule out white text.
bool whiteText(Rgb c) { return c.r > 200 && c.g > 200 && c.b > 200; }
bool greyText(Rgb c) { return c.r > 110 && c.r < 200 && std::abs(c.r - c.g) < 8 && std::abs(c.g - c.b) < 8; }
bool dimText(Rgb c) { return c.r > 45 && c.r < 100 && std::abs(c.r - c.b) < 8; }
bool accent(Rgb c) { return near(c, {232, 125, 13}); }

// Holds at most one window at a time, together with the state and input it was built with.
class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::ensureApplication();
    // Fixed text measuring is the default for these tests; a test that needs the real fonts
    // switches it off itself. The pointer refers to a fixture member, so it must be cleared before
    // the fixture goes away.
    ui::setTextMeasurerForTesting(&measurer_);
  }
  void TearDown() override {
    // The window goes first, while the measurer, the state and the input still exist.
    window_.reset();
    ui::setTextMeasurerForTesting(nullptr);
  }
  // Replaces the current window, so a reference returned by an earlier call dangles afterwards.
  // Layout runs last because the scale and the size must both be in place by then. State that the
  // first layout should see has to be set before the call.
  PlayerWindow& make(int width, int height, float scale, bool hidden = true) {
    window_ = std::make_unique<PlayerWindow>(state_, input_, hidden);
    window_->setUiScaleForTesting(scale);
    ui::moveWindow(window_->handle(), {0, 0, width, height});
    window_->layout();
    return *window_;
  }
  // A shown window with a 1000 x 500 viewport over a scene of 4 x 2 display pixels.
  PlayerWindow& sceneWindow() {
    state_.mode = player::kUiModeScene;
    state_.displayWidth = 4;
    state_.displayHeight = 2;
    // The height is a 44 pixel top bar plus 500. At the display's 2:1 shape 500 rows need exactly
    // 1000 columns, so the viewport fills the width with no bars beside it. The window must not be
    // hidden, because a hidden one gets no present sink.
    PlayerWindow& w = make(1000, 544, 1.0f, false);
    w.showAndFocus(true);
    return w;
  }
  ui::Bitmap paint() {
    const ui::Rect client = ui::clientRect(window_->handle());
    ui::Bitmap bitmap(client.width(), client.height());
    {
      // The inner scope ends the drawing context before the bitmap is handed back.
      ui::Dc dc(bitmap);
      window_->paintMainWindow(dc);
    }
    return bitmap;
  }

  ui::FixedTextMeasurer measurer_;
  player::UiState state_;
  player::LocalInputSource input_;
  std::unique_ptr<PlayerWindow> window_;
};

TEST_F(Pages, StartPageShowsItsTextsAndButtonAtEachScale) {
  for (float s : {1.0f, 1.5f}) {
    PlayerWindow& w = make(1200, 800, s);
    // Turns design units into pixels with the same rounding for each offset: d(82) is 82 at scale
    // 1 and 123 at 1.5.
    auto d = [&](float v) { return static_cast<int>(std::lround(v * s)); };
    const int cx = (w.contentRect.left + w.contentRect.right) / 2;
    const int cy = (w.contentRect.top + w.contentRect.bottom) / 2;
    const ui::Bitmap b = paint();
    EXPECT_TRUE(any(b, {0, cy - d(40), 1200, cy - d(6)}, whiteText)) << s;
    EXPECT_TRUE(any(b, {0, cy, 1200, cy + d(24)}, greyText)) << s;
    // Rules out white in the band just checked for grey, so the grey found there cannot be the
    // soft edge of white glyphs.
    EXPECT_FALSE(any(b, {0, cy, 1200, cy + d(24)}, whiteText)) << s;
    EXPECT_TRUE(accent(rgbAt(b, cx - d(82), cy + d(56)))) << s;  // the primary button's face
    // The point sampled for the face colour is also hit-tested, which ties the painted button to
    // its clickable area.
    EXPECT_EQ(w.hitTest({cx - d(82), cy + d(56)}), player::kHitPageOpen);
    EXPECT_TRUE(any(b, {0, cy + d(80), 1200, cy + d(104)}, dimText)) << s;
    // Between the line and the button, and below the last line, only the page shows.
    EXPECT_TRUE(all(b, {0, cy + d(26), 1200, cy + d(38)}, [](Rgb c) { return near(c, kBackground, 0); })) << s;
    EXPECT_TRUE(all(b, {0, cy + d(110), 1200, cy + d(130)}, [](Rgb c) { return near(c, kBackground, 0); })) << s;
    // The product mark sits above the title.
    EXPECT_TRUE(any(b, {cx - d(32), cy - d(122), cx + d(32), cy - d(58)}, whiteText)) << s;
  }
}

TEST_F(Pages, LoadingPageShowsTitleStatusAndProgress) {
  state_.mode = player::kUiModeLoading;
  state_.title = "Villa";
  state_.progressText = "Reading scene data";
  struct Case {
    double progress;
    float filledFraction;  // -1: the moving segment
  };
  for (float s : {1.0f, 1.5f}) {
    // 0.5 fills half the track, 1.7 is clamped to a full one, and a negative value stands for
    // unknown progress and shows a segment instead of a fill.
    for (const Case& c : {Case{0.5, 0.5f}, Case{1.7, 1.0f}, Case{-0.2, -1.0f}}) {
      state_.progress = c.progress;
      PlayerWindow& w = make(1200, 800, s);
      auto d = [&](float v) { return static_cast<int>(std::lround(v * s)); };
      const int cx = (w.contentRect.left + w.contentRect.right) / 2;
      const int y0 = (w.contentRect.top + w.contentRect.bottom) / 2;
      const ui::Bitmap b = paint();
      EXPECT_TRUE(any(b, {d(48), y0, w.contentRect.right - d(48), y0 + d(36)}, whiteText)) << s;
      EXPECT_TRUE(any(b, {d(48), y0 + d(38), w.contentRect.right - d(48), y0 + d(60)}, greyText)) << s;
      const int trackY = y0 + d(70) + 1;
      const int left = cx - d(220);
      const int width = d(440);
      int filled = 0;
      // Counts accent pixels along one row inside the track. At scale 1 the track is 440 wide, so
      // the three cases expect 220, 440 and 88; at 1.5 it is 660 wide and they expect 330, 660 and
      // 132.
      for (int x = left; x < left + width; ++x) filled += accent(rgbAt(b, x, trackY)) ? 1 : 0;
      if (c.filledFraction >= 0) {
        EXPECT_EQ(filled, static_cast<int>(c.filledFraction * width)) << s << " " << c.progress;
        EXPECT_TRUE(accent(rgbAt(b, left, trackY)));
      } else {
        // Only the segment's length, a fifth of the track, is checked, as its position moves.
        EXPECT_EQ(filled, width / 5) << s;
      }
      EXPECT_TRUE(near(rgbAt(b, left - 3, trackY), kBackground, 0));
    }
  }
}

TEST_F(Pages, ErrorPageHasOneOrTwoButtons) {
  state_.mode = player::kUiModeError;
  state_.errorTitle = "The project package could not be read.";
  state_.errorDetail = "Damaged entry";
  for (float s : {1.0f, 1.5f}) {
    // The label set at the end of the previous scale's pass would otherwise bring the second
    // button into this one-button half.
    state_.errorActionLabel.clear();
    PlayerWindow& w = make(1200, 800, s);
    auto d = [&](float v) { return static_cast<int>(std::lround(v * s)); };
    const int cx = (w.contentRect.left + w.contentRect.right) / 2;
    const int cy = (w.contentRect.top + w.contentRect.bottom) / 2;
    ui::Bitmap b = paint();
    EXPECT_TRUE(any(b, {cx - d(24), cy - d(134), cx + d(24), cy - d(86)}, [](Rgb c) { return c.r > 150 && c.g < 80; }));
    EXPECT_TRUE(any(b, {d(60), cy - d(70), w.contentRect.right - d(60), cy - d(20)}, whiteText));
    EXPECT_TRUE(any(b, {d(80), cy - d(16), w.contentRect.right - d(80), cy + d(60)}, greyText));
    EXPECT_TRUE(accent(rgbAt(b, cx - d(100), cy + d(74))));
    EXPECT_EQ(w.hitTest({cx - d(100), cy + d(74)}), player::kHitPageOpen);
    // -1 is the hit test's answer for a point that belongs to no control.
    EXPECT_EQ(w.hitTest({cx - d(220), cy + d(74)}), -1);  // no action button

    state_.errorActionLabel = "Open it again";
    // The label changes which buttons exist and where they sit, so the layout has to run again
    // before painting and hit-testing. The action then takes the left place in the accent colour,
    // and the open button moves to the right as the neutral one.
    w.layout();
    b = paint();
    EXPECT_TRUE(accent(rgbAt(b, cx - d(220), cy + d(74)))) << s;
    EXPECT_FALSE(accent(rgbAt(b, cx + d(220), cy + d(74))));  // the neutral one
    EXPECT_EQ(w.hitTest({cx - d(220), cy + d(74)}), player::kHitPageAction);
    EXPECT_EQ(w.hitTest({cx + d(220), cy + d(74)}), player::kHitPageOpen);
  }
}

TEST_F(Pages, HelpCardShowsOverTheSceneAndTheLoadingPageOnly) {
  state_.mode = player::kUiModeStartPage;
  state_.displayWidth = 1000;
  state_.displayHeight = 800;
  PlayerWindow& w = make(800, 544, 1.0f, false);
  // The request is remembered in the state even though the start page does not show the card; the
  // switch to the loading page below then reveals it without a second call.
  w.setHelpVisible(true);
  EXPECT_TRUE(state_.helpVisible);
  EXPECT_FALSE(w.helpOverlay.visible);

  state_.mode = player::kUiModeLoading;
  // A change of mode in the state reaches the overlays only through this refresh.
  w.refreshOverlays();
  ASSERT_TRUE(w.helpOverlay.visible);
  // The viewport is 625 x 500 here: the card keeps 20 pixels to each side.
  EXPECT_EQ(w.viewportRect.width(), 625);
  // Below its full size the card shrinks on each axis to the viewport less 40: 625 - 40 = 585 and
  // 500 - 40 = 460. The 625 comes from the 1000 x 800 display shape at 500 rows, 500 * 1.25.
  EXPECT_EQ(w.helpOverlay.rect.width(), 585);
  EXPECT_EQ(w.helpOverlay.rect.height(), 460);
  EXPECT_EQ(w.helpOverlay.rect.left - w.viewportRect.left, 20);
  const ui::Bitmap& card = *w.helpOverlay.image;
  EXPECT_EQ(card.pixel(0, 0) >> 24, 0u);  // the rounded corner is transparent
  EXPECT_GE(card.pixel(300, 440) >> 24, 240u);
  bool heading = false;
  for (int y = 16; y < 34 && !heading; ++y) {
    for (int x = 20; x < 90 && !heading; ++x) heading = whiteText(rgbAt(card, x, y));
  }
  EXPECT_TRUE(heading);
  // The main window paints it over the loading page.
  const ui::Bitmap b = paint();
  // This is the card pixel whose alpha was checked above, now seen in the window. The tolerance of
  // 3 keeps the card's 39 apart from the page's 28, so the loading page showing through would
  // fail.
  EXPECT_TRUE(near(rgbAt(b, w.helpOverlay.rect.left + 300, w.helpOverlay.rect.top + 440), {39, 39, 39}, 3));

  state_.mode = player::kUiModeError;
  w.refreshOverlays();
  EXPECT_FALSE(w.helpOverlay.visible);
}

// At its full size every row of the card, the optional ones too, ends inside the card's right margin
// of 20 pixels with the fonts installed here.
TEST_F(Pages, EveryHelpCardRowFitsTheCardWithTheInstalledFonts) {
  // Drops the fixed measurer set in SetUp, since the widths that matter here are those of real
  // glyphs.
  ui::setTextMeasurerForTesting(nullptr);
  state_.mode = player::kUiModeScene;
  // These flags, with the callback below, switch on the optional rows.
  state_.focalWidget = true;
  state_.sunWidget.shown = true;
  state_.canSaveViews = true;
  state_.videoEnabled = true;
  ASSERT_TRUE(player::isUpdateShortcutEnabled());
  PlayerWindow& w = make(800, 600, 1.0f);
  w.openUpdateSettings = [](ui::WindowHandle) {};  // the updater runs
  for (const float scale : {1.0f, 1.5f}) {
    const int width = static_cast<int>(640 * scale);
    const int height = static_cast<int>(670 * scale);
    ui::Bitmap card(width, height);
    {
      ui::Dc dc(card);
      ui::Graphics graphics(dc);
      graphics.setSmoothingMode(ui::SmoothingMode::antiAlias);
      w.paintHelpCard(graphics, width, height, scale);
    }
    // The right margin between the rounded corners.
    const int corner = static_cast<int>(12 * scale);
    // A strip from 20 scaled pixels before the right edge to 2 pixels short of it: columns 620 to
    // 637 at scale 1, and 930 to 957 at 1.5. Text that runs too far leaves a pixel here that
    // differs from the card's colour.
    const ui::Rect margin{width - static_cast<int>(20 * scale), corner, width - 2, height - corner};
    EXPECT_TRUE(all(card, margin, [](Rgb c) { return near(c, {39, 39, 39}, 3); })) << scale;
    // Proves that text was drawn at all; a card with no rows would pass the margin check too.
    EXPECT_TRUE(any(card, {230, 0, width, height}, greyText));
  }
}

// The card lists Ctrl+U only where it acts: with the updater running. Without it (a portable copy) the
// row is left out, and the walk note below the rows moves up by one row.
TEST_F(Pages, TheUpdateRowIsListedOnlyWhereCtrlUCanAct) {
  ui::setTextMeasurerForTesting(nullptr);
  state_.mode = player::kUiModeScene;
  ASSERT_TRUE(player::isUpdateShortcutEnabled());
  PlayerWindow& w = make(800, 600, 1.0f);
  // The lowest pixel row of grey text on the card (the walk note's last line).
  const auto lowestText = [&] {
    ui::Bitmap card(640, 670);
    {
      ui::Dc dc(card);
      ui::Graphics graphics(dc);
      graphics.setSmoothingMode(ui::SmoothingMode::antiAlias);
      w.paintHelpCard(graphics, 640, 670, 1.0f);
    }
    // Scans upwards one pixel row at a time, so the first hit is the lowest text. The result of -1
    // for a card without grey text is caught by the check that the first measurement is above 0.
    for (int y = 669; y >= 0; --y) {
      if (any(card, {20, y, 620, y + 1}, greyText)) return y;
    }
    return -1;
  };
  // An empty callback means no updater. The card looks at it while painting, so no new layout is
  // needed between the two measurements.
  w.openUpdateSettings = nullptr;
  const int without = lowestText();
  w.openUpdateSettings = [](ui::WindowHandle) {};
  const int with = lowestText();
  EXPECT_GT(without, 0);
  // One row advances by 20 pixels at scale 1, and y grows downwards, so the extra row gives a
  // positive difference.
  EXPECT_EQ(with - without, 20);
}

TEST_F(Pages, LogoOverTheSceneKeepsItsSmallestSizeAndCorner) {
  state_.mode = player::kUiModeScene;
  state_.displayWidth = 1000;
  state_.displayHeight = 800;
  state_.logoImage = std::make_unique<player::UiImage>();
  state_.logoImage->width = 20;
  state_.logoImage->height = 10;
  // Four bytes per pixel, all 0xFF: an opaque white 2:1 image.
  state_.logoImage->bgra.assign(20 * 10 * 4, 0xFF);
  state_.logo.sizePercent = 1.0f;
  state_.logo.corner = "top-right";
  for (float s : {1.0f, 1.5f}) {
    // The top bar grows with the scale, 44 to 66 pixels, so the window grows from 844 to 866 to
    // keep 800 rows for the viewport. That keeps its width at 1000 at both scales.
    PlayerWindow& w = make(1000, 844 + static_cast<int>(std::lround(44 * s)) - 44, s, false);
    w.showAndFocus(true);
    ASSERT_EQ(w.viewportRect.width(), 1000);
    ASSERT_TRUE(w.logoOverlay.visible) << s;
    const int d24 = static_cast<int>(std::lround(24 * s));
    const int d16 = static_cast<int>(std::lround(16 * s));
    // One percent of the viewport would be far smaller, so the minimum of 24 design units decides:
    // 24 x 12 pixels at scale 1 and 36 x 18 at 1.5, still 2:1.
    EXPECT_EQ(w.logoOverlay.rect.width(), d24);
    EXPECT_EQ(w.logoOverlay.rect.height(), d24 / 2);
    EXPECT_EQ(w.logoOverlay.rect.right, w.viewportRect.right - d16);
    EXPECT_EQ(w.logoOverlay.rect.top, w.viewportRect.top + d16);
  }
  state_.logo.corner.clear();  // bottom left
  window_->refreshOverlays();
  // The window left from the loop has scale 1.5, so 24 is the margin of 16 design units in pixels,
  // not the logo's minimum width.
  EXPECT_EQ(window_->logoOverlay.rect.left, window_->viewportRect.left + 24);
  state_.logo.watermark = false;
  window_->refreshOverlays();
  EXPECT_FALSE(window_->logoOverlay.visible);

  // A hidden window shows no overlay at all.
  state_.logo.watermark = true;
  state_.helpVisible = true;
  PlayerWindow& hidden = make(1000, 844, 1.0f, true);
  hidden.showAndFocus(true);
  EXPECT_FALSE(hidden.logoOverlay.visible);
  EXPECT_FALSE(hidden.helpOverlay.visible);
}

TEST_F(Pages, ThePresentedFrameFillsTheViewportThroughItsTransform) {
  PlayerWindow& w = sceneWindow();
  const ui::Rect client = ui::clientRect(w.viewportHandle());
  ASSERT_EQ(client.width(), 1000);
  ASSERT_EQ(client.height(), 500);

  // A 4 x 2 frame, red on the left half and blue on the right, scaled to the viewport.
  unsigned char pixels[4 * 2 * 4];
  for (int i = 0; i < 8; ++i) {
    // Columns 0 and 1 of each row are red, 2 and 3 are blue. The bytes are in R, G, B, A order to
    // match the format set below.
    const bool left = i % 4 < 2;
    pixels[4 * i] = left ? 255 : 0;
    pixels[4 * i + 1] = 0;
    pixels[4 * i + 2] = left ? 0 : 255;
    pixels[4 * i + 3] = 255;
  }
  platform::cpu_device::PresentedFrame frame;
  frame.pixels = pixels;
  frame.width = 4;
  frame.height = 2;
  frame.rowPitch = 16;
  frame.format = DXGI_FORMAT_R8G8B8A8_UNORM;
  frame.alphaMode = DXGI_ALPHA_MODE_PREMULTIPLIED;
  frame.composed = true;
  // Scales each frame pixel to 250 x 250 with no offset, so 4 x 2 becomes 1000 x 500.
  frame.transform = {250.0f, 0, 0, 250.0f, 0, 0};
  const platform::cpu_device::PresentSink sink = platform::cpu_device::sinkOf(w.viewportHandle());
  ASSERT_TRUE(sink);
  sink(frame);

  ui::Bitmap b(client.width(), client.height());
  {
    ui::Dc dc(b);
    w.paintViewport(dc);
  }
  // Row 250 is where the two frame rows meet, which does no harm because both hold the same
  // colours.
  EXPECT_TRUE(near(rgbAt(b, 100, 250), {255, 0, 0}, 2));
  EXPECT_TRUE(near(rgbAt(b, 900, 250), {0, 0, 255}, 2));
  // The centres of the frame's second and third columns (250 pixels each), either side of the edge.
  EXPECT_TRUE(near(rgbAt(b, 375, 125), {255, 0, 0}, 2));
  EXPECT_TRUE(near(rgbAt(b, 625, 375), {0, 0, 255}, 2));

  // A hidden window has no sink: its frames go nowhere.
  PlayerWindow& hidden = make(1000, 544, 1.0f, true);
  EXPECT_FALSE(platform::cpu_device::sinkOf(hidden.viewportHandle()));
}

// A frame of tightly packed rows as the device presents it.
platform::cpu_device::PresentedFrame presentedFrame(const unsigned char* pixels, int width, int height, DXGI_FORMAT format,
                                                   DXGI_ALPHA_MODE mode) {
  // The frame only points at the caller's pixels, so the array must outlive its use. Composition
  // and transform keep their defaults unless the caller changes them.
  platform::cpu_device::PresentedFrame frame;
  frame.pixels = pixels;
  frame.width = static_cast<std::uint32_t>(width);
  frame.height = static_cast<std::uint32_t>(height);
  frame.rowPitch = static_cast<std::uint32_t>(width) * 4;
  frame.format = format;
  frame.alphaMode = mode;
  return frame;
}

TEST_F(Pages, EveryPresentedPixelFormatShowsItsColoursInEveryColumn) {
  PlayerWindow& w = sceneWindow();
  const platform::cpu_device::PresentSink sink = platform::cpu_device::sinkOf(w.viewportHandle());
  ASSERT_TRUE(sink);
  // Seven columns: the viewport takes pixels four at a time and the rest one by one. Colour bytes
  // above the alpha, and alphas of 0, 128 and 255.
  constexpr int kWidth = 7, kHeight = 2;
  unsigned char pixels[kWidth * kHeight * 4];
  // The products wrap at 256, giving varied bytes. Alpha repeats every three pixels while a row
  // has seven, so a column gets a different alpha in the second row: column 0 has 255, then 128.
  for (int i = 0; i < kWidth * kHeight; ++i) {
    pixels[4 * i] = static_cast<unsigned char>(37 * i + 200);
    pixels[4 * i + 1] = static_cast<unsigned char>(91 * i + 13);
    pixels[4 * i + 2] = static_cast<unsigned char>(53 * i + 120);
    pixels[4 * i + 3] = static_cast<unsigned char>(i % 3 == 0 ? 255 : i % 3 == 1 ? 128 : 0);
  }
  for (const DXGI_FORMAT format : {DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_B8G8R8A8_UNORM}) {
    for (const DXGI_ALPHA_MODE mode : {DXGI_ALPHA_MODE_IGNORE, DXGI_ALPHA_MODE_PREMULTIPLIED, DXGI_ALPHA_MODE_STRAIGHT}) {
      platform::cpu_device::PresentedFrame frame = presentedFrame(pixels, kWidth, kHeight, format, mode);
      frame.composed = true;  // one frame pixel to one viewport pixel, over black
      sink(frame);
      ui::Bitmap b(1000, 500);
      {
        ui::Dc dc(b);
        w.paintViewport(dc);
      }
      for (int i = 0; i < kWidth * kHeight; ++i) {
        const unsigned char* p = pixels + 4 * i;
        // Ignored alpha counts as 255, which leaves the colours unchanged in the minimum below.
        const int a = mode == DXGI_ALPHA_MODE_IGNORE ? 255 : p[3];
        int rgb[3] = {format == DXGI_FORMAT_R8G8B8A8_UNORM ? p[0] : p[2], p[1], format == DXGI_FORMAT_R8G8B8A8_UNORM ? p[2] : p[0]};
        // Straight colours are multiplied by alpha with rounding; premultiplied ones are only
        // capped at alpha. Pixel 1 has the bytes 237, 104, 173 and alpha 128: straight gives 119,
        // 52, 87 and premultiplied gives 128, 104, 128.
        for (int& c : rgb) c = mode == DXGI_ALPHA_MODE_STRAIGHT ? (c * a + 127) / 255 : std::min(c, a);
        EXPECT_TRUE(near(rgbAt(b, i % kWidth, i / kWidth), {rgb[0], rgb[1], rgb[2]}, 1))
            << "format " << format << " alpha mode " << mode << " pixel " << i;
      }
    }
  }
}

// A frame much smaller than the viewport fills it, enlarged, where the viewport lies in the window:
// painted as the window's child (as on screen), each corner of the frame in its corner.
TEST_F(Pages, ASmallFrameFillsTheViewportWhereItLiesInTheWindow) {
  PlayerWindow& w = sceneWindow();
  const platform::cpu_device::PresentSink sink = platform::cpu_device::sinkOf(w.viewportHandle());
  ASSERT_TRUE(sink);
  constexpr int kWidth = 16, kHeight = 8;
  const Rgb corners[4] = {{220, 30, 30}, {30, 220, 30}, {30, 30, 220}, {230, 230, 230}};
  unsigned char pixels[kWidth * kHeight * 4];
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // The index is 0 or 2 for the top or bottom half plus 0 or 1 for left or right, so the
      // corners are listed top left, top right, bottom left, bottom right.
      const Rgb& c = corners[(y < kHeight / 2 ? 0 : 2) + (x < kWidth / 2 ? 0 : 1)];
      unsigned char* p = pixels + 4 * (y * kWidth + x);
      // Blue comes first, as the B8G8R8A8 format passed to the sink requires.
      p[0] = static_cast<unsigned char>(c.b), p[1] = static_cast<unsigned char>(c.g), p[2] = static_cast<unsigned char>(c.r), p[3] = 255;
    }
  }
  sink(presentedFrame(pixels, kWidth, kHeight, DXGI_FORMAT_B8G8R8A8_UNORM, DXGI_ALPHA_MODE_IGNORE));
  // Renders the whole window with its child, so an error in placing the viewport shows up, unlike
  // a direct paint of the viewport into its own bitmap.
  const ui::Bitmap shot = ui::renderWindow(w.handle());
  const ui::Rect& v = w.viewportRect;
  ASSERT_GT(v.top, 0);  // below the top bar: the viewport's offset in the window counts
  // A twentieth is 50 by 25 pixels here: inside the outermost frame pixels, each enlarged to 62.5,
  // and far from the seams between the four colours.
  const int insetX = v.width() / 20, insetY = v.height() / 20;
  EXPECT_TRUE(near(rgbAt(shot, v.left + insetX, v.top + insetY), corners[0]));
  EXPECT_TRUE(near(rgbAt(shot, v.right - 1 - insetX, v.top + insetY), corners[1]));
  EXPECT_TRUE(near(rgbAt(shot, v.left + insetX, v.bottom - 1 - insetY), corners[2]));
  EXPECT_TRUE(near(rgbAt(shot, v.right - 1 - insetX, v.bottom - 1 - insetY), corners[3]));
}

}  // namespace

}  // namespace player_window_pages_test
