/*
 * Drives the player's main window through its click, key, mouse, wheel and layout calls, then
 * checks the rectangles it lays out and the actions it queues. A test usually fills the shared UI
 * state first and then builds the window, because layout reads that state; a later change shows in
 * the rectangles once layout() has run again. Queued actions land in the shared input source,
 * where the tests take them out and compare them. Queuing an action leaves the state alone, so
 * tests that need its effect set the flag themselves. Text widths come from a fixed measurer,
 * which lets the tests expect exact pixel numbers.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEnterEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/local_input_source.h"
#include "app/ui_state.h"
#include "platform/ui_application.h"
#include "platform/ui_dialog.h"
#include "platform/ui_graphics.h"
#include "platform/ui_tooltip.h"
#include "platform/ui_window.h"
#include "ui/player_window.h"
#include "ui/themed_controls.h"

namespace player_window_test {

namespace {

namespace ui = platform::ui;
using player::InputAction;
using player::PlayerWindow;

// Owns what a window depends on: the text measurer, the UI state and the input queue. State and
// input outlive the windows made during a test, so a rebuilt window sees the same state and feeds
// the same queue.
class PlayerWindowTest : public ::testing::Test {
 protected:
  // The application object must exist before any widget is built. The measurer is handed over as a
  // raw pointer to a fixture member, so TearDown has to withdraw it before the fixture dies.
  void SetUp() override {
    ui::ensureApplication();
    ui::setTextMeasurerForTesting(&measurer_);
    ui::clearHeldKeys();
  }
  void TearDown() override {
    // The window goes first, while the measurer is still installed, so no window is left that
    // could measure text after the pointer is cleared.
    window_.reset();
    ui::setTextMeasurerForTesting(nullptr);
    ui::setForegroundWindowForTesting(nullptr);
    // Held keys are process-wide and not part of the fixture. ControlAndAltShortcuts ends with Alt
    // still held, and without this the next test would see its plain keys as Alt combinations.
    ui::clearHeldKeys();
  }

  // Builds a window whose client area is width x height pixels, and returns a reference that is
  // valid until the next make() or reset. The replacement is constructed before the assignment
  // destroys the old window, so both exist for a moment. The explicit layout() makes the
  // rectangles match the new scale and size.
  PlayerWindow& make(int width, int height, float scale = 1.0f, bool hidden = true) {
    window_ = std::make_unique<PlayerWindow>(state_, input_, hidden);
    window_->setUiScaleForTesting(scale);
    ui::moveWindow(window_->handle(), {0, 0, width, height});
    window_->layout();
    return *window_;
  }
  // Empties the queue and returns what was in it, in queue order. Tests call it after each step,
  // so a leftover action would show up as a wrong count in the next check.
  std::vector<InputAction> drain() {
    std::vector<InputAction> out;
    input_.poll(0.0, out);
    return out;
  }
  // Keeps the order of the regions, which for the top bar runs from the right edge to the left:
  // quit comes first and open last. Tests compare the whole sequence, so a button in the wrong
  // place fails as well as a missing one.
  std::vector<std::int32_t> regionIds() const {
    std::vector<std::int32_t> ids;
    for (const player::HitRegion& r : window_->regions) ids.push_back(r.id);
    return ids;
  }
  // Switches to scene mode and deals the cameras out to the groups in turn: with 2 groups, cameras
  // 0, 2, 4 go to G0 and 1, 3, 5 to G1. With 0 groups the group name stays empty, which also
  // avoids a modulo by zero. Items are appended, so a second call adds to the first.
  void sceneWith(int cameras, int groups) {
    state_.mode = player::kUiModeScene;
    for (int i = 0; i < cameras; ++i) {
      player::UiStripItem item;
      item.name = "Camera " + std::to_string(i);
      item.group = groups > 0 ? "G" + std::to_string(i % groups) : "";
      state_.stripItems.push_back(std::move(item));
    }
    for (int g = 0; g < groups; ++g) state_.cameraGroups.push_back({"G" + std::to_string(g), 0, 0});
  }

  // Declared before window_, as are the state and the input, so that even without TearDown the
  // window would be destroyed before the things it uses.
  ui::FixedTextMeasurer measurer_;
  player::UiState state_;
  player::LocalInputSource input_;
  std::unique_ptr<PlayerWindow> window_;
};

// --- Layout ---------------------------------------------------------------------------------------

TEST_F(PlayerWindowTest, SceneLayoutWithGroupsAndEditorLetterboxesTheRender) {
  // Heights from the top: bar 44, content 452, strip 154, editor 150, together 800. At 16:9 a
  // height of 452 gives a width of 803.6, rounded to 804, and (1280 - 804) / 2 = 238 is the left
  // edge.
  sceneWith(3, 2);
  state_.videoEnabled = true;
  state_.videoPanelOpen = true;
  PlayerWindow& w = make(1280, 800);
  EXPECT_EQ(w.topBarRect.bottom, 44);
  EXPECT_EQ(w.editorRect.top, 650);
  EXPECT_EQ(w.editorRect.bottom, 800);
  EXPECT_EQ(w.stripRect.top, 496);
  EXPECT_EQ(w.stripRect.bottom, 650);
  EXPECT_EQ(w.contentRect.top, 44);
  EXPECT_EQ(w.contentRect.bottom, 496);
  EXPECT_EQ(w.viewportRect.width(), 804);
  EXPECT_EQ(w.viewportRect.height(), 452);
  EXPECT_EQ(w.viewportRect.left, 238);
  // The viewport child sits there.
  EXPECT_EQ(ui::clientRect(w.viewportHandle()).right, 804);
}

// The viewport is the largest rectangle of the render's aspect that fits below the 44-pixel bar,
// centred in the spare direction.
TEST_F(PlayerWindowTest, ViewportFitsTheRenderAspectWithoutStretching) {
  struct Case {
    int width, height, renderW, renderH;
    ui::Rect expected;
  };
  // The content area is 600 high in each case. At width 1000, 1000 * 1080 / 1920 = 562.5 rounds to
  // 563, leaving (600 - 563) / 2 = 18 pixels above. At width 1600, 600 * 1920 / 1080 = 1066.7
  // rounds to 1067, leaving 266 pixels on the left. Odd remainders put the extra pixel at the
  // bottom or right.
  const Case cases[] = {
      {1000, 644, 1920, 1080, {0, 44 + 18, 1000, 44 + 18 + 563}},  // letterboxed
      {1600, 644, 1920, 1080, {(1600 - 1067) / 2, 44, (1600 - 1067) / 2 + 1067, 644}},  // pillarboxed
      {1000, 644, 1000, 600, {0, 44, 1000, 644}},  // exact fit
  };
  state_.mode = player::kUiModeScene;
  for (const Case& c : cases) {
    state_.displayWidth = c.renderW;
    state_.displayHeight = c.renderH;
    PlayerWindow& w = make(c.width, c.height);
    EXPECT_EQ(w.viewportRect.left, c.expected.left) << c.width;
    EXPECT_EQ(w.viewportRect.top, c.expected.top) << c.width;
    EXPECT_EQ(w.viewportRect.right, c.expected.right) << c.width;
    EXPECT_EQ(w.viewportRect.bottom, c.expected.bottom) << c.width;
  }
}

TEST_F(PlayerWindowTest, TopBarOffersTheWidgetsTheStateAllows) {
  state_.mode = player::kUiModeStartPage;
  make(1280, 800);
  EXPECT_EQ(regionIds(), (std::vector<std::int32_t>{8, 7, 6, 1}));
  // The open button of the start page sits 56 pixels below the middle of the content area, at y =
  // 422 + 56 = 478. It answers to hitTest() although it is not among the regions, which hold just
  // the four top bar buttons.
  EXPECT_EQ(window_->hitTest({640, (44 + 800) / 2 + 56}), player::kHitPageOpen);
  // One tooltip per region and in the same order, so entry 0 belongs to quit, the rightmost
  // button.
  EXPECT_EQ(window_->tooltip.size(), 4u);
  EXPECT_EQ(window_->tooltip[0].text, "Quit (Alt+F4)");

  sceneWith(0, 0);
  // A single mood offers no choice, so id 4 is missing from the row below; it appears once there
  // are three.
  state_.moodNames = {"Day"};
  window_->layout();
  EXPECT_EQ(regionIds(), (std::vector<std::int32_t>{8, 7, 6, 5, 3, 2, 1}));
  state_.moodNames = {"Day", "Dusk", "Night"};
  state_.currentMood = 7;  // clamped to the last name
  state_.focalWidget = state_.verticalCorrectionWidget = true;
  state_.focalLabel = 0.0f;  // hides both lens widgets
  state_.canSaveViews = state_.videoEnabled = true;
  window_->layout();
  EXPECT_EQ(regionIds(), (std::vector<std::int32_t>{8, 7, 6, 5, 4, 12, 11, 3, 2, 1}));
  const int charWidth = ui::FixedTextMeasurer::charWidth(player::uiFont(1.0f)->logFont());
  // Looks up the laid out width of a region by id. The result is -1 when the region is absent,
  // which no real width can be, so the same helper also tests for presence.
  auto width = [&](std::int32_t id) {
    for (const player::HitRegion& r : window_->regions) {
      if (r.id == id) return r.rect.width();
    }
    return -1;
  };
  // "Mood: Night  ▾": 14 characters.
  EXPECT_EQ(width(4), 24 + 14 * charWidth);
  // A positive focal length brings both lens widgets back: 13 is as wide as its text, 14 has the
  // fixed button width of 36.
  state_.focalLabel = 35.0f;
  window_->layout();
  EXPECT_NE(width(13), -1);
  EXPECT_EQ(width(14), 36);

  // Each quality value is recognised by the length of its name alone, through the width of the
  // widget. For quality 5 that is 24 + (7 + 14) * charWidth, the 24 being the padding around the
  // text. The value -1 must give a name too.
  struct QualityCase {
    std::int32_t quality;
    int nameLength;
  };
  for (const QualityCase& q : {QualityCase{5, 7}, QualityCase{-1, 11}, QualityCase{1, 8}}) {
    state_.displayQuality = q.quality;
    window_->layout();
    // name + "  1920×1080  ▾" (14 more characters)
    EXPECT_EQ(width(5), 24 + (q.nameLength + 14) * charWidth) << q.quality;
  }
}

// Every widget and button of a scene takes more than the smallest window's width: the text widgets
// narrow so that no button runs over the product mark or off the left edge; a wide window keeps
// the widths the labels ask for.
TEST_F(PlayerWindowTest, TheTopBarRowFitsTheSmallestWindowAtEveryScale) {
  // Everything the bar can show is switched on, with a long mood name, to make the row as wide as
  // possible: four text widgets and nine buttons, the 13 regions asserted below.
  sceneWith(2, 0);
  state_.moodNames = {"As published", "Late summer evening light"};
  state_.focalWidget = state_.verticalCorrectionWidget = true;
  state_.focalLabel = 35.0f;
  state_.sunWidget.shown = true;
  state_.canSaveViews = state_.videoEnabled = true;
  struct Case {
    int width, height;
    float scale;
    bool narrowed;
  };
  // Tells the text widgets, which may shrink, from the buttons, which must keep their size.
  auto isWidget = [](std::int32_t id) {
    return id == player::kHitMood || id == player::kHitQuality || id == player::kHitSun || id == player::kHitFocalLength;
  };
  auto widgetsWidth = [&](const PlayerWindow& w) {
    int sum = 0;
    for (const player::HitRegion& r : w.regions) sum += isWidget(r.id) ? r.rect.width() : 0;
    return sum;
  };
  // The first three cases are the same 720 x 480 window at scales 1, 2 and 1.5, so they must all
  // narrow. The last is wide enough to leave the widgets at their full widths.
  for (const Case& c : {Case{720, 480, 1.0f, true}, Case{1440, 960, 2.0f, true}, Case{1080, 720, 1.5f, true},
                        Case{2560, 800, 1.0f, false}}) {
    // At 4000 pixels the row has room to spare, so this is the width the labels ask for. The sum
    // is taken before the next make(), which destroys the window it was measured on.
    const int asked = widgetsWidth(make(4000, c.height, c.scale));
    PlayerWindow& w = make(c.width, c.height, c.scale);
    ASSERT_EQ(w.regions.size(), 13u) << c.width;
    EXPECT_EQ(widgetsWidth(w) < asked, c.narrowed) << c.width;
    // The product mark occupies 44 pixels at scale 1, so 88 at scale 2 and 66 at scale 1.5; no
    // region may start left of that.
    const int mark = static_cast<int>(std::lround(44 * c.scale));
    for (std::size_t i = 0; i < w.regions.size(); ++i) {
      const player::HitRegion& r = w.regions[i];
      EXPECT_GE(r.rect.left, mark) << c.width << " id " << r.id;
      if (i > 0) {
        // Regions run from right to left, so each must end where the one before it in the list
        // begins, or earlier.
        EXPECT_LE(r.rect.right, w.regions[i - 1].rect.left) << c.width << " id " << r.id;
      }
      if (!isWidget(r.id)) {
        EXPECT_EQ(r.rect.width(), static_cast<int>(std::lround(36 * c.scale))) << c.width;
      }
    }
  }
}

TEST_F(PlayerWindowTest, StripScrollIsClampedAndGroupTabsFilterTheCameras) {
  sceneWith(12, 2);
  PlayerWindow& w = make(1280, 800);
  // Two groups give three tabs: the first shows the cameras of both, the others one group each.
  ASSERT_EQ(w.stripTabs.size(), 3u);
  ASSERT_EQ(w.stripThumbs.size(), 12u);
  w.onClick(player::kHitStripRight, {});
  w.onClick(player::kHitStripRight, {});
  w.onClick(player::kHitStripRight, {});
  // The strip's content is 36 + 12 * 172 + 36 = 2136 pixels wide, so at 1280 it scrolls by at most
  // 856. Three clicks to the right would pass that and must stop there. At 1600 the limit drops to
  // 536.
  const int limit = std::max(0, 36 + 12 * 172 + 36 - 1280);
  EXPECT_EQ(w.stripScroll, limit);
  // A wider window clamps the scroll again.
  ui::moveWindow(w.handle(), {0, 0, 1600, 800});
  w.layout();
  EXPECT_EQ(w.stripScroll, std::max(0, 36 + 12 * 172 + 36 - 1600));

  // Group 1 ("G1") holds the odd cameras, each with its own index.
  w.onClick(player::kHitStripTab + 2, {});
  // The tab number is one more than the group index, as tab 0 stands for no filter. Changing the
  // group also resets the scroll, since the old offset belonged to a longer row.
  EXPECT_EQ(state_.selectedGroup, 1);
  EXPECT_EQ(w.stripScroll, 0);
  ASSERT_EQ(w.stripThumbs.size(), 6u);
  // Thumbnails keep the camera's index in the full list. Under the filter, positions 0 and 2 are
  // cameras 1 and 5, and a click must select those and not cameras 0 and 2.
  EXPECT_EQ(w.stripThumbs[0].index, 1);
  EXPECT_EQ(w.stripThumbs[2].index, 5);
  EXPECT_TRUE(drain().empty());  // a tab click queues nothing

  // The left 32 pixels of the strip scroll, even over a thumbnail.
  const ui::Rect thumb = w.stripThumbs[0].rect;
  w.stripScroll = 20;
  w.layout();
  EXPECT_EQ(w.hitTest({10, thumb.top + 10}), player::kHitStripLeft);
  EXPECT_EQ(w.hitTest({w.stripThumbs[0].rect.left + 40, thumb.top + 10}), player::kHitStripThumb + 1);
}

// --- Clicks and gestures -------------------------------------------------------------------------

TEST_F(PlayerWindowTest, ClicksQueueTheirActionsFromTheUi) {
  // The handlers are called with ids directly, so a button need not be visible for its action to
  // be checked.
  sceneWith(2, 0);
  state_.errorActionPath = "/data/again.halvane";
  // Path positions and camera indices differ here on purpose: id 5000 is path position 0, which
  // holds camera 1, so the action must carry 1. Id 1001 names camera 1 in the strip directly.
  state_.pathCameras = {1, 0};
  PlayerWindow& w = make(1280, 800);
  struct Case {
    std::int32_t id;
    std::int32_t kind;
    std::int32_t amount;
    std::string text;
  };
  // An amount of -1 goes with actions that carry no value. Id 33 queues the video action with an
  // explicit 0, the same value Escape uses to close an open panel, whereas id 12 sends -1.
  const Case cases[] = {
      {1, player::kActionOpen, -1, ""},
      {20, player::kActionOpen, -1, ""},
      {21, player::kActionOpen, -1, "/data/again.halvane"},
      {2, player::kActionHome, -1, ""},
      {3, player::kActionWalk, -1, ""},
      {6, player::kActionHelp, -1, ""},
      {7, player::kActionFullscreen, -1, ""},
      {8, player::kActionQuit, -1, ""},
      {11, player::kActionSaveView, -1, ""},
      {12, player::kActionVideo, -1, ""},
      {14, player::kActionVerticalCorrection, -1, ""},
      {30, player::kActionVideoPlay, -1, ""},
      {31, player::kActionVideoExport, -1, ""},
      {32, player::kActionVideoClear, -1, ""},
      {33, player::kActionVideo, 0, ""},
      {34, player::kActionVideoCancel, -1, ""},
      {1001, player::kActionCamera, 1, ""},
      {5000, player::kActionCamera, 1, ""},  // the camera at path position 0
  };
  for (const Case& c : cases) {
    w.onClick(c.id, {});
    const std::vector<InputAction> actions = drain();
    ASSERT_EQ(actions.size(), 1u) << c.id;
    EXPECT_EQ(actions[0].kind, c.kind) << c.id;
    EXPECT_EQ(actions[0].amount, c.amount) << c.id;
    EXPECT_EQ(actions[0].text, c.text) << c.id;
    EXPECT_STREQ(actions[0].source, "ui") << c.id;
  }
  // The widgets open their menus (dismissed here with Escape, which the menu's loop takes).
  QWidget keyboard;
  for (std::int32_t id : {4, 5, 13, 15, 99}) {
    // Posted before the click because onClick() does not return while a menu is open; the menu's
    // own loop delivers the key and closes it. The event queue takes ownership of a posted event,
    // hence the new without a delete.
    QCoreApplication::postEvent(&keyboard, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
    w.onClick(id, {});
    // Delivers an Escape that no menu loop has taken, so that it cannot carry over and close the
    // menu of the next id too early.
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(drain().empty()) << id;
  }
}

TEST_F(PlayerWindowTest, CloseAndDropQueueQuitAndOpen) {
  // Built visible, because a hidden window could not show that it survives the close request.
  make(1280, 800, 1.0f, false);
  // The close box queues quit and the window stays: the application decides.
  static_cast<QWidget*>(window_->handle())->close();
  EXPECT_TRUE(ui::isWindowVisible(window_->handle()));
  std::vector<InputAction> quit = drain();
  ASSERT_EQ(quit.size(), 1u);
  EXPECT_EQ(quit[0].kind, player::kActionQuit);
  window_->onDroppedFile("/data/first.halvane");
  // An empty path queues nothing, so one action is left below.
  window_->onDroppedFile("");
  std::vector<InputAction> actions = drain();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, player::kActionOpen);
  EXPECT_EQ(actions[0].text, "/data/first.halvane");
}

TEST_F(PlayerWindowTest, EditorGesturesSetTimesAndInsertDraggedCameras) {
  sceneWith(4, 0);
  state_.videoEnabled = state_.videoPanelOpen = true;
  // Three cameras on the path make two segments, each with its own duration and its own time field
  // in the editor.
  state_.pathCameras = {0, 1, 2};
  state_.pathSeconds = {3.0f, 30.0f};
  PlayerWindow& w = make(1280, 800);
  ASSERT_EQ(w.pathTimes.size(), 2u);
  auto centre = [](const ui::Rect& r) { return ui::Point{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; };
  // The wheel handler takes screen coordinates while the button and move handlers take client
  // coordinates, so points are converted for the wheel alone.
  auto screen = [&](ui::Point p) { return ui::clientToScreen(w.handle(), p); };

  struct WheelCase {
    int segment;
    int delta;
    float expected;
  };
  // One notch of 120 changes the duration by half a second: 3 becomes 3.5. At 30 the upper bound
  // holds. Six notches down from 3 would give 0 and stop at the lower bound of 0.5. The last case
  // starts from 3 again because the queued action has not changed the state.
  for (const WheelCase& c : {WheelCase{0, 120, 3.5f}, WheelCase{1, 120, 30.0f}, WheelCase{0, -720, 0.5f}}) {
    w.onMainWheel(c.delta, screen(centre(w.pathTimes[static_cast<std::size_t>(c.segment)].rect)), false);
    const std::vector<InputAction> actions = drain();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].kind, player::kActionVideoDuration);
    EXPECT_EQ(actions[0].amount, c.segment);
    EXPECT_FLOAT_EQ(actions[0].x, c.expected);
  }
  // During an export the wheel scrolls the editor instead.
  state_.videoExporting = true;
  w.onMainWheel(120, screen(centre(w.pathTimes[0].rect)), false);
  EXPECT_TRUE(drain().empty());
  state_.videoExporting = false;

  // Camera 3 dragged from the strip onto the editor lands before the item right of the pointer.
  const ui::Point press = centre(w.stripThumbs[3].rect);
  w.onMainButtonDown(ui::MouseButton::left, press, false);
  EXPECT_EQ(w.dragCamera, 3);
  // Five pixels left of the middle of item 1, which still counts as before it, so the insertion
  // index is 1. Right of the middle the item would no longer be the next one.
  const ui::Point drop{(w.pathItems[1].rect.left + w.pathItems[1].rect.right) / 2 - 5, w.pathItems[1].rect.top + 5};
  w.onMainMouseMove(drop);
  EXPECT_EQ(w.dropIndex, 1);
  w.onMainButtonUp(ui::MouseButton::left, drop);
  std::vector<InputAction> actions = drain();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, player::kActionVideoAdd);
  EXPECT_EQ(actions[0].amount, 3);
  // The action carries the camera in amount and the insertion index in y.
  EXPECT_FLOAT_EQ(actions[0].y, 1.0f);

  // Pressed and released without moving: the camera is selected.
  w.onMainButtonDown(ui::MouseButton::left, press, false);
  // Three pixels at scale 1 is within the tolerance for a shaky hand, so the release still counts
  // as a click.
  w.onMainMouseMove({press.x + 3, press.y});
  w.onMainButtonUp(ui::MouseButton::left, {press.x + 3, press.y});
  actions = drain();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, player::kActionCamera);
  EXPECT_EQ(actions[0].amount, 3);

  // Dropped outside the editor: nothing.
  w.onMainButtonDown(ui::MouseButton::left, press, false);
  w.onMainMouseMove({press.x, w.contentRect.top + 5});
  EXPECT_EQ(w.dropIndex, -1);
  w.onMainButtonUp(ui::MouseButton::left, {press.x, w.contentRect.top + 5});
  EXPECT_TRUE(drain().empty());
}

TEST_F(PlayerWindowTest, SunWidgetDragsAndDoubleClicks) {
  sceneWith(0, 0);
  state_.sunWidget.shown = true;
  PlayerWindow& w = make(1280, 800, 2.0f);
  ui::Rect sun{};
  for (const player::HitRegion& r : w.regions) {
    if (r.id == player::kHitSun) sun = r.rect;
  }
  ASSERT_FALSE(sun.empty());
  // The scale is 2 in this test, so pixel distances are twice the DIP distances the drag threshold
  // is expressed in.
  const ui::Point p{sun.left + 10, sun.top + 10};
  w.onMainButtonDown(ui::MouseButton::left, p, false);
  w.onMainMouseMove({p.x + 6, p.y});  // within 3 DIP at scale 2: no drag yet
  EXPECT_TRUE(drain().empty());
  w.onMainMouseMove({p.x + 10, p.y + 8});
  std::vector<InputAction> actions = drain();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, player::kActionSun);
  EXPECT_EQ(actions[0].amount, 2);
  // The offset is measured from the press, not from where the threshold was crossed: 10 pixels
  // give 10 * -0.5 / 2 = -2.5 and 8 pixels give 8 * -0.25 / 2 = -1. The first six pixels are
  // therefore not lost.
  EXPECT_FLOAT_EQ(actions[0].x, 10 * -0.5f / 2.0f);
  EXPECT_FLOAT_EQ(actions[0].y, 8 * -0.25f / 2.0f);
  w.onMainButtonUp(ui::MouseButton::left, {p.x + 10, p.y + 8});
  // If the drag left a click time behind, the next press could be taken for the second half of a
  // double-click.
  EXPECT_EQ(w.lastSunClick, 0u);  // a drag is no click

  // A click then a second press within the double-click time returns to the published sun.
  w.onMainButtonDown(ui::MouseButton::left, p, false);
  w.onMainButtonUp(ui::MouseButton::left, p);
  EXPECT_TRUE(drain().empty());
  // The second press acts at once, without waiting for the release. Amount 3 asks for the return,
  // where 2 marks a drag.
  w.onMainButtonDown(ui::MouseButton::left, p, false);
  actions = drain();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].amount, 3);
}

// --- Keyboard shortcuts and fullscreen --------------------------------------------------------------

TEST_F(PlayerWindowTest, ShortcutsQueueTheirActions) {
  state_.moodNames = {"A", "B", "C"};
  state_.currentMood = 2;
  state_.videoEnabled = true;
  make(1280, 800);
  // One key press and what must come of it. The return value of onKey() is checked apart from the
  // queue, because a key can be handled and still queue nothing.
  struct Case {
    unsigned vk;
    std::int32_t mode;
    std::int32_t kind;  // -1: nothing queued
    std::int32_t amount;
    float x;
    bool handled;
  };
  const std::int32_t scene = player::kUiModeScene;
  const std::int32_t start = player::kUiModeStartPage;
  // The mood steps on by one and wraps: (2 + 1) % 3 = 0. Digits 1 to 9 become camera indices 0 to
  // 8, and 9 is queued although this state holds no cameras, so whoever handles the action must
  // check the range. The speed values 0.8 and 1.25 multiply to 1, so the two keys undo each other.
  const Case cases[] = {
      {ui::kVkTab, scene, player::kActionStrip, -1, 0, true},
      {'C', scene, player::kActionWalk, -1, 0, true},
      {'G', scene, player::kActionWalk, -1, 0, true},
      {ui::kVkPrior, scene, player::kActionStepCamera, -1, 0, true},
      {ui::kVkNext, scene, player::kActionStepCamera, 1, 0, true},
      {ui::kVkHome, scene, player::kActionHome, -1, 0, true},
      {'H', scene, player::kActionHome, -1, 0, true},
      {'M', scene, player::kActionMood, 0, 0, true},  // 3 moods at index 2: index 0
      {'P', scene, player::kActionScreenshot, -1, 0, true},
      {'V', scene, player::kActionVideo, -1, 0, true},
      {ui::kVkF1, scene, player::kActionHelp, -1, 0, true},
      {ui::kVkOem2, scene, player::kActionHelp, -1, 0, true},
      {ui::kVkF1 + 10, scene, player::kActionFullscreen, -1, 0, true},
      {ui::kVkOem4, scene, player::kActionSpeed, -1, 0.8f, true},
      {ui::kVkOem6, scene, player::kActionSpeed, -1, 1.25f, true},
      {'1', scene, player::kActionCamera, 0, 0, true},
      {'9', scene, player::kActionCamera, 8, 0, true},
      {'0', scene, -1, 0, 0, false},
      {'X', scene, -1, 0, 0, false},
      // Off the scene only help and fullscreen are queued; the rest is swallowed.
      {'1', start, -1, 0, 0, true},
      {'H', start, -1, 0, 0, true},
      {ui::kVkTab, start, -1, 0, 0, true},
      {ui::kVkF1, start, player::kActionHelp, -1, 0, true},
      {ui::kVkF1 + 10, start, player::kActionFullscreen, -1, 0, true},
  };
  for (const Case& c : cases) {
    // No layout() is needed after this change, as onKey() reads the mode from the state at each
    // press.
    state_.mode = c.mode;
    EXPECT_EQ(window_->onKey(c.vk, 0), c.handled) << c.vk;
    const std::vector<InputAction> actions = drain();
    if (c.kind < 0) {
      EXPECT_TRUE(actions.empty()) << c.vk;
      continue;
    }
    ASSERT_EQ(actions.size(), 1u) << c.vk;
    EXPECT_EQ(actions[0].kind, c.kind) << c.vk;
    EXPECT_EQ(actions[0].amount, c.amount) << c.vk;
    EXPECT_FLOAT_EQ(actions[0].x, c.x) << c.vk;
    EXPECT_STREQ(actions[0].source, "ui");
  }
  // Auto-repeats do nothing and are not handled; V without the video feature is not handled.
  state_.mode = scene;
  EXPECT_FALSE(window_->onKey(ui::kVkF1 + 10, player::kKeyRepeatFlag));
  state_.videoEnabled = false;
  EXPECT_FALSE(window_->onKey('V', 0));
  // With one mood there is nothing to step to; the key is still handled, but no action goes out.
  state_.moodNames = {"Only"};
  EXPECT_TRUE(window_->onKey('M', 0));
  EXPECT_TRUE(drain().empty());
}

TEST_F(PlayerWindowTest, ControlAndAltShortcuts) {
  state_.mode = player::kUiModeStartPage;
  make(1280, 800);
  ui::setKeyHeldForTesting(ui::kVkControl, true);
  // Ctrl+O is accepted even as an auto-repeat, unlike the plain shortcuts and Ctrl+K.
  EXPECT_TRUE(window_->onKey('O', player::kKeyRepeatFlag));
  EXPECT_TRUE(window_->onKey('Q', 0));
  std::vector<InputAction> actions = drain();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].kind, player::kActionOpen);
  EXPECT_EQ(actions[1].kind, player::kActionQuit);
  // Ctrl+K without the right to save views is swallowed; with it, queued once (not on repeats).
  EXPECT_TRUE(window_->onKey('K', 0));
  EXPECT_TRUE(drain().empty());
  state_.canSaveViews = true;
  EXPECT_TRUE(window_->onKey('K', 0));
  EXPECT_TRUE(window_->onKey('K', player::kKeyRepeatFlag));
  EXPECT_EQ(drain().size(), 1u);
  EXPECT_FALSE(window_->onKey('Z', 0));
  // Ctrl has to be released before Alt goes down, or the keys below would be tested with both
  // held.
  ui::setKeyHeldForTesting(ui::kVkControl, false);

  ui::setKeyHeldForTesting(ui::kVkMenu, true);
  EXPECT_TRUE(window_->onKey(ui::kVkReturn, 0));
  // The repeat is swallowed, so holding Alt+Enter switches once instead of flickering between the
  // two modes.
  EXPECT_TRUE(window_->onKey(ui::kVkReturn, player::kKeyRepeatFlag));
  actions = drain();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, player::kActionFullscreen);
  EXPECT_FALSE(window_->onKey(ui::kVkF1 + 3, 0));  // Alt+F4 goes on to the system
}

TEST_F(PlayerWindowTest, EscapeClosesOneThingAtATime) {
  state_.mode = player::kUiModeScene;
  state_.helpVisible = state_.fullscreen = state_.videoPanelOpen = state_.walkMode = true;
  make(1280, 800);
  // Ties the flag that makes something closable to the action Escape must queue for it.
  struct Step {
    bool* flag;
    std::int32_t kind;
    std::int32_t amount;
  };
  // The order is the precedence: help, fullscreen, video panel, walk mode. All four flags start
  // out set, and as the window only queues the request, each must be cleared by hand before Escape
  // can reach the next one.
  const Step steps[] = {{&state_.helpVisible, player::kActionHelp, 0},
                        {&state_.fullscreen, player::kActionFullscreen, 0},
                        {&state_.videoPanelOpen, player::kActionVideo, 0},
                        {&state_.walkMode, player::kActionWalk, -1}};
  for (const Step& step : steps) {
    EXPECT_TRUE(window_->onKey(ui::kVkEscape, 0));
    const std::vector<InputAction> actions = drain();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].kind, step.kind);
    EXPECT_EQ(actions[0].amount, step.amount);
    *step.flag = false;  // what the dispatcher does with it
  }
  // With nothing left to close, Escape is still handled but queues nothing.
  EXPECT_TRUE(window_->onKey(ui::kVkEscape, 0));
  EXPECT_TRUE(drain().empty());

  state_.walkMode = true;
  // Just the exact value "0" stops Escape from leaving walk mode; "00" and "false" do not. The
  // variable is read at the key press, so each new value takes effect on the same window.
  for (const char* value : {"0", "00", "false"}) {
    setenv("HALVANE_ESC_LEAVES_WALK", value, 1);
    EXPECT_TRUE(window_->onKey(ui::kVkEscape, 0));
    EXPECT_EQ(drain().size(), std::string(value) == "0" ? 0u : 1u) << value;
  }
  // The environment belongs to the whole process and would otherwise reach later tests.
  unsetenv("HALVANE_ESC_LEAVES_WALK");
}

TEST_F(PlayerWindowTest, FullscreenRoundTripRestoresThePlacement) {
  PlayerWindow& w = make(900, 600, 1.0f, false);
  ui::moveWindow(w.handle(), {40, 50, 940, 650});
  const ui::WindowPlacement before = ui::windowPlacement(w.handle());
  // Acts at once and sets the state flag itself, while the keyboard shortcut merely queues a
  // request.
  w.toggleFullscreen(true);
  EXPECT_TRUE(state_.fullscreen);
  const ui::Rect monitor = ui::monitorRect(w.handle());
  EXPECT_EQ(ui::clientRect(w.handle()).width(), monitor.width());
  EXPECT_EQ(ui::clientRect(w.handle()).height(), monitor.height());
  EXPECT_NE(ui::windowStyle(w.handle()) & ui::kWsPopup, 0u);
  EXPECT_EQ(w.topBarRect.right, monitor.width());  // laid out for the new size
  // The repeated call must not save the placement again: it would store the monitor's bounds, and
  // leaving fullscreen could not restore 900 x 600.
  w.toggleFullscreen(true);  // already on: nothing changes
  w.toggleFullscreen(false);
  EXPECT_FALSE(state_.fullscreen);
  const ui::WindowPlacement after = ui::windowPlacement(w.handle());
  EXPECT_EQ(after.normalBounds.left, before.normalBounds.left);
  EXPECT_EQ(after.normalBounds.top, before.normalBounds.top);
  EXPECT_EQ(after.normalBounds.width(), 900);
  EXPECT_EQ(after.normalBounds.height(), 600);
  EXPECT_EQ(ui::windowStyle(w.handle()) & ui::kWsPopup, 0u);
}

// The top bar's tooltips: white text on #303030 with margins of 6 and 4 pixels, wrapped at 360 pixels,
// shown whether or not the window is the active one, and gone once the pointer leaves the tool.
TEST_F(PlayerWindowTest, TooltipsAreDarkWrappedAndShownInAnInactiveWindow) {
  sceneWith(1, 0);
  state_.sunWidget.shown = true;
  PlayerWindow& w = make(1280, 800);
  auto* main = static_cast<QWidget*>(w.handle());
  EXPECT_TRUE(main->testAttribute(Qt::WA_AlwaysShowToolTips));
  const ui::WindowHandle tip = ui::toolTipControlOf(w.handle());
  ASSERT_NE(tip, nullptr);
  const auto sun = std::find_if(w.regions.begin(), w.regions.end(),
                                [](const player::HitRegion& r) { return r.id == player::kHitSun; });
  ASSERT_NE(sun, w.regions.end());
  const QPoint at((sun->rect.left + sun->rect.right) / 2, (sun->rect.top + sun->rect.bottom) / 2);
  // The help event is sent by hand at the middle of the widget, which avoids waiting for the hover
  // delay or moving a real pointer. sendEvent() does not take ownership, so an event on the stack
  // is right here.
  QHelpEvent help(QEvent::ToolTip, at, main->mapToGlobal(at));
  QCoreApplication::sendEvent(main, &help);
  EXPECT_EQ(ui::shownToolTip(tip), sun->tooltip);

  // The fixed measurer: the 12-pixel status font has characters 6 pixels wide and lines 15 high.
  const ui::Bitmap box = ui::renderToolTip(tip, sun->tooltip);
  // The wrap width of 360 applies to the text, and the two side margins add 12. The height is 8
  // pixels of margin plus 15 for each line, so four lines make 68; the two checks below ask for
  // whole lines and at least four of them.
  EXPECT_LE(box.width(), 360 + 12);
  EXPECT_GT(box.width(), 300);
  EXPECT_EQ((box.height() - 8) % 15, 0);
  EXPECT_GE((box.height() - 8) / 15, 4);
  int margin = 0;
  int background = 0;
  int white = 0;
  for (int y = 0; y < box.height(); ++y) {
    for (int x = 0; x < box.width(); ++x) {
      const std::uint32_t p = box.pixel(x, y);
      // The margin pixels are counted twice, once in total and once where they have the background
      // colour. Equal counts prove that no text reaches into the margins and that the colour is
      // exact.
      const bool inMargin = x < 6 || x >= box.width() - 6 || y < 4 || y >= box.height() - 4;
      margin += inMargin ? 1 : 0;
      background += inMargin && p == 0xFF303030u ? 1 : 0;
      const int r = static_cast<int>((p >> 16) & 0xFF);
      // Counts bright pixels with equal red, green and blue, so near-white edges of smoothed
      // glyphs count too, while tinted text would not.
      white += r > 200 && r == static_cast<int>((p >> 8) & 0xFF) && r == static_cast<int>(p & 0xFF) ? 1 : 0;
    }
  }
  EXPECT_EQ(background, margin);
  EXPECT_GT(white, 50);

  const QPoint off(5, 400);
  QMouseEvent move(QEvent::MouseMove, QPointF(off), QPointF(main->mapToGlobal(off)), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  QCoreApplication::sendEvent(main, &move);
  EXPECT_EQ(ui::shownToolTip(tip), "");
}

// The hot button goes cold when the pointer leaves the main window's client area, also into the
// viewport, a child window of its own.
TEST_F(PlayerWindowTest, TheHotButtonGoesColdWhenThePointerEntersTheViewport) {
  sceneWith(1, 0);
  PlayerWindow& w = make(1280, 800);
  w.showAndFocus(true);
  auto* main = static_cast<QWidget*>(w.handle());
  // Region 0 is quit, because the row is filled from the right.
  const ui::Rect quit = w.regions[0].rect;
  const QPoint over((quit.left + quit.right) / 2, (quit.top + quit.bottom) / 2);
  QMouseEvent move(QEvent::MouseMove, QPointF(over), QPointF(main->mapToGlobal(over)), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  QCoreApplication::sendEvent(main, &move);
  EXPECT_EQ(w.hotId, player::kHitQuit);

  auto* view = static_cast<QWidget*>(w.viewportHandle());
  const QPointF inside(10, 10);
  // Moving onto a child widget gives the main window no further mouse move, so the enter event of
  // the viewport has to be what clears the hot button.
  QEnterEvent enter(inside, inside, QPointF(view->mapToGlobal(QPoint(10, 10))));
  QCoreApplication::sendEvent(view, &enter);
  EXPECT_EQ(w.hotId, -1);
}

// The outer window, frame included, takes at most 1600 x 960 of the work area, centred in it; the
// window system's frame comes off the client area, so the title bar stays on the screen.
TEST_F(PlayerWindowTest, TheOuterWindowFitsTheWorkArea) {
  struct Case {
    ui::Rect work;
    ui::FrameMargins frame;
    ui::Rect outer;
  };
  // The size is the work area capped at 1600 x 960, the rest split evenly: (2560 - 1600) / 2 = 480
  // and (1440 - 960) / 2 = 240. In the last case just the height is capped, so the top is (1024 -
  // 960) / 2 = 32 and the width stays 1280. Margins read left, top, right, bottom: the first
  // client area is 1364 x 743.
  const Case cases[] = {
      {{0, 0, 1366, 768}, {1, 24, 1, 1}, {0, 0, 1366, 768}},
      {{0, 32, 1366, 768}, {4, 30, 4, 4}, {0, 32, 1366, 768}},  // a panel along the top
      {{0, 0, 2560, 1440}, {1, 24, 1, 1}, {480, 240, 2080, 1200}},
      {{100, 0, 1380, 1024}, {}, {100, 32, 1380, 992}},
  };
  for (const Case& c : cases) {
    // Both overrides must be in place before the window is built, since the constructor works out
    // the size and position.
    ui::setWorkAreaForTesting(c.work);
    ui::setFrameMarginsForTesting(c.frame);
    window_ = std::make_unique<PlayerWindow>(state_, input_, true);
    const ui::Rect outer = ui::windowRectOnScreen(window_->handle());
    EXPECT_EQ(outer.left, c.outer.left) << c.work.width();
    EXPECT_EQ(outer.top, c.outer.top) << c.work.width();
    EXPECT_EQ(outer.right, c.outer.right) << c.work.width();
    EXPECT_EQ(outer.bottom, c.outer.bottom) << c.work.width();
    const ui::Rect client = ui::clientRect(window_->handle());
    EXPECT_EQ(client.width(), c.outer.width() - c.frame.left - c.frame.right);
    EXPECT_EQ(client.height(), c.outer.height() - c.frame.top - c.frame.bottom);
    EXPECT_EQ(window_->topBarRect.right, client.width());  // laid out for the client area
    window_.reset();
  }
  // TearDown does not reset these two overrides, so the test does it itself; left in place, they
  // would size the windows of later tests.
  ui::setWorkAreaForTesting(std::nullopt);
  ui::setFrameMarginsForTesting(std::nullopt);
}

// A window manager that frames the window only after it showed (one that is still starting, or busy)
// tells the frame late and sends nothing else: the outer window still comes out at the size asked for
// once it is known, here when the window manager activates the window.
TEST_F(PlayerWindowTest, AFrameKnownOnlyAfterTheWindowShowedStillGivesTheOuterSize) {
  ui::setWorkAreaForTesting(ui::Rect{0, 0, 1920, 1080});
  ui::setFrameMarginsForTesting(ui::FrameMargins{});  // not framed yet
  window_ = std::make_unique<PlayerWindow>(state_, input_, false);
  // Lets the events from showing the window run with the zero frame before the frame changes.
  QCoreApplication::processEvents();
  EXPECT_EQ(ui::clientRect(window_->handle()).width(), 1600);  // as asked, with no frame to leave room for
  ui::setFrameMarginsForTesting(ui::FrameMargins{1, 20, 1, 5});  // framed now
  QEvent activate(QEvent::WindowActivate);
  QCoreApplication::sendEvent(static_cast<QWidget*>(window_->handle()), &activate);
  // Runs whatever the activation has put in the event queue, so the rectangles are read after the
  // correction.
  QCoreApplication::processEvents();
  const ui::Rect outer = ui::windowRectOnScreen(window_->handle());
  // The outer window is centred in the work area: (1920 - 1600) / 2 = 160 and (1080 - 960) / 2 =
  // 60. The late frame comes off the client area, 1600 - 2 = 1598 by 960 - 25 = 935, and does not
  // push the outer edges outwards.
  EXPECT_EQ(outer.left, 160);
  EXPECT_EQ(outer.top, 60);
  EXPECT_EQ(outer.width(), 1600);
  EXPECT_EQ(outer.height(), 960);
  const ui::Rect client = ui::clientRect(window_->handle());
  EXPECT_EQ(client.width(), 1598);
  EXPECT_EQ(client.height(), 935);
  window_.reset();
  ui::setWorkAreaForTesting(std::nullopt);
  ui::setFrameMarginsForTesting(std::nullopt);
}

TEST_F(PlayerWindowTest, TitleFollowsTheProject) {
  make(800, 600);
  window_->setTitle("Villa");
  // The escapes are the UTF-8 bytes of a long dash. The space after them matters, as a hex escape
  // would swallow any hex digit that followed. With an empty project name the dash must go too.
  EXPECT_EQ(window_->title(), "Villa \xE2\x80\x94 Halvane Player");
  window_->setTitle("");
  EXPECT_EQ(window_->title(), "Halvane Player");
}

}  // namespace

}  // namespace player_window_test
