// The window's menus: what they offer for a UI state, and the actions their choices queue when the
// user picks them with the keyboard.

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "app/local_input_source.h"
#include "app/ui_state.h"
#include "platform/environment.h"
#include "platform/ui_application.h"
#include "platform/ui_graphics.h"
#include "platform/ui_menu.h"
#include "ui/player_window.h"
#include "ui/window_menus.h"

namespace window_menus_test {

namespace {

namespace ui = platform::ui;
using namespace player;

// Every item of the menu and its submenus, in order.
std::vector<const ui::MenuItem*> allItems(const ui::Menu& menu) {
  // An entry that opens a submenu comes before the entries inside it, and separators are kept. The
  // pointers refer to items owned by the menu, so they are valid only while it lives unchanged.
  std::vector<const ui::MenuItem*> out;
  for (int i = 0; i < menu.itemCount(); ++i) {
    const ui::MenuItem* item = menu.item(i);
    out.push_back(item);
    if (item->submenu) {
      for (const ui::MenuItem* inner : allItems(*item->submenu)) out.push_back(inner);
    }
  }
  return out;
}

// The ids come in menu order, submenus included, so expected lists must be written in that order
// too.
std::vector<unsigned> checkedIds(const ui::Menu& menu) {
  std::vector<unsigned> ids;
  for (const ui::MenuItem* item : allItems(menu)) {
    if (item->checked) ids.push_back(item->id);
  }
  return ids;
}

// Separators and submenu entries are skipped, so only an entry that can itself be a command
// matches. The result is null when the id is absent; the tests dereference it directly and so ask
// only for ids the menu must hold.
const ui::MenuItem* itemWithId(const ui::Menu& menu, unsigned id) {
  for (const ui::MenuItem* item : allItems(menu)) {
    if (!item->separator && item->submenu == nullptr && item->id == id) return item;
  }
  return nullptr;
}

TEST(WidgetMenus, CheckMarksFollowTheState) {
  struct Case {
    const char* name;
    std::int32_t widget;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*set)(UiState&);
    std::vector<unsigned> checked;
  };
  // Values are compared after rounding to whole numbers: 34.6 becomes 35 and checks 404, while
  // 34.4 becomes 34 and checks nothing. The first case expects two marks, one for the quality and
  // one for the size in the submenu.
  const std::vector<Case> cases = {
      {"render size 1920 x 1080", 5, [](UiState& s) { s.displayQuality = 2; }, {202, 302}},
      {"a size not in the list", 5,
       [](UiState& s) {
         // The quality mark does not depend on the size: 1366 x 768 leaves every size unchecked,
         // yet 200 stays checked.
         s.displayWidth = 1366;
         s.displayHeight = 768;
         s.displayQuality = 0;
       },
       {200}},
      {"34.6 mm checks 35 mm", 13, [](UiState& s) { s.focalLabel = 34.6f; }, {404}},
      {"34.4 mm checks nothing", 13, [](UiState& s) { s.focalLabel = 34.4f; }, {}},
      {"a height of 19.6 checks morning / evening", 15, [](UiState& s) { s.sunWidget.elevation = 19.6f; }, {511}},
      {"the current mood", 4, [](UiState& s) { s.currentMood = 1; }, {101}},
  };
  for (const Case& c : cases) {
    // A fresh state and menu for each case keep one case's marks out of the next. The mood names
    // are set first, so that mood 1 has an entry to check.
    UiState state;
    state.moodNames = {"Day", "Dusk", "Night"};
    c.set(state);
    ui::Menu menu;
    buildWidgetMenu(c.widget, state, menu);
    EXPECT_EQ(checkedIds(menu), c.checked) << c.name;
  }
}

TEST(WidgetMenus, SunMenuHeaderAndPublishedSun) {
  UiState state;
  state.sunWidget.azimuth = -30.4f;
  state.sunWidget.elevation = 53.7f;
  ui::Menu menu;
  buildWidgetMenu(15, state, menu);
  const ui::MenuItem* header = menu.item(0);
  // Both angles are rounded to whole degrees, -30.4 to -30 and 53.7 to 54, and a negative
  // direction keeps its sign. The escapes are the UTF-8 bytes of the degree sign.
  EXPECT_EQ(header->text, "Direction -30\xC2\xB0, height 54\xC2\xB0");
  EXPECT_TRUE(header->grayed);
  EXPECT_FALSE(widgetMenuAction(1, state).has_value()) << "the header can never be chosen";
  EXPECT_TRUE(itemWithId(menu, 520)->grayed) << "the sun is where the project placed it";
  state.sunWidget.moved = true;
  // Greying is decided while a menu is built, so the changed flag needs a second menu to show.
  ui::Menu moved;
  buildWidgetMenu(15, state, moved);
  EXPECT_FALSE(itemWithId(moved, 520)->grayed);
  EXPECT_EQ(itemWithId(moved, 500)->text, "Turn left  45\xC2\xB0");
}

TEST(WidgetMenus, ChoicesBecomeActions) {
  UiState state;
  // Entry 513 sets only the height, so its action must carry this direction along: x is 216 from
  // the state and y is 65 from the entry.
  state.sunWidget.azimuth = 216.0f;
  struct Case {
    unsigned chosen;
    std::int32_t kind;
    std::int32_t amount;
    float x, y;
  };
  // The hundreds of an id select the group and the rest selects the entry: 102 is mood 2 and 201
  // is quality 1. For the sun, amount tells the kind of change: 2 turns by x degrees, 0 sets
  // direction and height, 3 is entry 520.
  const std::vector<Case> cases = {
      {102, kActionMood, 2, 0, 0},        {201, kActionQuality, 1, 0, 0},
      {303, kActionResolution, -1, 2560, 1440}, {407, kActionFocalLength, -1, 135, 0},
      {501, kActionSun, 2, -45, 0},       {502, kActionSun, 2, 180, 0},
      {513, kActionSun, 0, 216, 65},      {520, kActionSun, 3, 0, 0},
  };
  for (const Case& c : cases) {
    const std::optional<InputAction> a = widgetMenuAction(c.chosen, state);
    ASSERT_TRUE(a.has_value()) << c.chosen;
    EXPECT_EQ(a->kind, c.kind) << c.chosen;
    EXPECT_EQ(a->amount, c.amount) << c.chosen;
    EXPECT_EQ(a->x, c.x) << c.chosen;
    EXPECT_EQ(a->y, c.y) << c.chosen;
  }
  // Ids that belong to no choice give no action, among them those directly after 407, 502, 513 and
  // 520.
  for (unsigned none : {0u, 1u, 203u, 305u, 408u, 503u, 514u, 521u}) {
    EXPECT_FALSE(widgetMenuAction(none, state).has_value()) << none;
  }
}

TEST(WindowTexts, LabelsCaptionsAndSeconds) {
  EXPECT_EQ(sunLabel(216.1f, 53.7f), "Sun  216\xC2\xB0 \xC2\xB7 54\xC2\xB0  \xE2\x96\xBE");
  // Full turns are taken off: 725.6 less 720 is 5.6, shown as 6. The lengths given to substr count
  // bytes, and the degree sign takes two of them.
  EXPECT_EQ(sunLabel(725.6f, 10.0f).substr(0, 8), "Sun  6\xC2\xB0");
  // A small negative angle must not be shown as "-0".
  EXPECT_EQ(sunLabel(-0.4f, 10.0f).substr(0, 8), "Sun  0\xC2\xB0");
  EXPECT_EQ(sunLabel(-30.4f, 10.0f).substr(0, 10), "Sun  -30\xC2\xB0");
  EXPECT_EQ(formatSeconds(3.0f), "3 s");
  EXPECT_EQ(formatSeconds(2.5f), "2.5 s");
  // Seconds are rounded to one decimal and a zero decimal is dropped, so 2.96 becomes 3.0 and then
  // "3 s".
  EXPECT_EQ(formatSeconds(2.96f), "3 s");
  const std::string house = "\xE2\x8C\x82 ";
  // The "[Home]" mark becomes the house sign only at the start of a name, and the space after the
  // mark is optional. Elsewhere in the name it stays as text.
  EXPECT_EQ(cameraCaption("[Home] Lobby"), house + "Lobby");
  EXPECT_EQ(cameraCaption("[Home]Lobby"), house + "Lobby");
  EXPECT_EQ(cameraCaption("[Home]"), house);
  EXPECT_EQ(cameraCaption("Garden [Home]"), "Garden [Home]");
  EXPECT_EQ(stripCaption(0, "Lobby"), "1  Lobby");
  EXPECT_EQ(stripCaption(8, "[Home] Hall"), "9  " + house + "Hall");
  // Only the first nine positions are numbered; index 9 would be the tenth and shows the bare
  // name.
  EXPECT_EQ(stripCaption(9, "Roof"), "Roof");
  UiState state;
  // A quality outside the range still gets a label: 9 reads as "Quality" and -1 as "Performance".
  state.displayQuality = 9;
  EXPECT_EQ(qualityLabel(state).substr(0, 7), "Quality");
  state.displayQuality = -1;
  EXPECT_EQ(qualityLabel(state).substr(0, 11), "Performance");
}

TEST(CameraMenus, ItemsFollowViewsVideoAndExport) {
  UiState state;
  for (const char* name : {"Lobby", "Garden", "My view"}) {
    UiStripItem item;
    item.name = name;
    state.stripItems.push_back(std::move(item));
  }
  // The state is captured by reference, so each call builds a menu from the flags as they are at
  // that moment. Separators appear as 0, which lets the expected lists show the grouping as well.
  auto ids = [&](std::int32_t index) {
    ui::Menu menu;
    buildCameraMenu(index, state, menu);
    std::vector<unsigned> out;
    for (const ui::MenuItem* item : allItems(menu)) out.push_back(item->separator ? 0u : item->id);
    return out;
  };
  EXPECT_EQ(ids(0), std::vector<unsigned>{1});
  // With three views, 3 and -1 both lie outside the strip and leave the menu empty.
  EXPECT_TRUE(ids(3).empty());
  EXPECT_TRUE(ids(-1).empty());
  state.videoEnabled = true;
  state.canSaveViews = true;
  EXPECT_EQ(ids(0), (std::vector<unsigned>{1, 2}));
  state.stripItems[2].userView = true;
  EXPECT_EQ(ids(0), (std::vector<unsigned>{1, 2, 0, 5})) << "one user view offers the export on every camera";
  // Entries 3 and 4 appear only on the user's own view, between separators.
  EXPECT_EQ(ids(2), (std::vector<unsigned>{1, 2, 0, 3, 4, 0, 5}));
  state.videoExporting = true;
  ui::Menu menu;
  buildCameraMenu(0, state, menu);
  EXPECT_TRUE(itemWithId(menu, 2)->grayed) << "present but greyed during an export";

  const std::optional<InputAction> add = cameraMenuAction(kCameraMenuAddToPath, 2);
  ASSERT_TRUE(add);
  EXPECT_EQ(add->kind, kActionVideoAdd);
  EXPECT_EQ(add->amount, 2);
  EXPECT_EQ(add->y, -1.0f);
  EXPECT_EQ(cameraMenuAction(kCameraMenuDelete, 2)->kind, kActionDeleteView);
  // The export concerns the whole path, so the camera index 2 is not passed on and amount is -1.
  EXPECT_EQ(cameraMenuAction(kCameraMenuExport, 2)->amount, -1);
  EXPECT_FALSE(cameraMenuAction(0, 2));
}

TEST(PathMenus, GreyedMovesCheckedTimesAndExports) {
  UiState state;
  state.pathCameras = {0, 1, 2};
  // Three cameras have two segments between them; entry i is the time from camera i to camera i +
  // 1.
  state.pathSeconds = {2.5f, 10.0f};
  ui::Menu first;
  buildPathItemMenu(0, state, first);
  // Entry 1 moves a camera towards the start and entry 2 towards the end, so each is greyed where
  // there is no further place to go.
  EXPECT_TRUE(itemWithId(first, 1)->grayed);
  EXPECT_FALSE(itemWithId(first, 2)->grayed);
  ui::Menu last;
  buildPathItemMenu(2, state, last);
  EXPECT_FALSE(itemWithId(last, 1)->grayed);
  EXPECT_TRUE(itemWithId(last, 2)->grayed);
  ui::Menu outside;
  buildPathItemMenu(3, state, outside);
  EXPECT_EQ(outside.itemCount(), 0);

  ui::Menu half;
  buildSegmentTimeMenu(0, state, half);
  EXPECT_EQ(half.itemCount(), 9);
  EXPECT_TRUE(checkedIds(half).empty()) << "2.5 s matches no item";
  EXPECT_EQ(half.item(2)->text, "3 s to the next camera");
  ui::Menu ten;
  buildSegmentTimeMenu(1, state, ten);
  // The ids count from 1 in menu order: "3 s" is item 2 with id 3, and 10 s has id 8.
  EXPECT_EQ(checkedIds(ten), std::vector<unsigned>{8});
  ui::Menu beyond;
  buildSegmentTimeMenu(7, state, beyond);
  EXPECT_EQ(checkedIds(beyond), std::vector<unsigned>{3}) << "a segment outside the list counts as 3 s";

  state.videoExporting = true;
  ui::Menu none1;
  ui::Menu none2;
  buildPathItemMenu(1, state, none1);
  buildSegmentTimeMenu(0, state, none2);
  EXPECT_EQ(none1.itemCount() + none2.itemCount(), 0) << "both menus do nothing during an export";

  // For a move the direction is in x, -1 being towards the start.
  EXPECT_EQ(pathItemMenuAction(1, 2)->x, -1.0f);
  EXPECT_EQ(pathItemMenuAction(2, 2)->kind, kActionVideoMove);
  EXPECT_EQ(pathItemMenuAction(3, 2)->kind, kActionVideoRemove);
  // The ninth and last time is 15 s, and the segment index 4 returns as amount. Id 10 lies past
  // the list and gives no action.
  EXPECT_EQ(segmentTimeMenuAction(9, 4)->x, 15.0f);
  EXPECT_EQ(segmentTimeMenuAction(9, 4)->amount, 4);
  EXPECT_FALSE(segmentTimeMenuAction(10, 4));
}

// The window's menus run with keys queued on a spare widget: the menu's loop takes them all.
class WindowMenus : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setEnvironment("K3_UI_SCALE", "1");
    ui::ensureApplication();
    // The measurer is installed before the window is created and laid out, so text widths do not
    // depend on the fonts of the machine.
    ui::setTextMeasurerForTesting(&measurer_);
    keyboard_ = std::make_unique<QWidget>();
    state_.mode = kUiModeScene;
    state_.moodNames = {"Day", "Dusk"};
    state_.videoEnabled = true;
    state_.canSaveViews = true;
    for (const char* name : {"Lobby", "Garden", "Roof"}) {
      UiStripItem item;
      item.name = name;
      state_.stripItems.push_back(std::move(item));
    }
    state_.pathCameras = {0, 1};
    state_.pathSeconds = {3.0f, 3.0f};
    window_ = std::make_unique<PlayerWindow>(state_, input_, true);
    window_->setUiScaleForTesting(1.0f);
    ui::moveWindow(window_->handle(), {0, 0, 1280, 800});
    window_->layout();
  }
  void TearDown() override {
    // Events still queued are delivered while the window and the key receiver exist. The measurer
    // is uninstalled last, since it is a member of this fixture and the global pointer must not
    // outlive it.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    window_.reset();
    keyboard_.reset();
    ui::setTextMeasurerForTesting(nullptr);
  }
  void keys(std::initializer_list<int> list) {
    // Keys are posted rather than sent because showing a menu blocks until it closes, so they must
    // be waiting beforehand. The event queue takes ownership of each event.
    for (int k : list) QCoreApplication::postEvent(keyboard_.get(), new QKeyEvent(QEvent::KeyPress, k, Qt::NoModifier));
    // The extra Escapes close whatever the listed keys leave open, a submenu and its parent
    // included, so a wrong key sequence fails the test instead of hanging it.
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::postEvent(keyboard_.get(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
    }
  }
  std::vector<InputAction> drain() {
    // Unused Escapes are flushed here, before they could close the next menu. Polling also empties
    // the input source, so each drain returns only the actions queued since the last one.
    QCoreApplication::sendPostedEvents();
    std::vector<InputAction> out;
    input_.poll(0.0, out);
    return out;
  }

  ui::FixedTextMeasurer measurer_;
  UiState state_;
  LocalInputSource input_;
  std::unique_ptr<QWidget> keyboard_;
  std::unique_ptr<PlayerWindow> window_;
};

