/*
 * Checks how the UI scale is chosen: an accepted override wins, then the monitor's DPI divided by
 * 96, then 1. Parsing and rounding are tested directly in this process. dialogUiScale() is tested
 * in child processes, where the environment is set before the application and the window are
 * created and the comparison comes back as the exit code.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/environment.h"
#include "platform/ui_application.h"
#include "platform/ui_window.h"
#include "ui/ui_scale.h"

namespace ui_scale_test {

namespace {

TEST(UiScale, VariableTextIsAcceptedBetweenHalfAndFour) {
  struct Case {
    const char* text;
    float scale;  // 0: not accepted
  };
  // A leading space or plus sign is allowed and text after the number is ignored, so "2x" gives 2.
  // Both limits are included: 0.5 and 4 pass, 4.001 does not.
  const Case cases[] = {{"1.5", 1.5f}, {" +2", 2}, {"2x", 2}, {"0.5", 0.5f}, {"4", 4}, {"5", 0}, {"0.25", 0},
                        {"4.001", 0},  {"-1", 0},  {"abc", 0}, {"", 0},     {"1e0", 1}};
  for (const Case& c : cases) {
    const std::optional<float> parsed = player::parseUiScaleOverride(c.text);
    EXPECT_EQ(parsed.value_or(0), c.scale) << c.text;
  }
}

TEST(UiScale, OverrideThenDpiThenOne) {
  EXPECT_FLOAT_EQ(player::uiScaleFor(std::nullopt, 144), 1.5f);
  EXPECT_FLOAT_EQ(player::uiScaleFor(std::nullopt, 96), 1.0f);
  EXPECT_FLOAT_EQ(player::uiScaleFor(std::nullopt, 0), 1.0f);
  // 192 DPI alone would give 2, so 1.25 shows that the override wins.
  EXPECT_FLOAT_EQ(player::uiScaleFor(1.25f, 192), 1.25f);
  EXPECT_EQ(player::scaled(13, 1.25f), 16);
  EXPECT_EQ(player::scaled(2, 1.25f), 3);  // 2.5 rounds away from zero
  EXPECT_EQ(player::scaled(-2, 1.25f), -3);
}

// The variable is read once per process, so each setting runs in a process of its own: the child
// sets the environment (and a screen of 144 DPI), then exits with code 0 when the scales are right.
class UiScaleProcess : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary anew for the child, so no value already read in the
  // parent is inherited.
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  [[noreturn]] static void runChild(const char* value, float expectedWithWindow, float expectedWithout) {
    const std::string config = std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") +
                               "/screens-144.json";
    std::ofstream(config) << R"({"screens":[{"name":"wide","x":0,"y":0,"width":1600,"height":900,)"
                             R"("logicalDpi":144,"logicalBaseDpi":96,"dpr":1}]})";
    platform::setEnvironment("QT_QPA_PLATFORM", "offscreen:configfile=" + config);
    if (value != nullptr) {
      platform::setEnvironment("K3_UI_SCALE", value);
    } else {
      // A value inherited from the parent's environment would otherwise decide the scale.
      platform::unsetEnvironment("K3_UI_SCALE");
    }
    platform::ui::setHiddenRun(true);
    platform::ui::ensureApplication();
    platform::ui::WindowEvents events;
    const platform::ui::WindowHandle window = platform::ui::createWindow(events, {});
    const bool right = player::dialogUiScale(window) == expectedWithWindow &&
                       player::dialogUiScale(nullptr) == expectedWithout;
    // _Exit skips static destructors and exit handlers, so teardown cannot change the code.
    std::_Exit(right ? 0 : 1);
  }
};

TEST_F(UiScaleProcess, VariableGivesTheScaleOnEveryMonitor) {
  // The screen's 144 DPI also gives 1.5, so it is the call without a window that proves the
  // variable was used.
  EXPECT_EXIT(runChild("1.5", 1.5f, 1.5f), ::testing::ExitedWithCode(0), "");
}

TEST_F(UiScaleProcess, WithoutAnAcceptedValueTheMonitorDpiCounts) {
  EXPECT_EXIT(runChild(nullptr, 1.5f, 1.0f), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(runChild("5", 1.5f, 1.0f), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(runChild("0.25", 1.5f, 1.0f), ::testing::ExitedWithCode(0), "");
  // 40 characters do not fit the 32-character buffer.
  EXPECT_EXIT(runChild("1.50000000000000000000000000000000000000", 1.5f, 1.0f), ::testing::ExitedWithCode(0), "");
  // 31 characters still do.
  EXPECT_EXIT(runChild("2.00000000000000000000000000000", 2.0f, 2.0f), ::testing::ExitedWithCode(0), "");
}

}  // namespace

}  // namespace ui_scale_test
