#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/ui_application.h"
#include "platform/ui_graphics.h"
#include "ui/icons.h"

namespace icons_test {

namespace {

namespace ui = platform::ui;
using player::IconCanvas;

struct Canvas {
  ui::Bitmap bitmap;
  ui::Dc dc;
  ui::Graphics graphics;
  Canvas(int w, int h) : bitmap(w, h), dc(bitmap), graphics(dc) {}
};

int alphaOf(std::uint32_t argb) { return static_cast<int>(argb >> 24); }
int redOf(std::uint32_t argb) { return static_cast<int>((argb >> 16) & 0xFF); }
int greenOf(std::uint32_t argb) { return static_cast<int>((argb >> 8) & 0xFF); }
int blueOf(std::uint32_t argb) { return static_cast<int>(argb & 0xFF); }

TEST(IconLookup, NamesMatchExactlyWithAnOptionalPngSuffix) {
  const player::IconPainter home = player::findIconPainter(u"k3_home");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(player::findIconPainter(u"k3_home.png"), home);
  struct Case {
    std::u16string name;
    bool found;
  };
  const Case cases[] = {{u"K3_home", false},   {u"k3_home.PNG", false}, {u".png", false},
                        {u"", false},          {u"k3_hom", false},      {u"chevron_right", true},
                        {u"close.png", true},  {u"close.png.png", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(player::findIconPainter(c.name) != nullptr, c.found) << std::string(c.name.begin(), c.name.end());
  }
  // 54 rows with distinct names whose stored lengths are right.
  std::set<std::u16string_view> names;
  for (const player::IconRow& row : player::iconTable()) {
    EXPECT_EQ(row.nameLength, row.name.size());
    names.insert(row.name);
  }
  EXPECT_EQ(player::iconTable().size(), 54u);
  EXPECT_EQ(names.size(), 54u);
}

TEST(IconLookup, UnknownNameDrawsNothingAndKeepsTheModes) {
  Canvas c(24, 24);
  c.graphics.setSmoothingMode(ui::SmoothingMode::none);
  c.graphics.setPixelOffsetMode(ui::PixelOffsetMode::none);
  EXPECT_FALSE(player::drawIcon(c.graphics, u"nope", 0, 0, 20, 1, ui::rgb(255, 255, 255)));
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 24; ++x) ASSERT_EQ(c.bitmap.pixel(x, y), 0u);
  }
  EXPECT_EQ(c.graphics.smoothingMode(), ui::SmoothingMode::none);
  EXPECT_EQ(c.graphics.pixelOffsetMode(), ui::PixelOffsetMode::none);
}

TEST(IconStroke, WidthAndHalfPixelOffsetFollowTheWeight) {
  struct Case {
    float weight;
    float width;
    float offset;
  };
  const Case cases[] = {{1.0f, 1.55f, 0.5f}, {1.25f, 2.0f, 0.0f}, {0.5f, 1.55f, 0.5f},
                        {2.0f, 3.0f, 0.5f},  {1.5f, 2.0f, 0.0f},  {3.0f, 4.5f, 0.0f}};
  for (const Case& c : cases) {
    const player::IconStroke stroke = player::iconStroke(c.weight);
    EXPECT_FLOAT_EQ(stroke.width, c.width) << c.weight;
    EXPECT_FLOAT_EQ(stroke.halfPixelOffset, c.offset) << c.weight;
  }
}

// Every icon, at several sizes and weights, paints something and nothing outside its box; the
// graphics' modes come back as they were.
TEST(IconSet, EveryIconDrawsInsideItsBoxAndIsNotEmpty) {
  struct Size {
    float size;
    float weight;
  };
  for (const Size s : {Size{20, 1}, Size{32, 1.5f}, Size{45, 2.25f}}) {
    for (const player::IconRow& row : player::iconTable()) {
      const int box = static_cast<int>(s.size);
      Canvas c(box + 16, box + 16);
      ASSERT_TRUE(player::drawIcon(c.graphics, row.name, 8, 8, s.size, s.weight, ui::rgb(255, 255, 255)));
      EXPECT_EQ(c.graphics.lastStatus(), ui::Status::ok);
      EXPECT_EQ(c.graphics.smoothingMode(), ui::SmoothingMode::none);
      EXPECT_EQ(c.graphics.pixelOffsetMode(), ui::PixelOffsetMode::none);
      int inside = 0;
      int outside = 0;
      for (int y = 0; y < c.bitmap.height(); ++y) {
        for (int x = 0; x < c.bitmap.width(); ++x) {
          if (alphaOf(c.bitmap.pixel(x, y)) == 0) continue;
          const bool in = x >= 8 && y >= 8 && x < 8 + box && y < 8 + box;
          (in ? inside : outside) += 1;
        }
      }
      const std::string name(row.name.begin(), row.name.end());
      EXPECT_EQ(outside, 0) << name << " at " << s.size;
      EXPECT_GE(inside, box) << name << " at " << s.size;
    }
  }
}

// The pause bars of the grid's x 7.5 and 12.5 land on whole pixel columns: at size 20 and weight 1
// the 1.55 px pen is centred on the column's middle, which it covers completely.
TEST(IconSet, StrokesAreSnappedToPixelCentres) {
  struct Case {
    float size;
    int firstColumn;
    int secondColumn;
  };
  // Size 13.4 draws at 13 / 20 (columns round(4.875 - 0.5) and round(8.125 - 0.5)); 13.6 at 14 / 20.
  const Case cases[] = {{20, 7, 12}, {13.4f, 4, 8}, {13.6f, 5, 8}, {40, 15, 25}};
  for (const Case& k : cases) {
    Canvas c(64, 64);
    ASSERT_TRUE(player::drawIcon(c.graphics, u"k3_pause", 10, 10, k.size, 1, ui::rgb(255, 255, 255)));
    const int row = 10 + static_cast<int>(k.size / 2);
    EXPECT_EQ(alphaOf(c.bitmap.pixel(10 + k.firstColumn, row)), 255) << k.size;
    EXPECT_EQ(alphaOf(c.bitmap.pixel(10 + k.secondColumn, row)), 255) << k.size;
    // The neighbours get only the pen's overhang.
    EXPECT_LT(alphaOf(c.bitmap.pixel(10 + k.firstColumn - 1, row)), 128) << k.size;
    EXPECT_LT(alphaOf(c.bitmap.pixel(10 + k.firstColumn + 1, row)), 128) << k.size;
  }
}

TEST(IconSet, DotsTakeTheirOwnOrThePenColour) {
  struct Case {
    std::u16string name;
    int red, green, blue;
  };
  const Case cases[] = {{u"record", 226, 64, 52}, {u"recording", 226, 64, 52}, {u"dot", 40, 200, 90}};
  for (const Case& k : cases) {
    Canvas c(40, 40);
    ASSERT_TRUE(player::drawIcon(c.graphics, k.name, 0, 0, 40, 1, ui::rgb(40, 200, 90)));
    const std::uint32_t centre = c.bitmap.pixel(20, 20);
    EXPECT_EQ(alphaOf(centre), 255);
    EXPECT_EQ(redOf(centre), k.red);
    EXPECT_EQ(greenOf(centre), k.green);
    EXPECT_EQ(blueOf(centre), k.blue);
    // Filled, not outlined: the whole middle is covered.
    EXPECT_EQ(alphaOf(c.bitmap.pixel(17, 20)), 255);
    EXPECT_EQ(alphaOf(c.bitmap.pixel(0, 0)), 0);
  }
}

TEST(IconCanvasPrimitives, SnappedBoxIsNeverThinnerThanOnePixel) {
  Canvas c(8, 8);
  const IconCanvas noOffset(c.graphics, 0, 0, 1, 0, ui::Pen::round(0xFFFFFFFF, 1));
  // Both edges of a tiny circle snap to the same pixel.
  const ui::RectF tiny = noOffset.snapRect(3, 3, 0.01f);
  EXPECT_FLOAT_EQ(tiny.x, 3);
  EXPECT_FLOAT_EQ(tiny.width, 1);
  EXPECT_FLOAT_EQ(tiny.height, 1);
  const IconCanvas half(c.graphics, 2, 4, 2, 0.5f, ui::Pen::round(0xFFFFFFFF, 1));
  const ui::RectF box = half.snapRect(5, 5, 2.5f);
  EXPECT_FLOAT_EQ(box.x, 2 + 5 + 0.5f);    // round(5 - 0.5) + 2 + 0.5, half away from zero
  EXPECT_FLOAT_EQ(box.y, 4 + 5 + 0.5f);
  EXPECT_FLOAT_EQ(box.width, 10);
}

TEST(IconCanvasPrimitives, PolylineUsesAtMostSixteenPoints) {
  Canvas c(40, 40);
  c.graphics.setSmoothingMode(ui::SmoothingMode::antiAlias);
  c.graphics.setPixelOffsetMode(ui::PixelOffsetMode::half);
  const IconCanvas canvas(c.graphics, 0, 0, 1, 0.5f, ui::Pen::round(0xFFFFFFFF, 1));
  std::vector<ui::PointF> points;
  for (int i = 0; i < 16; ++i) points.push_back({static_cast<float>(2 + i), 3});
  for (int i = 0; i < 4; ++i) points.push_back({17, static_cast<float>(12 + 5 * i)});  // points 17 to 20
  canvas.polyline(points, false);
  EXPECT_GT(alphaOf(c.bitmap.pixel(10, 3)), 0);  // grid y 3 snaps to the centre of row 3
  for (int y = 6; y < 40; ++y) EXPECT_EQ(alphaOf(c.bitmap.pixel(17, y)), 0) << y;
}

TEST(IconCanvasPrimitives, ArrowHeadPointsAlongTheCircle) {
  // At angle 0 on a circle of radius 10 around (20, 20) the tip is (30, 20); with direction 1 the
  // head points the way the angle grows (down on screen), so its wings sit s units above the tip.
  Canvas c(40, 40);
  c.graphics.setSmoothingMode(ui::SmoothingMode::antiAlias);
  c.graphics.setPixelOffsetMode(ui::PixelOffsetMode::half);
  const IconCanvas canvas(c.graphics, 0, 0, 1, 0.5f, ui::Pen::round(0xFFFFFFFF, 1));
  canvas.arrowHead(20, 20, 10, 0, 1, 4);
  EXPECT_GT(alphaOf(c.bitmap.pixel(30, 20)), 0);                              // the tip
  EXPECT_GT(alphaOf(c.bitmap.pixel(33, 16)), 0);                              // wing at (33.4, 16)
  EXPECT_GT(alphaOf(c.bitmap.pixel(26, 16)), 0);                              // wing at (26.6, 16)
  for (int y = 22; y < 40; ++y) EXPECT_EQ(alphaOf(c.bitmap.pixel(30, y)), 0);  // nothing below the tip
}

TEST(FocalLengthLabel, RoundsHalfAwayFromZero) {
  const std::u16string tail = u" mm  \u25BE";
  EXPECT_EQ(tail.size(), 6u);
  EXPECT_EQ(player::focalLengthLabel(35), u"35" + tail);
  EXPECT_EQ(player::focalLengthLabel(34.5f), u"35" + tail);
  EXPECT_EQ(player::focalLengthLabel(-2.5f), u"-3" + tail);
  EXPECT_EQ(player::focalLengthLabel(0.4f), u"0" + tail);
  EXPECT_EQ(player::focalLengthLabel(1200.0f), u"1200" + tail);
}

TEST(ProductMark, RingAndOrangeTailSitWhereTheMarkPutsThem) {
  Canvas c(200, 160);
  c.graphics.setSmoothingMode(ui::SmoothingMode::antiAlias);
  player::drawProductMark(c.graphics, 100, 80, 58);  // u = 1, drawing centre (79, 67)
  const std::uint32_t ring = c.bitmap.pixel(79 - 26, 67);
  EXPECT_EQ(alphaOf(ring), 255);
  EXPECT_EQ(redOf(ring), 242);
  EXPECT_EQ(blueOf(ring), 242);
  const std::uint32_t tail = c.bitmap.pixel(79 + 57, 67 + 44);  // the tail's middle
  EXPECT_GT(alphaOf(tail), 240);
  EXPECT_NEAR(redOf(tail), 232, 2);
  EXPECT_NEAR(greenOf(tail), 125, 2);
  EXPECT_NEAR(blueOf(tail), 13, 2);
  EXPECT_EQ(alphaOf(c.bitmap.pixel(79, 67)), 0);  // the ring is hollow
}

TEST(HelpRow, DrawsKeyAndDescriptionAndAdvances) {
  ui::ensureApplication();
  Canvas c(400, 60);
  const ui::Brush white = ui::Brush::solid(0xFFFFFFFF);
  ui::LogFont lf;
  lf.height = -13;
  const ui::FontHandle font = ui::createFont(lf);
  player::HelpCardState state{&c.graphics, font, &white, font, &white, 1.25f, 10};
  EXPECT_FLOAT_EQ(player::drawHelpRow(state, {"Ctrl+O", "Open a package"}), 35);
  EXPECT_EQ(c.graphics.lastStatus(), ui::Status::ok);
  auto inked = [&](int x0, int x1) {
    for (int y = 10; y < 35; ++y) {
      for (int x = x0; x < x1; ++x) {
        if (alphaOf(c.bitmap.pixel(x, y)) > 0) return true;
      }
    }
    return false;
  };
  EXPECT_FALSE(inked(0, 35));    // the key starts at 28 * 1.25
  EXPECT_TRUE(inked(35, 90));
  EXPECT_FALSE(inked(200, 287));  // the description starts at 230 * 1.25
  EXPECT_TRUE(inked(287, 400));

  // A missing font is refused by the graphics call; the row still advances.
  player::HelpCardState missing{&c.graphics, nullptr, &white, font, &white, 1, 40};
  EXPECT_FLOAT_EQ(player::drawHelpRow(missing, {"A", "B"}), 60);
  EXPECT_EQ(c.graphics.lastStatus(), ui::Status::invalidParameter);
  ui::deleteFont(font);
}

}  // namespace

}  // namespace icons_test
