#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

#include <string>
#include <vector>

#include "platform/log_line.h"
#include "platform/ui_application.h"
#include "platform/ui_window.h"
#include "ui/focus_cues.h"
#include "ui/theme_startup.h"

namespace focus_cues_test {

namespace {

namespace ui = platform::ui;

class FocusCues : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setLogSinkForTesting([this](const std::string& line) { log_.push_back(line); });
    ui::setHiddenRun(true);
    ui::ensureApplication();
    ui::WindowOptions options;
    options.bounds = {0, 0, 200, 100};
    window_ = ui::createWindow(events_, options);
    ui::WindowOptions childOptions;
    childOptions.kind = ui::WindowKind::child;
    childOptions.parent = window_;
    childOptions.bounds = {100, 0, 200, 100};
    child_ = ui::createWindow(childEvents_, childOptions);
    ui::showWindow(window_, true);
    ui::showWindow(child_, true);
  }
  void TearDown() override {
    ui::destroyWindow(window_);
    platform::setLogSinkForTesting({});
  }

  // Hands the window system's message to the top-level window, as a queue delivers it.
  void press(QPointF at) {
    QMouseEvent e(QEvent::MouseButtonPress, at, at, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(static_cast<QWidget*>(window_)->windowHandle(), &e);
  }
  void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent e(QEvent::KeyPress, k, modifiers);
    QCoreApplication::sendEvent(static_cast<QWidget*>(window_)->windowHandle(), &e);
  }
  unsigned cues() const { return ui::uiState(window_); }

  std::vector<std::string> log_;
  ui::WindowEvents events_;
  ui::WindowEvents childEvents_;
  ui::WindowHandle window_ = nullptr;
  ui::WindowHandle child_ = nullptr;
};

TEST_F(FocusCues, ThemeStartUpInstallsTheHookOnce) {
  EXPECT_FALSE(player::themeInitialised());
  player::initTheme();
  player::initTheme();
  EXPECT_TRUE(player::themeInitialised());
  EXPECT_TRUE(ui::hasMessageHook());
  EXPECT_EQ(log_, std::vector<std::string>{"FOCUS CUES installed"});
  // The optional system features are skipped: no build number, no newer system line, and the
  // title-bar and cloaking calls leave the window as it is.
  EXPECT_EQ(player::osBuildNumber(), 0u);
  EXPECT_FALSE(player::isWindows11());
  player::applyDarkTitleBar(window_);
  player::setWindowCloaked(window_, true);
  player::applyDarkTitleBar(nullptr);
  EXPECT_TRUE(ui::isWindowVisible(window_));
}

TEST_F(FocusCues, MousePressesHideAndNavigationKeysShowTheCues) {
  player::initTheme();
  EXPECT_FALSE(player::isKeyboardMode());

  // A press on the child hides the cues of its top-level window, once.
  press({150, 50});
  EXPECT_FALSE(player::isKeyboardMode());
  EXPECT_EQ(cues(), ui::kUisfHideFocus | ui::kUisfHideAccel);
  EXPECT_EQ(ui::uiState(child_), ui::kUisfHideFocus | ui::kUisfHideAccel);
  const unsigned afterClick = ui::uiStateChangeCount();
  press({20, 20});
  EXPECT_EQ(ui::uiStateChangeCount(), afterClick);  // already hidden: nothing sent

  // Ctrl with a navigation key, Alt keys and other keys do not switch to keyboard mode.
  key(Qt::Key_Tab, Qt::ControlModifier);
  key(Qt::Key_Right, Qt::ControlModifier);
  key(Qt::Key_Down, Qt::AltModifier);
  key(Qt::Key_A);
  EXPECT_FALSE(player::isKeyboardMode());
  EXPECT_EQ(ui::uiStateChangeCount(), afterClick);

  // Tab switches to keyboard mode and shows the focus cues.
  key(Qt::Key_Tab);
  EXPECT_TRUE(player::isKeyboardMode());
  EXPECT_EQ(cues() & ui::kUisfHideFocus, 0u);
  const unsigned afterTab = ui::uiStateChangeCount();
  EXPECT_EQ(afterTab, afterClick + 1);
  // An arrow key while the cues already show sends nothing.
  key(Qt::Key_Left);
  EXPECT_EQ(ui::uiStateChangeCount(), afterTab);

  // A click takes keyboard mode away again.
  press({20, 20});
  EXPECT_FALSE(player::isKeyboardMode());
  EXPECT_NE(cues() & ui::kUisfHideFocus, 0u);
}

TEST_F(FocusCues, EveryNavigationKeyCounts) {
  player::initTheme();
  for (Qt::Key k : {Qt::Key_Tab, Qt::Key_Return, Qt::Key_Space, Qt::Key_PageUp, Qt::Key_PageDown, Qt::Key_End,
                    Qt::Key_Home, Qt::Key_Left, Qt::Key_Up, Qt::Key_Right, Qt::Key_Down}) {
    press({20, 20});
    ASSERT_FALSE(player::isKeyboardMode());
    key(k);
    EXPECT_TRUE(player::isKeyboardMode()) << k;
  }
  press({20, 20});
  for (Qt::Key k : {Qt::Key_Escape, Qt::Key_Backspace, Qt::Key_F1, Qt::Key_Delete}) {
    key(k);
    EXPECT_FALSE(player::isKeyboardMode()) << k;
  }
}

TEST_F(FocusCues, ShowFocusCuesActsOnTheTopLevelWindowOnly) {
  player::showFocusCues(nullptr, false);  // nothing for no window
  player::showFocusCues(child_, false);
  EXPECT_EQ(cues(), ui::kUisfHideFocus | ui::kUisfHideAccel);
  player::showFocusCues(child_, true);
  EXPECT_EQ(cues(), ui::kUisfHideAccel);
  const unsigned count = ui::uiStateChangeCount();
  player::showFocusCues(window_, true);
  EXPECT_EQ(ui::uiStateChangeCount(), count);
}

}  // namespace

}  // namespace focus_cues_test
