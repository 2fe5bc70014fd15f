#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "platform/ui_application.h"
#include "platform/ui_graphics.h"
#include "ui/focus_cues.h"
#include "ui/themed_controls.h"

namespace themed_controls_test {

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

namespace {

bool inked(const ui::Bitmap& b, const ui::Rect& r, ui::ColorRef background) {
  for (int y = r.top; y < r.bottom; ++y) {
    for (int x = r.left; x < r.right; ++x) {
      if (colourOf(b.pixel(x, y)) != background) return true;
    }
  }
  return false;
}

TEST_F(ThemedControls, BackgroundFollowsTheFooterLine) {
  struct Case {
    std::optional<int> footerTop;
    std::optional<int> controlTop;
    ui::ColorRef colour;
  };
  const Case cases[] = {{std::nullopt, 100, palette::kBody}, {-1, 100, palette::kBody}, {50, std::nullopt, palette::kBody},
                        {50, 49, palette::kBody},  // straddling the line, its top above it
                        {50, 50, palette::kField},  {50, 80, palette::kField}};
  for (const Case& c : cases) {
    EXPECT_EQ(player::themedBackgroundAt(c.footerTop, c.controlTop), c.colour)
        << c.footerTop.value_or(-99) << " " << c.controlTop.value_or(-99);
  }
}

// A check box at (10, 10) to (150, 40): its text starts at 10 + 14 + 8 = 32, 3 characters of 7 px;
// the focus underline lies at (25 + 17 / 2 + 1) = 34, from 32 to 53.
TEST_F(ThemedControls, CheckBoxFocusUnderlineShowsOnlyInKeyboardMode) {
  auto paint = [](bool cuesHidden) {
    ui::Bitmap bitmap(160, 50);
    ui::Dc dc(bitmap);
    player::ButtonItem item;
    item.type = player::ButtonType::autoCheckBox;
    item.rect = {10, 10, 150, 40};
    item.text = "Abc";
    item.font = player::uiFont(1.0f);
    item.hasFocus = true;
    item.cuesHideFocus = cuesHidden;
    EXPECT_TRUE(player::paintButtonItem(dc, item));
    return bitmap;
  };
  // Keyboard mode comes with a navigation key, mouse mode with a press.
  player::focusCueHook({nullptr, ui::kWmKeyDown, ui::kVkTab});
  ASSERT_TRUE(player::isKeyboardMode());
  const ui::Bitmap keyboard = paint(false);
  EXPECT_EQ(colourOf(keyboard.pixel(32, 34)), palette::kAccent);
  EXPECT_EQ(colourOf(keyboard.pixel(52, 34)), palette::kAccent);
  EXPECT_NE(colourOf(keyboard.pixel(53, 34)), palette::kAccent);
  EXPECT_NE(colourOf(keyboard.pixel(40, 35)), palette::kAccent);  // 1 px high at scale 1
  const ui::Bitmap hidden = paint(true);
  EXPECT_NE(colourOf(hidden.pixel(40, 34)), palette::kAccent);

  player::focusCueHook({nullptr, ui::kWmLButtonDown});
  ASSERT_FALSE(player::isKeyboardMode());
  const ui::Bitmap mouse = paint(false);
  EXPECT_NE(colourOf(mouse.pixel(40, 34)), palette::kAccent);
}

TEST_F(ThemedControls, ButtonItemsByType) {
  struct Case {
    player::ButtonType type;
    int check;
    bool painted;
    ui::ColorRef markInside;  // at the box's lower right (check) or centre (radio)
  };
  const Case cases[] = {
      {player::ButtonType::threeState, 2, true, palette::kAccent},  // indeterminate shows checked
      {player::ButtonType::checkBox, 0, true, palette::kField},
      {player::ButtonType::autoRadio, 1, true, palette::kAccent},
      {player::ButtonType::radio, 2, true, palette::kField},       // only "checked" checks a radio button
      {player::ButtonType::groupBox, 1, false, 0},
      {player::ButtonType::ownerDraw, 1, false, 0},
  };
  for (const Case& c : cases) {
    ui::Bitmap bitmap(100, 30);
    ui::Dc dc(bitmap);
    player::ButtonItem item;
    item.type = c.type;
    item.check = c.check;
    item.rect = {0, 0, 100, 30};
    item.background = palette::kField;
    EXPECT_EQ(player::paintButtonItem(dc, item), c.painted);
    if (!c.painted) {
      EXPECT_EQ(alphaOf(bitmap.pixel(50, 15)), 0);
      continue;
    }
    const bool radio = c.type == player::ButtonType::radio || c.type == player::ButtonType::autoRadio;
    EXPECT_EQ(colourOf(bitmap.pixel(radio ? 7 : 11, radio ? 15 : 19)), c.markInside) << static_cast<int>(c.type);
    EXPECT_EQ(colourOf(bitmap.pixel(99, 0)), palette::kField);  // the item is filled with its background
  }
  // A push button is the themed button; the default one is primary.
  ui::Bitmap bitmap(100, 30);
  ui::Dc dc(bitmap);
  player::ButtonItem push;
  push.type = player::ButtonType::defaultPush;
  push.rect = {0, 0, 100, 30};
  EXPECT_TRUE(player::paintButtonItem(dc, push));
  EXPECT_EQ(colourOf(bitmap.pixel(6, 6)), palette::kAccent);
}

TEST_F(ThemedControls, ComboFaceFrameAndChevron) {
  struct Case {
    player::ComboFace face;
    ui::ColorRef fill;
    ui::ColorRef frame;
    ui::ColorRef chevron;
  };
  const Case cases[] = {
      {{"", true, false, false, false}, palette::kRaised, palette::kBorder, palette::kTextMuted},
      {{"", true, false, true, false}, palette::kRaisedHot, palette::kBorder, palette::kTextMuted},
      {{"", true, true, false, false}, palette::kRaisedHot, palette::kAccent, palette::kTextMuted},
      {{"", true, false, false, true}, palette::kRaised, palette::kAccent, palette::kTextMuted},
      {{"", false, false, false, false}, palette::kRaised, palette::kRaisedHot, palette::kBorder},
  };
  for (const Case& c : cases) {
    ui::Bitmap bitmap(120, 24);
    {
      ui::Dc dc(bitmap);
      player::paintThemedCombo(dc, {0, 0, 120, 24}, c.face, 1.0f, player::uiFont(1.0f));
    }
    EXPECT_EQ(colourOf(bitmap.pixel(5, 5)), c.fill);
    EXPECT_EQ(colourOf(bitmap.pixel(0, 12)), c.frame);
    EXPECT_EQ(colourOf(bitmap.pixel(119, 23)), c.frame);
    // The chevron's point at (120 - 18 / 2 - 1, 12 + 2) = (110, 14).
    EXPECT_EQ(colourOf(bitmap.pixel(110, 14)), c.chevron);
    EXPECT_EQ(colourOf(bitmap.pixel(110, 9)), c.fill);
  }
  // The selected text is clipped before the chevron's area, and ellipsised.
  ui::Bitmap bitmap(120, 24);
  {
    ui::Dc dc(bitmap);
    player::paintThemedCombo(dc, {0, 0, 120, 24}, {"WWWWWWWWWWWWWWWWWWWWWWWWWW", true}, 1.0f, player::uiFont(1.0f));
  }
  EXPECT_TRUE(inked(bitmap, {8, 2, 60, 22}, palette::kRaised));
  EXPECT_FALSE(inked(bitmap, {102, 2, 106, 22}, palette::kRaised));
}

TEST_F(ThemedControls, EditTextRectAndFrame) {
  struct Case {
    ui::Rect rect;
    int textHeight;
    float scale;
    ui::Rect expected;
  };
  const Case cases[] = {
      {{0, 0, 100, 24}, 17, 1.0f, {7, 3, 93, 20}},
      {{0, 0, 100, 10}, 17, 1.0f, {7, 1, 93, 9}},    // taller text: one pixel down, cut at the bottom
      {{0, 0, 20, 24}, 17, 2.0f, {14, 3, 14, 20}},    // the sides never cross
  };
  for (const Case& c : cases) {
    const ui::Rect r = player::themedEditTextRect(c.rect, c.textHeight, c.scale);
    EXPECT_EQ(r.left, c.expected.left);
    EXPECT_EQ(r.top, c.expected.top);
    EXPECT_EQ(r.right, c.expected.right);
    EXPECT_EQ(r.bottom, c.expected.bottom);
  }
  struct Frame {
    bool disabled, readOnly, focused;
    ui::ColorRef fill, border;
  };
  const Frame frames[] = {{false, false, false, palette::kField, palette::kBorder},
                          {false, false, true, palette::kField, palette::kAccent},
                          {false, true, false, palette::kFieldDisabled, palette::kBorder},
                          {true, false, false, palette::kFieldDisabled, palette::kRaisedHot}};
  for (const Frame& f : frames) {
    ui::Bitmap bitmap(100, 24);
    {
      ui::Dc dc(bitmap);
      player::paintThemedEditFrame(dc, {0, 0, 100, 24}, {7, 3, 93, 20}, f.disabled, f.readOnly, f.focused);
    }
    EXPECT_EQ(colourOf(bitmap.pixel(3, 12)), f.fill);
    EXPECT_EQ(colourOf(bitmap.pixel(50, 22)), f.fill);
    EXPECT_EQ(colourOf(bitmap.pixel(0, 0)), f.border);
    EXPECT_EQ(colourOf(bitmap.pixel(99, 12)), f.border);
    EXPECT_EQ(alphaOf(bitmap.pixel(50, 12)), 0);  // the client area is left to the edit
  }
}

TEST_F(ThemedControls, ListRowsSelectionAndTabStops) {
  player::ThemedList list;
  list.font = player::uiFont(1.0f);
  list.rows = {{"a\tb", {0, 0, 200, 22}, false}, {"sel", {0, 22, 200, 44}, true}, {"gone", {0, 66, 200, 88}, false}};
  auto paint = [&](const player::ThemedList& l) {
    ui::Bitmap bitmap(200, 66);
    ui::Dc dc(bitmap);
    player::paintThemedList(dc, {0, 0, 200, 66}, l);
    return bitmap;
  };
  // Without tab stops the tab expands to 8 average widths (8 * 7 px) from the text's left (8).
  ui::Bitmap plain = paint(list);
  EXPECT_EQ(colourOf(plain.pixel(150, 10)), palette::kField);
  EXPECT_EQ(colourOf(plain.pixel(150, 30)), palette::kSelection);
  EXPECT_FALSE(inked(plain, {20, 2, 64, 20}, palette::kField));
  EXPECT_TRUE(inked(plain, {64, 2, 72, 20}, palette::kField));
  // With stops (pixels) the text after the tab starts at the stop.
  list.tabStops = {30};
  ui::Bitmap stopped = paint(list);
  EXPECT_TRUE(inked(stopped, {38, 2, 46, 20}, palette::kField));
  EXPECT_FALSE(inked(stopped, {47, 2, 80, 20}, palette::kField));
  // A drop list: its own background and selection colour, white selected text.
  list.isDropList = true;
  ui::Bitmap drop = paint(list);
  EXPECT_EQ(colourOf(drop.pixel(150, 10)), palette::kRaised);
  EXPECT_EQ(colourOf(drop.pixel(150, 30)), palette::kAccentPressed);
  // The caret row of a focused multi-selection list is framed.
  list.isDropList = false;
  list.multiSelect = true;
  list.focused = true;
  list.caretRow = 0;
  ui::Bitmap caret = paint(list);
  EXPECT_EQ(colourOf(caret.pixel(100, 0)), palette::kBorder);
  EXPECT_EQ(colourOf(caret.pixel(100, 21)), palette::kBorder);
}

}  // namespace

}  // namespace themed_controls_test
