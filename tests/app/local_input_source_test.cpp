/*
 * Feeds a LocalInputSource synthetic mouse messages, raw scan codes and held keys, then checks the
 * actions that its poll returns. One window serves as both main window and viewport; mouse() sends
 * messages to it and poll() drains what the source has gathered since the poll before. The mouse
 * capture, the held keys and the foreground window belong to the platform layer, not to the
 * source, so the fixture puts them in order around each test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "app/local_input_source.h"
#include "platform/ui_application.h"
#include "platform/ui_window.h"

namespace local_input_source_test {

namespace {

namespace ui = platform::ui;
using player::InputAction;
using player::LocalInputSource;

// A window for the source to capture and focus, and the foreground answer of the platform.
class LocalInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::ensureApplication();
    window_ = ui::createWindow(events_, {});
    source_.mainWindow = window_;
    source_.viewportWindow = window_;
    ui::clearHeldKeys();
  }
  // Two tests end with a button still down, so the capture is given back here. The foreground
  // handle is reset before the window goes, as it may still name that window when a failed
  // assertion ends a test early.
  void TearDown() override {
    ui::releaseCapture();
    ui::setForegroundWindowForTesting(nullptr);
    ui::clearHeldKeys();
    ui::destroyWindow(window_);
  }
  bool mouse(unsigned message, int x, int y, std::uintptr_t keys = 0) {
    return source_.onMouseMessage(window_, message, keys, player::makePointParam(x, y));
  }
  // Starts from an empty list, so the result holds this poll's actions and nothing older. The zero
  // default suits mouse tests, where no time needs to pass.
  std::vector<InputAction> poll(double dt = 0.0) {
    std::vector<InputAction> out;
    source_.poll(dt, out);
    return out;
  }

  ui::WindowEvents events_;
  ui::WindowHandle window_ = nullptr;
  LocalInputSource source_;
};

TEST_F(LocalInput, DragMotionIsSummedIntoOneActionPerPoll) {
  EXPECT_TRUE(mouse(ui::kWmLButtonDown, 100, 50));
  EXPECT_TRUE(mouse(ui::kWmMouseMove, 103, 50));
  EXPECT_TRUE(mouse(ui::kWmMouseMove, 105, 49));
  std::vector<InputAction> actions = poll();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, player::kActionOrbit);
  // The moves 100 to 103 to 105 add up to 5, and 50 to 50 to 49 to -1. The last two values keep
  // the point of the press, not the cursor's latest place.
  EXPECT_EQ(actions[0].x, 5.0f);
  EXPECT_EQ(actions[0].y, -1.0f);
  EXPECT_EQ(actions[0].z, 100.0f);
  EXPECT_EQ(actions[0].w, 50.0f);
  EXPECT_EQ(actions[0].amount, source_.dragNumber);
  EXPECT_STREQ(actions[0].source, "local");
  // A poll uses up the summed motion, so a second one without a new move gives nothing.
  EXPECT_TRUE(poll().empty());
  EXPECT_TRUE(mouse(ui::kWmLButtonUp, 105, 49));
  // Without the capture a move is not taken.
  EXPECT_FALSE(mouse(ui::kWmMouseMove, 120, 49));

  struct Case {
    unsigned message;
    std::uintptr_t keys;
    bool altHeld;
    bool focalEnabled;
    bool sunEnabled;
    std::int32_t mode;
  };
  const Case cases[] = {
      {ui::kWmLButtonDown, 0, false, false, false, player::kDragOrbit},
      {ui::kWmLButtonDown, player::kMkShift, false, false, false, player::kDragPan},
      {ui::kWmMButtonDown, 0, false, false, false, player::kDragPan},
      {ui::kWmRButtonDown, 0, false, false, false, player::kDragLook},
      // Alt with the right button drags the focal length only while that is enabled.
      {ui::kWmRButtonDown, 0, true, false, false, player::kDragLook},
      {ui::kWmRButtonDown, 0, true, true, false, player::kDragFocal},
      {ui::kWmRButtonDown, player::kMkShift, false, false, false, player::kDragLook},
      {ui::kWmRButtonDown, player::kMkShift, false, false, true, player::kDragSun},
  };
  for (const Case& c : cases) {
    // Alt is read from the held keys, while Shift comes in the key bits of the message itself.
    ui::setKeyHeldForTesting(ui::kVkMenu, c.altHeld);
    source_.focalDragEnabled = c.focalEnabled;
    source_.sunDragEnabled = c.sunEnabled;
    const std::int32_t before = source_.dragNumber;
    EXPECT_TRUE(mouse(c.message, 0, 0, c.keys));
    EXPECT_EQ(source_.dragMode, c.mode) << c.message << " " << c.keys;
    EXPECT_EQ(source_.dragNumber, before + 1);
    // Losing the capture ends a drag just as a button release would, so the next case starts from
    // no drag.
    source_.onMouseMessage(window_, ui::kWmCaptureChanged, 0, 0);
    EXPECT_EQ(source_.dragMode, player::kDragNone);
  }
}

TEST_F(LocalInput, FocalAndSunDragsMakeTheirActions) {
  source_.focalDragEnabled = true;
  ui::setKeyHeldForTesting(ui::kVkMenu, true);
  mouse(ui::kWmRButtonDown, 10, 10);
  mouse(ui::kWmMouseMove, 40, 14);  // the horizontal part is ignored
  std::vector<InputAction> actions = poll();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, player::kActionFocalLength);
  EXPECT_EQ(actions[0].x, 4.0f);
  EXPECT_EQ(actions[0].amount, 1);
  mouse(ui::kWmRButtonUp, 40, 14);
  // Focal drags stay enabled, so with Alt still down the next right-button press might start
  // another one.
  ui::setKeyHeldForTesting(ui::kVkMenu, false);

  source_.sunDragEnabled = true;
  mouse(ui::kWmRButtonDown, 10, 10, player::kMkShift);
  mouse(ui::kWmMouseMove, 7, 12);
  actions = poll();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, player::kActionSun);
  EXPECT_EQ(actions[0].x, -3.0f);
  EXPECT_EQ(actions[0].y, 2.0f);
  // The first drag also had 1 here although each press raises the drag number, so unlike an
  // orbit's this amount is not that number.
  EXPECT_EQ(actions[0].amount, 1);
}

TEST_F(LocalInput, WheelDolliesAboutTheCursorOrChangesTheSpeed) {
  // Wheel messages carry screen coordinates, unlike the button and move messages, so the client
  // points are shifted by the window's origin.
  const ui::Point origin = ui::clientToScreen(window_, {0, 0});
  auto wheel = [&](int delta, int x, int y) {
    source_.onMouseMessage(window_, ui::kWmMouseWheel, player::makeWheelParam(delta, 0),
                           player::makePointParam(origin.x + x, origin.y + y));
  };
  wheel(120, 30, 40);
  wheel(-60, 30, 40);
  std::vector<InputAction> actions = poll();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, player::kActionDolly);
  // A notch is 120: one forward and half a notch back leave 1 - 0.5 = 0.5, summed into one action.
  EXPECT_FLOAT_EQ(actions[0].x, 0.5f);
  EXPECT_EQ(actions[0].y, 30.0f);
  EXPECT_EQ(actions[0].z, 40.0f);
  EXPECT_EQ(actions[0].amount, 1);

  // Left of the client area: about the viewport centre. Above it alone: still about the cursor.
  wheel(120, -5, 40);
  actions = poll();
  ASSERT_EQ(actions.size(), 1u);
  // An amount of -1 marks a dolly about the centre and 1 one about the cursor; the point is then
  // left at 0 instead of holding -5 and 40.
  EXPECT_EQ(actions[0].amount, -1);
  EXPECT_EQ(actions[0].y, 0.0f);
  wheel(120, 5, -40);
  EXPECT_EQ(poll().at(0).amount, 1);

  // While movement keys were held at the last poll, a notch sets the speed instead.
  source_.keysMoving = true;
  wheel(120, 30, 40);
  actions = poll();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, player::kActionSpeed);
  EXPECT_FLOAT_EQ(actions[0].x, 1.25f);
}

TEST_F(LocalInput, HeldKeysFlyWhileTheWindowIsInFront) {
  ui::setForegroundWindowForTesting(window_);
  struct Case {
    std::vector<unsigned> virtualKeys;
    std::vector<std::uint16_t> scanCodes;
    double dt;
    bool flies;
    float right, forward, up, step;
  };
  // The step is dt times a key factor, with long frames cut to 0.1: Shift turns 0.02 into 0.08, a
  // factor of 4, and Control beside it takes that back to 1, so 0.05 stays and 0.3 becomes 0.1.
  // Directions are plain sums: W and S cancel out, and scan codes 18 and 57 together give an up of
  // 2.
  const Case cases[] = {
      {{'W'}, {}, 0.05, true, 0, 1, 0, 0.05f},
      {{}, {17}, 0.05, true, 0, 1, 0, 0.05f},  // W by its scan code
      {{'W', 'S'}, {}, 0.05, false, 0, 0, 0, 0},
      {{ui::kVkLeft, ui::kVkShift, ui::kVkControl}, {}, 0.05, true, -1, 0, 0, 0.05f},
      {{ui::kVkShift, ui::kVkControl}, {18, 57}, 0.3, true, 0, 0, 2, 0.1f},
      {{'D', ui::kVkShift}, {}, 0.02, true, 1, 0, 0, 0.08f},
  };
  for (const Case& c : cases) {
    // Virtual keys are held in the platform and scan codes in the source, so both must be cleared
    // or a key of the last case would fly on.
    ui::clearHeldKeys();
    source_.clearKeys();
    for (unsigned vk : c.virtualKeys) ui::setKeyHeldForTesting(vk, true);
    for (std::uint16_t code : c.scanCodes) source_.onRawInput(code, 0);
    const std::vector<InputAction> actions = poll(c.dt);
    EXPECT_EQ(source_.keysMoving, c.flies);
    if (!c.flies) {
      EXPECT_TRUE(actions.empty());
      continue;
    }
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].kind, player::kActionFly);
    EXPECT_EQ(actions[0].x, c.right);
    EXPECT_EQ(actions[0].y, c.forward);
    EXPECT_EQ(actions[0].z, c.up);
    EXPECT_FLOAT_EQ(actions[0].w, c.step);
  }

  // Alt held, or another window in front: no flying.
  ui::clearHeldKeys();
  ui::setKeyHeldForTesting('W', true);
  ui::setKeyHeldForTesting(ui::kVkMenu, true);
  EXPECT_TRUE(poll(0.05).empty());
  ui::setKeyHeldForTesting(ui::kVkMenu, false);
  // Alt is up again by now and W still held, so only the missing foreground window can stop the
  // flight.
  ui::setForegroundWindowForTesting(nullptr);
  EXPECT_TRUE(poll(0.05).empty());
}

TEST_F(LocalInput, RawKeysSkipThePrefixedOnesAndReleaseOnBreak) {
  source_.onRawInput(17, 0);
  EXPECT_EQ(source_.keyState[17], 1);
  source_.onRawInput(17, ui::kRiKeyBreak);
  EXPECT_EQ(source_.keyState[17], 0);
  // Without its prefix 0x48 is the 8 of the numeric keypad, so storing the arrow would mark the
  // wrong key as held.
  source_.onRawInput(0x48, ui::kRiKeyE0);  // the Up arrow
  EXPECT_EQ(source_.keyState[0x48], 0);
  source_.onRawInput(30, 0);
  source_.clearKeys();
  EXPECT_EQ(source_.keyState[30], 0);

  // The platform's records: the kernel's key codes of X on the window system, else the US table.
  const ui::RawKeyboardInput w = ui::rawKeyboardInputFor(0, 'W', false);
  EXPECT_EQ(w.makeCode, 17);
  EXPECT_EQ(w.flags, 0);
  const ui::RawKeyboardInput up = ui::rawKeyboardInputFor(0, ui::kVkUp, true);
  EXPECT_EQ(up.flags, ui::kRiKeyE0 | ui::kRiKeyBreak);
}

TEST_F(LocalInput, WindowActionsComeFirstMarkedAsTheWindows) {
  // The drag comes in before the help action and yet leaves the poll after it: the order is by
  // origin, not by arrival.
  mouse(ui::kWmLButtonDown, 0, 0);
  mouse(ui::kWmMouseMove, 2, 0);
  InputAction help;
  help.kind = player::kActionHelp;
  help.source = "script";
  source_.pushUiAction(help);
  const std::vector<InputAction> actions = poll();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].kind, player::kActionHelp);
  EXPECT_STREQ(actions[0].source, "ui");
  EXPECT_EQ(actions[1].kind, player::kActionOrbit);
}

}  // namespace

}  // namespace local_input_source_test
