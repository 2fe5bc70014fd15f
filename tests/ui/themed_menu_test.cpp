// The themed popup menu driven by synthetic input: keys, characters and mouse messages queued before
// the menu runs reach its loop as the user's input would.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMetaObject>
#include <QMouseEvent>
#include <QWidget>

#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/ui_application.h"
#include "platform/ui_graphics.h"
#include "platform/ui_menu.h"
#include "platform/ui_window.h"
#include "ui/themed_menu.h"

namespace themed_menu_test {

namespace {

namespace ui = platform::ui;
using player::kTpmReturnCmd;

struct OwnerEvents : ui::WindowEvents {
  std::vector<unsigned> commands;
  int mouseDowns = 0;
  int keyDowns = 0;
  void command(unsigned id) override { commands.push_back(id); }
  void mouseDown(const ui::MouseMessage&) override { ++mouseDowns; }
  void keyDown(const ui::KeyMessage&) override { ++keyDowns; }
};

// Rows (at scale 1): Open 4..30, separator 30..39, Disabled 39..65, Save 65..91, Sub 91..117,
// Fish && Chips 117..143.
void buildMenu(ui::Menu& menu) {
  menu.append(0, 10, "&Open\tCtrl+O");
  menu.appendSeparator();
  menu.append(ui::kMfGrayed, 11, "Disabled");
  menu.append(0, 12, "Save");
  ui::Menu& sub = menu.appendSubmenu(0, "Sub");
  sub.append(0, 20, "Alpha");
  sub.append(0, 21, "Beta");
  menu.append(0, 13, "Fish && &Chips");
}

class ThemedMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setEnvironment("K3_UI_SCALE", "1");
    ui::ensureApplication();
    ui::setTextMeasurerForTesting(&measurer_);
    ui::WindowOptions options;
    options.bounds = {0, 0, 400, 300};
    owner_ = ui::createWindow(events_, options);
    buildMenu(menu_);
  }
  void TearDown() override {
    flush();
    ui::destroyWindow(owner_);
    ui::setTextMeasurerForTesting(nullptr);
  }

  QWidget* target() const { return static_cast<QWidget*>(owner_); }
  static void flush() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
  void key(int qtKey, const QString& text = {}) {
    QCoreApplication::postEvent(target(), new QKeyEvent(QEvent::KeyPress, qtKey, Qt::NoModifier, text));
    QCoreApplication::postEvent(target(), new QKeyEvent(QEvent::KeyRelease, qtKey, Qt::NoModifier, text));
  }
  // Mouse events are made when they are delivered: events made ahead of time share the pointing
  // device's point and would all report the last position.
  void mouse(QEvent::Type type, QPoint screen, Qt::MouseButton button = Qt::LeftButton) {
    QWidget* to = target();
    QMetaObject::invokeMethod(
        to,
        [to, type, screen, button] {
          const Qt::MouseButtons held = type == QEvent::MouseButtonPress ? Qt::MouseButtons(button) : Qt::NoButton;
          QMouseEvent event(type, QPointF(screen), QPointF(screen), QPointF(screen),
                            type == QEvent::MouseMove ? Qt::NoButton : button, held, Qt::NoModifier);
          QCoreApplication::sendEvent(to, &event);
        },
        Qt::QueuedConnection);
  }
  // Runs the menu at (100, 100) with the queued input; three Escapes close whatever stays open, so a
  // failing case ends instead of waiting.
  int run(unsigned flags = kTpmReturnCmd) {
    for (int i = 0; i < 3; ++i) key(Qt::Key_Escape);
    const int result = player::trackThemedPopupMenu(&menu_, flags, 100, 100, 0, owner_);
    flush();
    return result;
  }

  ui::FixedTextMeasurer measurer_;
  OwnerEvents events_;
  ui::WindowHandle owner_ = nullptr;
  ui::Menu menu_;
};

