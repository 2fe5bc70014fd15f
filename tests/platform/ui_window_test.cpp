/*
 * Checks the window layer by sending Qt events to real windows and comparing what their event
 * objects recorded. The window fixture creates a shown 200 by 100 window with a recorder for each
 * test and destroys it afterwards. sendEvent delivers at once, so its effects can be checked right
 * after the call, while timers and repaints need the message queue to be run first. Capture,
 * foreground window, held keys, clipboard and message hook are reached without an object that owns
 * them, so tests that register something there remove it again.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QScreen>
#include <QUrl>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ui_application.h"
#include "platform/ui_graphics.h"
#include "platform/ui_window.h"

namespace ui_window_test {

namespace {

namespace ui = platform::ui;

TEST(UiKeys, ToolkitKeysBecomeVirtualKeys) {
  struct Case {
    int key;
    bool keypad;
    std::u16string text;
    unsigned vk;
  };
  const Case cases[] = {
      {Qt::Key_A, false, u"a", 'A'},          {Qt::Key_Z, false, u"Z", 'Z'},
      {Qt::Key_5, false, u"5", '5'},          {Qt::Key_5, true, u"5", ui::kVkNumpad0 + 5},
      {Qt::Key_Plus, true, u"+", ui::kVkAdd}, {Qt::Key_Enter, true, u"\r", ui::kVkReturn},
      {Qt::Key_Escape, false, u"", ui::kVkEscape},
      {Qt::Key_Backtab, false, u"", ui::kVkTab},
      {Qt::Key_PageUp, false, u"", ui::kVkPrior},
      {Qt::Key_PageDown, false, u"", ui::kVkNext},
      {Qt::Key_Left, false, u"", ui::kVkLeft}, {Qt::Key_F1, false, u"", ui::kVkF1},
      {Qt::Key_F11, false, u"", ui::kVkF1 + 10},
      {Qt::Key_Space, false, u" ", ui::kVkSpace},
      // Layout-dependent keys through the text they type.
      {Qt::Key_Plus, false, u"+", ui::kVkOemPlus}, {Qt::Key_Minus, false, u"-", ui::kVkOemMinus},
      {Qt::Key_Question, false, u"?", ui::kVkOem2}, {Qt::Key_Exclam, false, u"!", '1'},
      {Qt::Key_BracketLeft, false, u"[", ui::kVkOem4},
      {Qt::Key_Comma, false, u"", ui::kVkOemComma},
      {Qt::Key_unknown, false, u"", 0u},
  };
  // The keypad flag separates '5' from kVkNumpad0 + 5. Characters that need Shift lead back to
  // their key, so "!" gives '1', and a comma without text is still found by its key code. An
  // unknown key gives 0.
  for (const Case& c : cases) EXPECT_EQ(ui::virtualKeyFor(c.key, c.keypad, c.text), c.vk) << c.key;
}

// Records what a window reports.
struct Recorder : ui::WindowEvents {
  std::vector<ui::KeyMessage> keysDown;
  std::vector<ui::KeyMessage> keysUp;
  std::vector<ui::WheelMessage> wheels;
  std::vector<ui::MouseMessage> presses;
  std::vector<std::string> drops;
  std::vector<unsigned> timers;
  int capturesLost = 0;
  // The answer that closeRequested gives; a test sets it to false to refuse a close.
  bool allowClose = true;
  ui::ColorRef paintColour = ui::rgb(0, 128, 255);

  // Fills just the rectangle it is asked to repaint, so a wrong update rectangle leaves unpainted
  // pixels behind.
  void paint(ui::Dc& dc, const ui::Rect& r) override { dc.fillRect(r, paintColour); }
  void keyDown(const ui::KeyMessage& k) override { keysDown.push_back(k); }
  void keyUp(const ui::KeyMessage& k) override { keysUp.push_back(k); }
  void wheel(const ui::WheelMessage& w) override { wheels.push_back(w); }
  void mouseDown(const ui::MouseMessage& m) override { presses.push_back(m); }
  void fileDropped(const std::filesystem::path& p) override { drops.push_back(p.string()); }
  void timer(unsigned id) override { timers.push_back(id); }
  void captureLost() override { ++capturesLost; }
  bool closeRequested() override { return allowClose; }
};

class UiWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::setHiddenRun(true);
    ui::ensureApplication();
    ui::WindowOptions options;
    options.bounds = {0, 0, 200, 100};
    options.acceptFiles = true;
    window_ = ui::createWindow(events_, options);
    ui::showWindow(window_, true);
  }
  // The window reports into events_, so it has to be destroyed here, before the fixture's members
  // are.
  void TearDown() override { ui::destroyWindow(window_); }
  // The handle converts straight to the widget behind it, which lets the tests send Qt events to
  // it.
  QWidget* widget() const { return static_cast<QWidget*>(window_); }

  Recorder events_;
  ui::WindowHandle window_ = nullptr;
};

TEST_F(UiWindow, KeysCarryTheirVirtualKeyAndRepeatFlag) {
  QKeyEvent first(QEvent::KeyPress, Qt::Key_W, Qt::NoModifier, "w");
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_W, Qt::NoModifier, "w", true);
  // A held key can arrive from the toolkit as pairs of release and press marked as repeats, so
  // this release must not count as the key going up.
  QKeyEvent repeatRelease(QEvent::KeyRelease, Qt::Key_W, Qt::NoModifier, "w", true);
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_W, Qt::NoModifier, "w");
  QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::ControlModifier, "\t");
  for (QKeyEvent* e : {&first, &repeat, &repeatRelease, &release, &tab}) QCoreApplication::sendEvent(widget(), e);
  // The first press, its repeat and Tab.
  ASSERT_EQ(events_.keysDown.size(), 3u);
  EXPECT_EQ(events_.keysDown[0].virtualKey, static_cast<unsigned>('W'));
  EXPECT_FALSE(events_.keysDown[0].repeat);
  EXPECT_EQ(events_.keysDown[0].text, "w");
  EXPECT_TRUE(events_.keysDown[1].repeat);
  // Tab reaches the window instead of moving the toolkit's focus.
  EXPECT_EQ(events_.keysDown[2].virtualKey, ui::kVkTab);
  EXPECT_TRUE(events_.keysDown[2].controlDown);
  // A held key repeats its key-down only: one key-up.
  ASSERT_EQ(events_.keysUp.size(), 1u);
  EXPECT_FALSE(events_.keysUp[0].repeat);
}

// Without a window manager no window is ever active, but the window that gets the keys is the one in
// front for the keyboard (held keys move the view only while the player's window is in front).
TEST_F(UiWindow, TheWindowThatGetsKeysIsInFrontWithoutAnActiveWindow) {
  ASSERT_EQ(QApplication::activeWindow(), nullptr);  // the offscreen platform activates none
  ASSERT_TRUE(ui::registerRawKeyboardDevice(window_));  // as the player's window does: keys are watched
  Recorder other;
  ui::WindowOptions options;
  options.bounds = {0, 0, 50, 50};
  const ui::WindowHandle second = ui::createWindow(other, options);
  ui::showWindow(second, true);
  QKeyEvent press(QEvent::KeyPress, Qt::Key_W, Qt::NoModifier, "w");
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_W, Qt::NoModifier, "w");
  // Sent to the native window and not to the widget, so the event takes the toolkit's own route to
  // the widget, as a real key press does.
  QCoreApplication::sendEvent(widget()->windowHandle(), &press);
  EXPECT_EQ(ui::foregroundWindow(), window_);
  EXPECT_TRUE(ui::keyHeld('W'));
  QCoreApplication::sendEvent(widget()->windowHandle(), &release);
  QCoreApplication::sendEvent(static_cast<QWidget*>(second)->windowHandle(), &press);
  EXPECT_EQ(ui::foregroundWindow(), second);
  // Hidden or deactivated, it is no longer in front.
  ui::showWindow(second, false);
  // Hiding the window in front does not pass the place back to window_, although that one got keys
  // earlier and is still visible.
  EXPECT_EQ(ui::foregroundWindow(), nullptr);
  ui::showWindow(second, true);
  QEvent deactivate(QEvent::ApplicationDeactivate);
  QCoreApplication::sendEvent(QCoreApplication::instance(), &deactivate);
  EXPECT_EQ(ui::foregroundWindow(), nullptr);
  // The press sent to the second window never had a release. Without this reset W would count as
  // held after the program lost the keyboard.
  EXPECT_FALSE(ui::keyHeld('W'));
  ui::destroyWindow(second);
  // Ends the keyboard watch that names window_, which TearDown is about to destroy.
  ui::registerRawKeyboardDevice(nullptr);
}

TEST_F(UiWindow, WheelTurnsCountInHundredTwentieths) {
  // 120 stands for one notch. The turn of 40 is a third of a notch and is passed on as it comes,
  // not saved up until a full one is reached.
  for (int delta : {120, -240, 0, 40}) {
    // The position in the window and the one on the screen differ by 100, so a mix-up of the two
    // would show.
    QWheelEvent e(QPointF(30, 40), QPointF(130, 140), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::ControlModifier,
                  Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(widget(), &e);
  }
  ASSERT_EQ(events_.wheels.size(), 3u);  // a turn of 0 is not reported
  EXPECT_EQ(events_.wheels[0].delta, 120);
  EXPECT_EQ(events_.wheels[1].delta, -240);
  EXPECT_EQ(events_.wheels[2].delta, 40);
  EXPECT_EQ(events_.wheels[0].position.x, 30);
  EXPECT_EQ(events_.wheels[0].screenPosition.y, 140);
  EXPECT_TRUE(events_.wheels[0].controlDown);
}

// A drag enters the window and drops there, as the window system delivers it.
void dragAndDrop(QWidget* widget, const QList<QUrl>& urls) {
  // The events hold a pointer to this data, so it has to live until both have been delivered.
  QMimeData data;
  data.setUrls(urls);
  // Without the enter event the toolkit has no target widget that accepted the drag, and the drop
  // would not reach the window.
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(widget->windowHandle(), &enter);
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(widget->windowHandle(), &drop);
}

TEST_F(UiWindow, OnlyTheFirstDroppedLocalFileIsReported) {
  dragAndDrop(widget(), {QUrl("https://example.org/a.halvane"), QUrl::fromLocalFile("/tmp/first file.halvane"),
                         QUrl::fromLocalFile("/tmp/second.halvane")});
  dragAndDrop(widget(), {QUrl("https://example.org/b.halvane")});
  // The web address comes first in the list but is passed over, so the first local file is the one
  // reported. The second local file is ignored, and the drop with only a web address adds nothing.
  EXPECT_EQ(events_.drops, std::vector<std::string>{"/tmp/first file.halvane"});
}

TEST_F(UiWindow, TimersFireByIdUntilKilled) {
  ui::setTimer(window_, 7, 0);
  // Ends as soon as two firings are recorded; the limit of 1000 rounds keeps a dead timer from
  // hanging the test.
  for (int i = 0; i < 1000 && events_.timers.size() < 2; ++i) ui::waitForMessages(50);
  ASSERT_GE(events_.timers.size(), 2u);  // it repeats
  EXPECT_EQ(events_.timers[0], 7u);
  ui::killTimer(window_, 7);
  // Cleared after the kill, so whatever appears during the two drains was fired by a timer that
  // should be gone.
  events_.timers.clear();
  ui::drainMessages();
  ui::drainMessages();
  EXPECT_TRUE(events_.timers.empty());
}

TEST_F(UiWindow, CaptureMovesBetweenWindowsAndTellsTheLoser) {
  Recorder otherEvents;
  ui::WindowOptions options;
  const ui::WindowHandle other = ui::createWindow(otherEvents, options);
  ui::setCapture(window_);
  EXPECT_EQ(ui::captureWindow(), window_);
  ui::setCapture(other);
  EXPECT_EQ(events_.capturesLost, 1);
  EXPECT_EQ(ui::captureWindow(), other);
  ui::releaseCapture();
  // Giving up the capture by releaseCapture is reported in the same way as losing it to another
  // window.
  EXPECT_EQ(otherEvents.capturesLost, 1);
  EXPECT_EQ(ui::captureWindow(), nullptr);
  ui::setCapture(other);
  ui::destroyWindow(other);  // a destroyed window holds no capture
  EXPECT_EQ(ui::captureWindow(), nullptr);
}

TEST_F(UiWindow, PaintingGoesThroughTheDeviceContext) {
  const ui::Bitmap shot = ui::renderWindow(window_);
  EXPECT_EQ(shot.width(), 200);
  // The recorder's rgb(0, 128, 255) as an opaque ARGB word. This pixel and the next one are
  // opposite corners, so the paint must reach the full 200 by 100.
  EXPECT_EQ(shot.pixel(0, 0), 0xFF0080FFu);
  EXPECT_EQ(shot.pixel(199, 99), 0xFF0080FFu);
}

// A repaint of a rectangle of a window paints that rectangle, with its part of an image that the
// window draws enlarged (which is stretched only over the pixels that the repaint shows); the rest
// of the window keeps what it showed.
TEST_F(UiWindow, ARepaintOfARectangleShowsItsPartOfAnEnlargedImage) {
  // Draws the whole picture whatever rectangle it is asked for, so keeping the paint within the
  // repainted part is left to the device context.
  struct Stretcher : Recorder {
    ui::Bitmap image{8, 1};
    void paint(ui::Dc& dc, const ui::Rect&) override {
      ui::Graphics graphics(dc);
      graphics.drawImage(image, {0, 0, 400, 300});  // the whole client area
    }
    // A ramp across the image in one channel (shift 16 red, 0 blue).
    void ramp(int shift) {
      // Pixel k holds 30 * k, from 0 to 210, in the chosen channel. The other two colour channels
      // are 0 and the pixel is opaque.
      for (int k = 0; k < 8; ++k) image.row(0)[k] = 0xFF000000u | (static_cast<std::uint32_t>(30 * k) << shift);
    }
  } stretcher;
  ui::WindowOptions options;
  options.bounds = {0, 0, 400, 300};
  const ui::WindowHandle window = ui::createWindow(stretcher, options);
  stretcher.ramp(16);
  ui::showWindow(window, true);
  // The first paint has to finish with the red ramp before the image turns blue. Otherwise the
  // whole window would show blue and the two parts could not be told apart.
  ui::drainMessages();
  stretcher.ramp(0);
  const ui::Rect part{100, 50, 300, 250};
  ui::invalidateRect(window, part);
  ui::drainMessages();
  // Reads what is on the screen, so the area outside the repaint still shows the red of the first
  // paint.
  const QImage shown = QGuiApplication::primaryScreen()->grabWindow(static_cast<QWidget*>(window)->winId()).toImage();
  ASSERT_EQ(shown.width(), 400);
  int wrong = 0;
  for (int y = 10; y < 290; y += 7) {
    for (int x = 2; x < 398; x += 3) {
      // Leaves out the pixels less than two away from the lines through the rectangle's edges,
      // where the old and new pictures meet.
      const bool edge = std::abs(x - part.left) < 2 || std::abs(x - part.right) < 2 || std::abs(y - part.top) < 2 ||
                        std::abs(y - part.bottom) < 2;
      if (edge) continue;
      const bool inside = x > part.left && x < part.right && y > part.top && y < part.bottom;
      // Each source pixel is stretched over 50 columns. For x = 125 this is 125.5 * 0.02 - 0.5 =
      // 2.01, and the ramp should read 60.3.
      const double s = std::clamp((x + 0.5) * 8.0 / 400.0 - 0.5, 0.0, 7.0);
      const double want = 30.0 * s;  // the ramp is linear, so its bilinear stretch is too
      const QRgb p = shown.pixel(x, y);
      // Inside the repainted part blue carries the ramp and red must be 0; outside it is the other
      // way round.
      const int ramp = inside ? qBlue(p) : qRed(p), other = inside ? qRed(p) : qBlue(p);
      if (std::abs(ramp - want) > 2.0 || other != 0) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
  ui::destroyWindow(window);
}

TEST_F(UiWindow, ARefusedCloseKeepsTheWindow) {
  events_.allowClose = false;
  EXPECT_FALSE(widget()->close());
  EXPECT_TRUE(ui::isWindowVisible(window_));
  events_.allowClose = true;
  // The same call succeeds once the recorder allows it. The effect is checked by visibility, and
  // TearDown still calls destroyWindow afterwards.
  EXPECT_TRUE(widget()->close());
  EXPECT_FALSE(ui::isWindowVisible(window_));
}

TEST_F(UiWindow, DpiClipboardAndCueState) {
  EXPECT_EQ(ui::dpiForWindow(nullptr), 0u);
  ui::setCursor(window_, ui::CursorShape::sizeWE);
  EXPECT_EQ(widget()->cursor().shape(), Qt::SizeHorCursor);
  EXPECT_GT(ui::dpiForWindow(window_), 0u);

  // The line breaks and the non-ASCII letter must come back unchanged.
  ui::setClipboardText("Caption\r\n\r\nText \u00e9");
  EXPECT_EQ(ui::clipboardText().value_or(""), "Caption\r\n\r\nText \u00e9");

  Recorder childEvents;
  ui::WindowOptions childOptions;
  childOptions.kind = ui::WindowKind::child;
  childOptions.parent = window_;
  const ui::WindowHandle child = ui::createWindow(childEvents, childOptions);
  EXPECT_EQ(ui::rootWindow(child), window_);
  EXPECT_EQ(ui::uiState(child), 0u);
  // The change is made through the child but also shows at its root window, and clearing one flag
  // at the root shows at the child. The flag that was not named stays set.
  ui::changeUiState(child, ui::kUisSet, ui::kUisfHideFocus | ui::kUisfHideAccel);
  EXPECT_EQ(ui::uiState(window_), ui::kUisfHideFocus | ui::kUisfHideAccel);
  EXPECT_EQ(ui::uiState(child), ui::kUisfHideFocus | ui::kUisfHideAccel);
  ui::changeUiState(window_, ui::kUisClear, ui::kUisfHideFocus);
  EXPECT_EQ(ui::uiState(child), ui::kUisfHideAccel);
}

TEST_F(UiWindow, TheHookSeesEachMessageOnceWithItsTargetWindow) {
  Recorder childEvents;
  ui::WindowOptions childOptions;
  childOptions.kind = ui::WindowKind::child;
  childOptions.parent = window_;
  // The child takes the right half of the window, so the press at x = 150 belongs to it although
  // the event is sent to the parent's native window.
  childOptions.bounds = {100, 0, 200, 100};
  const ui::WindowHandle child = ui::createWindow(childEvents, childOptions);
  ui::showWindow(child, true);
  std::vector<ui::QueuedMessage> seen;
  // The hook writes into the local vector by reference, so it has to be removed before the test
  // returns.
  ASSERT_TRUE(ui::installMessageHook([&seen](const ui::QueuedMessage& m) { seen.push_back(m); }));
  QWindow* native = widget()->windowHandle();
  ASSERT_NE(native, nullptr);

  QMouseEvent press(QEvent::MouseButtonPress, QPointF(150, 50), QPointF(150, 50), Qt::RightButton, Qt::RightButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(native, &press);
  QKeyEvent altKey(QEvent::KeyPress, Qt::Key_F, Qt::AltModifier, "f");
  QCoreApplication::sendEvent(native, &altKey);
  QKeyEvent ctrlDown(QEvent::KeyPress, Qt::Key_Down, Qt::ControlModifier);
  QCoreApplication::sendEvent(native, &ctrlDown);
  ui::removeMessageHook();
  // Sent again without the hook: the child still gets the press, while the list of seen messages
  // must not grow.
  QCoreApplication::sendEvent(native, &press);

  // One entry for each of the three events, although an event passes through the native window and
  // then a widget.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].message, ui::kWmRButtonDown);
  EXPECT_EQ(seen[0].window, child);
  EXPECT_EQ(childEvents.presses.size(), 2u);  // the window got both presses
  // With Alt held the key comes as kWmSysKeyDown, while Ctrl leaves it an ordinary kWmKeyDown with
  // controlDown set.
  EXPECT_EQ(seen[1].message, ui::kWmSysKeyDown);
  EXPECT_EQ(seen[1].virtualKey, static_cast<unsigned>('F'));
  EXPECT_EQ(seen[2].message, ui::kWmKeyDown);
  EXPECT_EQ(seen[2].virtualKey, ui::kVkDown);
  EXPECT_TRUE(seen[2].controlDown);
}

}  // namespace

}  // namespace ui_window_test
