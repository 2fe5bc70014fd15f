#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/ui_application.h"
#include "platform/ui_graphics.h"
#include "ui/themed_controls.h"

namespace {

namespace ui = platform::ui;
namespace palette = player::palette;
using player::ButtonKind;
using player::ButtonState;

int alphaOf(std::uint32_t argb) { return static_cast<int>(argb >> 24); }
ui::ColorRef colourOf(std::uint32_t argb) {
  return ui::rgb(static_cast<int>((argb >> 16) & 0xFF), static_cast<int>((argb >> 8) & 0xFF),
                 static_cast<int>(argb & 0xFF));
}
int brightest(const ui::Bitmap& b, const ui::Rect& r) {
  int best = 0;
  for (int y = r.top; y < r.bottom; ++y) {
    for (int x = r.left; x < r.right; ++x) {
      const std::uint32_t p = b.pixel(x, y);
      best = std::max({best, static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF),
                       static_cast<int>(p & 0xFF)});
    }
  }
  return best;
}

class ThemedControls : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::ensureApplication();
    ui::setTextMeasurerForTesting(&measurer_);
  }
  void TearDown() override { ui::setTextMeasurerForTesting(nullptr); }
  ui::FixedTextMeasurer measurer_;
};

TEST_F(ThemedControls, FontsAndBrushesAreMadeOncePerKey) {
  const ui::FontHandle a = player::themedFont(1.25f, 13, 400);
  EXPECT_EQ(player::themedFont(1.25f, 13, 400), a);
  EXPECT_EQ(a->logFont().height, -16);  // lround(16.25)
  EXPECT_EQ(a->logFont().faceName, "Segoe UI");
  EXPECT_EQ(a->logFont().quality, ui::kClearTypeQuality);
  // Another scale giving the same height shares the font; another weight does not.
  EXPECT_EQ(player::themedFont(1.2f, 13, 400), a);  // lround(15.6) = 16
  EXPECT_NE(player::uiFontSemibold(1.25f), a);
  EXPECT_EQ(player::uiFont(1.25f), a);
  EXPECT_EQ(player::uiFontTitle(1.0f)->logFont().height, -15);
  EXPECT_EQ(player::uiFontTitle(1.0f)->logFont().weight, 600);

  const ui::FontHandle bold = player::boldVariant(a);
  EXPECT_EQ(player::boldVariant(a), bold);
  EXPECT_EQ(bold->logFont().weight, 600);
  EXPECT_EQ(bold->logFont().height, -16);
  EXPECT_EQ(player::boldVariant(nullptr), nullptr);

  EXPECT_EQ(player::solidBrush(palette::kAccent), player::solidBrush(palette::kAccent));
  EXPECT_EQ(player::solidBrush(palette::kAccent)->color, ui::rgb(0xE8, 0x7D, 0x0D));
  EXPECT_NE(player::solidBrush(palette::kAccent), player::solidBrush(palette::kBody));
}

// A 100 x 30 button at (10, 10), painted in every kind and state: the face fills the inside, a
// focus ring shows only for a focused enabled button, and the text has the state's colour.
TEST_F(ThemedControls, ButtonIsPaintedInEachState) {
  struct Case {
    ButtonKind kind;
    ButtonState state;
    ui::ColorRef face;
    bool ring;
    int textLevel;  // brightest channel in the text area
  };
  const ButtonState normal{};
  const ButtonState hot{true, false, false, false};
  const ButtonState pressed{false, true, false, false};
  const ButtonState focused{false, false, true, false};
  const ButtonState disabledAll{true, true, true, true};
  const Case cases[] = {
      {ButtonKind::primary, normal, palette::kAccent, false, 255},
      {ButtonKind::primary, hot, palette::kAccentHot, false, 255},
      {ButtonKind::primary, pressed, palette::kAccentPressed, false, 255},
      {ButtonKind::primary, focused, palette::kAccent, true, 255},
      {ButtonKind::primary, disabledAll, palette::kButtonDisabled, false, 0x52},
      {ButtonKind::neutral, normal, palette::kRaised, false, 255},
      {ButtonKind::neutral, hot, palette::kRaisedHot, false, 255},
      {ButtonKind::neutral, pressed, palette::kPressed, false, 255},
      {ButtonKind::neutral, focused, palette::kRaised, true, 255},
      {ButtonKind::neutral, disabledAll, palette::kButtonDisabled, false, 0x52},
      {ButtonKind::destructive, normal, palette::kDestructive, false, 255},
      {ButtonKind::destructive, hot, palette::kDestructiveHot, false, 255},
      {ButtonKind::destructive, pressed, palette::kDestructivePressed, false, 255},
      {ButtonKind::destructive, focused, palette::kDestructive, true, 255},
  };
  int index = 0;
  for (const Case& c : cases) {
    ui::Bitmap bitmap(120, 50);
    {
      ui::Dc dc(bitmap);
      player::drawThemedButton(dc, {10, 10, 110, 40}, "OK OK", c.kind, c.state, 1.0f, player::uiFont(1.0f));
    }
    EXPECT_EQ(colourOf(bitmap.pixel(16, 15)), c.face) << index;
    EXPECT_EQ(alphaOf(bitmap.pixel(16, 15)), 255) << index;
    // The ring runs 2.5 px inside the edge: across column 12 and 13 at mid-height.
    const bool ringSeen = colourOf(bitmap.pixel(13, 25)) != c.face;
    EXPECT_EQ(ringSeen, c.ring) << index;
    EXPECT_EQ(brightest(bitmap, {40, 14, 80, 36}), c.textLevel) << index;
    // Nothing outside the rectangle.
    EXPECT_EQ(alphaOf(bitmap.pixel(5, 25)), 0) << index;
    EXPECT_EQ(alphaOf(bitmap.pixel(112, 25)), 0) << index;
    ++index;
  }
}