TEST_F(WindowMenus, ChoicesQueueTheirActionsFromTheUi) {
  // Nothing is selected when the menu opens, so one Down reaches the first entry, quality 0.
  keys({Qt::Key_Down, Qt::Key_Return});
  window_->showWidgetMenu(kHitQuality);
  std::vector<InputAction> actions = drain();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, kActionQuality);
  EXPECT_EQ(actions[0].amount, 0);
  EXPECT_STREQ(actions[0].source, "ui");

  // The resolution submenu, through the keyboard.
  keys({Qt::Key_End, Qt::Key_Right, Qt::Key_Down, Qt::Key_Down, Qt::Key_Return});
  // End lands on the last entry, which is the submenu, and Right enters it. The chosen size
  // travels in x and y.
  window_->showWidgetMenu(kHitQuality);
  actions = drain();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, kActionResolution);
  EXPECT_EQ(actions[0].x, 1920.0f);
  EXPECT_EQ(actions[0].y, 1080.0f);

  keys({Qt::Key_Down, Qt::Key_Down, Qt::Key_Return});
  window_->showCameraMenu(1, {300, 600});
  actions = drain();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, kActionVideoAdd);
  EXPECT_EQ(actions[0].amount, 1);

  keys({Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Return});  // Move left (greyed), Move right, Remove
  // A greyed entry still takes one step of the selection, which is why Remove needs three Downs.
  window_->showPathItemMenu(0, {100, 700});
  actions = drain();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, kActionVideoRemove);
  EXPECT_EQ(actions[0].amount, 0);

  keys({Qt::Key_End, Qt::Key_Return});
  window_->showSegmentTimeMenu(0, {150, 700});
  actions = drain();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, kActionVideoDuration);
  EXPECT_EQ(actions[0].x, 15.0f);
}

TEST_F(WindowMenus, DismissingQueuesNothing) {
  for (std::int32_t widget : {kHitMood, kHitQuality}) {
    // Down only selects an entry; the Escapes that follow close the menu without choosing it.
    keys({Qt::Key_Down});
    window_->showWidgetMenu(widget);
  }
  keys({Qt::Key_Home, Qt::Key_Return});  // "Move left" of the first position is greyed
  window_->showPathItemMenu(0, {100, 700});
  keys({});
  window_->showCameraMenu(0, {100, 600});
  // One drain after all four menus is enough, as a single action from any of them would make the
  // list non-empty.
  EXPECT_TRUE(drain().empty());
}

}  // namespace

}  // namespace window_menus_test
