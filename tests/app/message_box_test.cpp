/*
 * Opens real Qt message boxes offscreen to check how type bits become icons, buttons and result
 * ids, then checks the scripted mode that answers without a box. A call to messageBox blocks until
 * its box closes, so a BoxWatcher is armed first and acts from a timer that fires inside the box's
 * own event loop. The fixture supplies the QApplication that both need.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "platform/environment.h"
#include "platform/ui_message_box.h"

namespace message_box_test {

namespace {

namespace ui = platform::ui;

// Presses a button of the modal box as soon as it shows, and notes what the box held.
struct BoxWatcher {
  QMessageBox::StandardButton press = QMessageBox::NoButton;  // NoButton: close it with Esc
  std::string text, title;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;

  // Tries again every 10 ms until a message box is the active modal widget. The timer holds a
  // pointer to this watcher, so the watcher has to live until the box has been answered.
  void arm() {
    QTimer::singleShot(10, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) {
        arm();
        return;
      }
      // The contents are copied before the press, because closing the box may end its life.
      text = box->text().toStdString();
      title = box->windowTitle().toStdString();
      icon = box->icon();
      buttons = box->standardButtons();
      if (press == QMessageBox::NoButton) {
        box->reject();
      } else {
        box->button(press)->click();
      }
    });
  }
};

// The box on the window system: runs offscreen, with a display variable so that it is shown.
class MessageBoxOnScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt picks its platform plugin when the application object is built, so this has to be set
    // before that.
    platform::setEnvironment("QT_QPA_PLATFORM", "offscreen");
    platform::setEnvironment("DISPLAY", ":0");
    if (!QApplication::instance()) app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override {
    app_.reset();
    platform::unsetEnvironment("DISPLAY");
  }

 private:
  // QApplication keeps a reference to the count and uses the argument array for its whole life. As
  // members declared before it, they are destroyed after it.
  int argc_ = 1;
  char name_[9] = "test_app";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

TEST_F(MessageBoxOnScreen, ButtonsIconsAndResults) {
  struct Case {
    unsigned type;
    QMessageBox::StandardButton press;
    int result;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
  };
  const Case cases[] = {
      {ui::kMbOk | ui::kMbIconError, QMessageBox::Ok, ui::kIdOk, QMessageBox::Critical, QMessageBox::Ok},
      {ui::kMbOk | ui::kMbIconInformation, QMessageBox::NoButton, ui::kIdOk, QMessageBox::Information,
       QMessageBox::Ok},
      {ui::kMbYesNo | ui::kMbIconQuestion, QMessageBox::Yes, ui::kIdYes, QMessageBox::Question,
       QMessageBox::Yes | QMessageBox::No},
      {ui::kMbYesNo | ui::kMbIconWarning, QMessageBox::No, ui::kIdNo, QMessageBox::Warning,
       QMessageBox::Yes | QMessageBox::No},
      {ui::kMbYesNoCancel, QMessageBox::NoButton, ui::kIdCancel, QMessageBox::NoIcon,
       QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel},
      {ui::kMbOkCancel, QMessageBox::Cancel, ui::kIdCancel, QMessageBox::NoIcon,
       QMessageBox::Ok | QMessageBox::Cancel},
  };
  // Esc gives Cancel where the box has that button, and OK where OK is the only one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    BoxWatcher watcher;
    watcher.press = c.press;
    watcher.arm();
    // The two escaped bytes are one UTF-8 letter, which must come through Qt's own string type
    // unchanged.
    EXPECT_EQ(ui::messageBox(nullptr, "Caf\xC3\xA9 text", "Halvane Player", c.type), c.result);
    EXPECT_EQ(watcher.text, "Caf\xC3\xA9 text");
    EXPECT_EQ(watcher.title, "Halvane Player");
    EXPECT_EQ(watcher.icon, c.icon);
    EXPECT_EQ(watcher.buttons, c.buttons);
  }
}

TEST_F(MessageBoxOnScreen, ScriptedAnswersTouchNoWindow) {
  ui::scriptMessageBoxAnswers({ui::kIdNo, ui::kIdYes});
  EXPECT_EQ(ui::messageBox(nullptr, "first", "c", ui::kMbYesNo), ui::kIdNo);
  EXPECT_EQ(ui::messageBox(nullptr, "second", "c", ui::kMbYesNo), ui::kIdYes);
  EXPECT_EQ(ui::messageBox(nullptr, "third", "c", ui::kMbOk), 0);  // answers ran out
  // Every call is recorded in order, including the third one that found no answer left.
  const auto shown = ui::endMessageBoxScript();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].text, "first");
  EXPECT_EQ(shown[2].type, ui::kMbOk);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

}  // namespace

}  // namespace message_box_test
