/*
 * Checks the drawing layer by painting into small surfaces and reading the pixels back, and text
 * layout by comparing computed positions. The layout tests share a fixture that installs a
 * measurer with fixed character sizes, so their numbers do not depend on installed fonts. The
 * shape tests build a bitmap with a device context and a graphics object on top of it. A fresh
 * bitmap is expected to be transparent, so an alpha of 0 means that nothing was painted there.
 * Where a block encloses the painting, the drawing objects are gone before the pixels are read.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "platform/ui_application.h"
#include "platform/ui_graphics.h"
#include "platform/ui_painter_state.h"

namespace ui_graphics_test {

namespace {

namespace ui = platform::ui;

int alphaOf(std::uint32_t argb) { return static_cast<int>(argb >> 24); }
int redOf(std::uint32_t argb) { return static_cast<int>((argb >> 16) & 0xFF); }

// Installs the fixed measurer for the length of one test. The layer is given a pointer to a member
// of this fixture, so TearDown must reset it before the fixture goes away; the font test further
// down relies on the real measurer being back.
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
  // With kDtCalcRect the rectangle is fitted to the text: its left edge stays and the size of 495
  // by 493 is replaced. "one\ntwo three" is as wide as its longest line, 9 * 6 = 54, and two lines
  // high. Empty text is 0 wide but still one line high.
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
  // Seven letters and three dots make 10 characters, or 60 px, which just fills the box.
  EXPECT_EQ(lines[0].text, "Buildin...");
  EXPECT_EQ(lines[0].width, 60);
  // Fitting text is untouched; centred horizontally and vertically.
  lines = dc.layoutText("Scene", box, ui::kDtSingleLine | ui::kDtEndEllipsis | ui::kDtCenter | ui::kDtVCenter);
  EXPECT_EQ(lines[0].text, "Scene");
  EXPECT_EQ(lines[0].x, 10 + (60 - 30) / 2);
  // The spare height of 25 is halved in whole numbers, so the line starts at 20 + 12 = 32.
  EXPECT_EQ(lines[0].y, 20 + (40 - 15) / 2);
  lines = dc.layoutText("Scene", box, ui::kDtSingleLine | ui::kDtRight | ui::kDtBottom);
  EXPECT_EQ(lines[0].x, 70 - 30);
  EXPECT_EQ(lines[0].y, 60 - 15);
  // Word breaks at blanks; a word wider than the line stays whole.
  lines = dc.layoutText("open the package file", box, ui::kDtWordBreak);
  // "open the package" would need 16 * 6 = 96 px and "package file" 72, both more than 60, so each
  // break comes one word earlier.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "open the");
  EXPECT_EQ(lines[1].text, "package");
  EXPECT_EQ(lines[2].text, "file");
  // This line ends at 65, below the box's bottom of 60, and is still returned: layout does not
  // drop lines that overflow the height.
  EXPECT_EQ(lines[2].y, 20 + 30);
  // Ellipsis counts characters, not bytes.
  lines = dc.layoutText("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", box,
                        ui::kDtSingleLine | ui::kDtEndEllipsis);
  // Eleven letters of two bytes each need 66 px, so seven remain beside the dots. A cut by bytes
  // could split a letter.
  EXPECT_EQ(lines[0].text, "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9...");
}

TEST_F(UiText, TextIsDrawnInsideItsRectangleInTheTextColour) {
  ui::Bitmap bitmap(120, 40);
  {
    ui::Dc dc(bitmap);
    dc.selectFont(font_);
    dc.setBackgroundMode(ui::BackgroundMode::transparent);
    dc.setTextColor(ui::rgb(255, 0, 0));
    // The text is far wider than these 30 pixels, so it stays inside only if drawText clips it.
    ui::Rect r{10, 10, 40, 30};
    dc.drawText("WWWWWWWWWWWWWWWWWWWW", r, ui::kDtSingleLine);
  }
  int inside = 0;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 120; ++x) {
      const std::uint32_t p = bitmap.pixel(x, y);
      if (alphaOf(p) == 0) continue;
      EXPECT_TRUE(x >= 10 && x < 40 && y >= 10 && y < 30) << x << "," << y;  // clipped to the rectangle
      // Partly covered edge pixels must show full red too, because coverage goes into alpha and
      // not into the colour that pixel() returns.
      EXPECT_EQ(redOf(p), 255);
      ++inside;
    }
  }
  // A blank bitmap would pass the loop without one check, so some ink is required.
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
    // The stops count from 10 and not from the bitmap's edge, which puts the three letters at 10,
    // 60 and 130.
    dc.tabbedTextOut(10, 0, "I\tI\tI", stops, 10);
  }
  // Tells whether a painted pixel lies in columns x0 to x1 - 1, at whatever height.
  auto inked = [&](int x0, int x1) {
    for (int y = 0; y < 20; ++y) {
      for (int x = x0; x < x1; ++x) {
        if (alphaOf(bitmap.pixel(x, y)) > 0) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(inked(10, 16));
  // Column 16 is in neither range, so a glyph may spill one pixel past its 6-pixel cell.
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
  // Resolving walks the chain to the first family that is present, so this result needs Open Sans
  // to be installed and Segoe UI to be absent.
  const std::string family = ui::resolvedFontFamily(lf);
  EXPECT_EQ(family, "Open Sans");  // installed by the setup script
  // The installed measurer gives real, positive metrics for it.
  const ui::TextMetrics m = ui::textMeasurer().metrics(lf);
  EXPECT_GT(m.ascent, 8);
  EXPECT_GT(m.averageCharWidth, 2);
  EXPECT_GT(ui::textMeasurer().width(lf, "WWW"), ui::textMeasurer().width(lf, "iii"));
}

// The members are built in the order they are declared, each on the one before, and destroyed in
// reverse. Changing that order would hand the device context or the graphics object something that
// does not exist yet.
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
    // The line covers y from 9.5 to 10.5 in the first mode and from 10 to 11 in the second, which
    // is row 10 in both. With the centres misplaced, antialiasing would spread it over two rows at
    // about half alpha.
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
  // The box gives centre (20, 20) and radius 15, and 20 + 15 * 0.707 = 30.6 on both axes. A sweep
  // in the other direction would pass through (30, 9) instead.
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
  // A pen 2 wide centred on y = 5 covers rows 4 and 5, so row 5 shows the pattern. 24 columns hold
  // three periods of 8.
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
  // The pattern repeats every 20 px. The centre of pixel 15 is at 15.5, which mirrors to 20 - 15.5
  // = 4.5, the centre of pixel 4.
  EXPECT_NEAR(redOf(k.bitmap.pixel(15, 1)), redOf(k.bitmap.pixel(4, 1)), 16);
}

TEST(UiGraphics, ImagesAreDrawnWithTheirOpacity) {
  ui::Bitmap source(4, 4);
  source.fill(0xFFFF0000);
  Canvas k(8, 8);
  k.graphics.drawImage(source, {0, 0, 8, 8}, 0.5f);
  EXPECT_NEAR(alphaOf(k.bitmap.pixel(4, 4)), 128, 2);
  // pixel() returns the colour without the alpha multiplied in, so red stays at 255 although the
  // opacity is halved.
  EXPECT_EQ(redOf(k.bitmap.pixel(4, 4)), 255);
}

// An image drawn much larger (a small frame in a large window): every pixel whose centre lies in the
// box and the clip within a step of the exact bilinear stretch (sampled at pixel centres, clamped at
// the edges), placed under the painter's own offset; nothing drawn elsewhere.
TEST(UiGraphics, EnlargedImagesAreStretchedBilinearlyWhereTheyBelong) {
  struct Case {
    int sourceWidth, sourceHeight;
    ui::RectF box;
    ui::Rect clip;
  };
  const Case cases[] = {
      {7, 5, {13.3f, 7.6f, 351.5f, 240.2f}, {0, 0, 400, 300}},
      {16, 9, {-40.0f, -20.5f, 480.0f, 270.0f}, {50, 30, 300, 200}},  // reaching past the surface
      {1, 1, {5.0f, 5.0f, 300.0f, 260.0f}, {0, 0, 400, 300}},
  };
  const int offsetX = 11, offsetY = 6;
  // The fixed seed gives the same source pixels in each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sourceWidth);
    ui::Bitmap source(c.sourceWidth, c.sourceHeight);
    for (int y = 0; y < c.sourceHeight; ++y) {
      for (int x = 0; x < c.sourceWidth; ++x) {
        const std::uint32_t a = random() % 2 ? 255u : random() % 256;  // premultiplied: colour <= alpha
        std::uint32_t word = a << 24;
        // Taking the remainder by a + 1 gives 0 to a, so no colour exceeds its alpha, as
        // premultiplied words require. With a = 0 the whole word is 0.
        for (int shift : {16, 8, 0}) word |= (random() % (a + 1)) << shift;
        source.row(y)[x] = word;
      }
    }
    QImage surface(420, 300, QImage::Format_ARGB32_Premultiplied);
    surface.fill(0);
    {
      ui::PainterState state(&surface);
      // The painter already carries a shift of (11, 6). Drawing that ignored it would land in the
      // wrong place, and the comparison below subtracts it again.
      state.base = QTransform::fromTranslate(offsetX, offsetY);
      ui::Dc dc(state);
      dc.clipTo(c.clip);
      ui::Graphics graphics(dc);
      EXPECT_EQ(graphics.drawImage(source, c.box), ui::Status::ok);
    }
    // Turns a position in source pixels into a distance from the first pixel's centre, held within
    // the first and last centres. For 7 pixels, 0.3 becomes 0 and 6.9 becomes 6.
    const auto sampled = [&](double s, int size) {
      return std::clamp(s - 0.5, 0.0, static_cast<double>(size - 1));
    };
    int drawn = 0, wrong = 0;
    for (int y = 0; y < surface.height(); ++y) {
      for (int x = 0; x < surface.width(); ++x) {
        const std::uint32_t got = reinterpret_cast<const std::uint32_t*>(surface.constScanLine(y))[x];
        const double lx = x + 0.5 - offsetX, ly = y + 0.5 - offsetY;  // the centre in the painter's coordinates
        const bool inside = lx > c.box.x && lx < c.box.x + c.box.width && ly > c.box.y && ly < c.box.y + c.box.height &&
                            lx > c.clip.left && lx < c.clip.right && ly > c.clip.top && ly < c.clip.bottom;
        // The clip needs no such margin: its edges lie on whole coordinates and pixel centres on
        // halves, so a centre is clearly on one side.
        const bool edge = std::abs(lx - c.box.x) < 1 || std::abs(lx - c.box.x - c.box.width) < 1 ||
                          std::abs(ly - c.box.y) < 1 || std::abs(ly - c.box.y - c.box.height) < 1;
        if (edge) continue;  // pixels the box's edge crosses may be covered in part
        if (!inside) {
          // Mismatches are counted and checked once per case, since a separate expectation for
          // each pixel could report thousands of failures.
          wrong += got != 0u ? 1 : 0;
          continue;
        }
        ++drawn;
        const double u = sampled((lx - c.box.x) * c.sourceWidth / c.box.width, c.sourceWidth);
        const double v = sampled((ly - c.box.y) * c.sourceHeight / c.box.height, c.sourceHeight);
        // The clamp leaves u and v at 0 or more, so the cast rounds down. At the last column or
        // row the neighbour is the pixel itself, which also covers the 1 by 1 source.
        const int u0 = static_cast<int>(u), v0 = static_cast<int>(v);
        const int u1 = std::min(u0 + 1, c.sourceWidth - 1), v1 = std::min(v0 + 1, c.sourceHeight - 1);
        const double fu = u - u0, fv = v - v0;
        for (int shift : {24, 16, 8, 0}) {
          const auto at = [&](int sx, int sy) { return static_cast<double>((source.row(sy)[sx] >> shift) & 0xFF); };
          // Blends the four neighbours, first along x and then along y. The channels are blended
          // as premultiplied values, the form in which source and surface both hold them.
          const double want = (at(u0, v0) * (1 - fu) + at(u1, v0) * fu) * (1 - fv) + (at(u0, v1) * (1 - fu) + at(u1, v1) * fu) * fv;
          if (std::abs(static_cast<double>((got >> shift) & 0xFF) - want) > 2.0) ++wrong;
        }
      }
    }
    // The second case is the smallest, with a clip of 250 by 170 = 42500 pixels, so this fails if
    // the comparison is skipped for much of the box.
    EXPECT_GT(drawn, 20000);
    EXPECT_EQ(wrong, 0);
  }
}

TEST(UiGraphics, FailuresAreKeptInTheLastStatusAndPaintingGoesOn) {
  Canvas k(20, 20);
  // One point makes no line, and the null font below is the second kind of refused argument.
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
  // Right and bottom edges are exclusive: {2, 3, 8, 9} ends at pixel (7, 8). The frame is one
  // pixel wide inside its rectangle, so column 14 is its last and (12, 12) stays empty. The clip
  // stops the green fill at column 4.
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
