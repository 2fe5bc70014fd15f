// The top bar, the camera strip and the camera-path editor painted into images: what each must show
// for a UI state (text measured with the fixed measurer).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "app/local_input_source.h"
#include "app/ui_state.h"
#include "platform/environment.h"
#include "platform/ui_application.h"
#include "platform/ui_graphics.h"
#include "ui/player_window.h"

namespace window_painting_test {

namespace {

namespace ui = platform::ui;
using namespace player;

// Judges the painted window by reading or counting pixels of a bitmap held in memory. A test fills
// the shared UI state, builds and lays out the window, paints it and then looks at places taken
// from the window's own regions and item rectangles. The window goes on reading the same state, so
// a test can change it and paint again, with a new layout first where rectangles depend on the
// change. Text is matched by colour ranges, because its edges blend with the background, while
// flat faces and rules are compared exactly.
int redOf(std::uint32_t p) { return static_cast<int>((p >> 16) & 0xFF); }
int greenOf(std::uint32_t p) { return static_cast<int>((p >> 8) & 0xFF); }
int blueOf(std::uint32_t p) { return static_cast<int>(p & 0xFF); }
// Alpha is set to 255 because whole pixel values are compared: opaque(232, 125, 13) gives
// 0xFFE87D0D.
std::uint32_t opaque(int r, int g, int b) {
  return 0xFF000000u | (static_cast<std::uint32_t>(r) << 16) | (static_cast<std::uint32_t>(g) << 8) |
         static_cast<std::uint32_t>(b);
}

// The box is half-open and clipped to the image, so it may reach past the edges. An empty or
// inverted box counts 0, which matters where a test expects 0.
int countPixels(const ui::Bitmap& image, const ui::Rect& box, const std::function<bool(std::uint32_t)>& wanted) {
  int count = 0;
  for (int y = std::max(box.top, 0); y < std::min(box.bottom, image.height()); ++y) {
    for (int x = std::max(box.left, 0); x < std::min(box.right, image.width()); ++x) {
      if (wanted(image.pixel(x, y))) ++count;
    }
  }
  return count;
}

// The orange accent (232, 125, 13) does not count as red, since its green of 125 is over the limit
// of 70.
bool reddish(std::uint32_t p) { return redOf(p) > 120 && greenOf(p) < 70 && blueOf(p) < 70; }
// Green has to lead both other channels, so greys and whites drop out; (60, 110, 60) passes, with
// 110 over 80 and over 100.
bool greenish(std::uint32_t p) { return greenOf(p) > 100 && greenOf(p) > redOf(p) + 20 && greenOf(p) > blueOf(p) + 40; }
bool whitish(std::uint32_t p) { return redOf(p) > 150 && greenOf(p) > 150 && blueOf(p) > 150 && redOf(p) - blueOf(p) < 30; }
// The floor of 60 leaves out the flat greys of the bar (28), the widget face (48) and the rules
// (59), so what is counted is text or a lighter drawing such as the placeholder sign (82).
bool greyText(std::uint32_t p) {
  return redOf(p) > 60 && redOf(p) == greenOf(p) && greenOf(p) == blueOf(p);
}

class WindowPainting : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setEnvironment("K3_UI_SCALE", "1");
    ui::ensureApplication();
    ui::setTextMeasurerForTesting(&measurer_);
    state_.mode = kUiModeScene;
  }
  // The window goes first, while the state, input and measurer it was made with still exist. The
  // measurer was handed over by address, so it is withdrawn before the fixture's member is
  // destroyed.
  void TearDown() override {
    window_.reset();
    ui::setTextMeasurerForTesting(nullptr);
  }
  void addCameras(int count) {
    for (int i = 0; i < count; ++i) {
      UiStripItem item;
      item.name = "Camera " + std::to_string(i);
      state_.stripItems.push_back(std::move(item));
    }
  }
  // Set up the state before this call: the layout done here fills the regions and rectangles that
  // the tests read. The scale of 1 is what lets them use fixed pixel offsets.
  PlayerWindow& make(int width = 1280, int height = 800) {
    window_ = std::make_unique<PlayerWindow>(state_, input_, true);
    window_->setUiScaleForTesting(1.0f);
    ui::moveWindow(window_->handle(), {0, 0, width, height});
    window_->layout();
    return *window_;
  }
  // Paints into a new bitmap without laying out again, so the rectangles stay those of the last
  // layout() call.
  ui::Bitmap paint(int width = 1280, int height = 800) {
    ui::Bitmap image(width, height);
    ui::Dc dc(image);
    window_->paintMainWindow(dc);
    return image;
  }
  // Returns a reference into the window's own list, so callers copy the rectangle out. A missing
  // id throws, which fails the test instead of judging pixels at a made-up place.
  const HitRegion& region(std::int32_t id) const {
    for (const HitRegion& r : window_->regions) {
      if (r.id == id) return r;
    }
    throw std::runtime_error("The region is not there.");
  }
  // The notice and status band: from the title's end to the leftmost region.
  ui::Rect band() const { return {44, 0, window_->regions.back().rect.left, 44}; }