TEST_F(ThemedControls, PressedNeutralButtonBorderFollowsHot) {
  EXPECT_EQ(player::themedButtonColors(ButtonKind::neutral, {true, true, false, false}).border, palette::kBorderHot);
  EXPECT_EQ(player::themedButtonColors(ButtonKind::neutral, {false, true, false, false}).border, palette::kBorder);
  EXPECT_EQ(player::themedButtonColors(ButtonKind::primary, {true, false, false, false}).border, palette::kAccentHot);
}

TEST_F(ThemedControls, CheckAndRadioMarks) {
  struct Case {
    bool radio;
    bool checked;
    bool disabled;
    ui::ColorRef inside;  // away from the tick and the dot's edge
  };
  const Case cases[] = {
      {false, true, false, palette::kAccent},   {false, true, true, palette::kSelection},
      {false, false, false, palette::kField},   {false, false, true, palette::kField},
      {true, true, false, palette::kAccent},    {true, true, true, palette::kSelection},
      {true, false, false, palette::kField},
  };
  for (const Case& c : cases) {
    // Scale 2: the box is 28 px, centred vertically in the 40 px item: (20, 16) to (48, 44).
    ui::Bitmap bitmap(80, 60);
    {
      ui::Dc dc(bitmap);
      const ui::Rect item{20, 10, 200, 50};
      if (c.radio) {
        player::drawRadioMark(dc, 20, item, c.checked, c.disabled, 2.0f);
      } else {
        player::drawCheckBoxMark(dc, 20, item, c.checked, c.disabled, 2.0f);
      }
    }
    const int probeX = c.radio ? 34 : 42;  // radio: the centre; box: lower right, below the tick
    const int probeY = c.radio ? 30 : 40;
    EXPECT_EQ(colourOf(bitmap.pixel(probeX, probeY)), c.inside) << c.radio << c.checked << c.disabled;
    EXPECT_EQ(alphaOf(bitmap.pixel(34, 12)), 0);  // above the box
    if (!c.radio && c.checked) {
      // The white tick passes through (x + 0.43 b, y + 0.71 b).
      EXPECT_EQ(colourOf(bitmap.pixel(20 + 12, 16 + 19)), ui::rgb(255, 255, 255));
    }
    if (!c.checked) {
      // The border of an unchecked mark, on its left edge at mid-height.
      const ui::ColorRef border = c.disabled ? palette::kPressed : palette::kMarkBorder;
      const std::uint32_t edge = bitmap.pixel(20, 30);
      EXPECT_GT(alphaOf(edge), 0);
      EXPECT_EQ(colourOf(edge) == border || colourOf(bitmap.pixel(21, 30)) == border, true);
    }
  }
}

TEST_F(ThemedControls, SectionHeadingRuleStartsTenPixelsAfterTheText) {
  // Fixed measurer: 13 px semibold is 8 px per character, so "Abc" ends 24 px in.
  ui::Bitmap bitmap(200, 30);
  {
    ui::Dc dc(bitmap);
    player::drawSectionHeading(dc, {10, 0, 190, 22}, "Abc", 1.0f, player::uiFontSemibold(1.0f));
  }
  EXPECT_EQ(colourOf(bitmap.pixel(10 + 24 + 10, 11)), palette::kRaisedHot);
  EXPECT_EQ(colourOf(bitmap.pixel(189, 11)), palette::kRaisedHot);
  EXPECT_EQ(alphaOf(bitmap.pixel(10 + 24 + 9, 11)), 0);
  EXPECT_EQ(alphaOf(bitmap.pixel(100, 10)), 0);  // one pixel high
  EXPECT_EQ(alphaOf(bitmap.pixel(100, 12)), 0);
  EXPECT_EQ(alphaOf(bitmap.pixel(190, 11)), 0);

  // A text too wide for a rule gets none.
  ui::Bitmap narrow(60, 30);
  {
    ui::Dc dc(narrow);
    player::drawSectionHeading(dc, {0, 0, 40, 22}, "Abcd", 1.0f, player::uiFontSemibold(1.0f));
  }
  for (int x = 0; x < 60; ++x) EXPECT_NE(colourOf(narrow.pixel(x, 11)), palette::kRaisedHot) << x;
}

}  // namespace
