// The adaptive-quality settings from the environment, the allowed levels of the quality ladder and the
// idle delay of unused textures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "gpu/adaptive_settings.h"
#include "platform/environment.h"

namespace adaptive_settings_test {

using ::testing::ElementsAreArray;

namespace {

// Table-driven checks: a row gives one input and the result it must produce, and a trace names the
// row that fails. The environment belongs to the whole process, so the tests that set variables
// also remove them again. The level lists built by allowedAdaptiveLevels are what
// adaptiveLevelWithin searches, so the ladder tests fix first the lists and then the choice within
// them. readAdaptiveSettings and releaseIdleSeconds keep their first result, so an earlier call
// elsewhere in the process could make their tests fail.
const char* const kVariables[] = {"HALVANE_ADAPTIVE",        "HALVANE_ADAPTIVE_FPS",  "HALVANE_ADAPTIVE_RES",
                                  "HALVANE_ADAPTIVE_BOUNCES", "HALVANE_ADAPTIVE_VRAM", "HALVANE_TEXTURE_LIMIT",
                                  "HALVANE_ADAPTIVE_HIDDEN"};

void clearVariables() {
  for (const char* v : kVariables) platform::unsetEnvironment(v);
}

// Only the first `count` entries belong to the list. Copying just those lets one comparison check
// both the length and the order.
std::vector<int> levelsOf(const AdaptiveLevels& l) { return std::vector<int>(l.levels.begin(), l.levels.begin() + l.count); }

TEST(AdaptiveSettingsTest, EnvironmentValuesInAndOutOfRange) {
  clearVariables();
  // With nothing set, the result must equal a default-constructed struct. The rows below that
  // expect 30 fps or a limit of 0 are therefore falling back to defaults.
  EXPECT_EQ(adaptiveSettingsFromEnvironment(), AdaptiveSettings{});

  // A number out of range is dropped for the default, not clamped: 4 fps gives 30, not 5, and 300
  // gives 30, not 240. The bounds themselves count as valid. A texture limit of 2048.5 is refused
  // whole rather than cut to 2048.
  struct Case {
    const char* variable;
    const char* value;
    std::function<bool(const AdaptiveSettings&)> holds;
  } cases[] = {
      {"HALVANE_ADAPTIVE_FPS", "4", [](const AdaptiveSettings& s) { return s.targetFps == 30.0f; }},
      {"HALVANE_ADAPTIVE_FPS", "300", [](const AdaptiveSettings& s) { return s.targetFps == 30.0f; }},
      {"HALVANE_ADAPTIVE_FPS", "5", [](const AdaptiveSettings& s) { return s.targetFps == 5.0f; }},
      {"HALVANE_ADAPTIVE_FPS", "240", [](const AdaptiveSettings& s) { return s.targetFps == 240.0f; }},
      {"HALVANE_ADAPTIVE_FPS", "59.94", [](const AdaptiveSettings& s) { return s.targetFps == 59.94f; }},
      {"HALVANE_ADAPTIVE_FPS", "nan", [](const AdaptiveSettings& s) { return s.targetFps == 30.0f; }},
      {"HALVANE_ADAPTIVE_FPS", "fast", [](const AdaptiveSettings& s) { return s.targetFps == 30.0f; }},
      {"HALVANE_TEXTURE_LIMIT", "63", [](const AdaptiveSettings& s) { return s.textureLimit == 0; }},
      {"HALVANE_TEXTURE_LIMIT", "64", [](const AdaptiveSettings& s) { return s.textureLimit == 64; }},
      {"HALVANE_TEXTURE_LIMIT", "16384", [](const AdaptiveSettings& s) { return s.textureLimit == 16384; }},
      {"HALVANE_TEXTURE_LIMIT", "16385", [](const AdaptiveSettings& s) { return s.textureLimit == 0; }},
      {"HALVANE_TEXTURE_LIMIT", "2048.5", [](const AdaptiveSettings& s) { return s.textureLimit == 0; }},
      // Only a leading "0" turns a flag off.
      {"HALVANE_ADAPTIVE", "off", [](const AdaptiveSettings& s) { return s.enabled; }},
      {"HALVANE_ADAPTIVE", "0", [](const AdaptiveSettings& s) { return !s.enabled; }},
      {"HALVANE_ADAPTIVE", "", [](const AdaptiveSettings& s) { return s.enabled; }},
      {"HALVANE_ADAPTIVE_RES", "0no", [](const AdaptiveSettings& s) { return !s.allowResolution && s.enabled; }},
      {"HALVANE_ADAPTIVE_BOUNCES", "0", [](const AdaptiveSettings& s) { return !s.allowBounces; }},
      {"HALVANE_ADAPTIVE_VRAM", "0", [](const AdaptiveSettings& s) { return !s.reactToVram; }},
      {"HALVANE_ADAPTIVE_HIDDEN", "0", [](const AdaptiveSettings& s) { return !s.hideInactive; }},
      {"HALVANE_ADAPTIVE_HIDDEN", "1", [](const AdaptiveSettings& s) { return s.hideInactive; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    // Clearing for each row leaves its variable as the only one set, so no result depends on the
    // rows before it.
    clearVariables();
    platform::setEnvironment(c.variable, c.value);
    const AdaptiveSettings s = adaptiveSettingsFromEnvironment();
    EXPECT_TRUE(c.holds(s));
    // None of these variables moves the minimum scale. Its 0.4 is why the default ladder below
    // ends at level 6.
    EXPECT_EQ(s.minimumScale, 0.4f);
  }
  clearVariables();
}

TEST(AdaptiveSettingsTest, TheSettingsOfARunAreReadOnce) {
  clearVariables();
  platform::setEnvironment("HALVANE_ADAPTIVE_FPS", "60");
  EXPECT_EQ(readAdaptiveSettings().targetFps, 60.0f);
  // 90 is within range, so a fresh read would return it; getting 60 again shows that the first
  // result was kept.
  platform::setEnvironment("HALVANE_ADAPTIVE_FPS", "90");
  EXPECT_EQ(readAdaptiveSettings().targetFps, 60.0f);
  clearVariables();
}

TEST(AdaptiveLadderTest, AllowedLevels) {
  AdaptiveSettings noBounces;
  noBounces.allowBounces = false;
  AdaptiveSettings noResolution;
  noResolution.allowResolution = false;
  AdaptiveSettings off;
  off.enabled = false;
  AdaptiveSettings halfScale;
  halfScale.minimumScale = 0.5f;
  AdaptiveSettings anyScale;
  anyScale.minimumScale = 0.0f;
  struct Case {
    const char* what;
    AdaptiveSettings settings;
    float floor;
    // The highest level permitted, which need not be listed: with floor 0.6 it stays 6 while the
    // list ends at 5. A forbidden step ends the ladder there, so without resolution changes not
    // even the bounce cut of level 5 is reached.
    int highest;
    std::vector<int> levels;
  } cases[] = {
      {"defaults", AdaptiveSettings{}, 0.0f, 6, {0, 1, 2, 3, 4, 5, 6}},
      {"bounces forbidden", noBounces, 0.0f, 4, {0, 1, 2, 3, 4}},
      {"resolution forbidden", noResolution, 0.0f, 0, {0}},
      {"adaptation off", off, 0.0f, 0, {0}},
      // Levels 4 and 5 share the scale 0.5, so a minimum of 0.5 reaches level 5.
      {"minimum 0.5", halfScale, 0.0f, 5, {0, 1, 2, 3, 4, 5}},
      {"no minimum", anyScale, 0.0f, 7, {0, 1, 2, 3, 4, 5, 6, 7}},
      // Level 4 looks like level 3 under the floor; 5 stays for its bounce cut; 6 looks like 5.
      {"floor 0.6", AdaptiveSettings{}, 0.6f, 6, {0, 1, 2, 3, 5}},
      {"floor 0.6, bounces forbidden", noBounces, 0.6f, 4, {0, 1, 2, 3}},
      {"floor 1", AdaptiveSettings{}, 1.0f, 6, {0, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AdaptiveLevels l = allowedAdaptiveLevels(c.settings, c.floor);
    EXPECT_EQ(l.highest, c.highest);
    EXPECT_THAT(levelsOf(l), ElementsAreArray(c.levels));
  }
}

TEST(AdaptiveLadderTest, TheCurrentLevelMovesToTheLastAllowedNotAboveIt) {
  const AdaptiveLevels floor = allowedAdaptiveLevels(AdaptiveSettings{}, 0.6f);  // 0, 1, 2, 3, 5
  EXPECT_EQ(adaptiveLevelWithin(floor, 4), 3);
  EXPECT_EQ(adaptiveLevelWithin(floor, 5), 5);
  EXPECT_EQ(adaptiveLevelWithin(floor, 7), 5);
  EXPECT_EQ(adaptiveLevelWithin(floor, 0), 0);
  AdaptiveLevels fromTwo;
  // The lists in the table above all start at 0, so one without a lower entry has to be built by
  // hand, with `count` set to match.
  fromTwo.levels = {2, 4};
  fromTwo.count = 2;
  EXPECT_EQ(adaptiveLevelWithin(fromTwo, 1), 2);  // none below: the first listed
}

TEST(ReleaseIdleTest, SecondsBecomeMilliseconds) {
  struct Case {
    // An unset variable and an empty one are separate inputs, yet both give the default of 10 s.
    // Zero is a valid delay, not a request for the default, and 3601 falls back to 10000 ms
    // instead of stopping at 3600000.
    std::optional<std::string_view> text;
    double ms;
  } cases[] = {
      {std::nullopt, 10000.0}, {"0", 0.0},       {"2.5", 2500.0},     {"3600", 3600000.0},
      {"3601", 10000.0},       {"-1", 10000.0},  {"soon", 10000.0},   {"", 10000.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text.value_or("(unset)")));
    EXPECT_EQ(releaseIdleMsFromText(c.text), c.ms);
  }
  // Zero differs from the 10 s default, so this result proves that the variable was read.
  platform::setEnvironment("HALVANE_RELEASE_IDLE_S", "0");
  EXPECT_EQ(releaseIdleSeconds(), 0.0);
  platform::setEnvironment("HALVANE_RELEASE_IDLE_S", "5");
  EXPECT_EQ(releaseIdleSeconds(), 0.0);  // read once per process
  // clearVariables does not cover this variable, so the test removes it itself.
  platform::unsetEnvironment("HALVANE_RELEASE_IDLE_S");
}

}  // namespace

}  // namespace adaptive_settings_test