  ui::FixedTextMeasurer measurer_;
  UiState state_;
  LocalInputSource input_;
  std::unique_ptr<PlayerWindow> window_;
};

TEST_F(WindowPainting, TopBarNoticeTakesItsLevelColourOnlyInASceneAndWhenItFits) {
  state_.title = "T";
  state_.noticeText = "Saved";
  state_.noticeLevel = 2;
  make();
  ui::Bitmap image = paint();
  EXPECT_GT(countPixels(image, band(), reddish), 0);

  state_.noticeLevel = 7;  // any other level counts as 0
  image = paint();
  EXPECT_EQ(countPixels(image, band(), reddish), 0);
  EXPECT_GT(countPixels(image, band(), greenish), 0);

  // Too long to fit with 40 pixels to spare: not drawn; the status line keeps the whole width.
  state_.noticeText = std::string(200, 'n');
  state_.statusLine = std::string(200, 's');
  image = paint();
  EXPECT_EQ(countPixels(image, band(), greenish), 0);
  // The last 150 pixels of the band less a margin of 12: with the band ending at 900 this is x 750
  // to 888, where a notice would have stood.
  const ui::Rect right{band().right - 150, 0, band().right - 12, 44};
  EXPECT_GT(countPixels(image, right, greyText), 0) << "the status line runs on where the notice would be";

  // Outside a scene no notice is shown; the status line still is.
  state_.noticeText = "Saved";
  state_.statusLine = "Status";
  state_.mode = kUiModeLoading;
  // The regions are laid out again for the new mode, as band() takes its right end from them.
  window_->layout();
  image = paint();
  EXPECT_EQ(countPixels(image, band(), greenish), 0);
  EXPECT_GT(countPixels(image, band(), greyText), 0);
}

TEST_F(WindowPainting, TopBarTitleIsCutBeforeTheButtonsAndActiveRegionsStayActiveWhenHot) {
  state_.title = std::string(300, 'W');
  state_.videoEnabled = true;
  state_.videoPanelOpen = true;
  addCameras(2);
  make();
  // The video button is now both active and hot; the face expected below is the active one, so
  // hovering must not replace it.
  window_->hotId = kHitVideo;
  const ui::Bitmap image = paint();
  // Splits the bar 20 pixels before the leftmost region: the overlong title must show left of the
  // limit and leave the gap right of it empty.
  const int limit = window_->regions.back().rect.left - 20;
  EXPECT_GT(countPixels(image, {44, 0, limit, 44}, whitish), 0);
  EXPECT_EQ(countPixels(image, {limit, 4, window_->regions.back().rect.left, 40}, whitish), 0);

  const ui::Rect video = region(kHitVideo).rect;
  EXPECT_EQ(image.pixel(video.left + 1, video.top + 1), opaque(74, 54, 34));
  // The bottom of a rectangle is exclusive, so the accent line under the active button is read at
  // bottom - 1.
  EXPECT_EQ(image.pixel((video.left + video.right) / 2, video.bottom - 1), opaque(232, 125, 13));
  const ui::Rect walk = region(kHitWalk).rect;
  EXPECT_EQ(image.pixel(walk.left + 1, walk.top + 1), opaque(28, 28, 28)) << "an idle button shows the bar";
  // A widget shows its own background unless hot.
  const ui::Rect quality = region(kHitQuality).rect;
  EXPECT_EQ(image.pixel(quality.left + 2, quality.top + 2), opaque(48, 48, 48));
  EXPECT_EQ(image.pixel(0, 43), opaque(59, 59, 59)) << "the bottom rule";
}

