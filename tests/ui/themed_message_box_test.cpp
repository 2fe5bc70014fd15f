#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/ui_application.h"
#include "platform/ui_dialog.h"
#include "platform/ui_graphics.h"
#include "platform/ui_message_box.h"
#include "platform/ui_window.h"
#include "ui/theme_palette.h"
#include "ui/themed_message_box.h"

namespace themed_message_box_test {

namespace {

namespace ui = platform::ui;
using player::MessageBoxButton;

// A key as the user presses it: sent to the widget with the focus (else the box) of the open box.
void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString& text = {}) {
  QWidget* box = QApplication::activeModalWidget();
  ASSERT_NE(box, nullptr);
  QWidget* target = QApplication::focusWidget();
  if (target == nullptr || target->window() != box) target = box;
  QKeyEvent down(QEvent::KeyPress, key, modifiers, text);
  QCoreApplication::sendEvent(target, &down);
  QKeyEvent up(QEvent::KeyRelease, key, modifiers, text);
  QCoreApplication::sendEvent(target, &up);
}

// Runs the steps once the box shows; a box still open after them is closed with its only way out
// that always works here (a click on its first button), so that a failing test never hangs.
void whenShown(std::function<void()> steps) {
  QTimer::singleShot(0, [steps = std::move(steps)] {
    QWidget* box = QApplication::activeModalWidget();
    if (box == nullptr) {
      whenShown(steps);
      return;
    }
    steps();
    if (QApplication::activeModalWidget() == box) {
      ADD_FAILURE() << "the box stayed open";
      ui::endDialog(box, -7);
    }
  });
}

class ThemedMessageBox : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setEnvironment("DISPLAY", ":0");  // the offscreen platform still shows it
    platform::setEnvironment("K3_UI_SCALE", "1");
    ui::ensureApplication();
    ui::setTextMeasurerForTesting(&measurer_);
  }
  void TearDown() override {
    ui::setTextMeasurerForTesting(nullptr);
    platform::unsetEnvironment("DISPLAY");
  }
  ui::FixedTextMeasurer measurer_;
};