TEST_F(ThemedMenu, KeyboardNavigationSkipsSeparatorsAndOpensSubmenus) {
  struct Case {
    const char* name;
    std::vector<int> keys;
    int expected;
  };
  const std::vector<Case> cases = {
      {"down from no row takes the first", {Qt::Key_Down, Qt::Key_Return}, 10},
      {"a disabled row becomes hot but is not chosen", {Qt::Key_Down, Qt::Key_Down, Qt::Key_Return}, 0},
      {"down skips the separator", {Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Return}, 12},
      {"up from no row takes the last", {Qt::Key_Up, Qt::Key_Space}, 13},
      {"down wraps to the first", {Qt::Key_End, Qt::Key_Down, Qt::Key_Return}, 10},
      {"return on a submenu opens it with its first row hot", {Qt::Key_End, Qt::Key_Up, Qt::Key_Return, Qt::Key_Return}, 20},
      {"right opens the submenu", {Qt::Key_End, Qt::Key_Up, Qt::Key_Right, Qt::Key_Down, Qt::Key_Return}, 21},
      {"escape in a submenu closes only it",
       {Qt::Key_End, Qt::Key_Up, Qt::Key_Right, Qt::Key_Escape, Qt::Key_Up, Qt::Key_Return}, 12},
      {"left in a submenu closes only it", {Qt::Key_End, Qt::Key_Up, Qt::Key_Right, Qt::Key_Left, Qt::Key_Home, Qt::Key_Return}, 10},
      {"right on a plain row ends the menu", {Qt::Key_Home, Qt::Key_Right, Qt::Key_Return}, 0},
      {"F10 ends the menu", {Qt::Key_F10, Qt::Key_Down, Qt::Key_Return}, 0},
      {"Alt ends the menu", {Qt::Key_Alt, Qt::Key_Down, Qt::Key_Return}, 0},
      {"tab does nothing", {Qt::Key_Tab, Qt::Key_Down, Qt::Key_Return}, 10},
  };
  for (const Case& c : cases) {
    for (int k : c.keys) key(k);
    EXPECT_EQ(run(), c.expected) << c.name;
  }
  EXPECT_TRUE(events_.commands.empty());
  EXPECT_TRUE(player::openThemedMenuPanels().empty());
}

TEST_F(ThemedMenu, MnemonicsAndFirstLetters) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, QString>> keys;
    int expected;
  };
  const std::vector<Case> cases = {
      {"the marked letter chooses its row", {{Qt::Key_O, "o"}}, 10},
      {"in either case", {{Qt::Key_O, "O"}}, 10},
      {"the letter after && is the mnemonic", {{Qt::Key_C, "c"}}, 13},
      {"two rows with the same first letter only move the hot row",
       {{Qt::Key_S, "s"}, {Qt::Key_Return, ""}}, 12},
      {"typing the letter again moves on to the next",
       {{Qt::Key_S, "s"}, {Qt::Key_S, "s"}, {Qt::Key_Return, ""}, {Qt::Key_Return, ""}}, 20},
      {"a letter no row starts with does nothing", {{Qt::Key_Q, "q"}, {Qt::Key_Down, ""}, {Qt::Key_Return, ""}}, 10},
      {"the ampersand of && is no mnemonic", {{Qt::Key_F, "f"}, {Qt::Key_Return, ""}}, 13},
  };
  for (const Case& c : cases) {
    for (const auto& [k, text] : c.keys) key(k, text);
    EXPECT_EQ(run(), c.expected) << c.name;
  }
  EXPECT_EQ(player::menuMnemonic("Fish && &Chips"), U'C');
  EXPECT_EQ(player::menuMnemonic("Fish && Chips"), 0u);
  EXPECT_EQ(player::menuMnemonic("Ends with &"), 0u);
}

