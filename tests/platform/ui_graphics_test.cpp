#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui_application.h"
#include "platform/ui_graphics.h"

namespace ui_graphics_test {

namespace {

namespace ui = platform::ui;

int alphaOf(std::uint32_t argb) { return static_cast<int>(argb >> 24); }
int redOf(std::uint32_t argb) { return static_cast<int>((argb >> 16) & 0xFF); }

class UiText : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::ensureApplication();
    ui::setTextMeasurerForTesting(&measurer_);
    ui::LogFont lf;
    lf.height = -12;  // fixed measurer: 6 px per character, ascent 12, descent 3, line 15
    font_ = ui::createFont(lf);
  }
  void TearDown() override {
    ui::setTextMeasurerForTesting(nullptr);
    ui::deleteFont(font_);
  }
  ui::FixedTextMeasurer measurer_;
  ui::FontHandle font_ = nullptr;
};

TEST_F(UiText, CalcRectMeasuresLinesInTheFont) {
  ui::Bitmap bitmap(10, 10);
  ui::Dc dc(bitmap);
  dc.selectFont(font_);
  struct Case {
    std::string text;
    unsigned flags;
    int width;
    int height;
  };
  const Case cases[] = {
      {"Hello", ui::kDtSingleLine, 30, 15},
      {"one\ntwo three", 0, 54, 30},
      {"&Open", ui::kDtSingleLine, 24, 15},                     // the prefix is not shown
      {"&Open", ui::kDtSingleLine | ui::kDtNoPrefix, 30, 15},
      {"a&&b", ui::kDtSingleLine, 18, 15},
      {"a\tb", ui::kDtSingleLine | ui::kDtExpandTabs, 48 + 6, 15},  // tab stops every 8 average widths
      {"", ui::kDtSingleLine, 0, 15},
  };
  for (const Case& c : cases) {
    ui::Rect r{5, 7, 500, 500};
    const int height = dc.drawText(c.text, r, c.flags | ui::kDtCalcRect);
    EXPECT_EQ(r.left, 5) << c.text;
    EXPECT_EQ(r.width(), c.width) << c.text;
    EXPECT_EQ(r.height(), c.height) << c.text;
    EXPECT_EQ(height, c.height) << c.text;
  }
}

TEST_F(UiText, LayoutPlacesElidesAndWraps) {
  ui::Bitmap bitmap(10, 10);
  ui::Dc dc(bitmap);
  dc.selectFont(font_);
  const ui::Rect box{10, 20, 70, 60};  // 60 wide: ten characters
  // Ellipsis: characters are cut until the text and "..." fit.
  std::vector<ui::TextLine> lines = dc.layoutText("Building the scene", box, ui::kDtSingleLine | ui::kDtEndEllipsis);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Buildin...");
  EXPECT_EQ(lines[0].width, 60);
  // Fitting text is untouched; centred horizontally and vertically.
  lines = dc.layoutText("Scene", box, ui::kDtSingleLine | ui::kDtEndEllipsis | ui::kDtCenter | ui::kDtVCenter);
  EXPECT_EQ(lines[0].text, "Scene");
  EXPECT_EQ(lines[0].x, 10 + (60 - 30) / 2);
  EXPECT_EQ(lines[0].y, 20 + (40 - 15) / 2);
  lines = dc.layoutText("Scene", box, ui::kDtSingleLine | ui::kDtRight | ui::kDtBottom);
  EXPECT_EQ(lines[0].x, 70 - 30);
  EXPECT_EQ(lines[0].y, 60 - 15);
  // Word breaks at blanks; a word wider than the line stays whole.
  lines = dc.layoutText("open the package file", box, ui::kDtWordBreak);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "open the");
  EXPECT_EQ(lines[1].text, "package");
  EXPECT_EQ(lines[2].text, "file");
  EXPECT_EQ(lines[2].y, 20 + 30);
  // Ellipsis counts characters, not bytes.
  lines = dc.layoutText("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", box,
                        ui::kDtSingleLine | ui::kDtEndEllipsis);
  EXPECT_EQ(lines[0].text, "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9...");
}