TEST(MessageBoxRules, ButtonSetsDefaultsAndEscape) {
  struct Case {
    unsigned type;
    std::vector<int> ids;
    int defaultIndex;
    std::optional<int> escape;
  };
  const Case cases[] = {
      {ui::kMbOk | ui::kMbDefButton3, {1}, 0, 1},  // the only button is the default and Escape's answer
      {ui::kMbOkCancel | ui::kMbDefButton2, {1, 2}, 1, 2},
      {ui::kMbAbortRetryIgnore, {3, 4, 5}, 0, std::nullopt},
      {ui::kMbYesNoCancel | ui::kMbDefButton3, {6, 7, 2}, 2, 2},
      {ui::kMbYesNo | ui::kMbIconQuestion, {6, 7}, 0, std::nullopt},  // neither id 2 nor a single button
      {ui::kMbRetryCancel, {4, 2}, 0, 2},
      {ui::kMbCancelTryContinue, {2, 10, 11}, 0, 2},
      {0x9, {1}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::vector<MessageBoxButton> buttons = player::standardMessageBoxButtons(c.type);
    std::vector<int> ids;
    for (const MessageBoxButton& b : buttons) ids.push_back(b.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(player::messageBoxDefaultIndex(c.type, static_cast<int>(ids.size()), std::nullopt), c.defaultIndex);
    EXPECT_EQ(player::messageBoxCommandResult(buttons, ui::kIdCancel), c.escape);
    EXPECT_EQ(player::messageBoxCommandResult(buttons, ids.back()), ids.back());
    EXPECT_EQ(player::messageBoxCommandResult(buttons, 99), std::nullopt);
  }
  // An override's index is clamped at both ends.
  EXPECT_EQ(player::messageBoxDefaultIndex(ui::kMbDefButton2, 3, -4), 0);
  EXPECT_EQ(player::messageBoxDefaultIndex(0, 3, 7), 2);
}

TEST_F(ThemedMessageBox, LayoutKeepsTheMinimumWidthAndWrapsLongCaptions) {
  const std::vector<MessageBoxButton> ok = player::standardMessageBoxButtons(ui::kMbOk);
  const player::MessageBoxLayout small = player::layoutMessageBox("Hi", "Note", ok, true, 1.0f);
  EXPECT_EQ(small.title.left, 76);
  EXPECT_EQ(small.title.width(), 260);
  EXPECT_EQ(small.clientWidth, 76 + 260 + 24);
  EXPECT_EQ(small.footerTop, 22 + std::max(small.body.bottom, 52));
  EXPECT_EQ(small.clientHeight, small.footerTop + 52);
  ASSERT_EQ(small.buttons.size(), 1u);
  EXPECT_EQ(small.buttons[0].right, small.clientWidth - 16);
  EXPECT_EQ(small.buttons[0].width(), 88);
  EXPECT_EQ(small.buttons[0].top, small.footerTop + 12);

  // A caption far wider than 440 pixels wraps onto more lines.
  std::string longCaption;
  for (int i = 0; i < 20; ++i) longCaption += "words ";
  const player::MessageBoxLayout wide = player::layoutMessageBox("Hi", longCaption, ok, false, 1.0f);
  EXPECT_LE(wide.title.width(), 440);
  EXPECT_GT(wide.title.height(), small.title.height());
}

TEST_F(ThemedMessageBox, EscapeFollowsTheButtonSet) {
  // MB_OK: Escape gives OK.
  whenShown([] { press(Qt::Key_Escape); });
  EXPECT_EQ(player::themedMessageBox(nullptr, "text", "caption", ui::kMbOk), ui::kIdOk);
  // MB_YESNOCANCEL: Escape gives Cancel.
  whenShown([] { press(Qt::Key_Escape); });
  EXPECT_EQ(player::themedMessageBox(nullptr, "text", "caption", ui::kMbYesNoCancel), ui::kIdCancel);
  // MB_YESNO: Escape does nothing; Enter then takes the default, the second button.
  whenShown([] {
    press(Qt::Key_Escape);
    EXPECT_NE(QApplication::activeModalWidget(), nullptr);
    press(Qt::Key_Return);
  });
  EXPECT_EQ(player::themedMessageBox(nullptr, "text", std::nullopt, ui::kMbYesNo | ui::kMbDefButton2), ui::kIdNo);
}

TEST_F(ThemedMessageBox, CustomButtonsTakeTheirDefaultAndEscape) {
  const std::vector<MessageBoxButton> buttons = {{ui::kIdYes, "Stop export && close"},
                                                 {ui::kIdCancel, "Keep exporting"}};
  std::string defaultText;
  whenShown([&] {
    QWidget* box = QApplication::activeModalWidget();
    defaultText = ui::windowText(ui::controlById(box, ui::defaultButton(box)));
    press(Qt::Key_Return);
  });
  EXPECT_EQ(player::themedMessageBoxCustom(nullptr, "t", "c", ui::kMbIconWarning, buttons, 1), ui::kIdCancel);
  EXPECT_EQ(defaultText, "Keep exporting");
  whenShown([] { press(Qt::Key_Escape); });
  EXPECT_EQ(player::themedMessageBoxCustom(nullptr, "t", "c", ui::kMbIconWarning, buttons, 0), ui::kIdCancel);
}

TEST_F(ThemedMessageBox, CtrlCCopiesTheCaptionAndTheText) {
  ui::setClipboardText("before");
  whenShown([] {
    press(Qt::Key_C, Qt::NoModifier, "c");
    EXPECT_EQ(ui::clipboardText(), "before");
    press(Qt::Key_C, Qt::ControlModifier);
    press(Qt::Key_Escape);
  });
  EXPECT_EQ(player::themedMessageBox(nullptr, "Line one\nLine two", std::nullopt, ui::kMbOk), ui::kIdOk);
  EXPECT_EQ(ui::clipboardText(), "Halvane\r\n\r\nLine one\nLine two");
}

TEST_F(ThemedMessageBox, ScriptedAnswersShowNothing) {
  ui::scriptMessageBoxAnswers({ui::kIdNo});
  EXPECT_EQ(player::themedMessageBox(nullptr, "q", "c", ui::kMbYesNo), ui::kIdNo);
  EXPECT_EQ(player::themedMessageBoxCustom(nullptr, "q2", "c2", ui::kMbIconWarning, {{6, "A"}, {2, "B"}}, 1), 0);
  const std::vector<ui::ShownMessageBox> shown = ui::endMessageBoxScript();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].text, "q2");
  EXPECT_EQ(shown[1].type, ui::kMbIconWarning);
}

TEST_F(ThemedMessageBox, IconsHaveTheirColourAndShape) {
  const auto colourAt = [](unsigned icon, int x, int y) {
    ui::Bitmap bitmap(40, 40);
    ui::Dc dc(bitmap);
    player::drawMessageBoxIcon(dc, ui::Rect{4, 4, 36, 36}, icon);
    return bitmap.pixel(x, y);
  };
  // Inside the circle near its left edge: the icon's colour; the corner stays empty.
  EXPECT_EQ(colourAt(ui::kMbIconError, 8, 20) & 0xFFFFFF, 0xE1161Cu);
  EXPECT_EQ(colourAt(ui::kMbIconQuestion, 8, 20) & 0xFFFFFF, 0xE87D0Du);
  EXPECT_EQ(colourAt(ui::kMbIconError, 5, 5) >> 24, 0u);
  // The warning triangle fills its base corners but not the top corners of its box.
  EXPECT_EQ(colourAt(ui::kMbIconWarning, 8, 32) & 0xFFFFFF, 0xF0A030u);
  EXPECT_EQ(colourAt(ui::kMbIconWarning, 7, 8) >> 24, 0u);
}

}  // namespace

}  // namespace themed_message_box_test