TEST_F(ThemedMenu, ReleasesCountOnlyAfterTheMouseMovedOrAButtonWasPressed) {
  const QPoint open(150, 110);  // on "Open"
  // The release of the click that opened the menu, where the menu opened: nothing is chosen.
  QCursor::setPos(open);
  mouse(QEvent::MouseButtonRelease, open);
  mouse(QEvent::MouseMove, QPoint(152, 112));  // not more than 3 pixels
  mouse(QEvent::MouseButtonRelease, QPoint(152, 112));
  EXPECT_EQ(run(), 0);

  // Moving more than 3 pixels, then releasing over a row, chooses it.
  QCursor::setPos(QPoint(100, 100));
  mouse(QEvent::MouseMove, open);
  mouse(QEvent::MouseButtonRelease, open);
  EXPECT_EQ(run(), 10);

  // Releases over a disabled row, a separator or a submenu row choose nothing; the right button
  // chooses only with its flag.
  QCursor::setPos(QPoint(100, 100));
  mouse(QEvent::MouseMove, QPoint(150, 150));              // Disabled
  mouse(QEvent::MouseButtonRelease, QPoint(150, 150));
  mouse(QEvent::MouseButtonRelease, QPoint(150, 134));     // separator
  mouse(QEvent::MouseButtonRelease, QPoint(150, 200));     // Sub
  mouse(QEvent::MouseButtonRelease, QPoint(150, 170), Qt::RightButton);  // Save, right button
  EXPECT_EQ(run(), 0);
  mouse(QEvent::MouseMove, QPoint(150, 170));
  mouse(QEvent::MouseButtonRelease, QPoint(150, 170), Qt::RightButton);
  EXPECT_EQ(run(kTpmReturnCmd | player::kTpmRightButton), 12);

  // Hovering a submenu row opens it at once beside the panel (which is 226 wide: 100..326), its
  // first row level with the parent's row: Alpha sits at x 323..503, y 191..217.
  QCursor::setPos(QPoint(100, 100));
  mouse(QEvent::MouseMove, QPoint(150, 200));
  mouse(QEvent::MouseMove, QPoint(360, 200));
  mouse(QEvent::MouseButtonRelease, QPoint(360, 200));
  EXPECT_EQ(run(), 20);

  // A press outside every panel ends the menu, and the press is not passed on.
  mouse(QEvent::MouseButtonPress, QPoint(20, 20));
  mouse(QEvent::MouseButtonRelease, QPoint(20, 20));
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(events_.mouseDowns, 0);
}

TEST_F(ThemedMenu, WithoutReturnCommandTheChoiceIsPostedToTheOwner) {
  key(Qt::Key_Down);
  key(Qt::Key_Return);
  for (int i = 0; i < 3; ++i) key(Qt::Key_Escape);
  EXPECT_EQ(player::trackThemedPopupMenu(&menu_, 0, 100, 100, 0, owner_), 1);
  EXPECT_TRUE(events_.commands.empty()) << "posted, not sent";
  flush();
  EXPECT_EQ(events_.commands, std::vector<unsigned>{10u});

  // Dismissed: 0 and nothing posted.
  key(Qt::Key_Escape);
  EXPECT_EQ(player::trackThemedPopupMenu(&menu_, 0, 100, 100, 0, owner_), 0);
  flush();
  EXPECT_EQ(events_.commands.size(), 1u);

  // Null menus and owners, and empty menus, show nothing.
  ui::Menu empty;
  EXPECT_EQ(player::trackThemedPopupMenu(nullptr, kTpmReturnCmd, 0, 0, 0, owner_), 0);
  EXPECT_EQ(player::trackThemedPopupMenu(&menu_, kTpmReturnCmd, 0, 0, 0, nullptr), 0);
  EXPECT_EQ(player::trackThemedPopupMenu(&empty, kTpmReturnCmd, 0, 0, 0, owner_), 0);
}

TEST_F(ThemedMenu, AQuitRequestClosesTheMenuAndStaysQueued) {
  ui::postQuit();
  key(Qt::Key_Down);
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(ui::quitPending());
  EXPECT_FALSE(ui::drainMessages());  // takes the quit request out of the queue
  EXPECT_FALSE(ui::quitPending());
}

TEST(ThemedMenuLayout, PanelsStayInsideTheWorkArea) {
  const ui::Rect work{0, 0, 800, 600};
  struct Case {
    const char* name;
    unsigned flags;
    int x, y;
    ui::Rect expected;
  };
  const std::vector<Case> cases = {
      {"at the point", 0, 100, 100, {100, 100, 300, 250}},
      {"right-aligned", player::kTpmRightAlign, 500, 100, {300, 100, 500, 250}},
      {"centred", player::kTpmCenterAlign | player::kTpmVCenterAlign, 400, 300, {300, 225, 500, 375}},
      {"bottom-aligned", player::kTpmBottomAlign, 100, 400, {100, 250, 300, 400}},
      {"near the right edge it opens to the left", 0, 700, 100, {500, 100, 700, 250}},
      {"near the bottom it opens upwards", 0, 100, 550, {100, 400, 300, 550}},
      {"bottom-aligned near the top goes down to the work area", player::kTpmBottomAlign, 100, 50, {100, 0, 300, 150}},
      {"a point outside the work area is clamped", 0, -50, -50, {0, 0, 200, 150}},
  };
  for (const Case& c : cases) {
    const ui::Rect r = player::placeTopLevelMenu(c.flags, c.x, c.y, 200, 150, work);
    EXPECT_EQ(r.left, c.expected.left) << c.name;
    EXPECT_EQ(r.top, c.expected.top) << c.name;
    EXPECT_EQ(r.right, c.expected.right) << c.name;
    EXPECT_EQ(r.bottom, c.expected.bottom) << c.name;
  }
  // A submenu overlaps its parent by 3 scaled pixels, on the right, or on the left near the edge;
  // its first row (4 pixels down) lines up with the parent's hot row.
  const ui::Rect beside = player::placeSubmenu({100, 100, 300, 300}, 65, 200, 100, 1.0f, work);
  EXPECT_EQ(beside.left, 297);
  EXPECT_EQ(beside.top, 161);
  const ui::Rect left = player::placeSubmenu({550, 100, 750, 300}, 65, 200, 100, 2.0f, work);
  EXPECT_EQ(left.left, 550 + 6 - 200);
  EXPECT_EQ(left.top, 100 + 65 - 8);
  const ui::Rect low = player::placeSubmenu({100, 400, 300, 590}, 150, 200, 100, 1.0f, work);
  EXPECT_EQ(low.bottom, 600);
}