TEST_F(UiText, TextIsDrawnInsideItsRectangleInTheTextColour) {
  ui::Bitmap bitmap(120, 40);
  {
    ui::Dc dc(bitmap);
    dc.selectFont(font_);
    dc.setBackgroundMode(ui::BackgroundMode::transparent);
    dc.setTextColor(ui::rgb(255, 0, 0));
    ui::Rect r{10, 10, 40, 30};
    dc.drawText("WWWWWWWWWWWWWWWWWWWW", r, ui::kDtSingleLine);
  }
  int inside = 0;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 120; ++x) {
      const std::uint32_t p = bitmap.pixel(x, y);
      if (alphaOf(p) == 0) continue;
      EXPECT_TRUE(x >= 10 && x < 40 && y >= 10 && y < 30) << x << "," << y;  // clipped to the rectangle
      EXPECT_EQ(redOf(p), 255);
      ++inside;
    }
  }
  EXPECT_GT(inside, 20);
}

TEST_F(UiText, TabbedTextOutAlignsAtTheStops) {
  ui::Bitmap bitmap(200, 20);
  {
    ui::Dc dc(bitmap);
    dc.selectFont(font_);
    dc.setBackgroundMode(ui::BackgroundMode::transparent);
    dc.setTextColor(ui::rgb(255, 255, 255));
    const int stops[] = {50, 120};
    dc.tabbedTextOut(10, 0, "I\tI\tI", stops, 10);
  }
  auto inked = [&](int x0, int x1) {
    for (int y = 0; y < 20; ++y) {
      for (int x = x0; x < x1; ++x) {
        if (alphaOf(bitmap.pixel(x, y)) > 0) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(inked(10, 16));
  EXPECT_FALSE(inked(17, 60));
  EXPECT_TRUE(inked(60, 66));   // 10 + 50
  EXPECT_FALSE(inked(67, 130));
  EXPECT_TRUE(inked(130, 136));  // 10 + 120
}

TEST(UiFonts, TheSystemFaceFallsBackToAnInstalledFamily) {
  ui::ensureApplication();
  ui::LogFont lf;
  lf.height = -13;
  lf.faceName = "Segoe UI";
  const std::vector<std::string> chain = ui::fontFamilyChain("Segoe UI");
  EXPECT_EQ(chain, (std::vector<std::string>{"Segoe UI", "Open Sans", "Noto Sans", "DejaVu Sans"}));
  const std::string family = ui::resolvedFontFamily(lf);
  EXPECT_EQ(family, "Open Sans");  // installed by the setup script
  // The installed measurer gives real, positive metrics for it.
  const ui::TextMetrics m = ui::textMeasurer().metrics(lf);
  EXPECT_GT(m.ascent, 8);
  EXPECT_GT(m.averageCharWidth, 2);
  EXPECT_GT(ui::textMeasurer().width(lf, "WWW"), ui::textMeasurer().width(lf, "iii"));
}

struct Canvas {
  ui::Bitmap bitmap;
  ui::Dc dc;
  ui::Graphics graphics;
  Canvas(int w, int h) : bitmap(w, h), dc(bitmap), graphics(dc) {}
};

// Pixel centres lie on whole coordinates without the half-pixel offset and half-way between them
// with it, so a one-pixel line is crisp on y = 10 in the first mode and on y = 10.5 in the second.
TEST(UiGraphics, PixelOffsetModesPlacePixelCentres) {
  struct Case {
    ui::PixelOffsetMode mode;
    float y;
  };
  for (const Case c : {Case{ui::PixelOffsetMode::none, 10.0f}, Case{ui::PixelOffsetMode::half, 10.5f}}) {
    Canvas k(30, 30);
    k.graphics.setSmoothingMode(ui::SmoothingMode::antiAlias);
    k.graphics.setPixelOffsetMode(c.mode);
    EXPECT_EQ(k.graphics.drawLine(ui::Pen::solid(0xFFFFFFFF, 1), {2, c.y}, {28, c.y}), ui::Status::ok);
    EXPECT_EQ(alphaOf(k.bitmap.pixel(15, 10)), 255);
    EXPECT_EQ(alphaOf(k.bitmap.pixel(15, 9)), 0);
    EXPECT_EQ(alphaOf(k.bitmap.pixel(15, 11)), 0);
  }
}

TEST(UiGraphics, ArcsRunClockwiseOnScreen) {
  // From 0 degrees, sweeping 90: from the right-most point down to the bottom-most point.
  Canvas k(40, 40);
  k.graphics.setSmoothingMode(ui::SmoothingMode::antiAlias);
  k.graphics.setPixelOffsetMode(ui::PixelOffsetMode::half);
  k.graphics.drawArc(ui::Pen::solid(0xFFFFFFFF, 2), {5, 5, 30, 30}, 0, 90);
  const int lowerRight = alphaOf(k.bitmap.pixel(30, 30));  // at 45 degrees: (30.6, 30.6)
  EXPECT_GT(lowerRight, 100);
  EXPECT_EQ(alphaOf(k.bitmap.pixel(30, 9)), 0);   // upper right
  EXPECT_EQ(alphaOf(k.bitmap.pixel(9, 30)), 0);   // lower left
}

TEST(UiGraphics, DashedPensRunThreeOnOneOffInPenWidths) {
  Canvas k(60, 10);
  k.graphics.setPixelOffsetMode(ui::PixelOffsetMode::half);
  ui::Pen pen = ui::Pen::solid(0xFFFFFFFF, 2);
  pen.dash = ui::DashStyle::dash;
  k.graphics.drawLine(pen, {0, 5}, {48, 5});
  // Dashes of 6 px and gaps of 2 px, starting at the line's start.
  std::string row;
  for (int x = 0; x < 24; ++x) row += alphaOf(k.bitmap.pixel(x, 5)) > 128 ? '#' : '.';
  EXPECT_EQ(row, "######..######..######..");
}

TEST(UiGraphics, FlippedGradientRepeatsMirrored) {
  Canvas k(40, 4);
  const ui::Brush ramp = ui::Brush::linearGradient({0, 0}, {10, 0}, 0xFF000000, 0xFFFFFFFF, ui::WrapMode::tileFlipXY);
  k.graphics.setPixelOffsetMode(ui::PixelOffsetMode::half);
  k.graphics.fillRectangle(ramp, {0, 0, 40, 4});
  EXPECT_LT(redOf(k.bitmap.pixel(0, 1)), 30);
  EXPECT_GT(redOf(k.bitmap.pixel(9, 1)), 220);
  EXPECT_GT(redOf(k.bitmap.pixel(10, 1)), 220);   // mirrored: bright again after the end
  EXPECT_LT(redOf(k.bitmap.pixel(19, 1)), 30);
  EXPECT_NEAR(redOf(k.bitmap.pixel(15, 1)), redOf(k.bitmap.pixel(4, 1)), 16);
}

TEST(UiGraphics, ImagesAreDrawnWithTheirOpacity) {
  ui::Bitmap source(4, 4);
  source.fill(0xFFFF0000);
  Canvas k(8, 8);
  k.graphics.drawImage(source, {0, 0, 8, 8}, 0.5f);
  EXPECT_NEAR(alphaOf(k.bitmap.pixel(4, 4)), 128, 2);
  EXPECT_EQ(redOf(k.bitmap.pixel(4, 4)), 255);
}

TEST(UiGraphics, FailuresAreKeptInTheLastStatusAndPaintingGoesOn) {
  Canvas k(20, 20);
  const ui::PointF one[] = {{1, 1}};
  EXPECT_EQ(k.graphics.drawLines(ui::Pen::solid(0xFFFFFFFF, 1), one), ui::Status::invalidParameter);
  EXPECT_EQ(k.graphics.drawString("x", nullptr, {0, 0}, nullptr), ui::Status::invalidParameter);
  EXPECT_EQ(k.graphics.fillRectangle(ui::Brush::solid(0xFF00FF00), {0, 0, 20, 20}), ui::Status::ok);
  EXPECT_EQ(k.graphics.lastStatus(), ui::Status::invalidParameter);  // a later success does not clear it
  EXPECT_EQ(alphaOf(k.bitmap.pixel(10, 10)), 255);
}

TEST(UiGraphics, ClassicCallsFillWholePixels) {
  ui::Bitmap bitmap(20, 20);
  {
    ui::Dc dc(bitmap);
    dc.fillRect({2, 3, 8, 9}, ui::rgb(0, 0, 255));
    dc.frameRect({10, 10, 15, 15}, ui::rgb(255, 0, 0));
    dc.clipTo({0, 0, 5, 20});
    dc.fillRect({0, 15, 20, 20}, ui::rgb(0, 255, 0));
    dc.removeClip();
  }
  EXPECT_EQ(bitmap.pixel(2, 3), 0xFF0000FFu);
  EXPECT_EQ(bitmap.pixel(7, 8), 0xFF0000FFu);
  EXPECT_EQ(bitmap.pixel(8, 8), 0u);
  EXPECT_EQ(bitmap.pixel(10, 12), 0xFFFF0000u);
  EXPECT_EQ(bitmap.pixel(14, 14), 0xFFFF0000u);
  EXPECT_EQ(bitmap.pixel(12, 12), 0u);
  EXPECT_EQ(bitmap.pixel(4, 17), 0xFF00FF00u);
  EXPECT_EQ(bitmap.pixel(5, 17), 0u);
}

}  // namespace

}  // namespace ui_graphics_test
