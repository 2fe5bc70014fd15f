// The tuning switches: the four reading rules, the clamps and the fog-pass exponents.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "renderer/renderer.h"

namespace renderer_switches_test {

namespace {

// One row of the switch table: an environment variable, the text to put in it and a predicate over
// the resulting switches. The text is a string rather than a number because several rows are about
// malformed input, such as a trailing blank or letters after a digit.
struct SwitchCase {
  const char* variable;
  const char* value;  // null: unset
  // Receives the whole struct, so one row can check two fields together, as the HALVANE_HQ_BANDS
  // rows do.
  std::function<bool(const TuningSwitches&)> holds;
  const char* what;
};

TEST(RendererSwitches, EveryRuleReadsItsVariable) {
  // Block and grid sizes are checked as exponents of two: 5 gives blockExponent 2, a block of 1 <<
  // 2 = 4, while 100 and -2 end at the limits 3 and 0. For HALVANE_IDLE_FRAME_MS, text without a
  // number gives 0, but 17 digits leave the default of 24.
  const std::vector<SwitchCase> cases = {
      {"HALVANE_FOG_PASS", "1", [](const TuningSwitches& s) { return s.fogPass; }, "exact 1 is on"},
      {"HALVANE_FOG_PASS", "11", [](const TuningSwitches& s) { return !s.fogPass; }, "exact: 11 is off"},
      {"HALVANE_FOG_PASS", "1 ", [](const TuningSwitches& s) { return !s.fogPass; }, "exact: 1 and a blank is off"},
      {"HALVANE_FOG_PASS_BLOCK", "5", [](const TuningSwitches& s) { return s.fogPassSettings.blockExponent == 2; }, "block 4"},
      {"HALVANE_FOG_PASS_BLOCK", "100", [](const TuningSwitches& s) { return s.fogPassSettings.blockExponent == 3; }, "block 8"},
      {"HALVANE_FOG_PASS_BLOCK", "-2", [](const TuningSwitches& s) { return s.fogPassSettings.blockExponent == 0; }, "block 1"},
      {"HALVANE_FOG_PASS_COARSE", "1", [](const TuningSwitches& s) { return s.fogPassSettings.coarseExponent == 1; }, "grid 2"},
      {"HALVANE_FOG_PASS_COARSE", "1000", [](const TuningSwitches& s) { return s.fogPassSettings.coarseExponent == 7; }, "grid 128"},
      {"HALVANE_FOG_PASS_COARSE", nullptr, [](const TuningSwitches& s) { return s.fogPassSettings.coarseExponent == 6; }, "grid 64"},
      {"HALVANE_FOG_PASS_DEPTH", "20", [](const TuningSwitches& s) { return s.fogPassSettings.depth == 15; }, "depth 15"},
      {"HALVANE_FOG_PASS_DEPTH", "-3", [](const TuningSwitches& s) { return s.fogPassSettings.depth == 0; }, "depth 0"},
      {"HALVANE_FOG_PASS_SAMPLES", "9", [](const TuningSwitches& s) { return s.fogPassSettings.samples == 3; }, "samples 3"},
      {"HALVANE_FOG_PASS_PATHS", "x", [](const TuningSwitches& s) { return !s.fogPassSettings.secondaryPaths; }, "paths off"},
      {"HALVANE_FOG_PASS_GLASS", "2", [](const TuningSwitches& s) { return s.fogPassSettings.throughGlass; }, "glass on"},
      {"HALVANE_FOG_INTERACTIVE", "2", [](const TuningSwitches& s) { return s.fogInteractiveLevel == 2; }, "level 2"},
      {"HALVANE_FOG_INTERACTIVE", "7", [](const TuningSwitches& s) { return s.fogInteractiveLevel == 3; }, "level 3"},
      {"HALVANE_FOG_INTERACTIVE", "1ab", [](const TuningSwitches& s) { return s.fogInteractiveLevel == 1; }, "level 1"},
      {"HALVANE_HQ_BANDS", "0", [](const TuningSwitches& s) { return !s.hqBands && !s.hqBandsForced; }, "no bands"},
      {"HALVANE_HQ_BANDS", "20", [](const TuningSwitches& s) { return s.hqBands && s.hqBandsForced; }, "forced bands"},
      {"HALVANE_LIVE_HISTORY", "0ff", [](const TuningSwitches& s) { return !s.liveHistory; }, "off-switch: first character"},
      {"HALVANE_NAV_FINAL_DEPTH", "10", [](const TuningSwitches& s) { return s.navFinalDepth; }, "on-switch: first character"},
      {"HALVANE_IDLE_NEE_VISIBILITY", "0", [](const TuningSwitches& s) { return !s.idleNeeVisibility; }, "idle NEE off"},
      {"HALVANE_IDLE_FRAME_MS", "12.5", [](const TuningSwitches& s) { return s.idleFrameMs == 12.5f; }, "12.5 ms"},
      {"HALVANE_IDLE_FRAME_MS", "soon", [](const TuningSwitches& s) { return s.idleFrameMs == 0.0f; }, "no number: 0"},
      {"HALVANE_IDLE_FRAME_SETTLED_MS", nullptr, [](const TuningSwitches& s) { return s.idleFrameSettledMs == 64.0f; }, "default 64"},
      {"HALVANE_IDLE_FRAME_MS", "12345678901234567", [](const TuningSwitches& s) { return s.idleFrameMs == 24.0f; },
       "too long for its buffer: the default"},
  };
  // Rows share variables, so each pass sets one, reads it through a new renderer and removes it
  // again; no row depends on the order of the table.
  for (const SwitchCase& c : cases) {
    if (c.value) {
      platform::setEnvironment(c.variable, c.value);
    } else {
      // A null row tests the default, so a value inherited from the process environment has to go
      // first.
      platform::unsetEnvironment(c.variable);
    }
    Renderer renderer;
    renderer.readTuningSwitches();
    // EXPECT rather than ASSERT: a failing row still reaches the unset below and the remaining
    // rows still run. The null check keeps a null pointer out of the message stream.
    EXPECT_TRUE(c.holds(renderer.tuningSwitches()))
        << c.variable << "=" << (c.value ? c.value : "(unset)") << ": " << c.what;
    // Without this the last value would remain for later rows and for the defaults test.
    platform::unsetEnvironment(c.variable);
  }
}

// Clears nothing itself, so it holds only when the process starts without these variables.
TEST(RendererSwitches, TheDefaultsWithNothingSet) {
  Renderer renderer;
  renderer.readTuningSwitches();
  const TuningSwitches& s = renderer.tuningSwitches();
  EXPECT_TRUE(s.dlssGlassGuides && s.hqBands && s.idleFinalDepth && s.liveHistory && s.restFinalDepth &&
              s.idleNeeVisibility && s.fogPassSettings.secondaryPaths);
  // Joined with ||, so one switch that is on fails the check. Bands are on by default yet not
  // forced, whereas the value 20 sets both flags.
  EXPECT_FALSE(s.hqBandsForced || s.idleTwoStage || s.idleEnterStreaming || s.fogPass || s.rrEnergyRest ||
               s.navFinalDepth || s.navLightCache || s.fogPassSettings.throughGlass);
  EXPECT_EQ(s.fogPassSettings.blockExponent, 2u);
  EXPECT_EQ(s.fogPassSettings.samples, 2u);
  EXPECT_EQ(s.idleFrameMs, 24.0f);
  // The default is also the level that 7 is clamped to in the table above.
  EXPECT_EQ(s.fogInteractiveLevel, 3u);
}

}  // namespace

}  // namespace renderer_switches_test