TEST(ThemedMenuLayout, MeasuresRowsAndCutsWideMenus) {
  ui::FixedTextMeasurer measurer;  // 7 pixels a character, 8 in the semibold font
  ui::setTextMeasurerForTesting(&measurer);
  player::ThemedMenuPanel panel;
  ui::Menu menu;
  menu.append(0, 1, "&Open\tCtrl+O");  // "Open" is 28 wide, "Ctrl+O" 42
  menu.appendSeparator();
  menu.append(ui::kMfDefault, 2, "Default");
  panel.items = player::importMenuItems(menu);
  ASSERT_EQ(panel.items.size(), 3u);
  EXPECT_EQ(panel.items[0].label, "&Open");
  EXPECT_EQ(panel.items[0].shortcut, "Ctrl+O");
  EXPECT_TRUE(panel.items[2].isDefault);
  player::measureMenuPanel(panel);
  EXPECT_EQ(panel.width, 56 + 42 + 36 + 64);  // the widest label is "Default" in the semibold font
  EXPECT_EQ(panel.items[1].top, 30);
  EXPECT_EQ(panel.items[1].bottom, 39);
  EXPECT_EQ(panel.height, 4 + 26 + 9 + 26 + 4);

  ui::Menu wide;
  wide.append(0, 1, std::string(200, 'W'));
  player::ThemedMenuPanel big;
  big.items = player::importMenuItems(wide);
  big.scale = 1.5f;
  player::measureMenuPanel(big);
  EXPECT_EQ(big.width, 960);
  EXPECT_EQ(big.height, 6 + 39 + 6);
  ui::setTextMeasurerForTesting(nullptr);
}

TEST(ThemedMenuPainting, HotRowCheckMarkAndFrame) {
  ui::ensureApplication();
  ui::FixedTextMeasurer measurer;
  ui::setTextMeasurerForTesting(&measurer);
  ui::Menu menu;
  menu.append(ui::kMfChecked, 1, "Checked");
  menu.append(0, 2, "Hot");
  player::ThemedMenuPanel panel;
  panel.items = player::importMenuItems(menu);
  player::measureMenuPanel(panel);
  panel.hot = 1;
  ui::Bitmap bitmap(panel.width, panel.height);
  {
    ui::Dc dc(bitmap);
    player::paintMenuPanel(dc, panel);
  }
  EXPECT_EQ(bitmap.pixel(0, 0), 0xFF525252u);                       // the frame
  EXPECT_EQ(bitmap.pixel(panel.width / 2, 2), 0xFF303030u);         // the panel
  EXPECT_EQ(bitmap.pixel(panel.width - 20, 30 + 3), 0xFF4A3622u);   // the hot row
  EXPECT_EQ(bitmap.pixel(6, 30 + 13), 0xFFE87D0Du);                 // its accent bar
  // The tick of the checked row is drawn in the accent colour around (17, 17).
  int accent = 0;
  for (int y = 8; y < 26; ++y) {
    for (int x = 8; x < 26; ++x) {
      const std::uint32_t p = bitmap.pixel(x, y);
      if (((p >> 16) & 0xFF) > 200 && ((p >> 8) & 0xFF) > 90 && ((p >> 8) & 0xFF) < 150 && (p & 0xFF) < 60) ++accent;
    }
  }
  EXPECT_GT(accent, 5);
  ui::setTextMeasurerForTesting(nullptr);
}

}  // namespace

}  // namespace themed_menu_test