TEST_F(WindowPainting, StripFramesTheCurrentAndHotCamerasAndDrawsPlaceholders) {
  addCameras(4);
  state_.currentStrip = 0;
  make();
  // Thumbnail ids follow one another from kHitStripThumb, so this is the second camera, at index
  // 1.
  window_->hotId = kHitStripThumb + 1;
  const ui::Bitmap image = paint();
  ASSERT_GE(window_->stripThumbs.size(), 3u);
  const ui::Rect current = window_->stripThumbs[0].rect;
  const ui::Rect hot = window_->stripThumbs[1].rect;
  const ui::Rect plain = window_->stripThumbs[2].rect;
  EXPECT_EQ(image.pixel(current.left, current.top + 40), opaque(232, 125, 13));
  // The hot frame is one pixel wide on the pixel grid's edge, so it shades its column only in part.
  EXPECT_GT(countPixels(image, {hot.left - 1, hot.top + 40, hot.left + 1, hot.top + 41},
                        [](std::uint32_t p) { return greyText(p) && redOf(p) > 90; }),
            0);
  EXPECT_EQ(image.pixel(plain.left, plain.top + 40), opaque(28, 28, 28));
  // The placeholder's play sign fills the middle of the image area.
  const int cx = (plain.left + plain.right) / 2;
  EXPECT_EQ(image.pixel(cx, plain.top + 46), opaque(82, 82, 82));
  EXPECT_EQ(image.pixel(cx, window_->stripRect.top), opaque(59, 59, 59)) << "the strip's top edge";
  // The current camera's caption is orange, the others grey.
  const ui::Rect currentCaption{current.left, current.top + 92, current.right, current.bottom};
  const ui::Rect plainCaption{plain.left, plain.top + 92, plain.right, plain.bottom};
  // Wide enough for blended text edges, yet grey can never pass, as its red and blue are equal and
  // 60 apart is asked for.
  auto orange = [](std::uint32_t p) { return redOf(p) > 150 && greenOf(p) > 100 && blueOf(p) < 110 && redOf(p) - blueOf(p) > 60; };
  EXPECT_GT(countPixels(image, currentCaption, orange), 0);
  EXPECT_EQ(countPixels(image, plainCaption, orange), 0);
  EXPECT_GT(countPixels(image, plainCaption, greyText), 0);
}

TEST_F(WindowPainting, PathEditorDisablesShortPathsAndShowsExportProgress) {
  addCameras(3);
  state_.videoEnabled = true;
  state_.videoPanelOpen = true;
  state_.pathCameras = {0, 7};  // the second position names no camera
  state_.pathSeconds = {3.0f, 3.0f};
  make();
  ui::Bitmap image = paint();
  const ui::Rect item = window_->pathItems[1].rect;
  EXPECT_EQ(image.pixel((item.left + item.right) / 2, item.top + 36), opaque(82, 82, 82)) << "the placeholder";
  const std::int32_t editorTop = window_->editorRect.top;
  // Reads the face 3 pixels in from the left edge at mid-height. The image and the buttons are
  // looked up at the time of the call, so the same lambda serves the later repaints; an absent
  // button gives 0, whose alpha differs from a painted opaque face.
  auto buttonFace = [&](std::int32_t id) {
    for (const HitRegion& b : window_->editorButtons) {
      if (b.id == id) return image.pixel(b.rect.left + 3, (b.rect.top + b.rect.bottom) / 2);
    }
    return 0u;
  };
  // Taken while the path has two positions, as the reference for an enabled button.
  const std::uint32_t enabledExport = buttonFace(kHitEditorExport);

  state_.pathCameras = {0};
  state_.pathSeconds = {3.0f};
  window_->layout();
  image = paint();
  EXPECT_NE(buttonFace(kHitEditorExport), enabledExport) << "one camera: export is drawn disabled";
  EXPECT_EQ(buttonFace(kHitEditorPlay), buttonFace(kHitEditorExport)) << "and so is the preview";
  EXPECT_NE(buttonFace(kHitEditorClear), buttonFace(kHitEditorPlay)) << "clear stays enabled";
  // The drop slot's dashed frame after the last item.
  const int x0 = window_->pathItems.back().rect.right + 12;
  const int y0 = editorTop + 40;
  // Its top edge (one pixel on the grid's edge: two rows shaded) is dashed in the faint colour.
  auto faint = [](std::uint32_t p) { return greyText(p) && redOf(p) > 45 && redOf(p) <= 82; };
  const ui::Rect slotTop{x0, y0 - 1, x0 + 128, y0 + 2};
  // A solid line over two shaded rows of 128 pixels would give 256; asking for more than 64 leaves
  // room for the gaps between the dashes.
  EXPECT_GT(countPixels(image, slotTop, faint), 64);

  state_.videoExporting = true;
  state_.videoProgress = 0.5;
  state_.videoMessage = "Exporting";
  window_->layout();
  image = paint();
  EXPECT_EQ(countPixels(image, slotTop, faint), 0) << "no drop slot during an export";
  const int left = 130;
  // The progress bar runs from x 130 to 16 pixels before this button.
  const int right = window_->editorButtons.back().rect.left - 16;
  // Comes to editorTop + 25: with the editor at 600 it is 8 + 1234 / 2 = 625.
  const int t = 8 + (editorTop + 34 + editorTop) / 2;
  // At a progress of 0.5 the fill ends in the middle, so the point at a quarter is filled and the
  // one at three quarters shows the empty track.
  EXPECT_EQ(image.pixel(left + (right - left) / 4, t + 1), opaque(232, 125, 13));
  EXPECT_EQ(image.pixel(left + 3 * (right - left) / 4, t + 1), opaque(58, 58, 58));
}

}  // namespace

}  // namespace window_painting_test
