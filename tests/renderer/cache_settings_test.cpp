// The light cache's and the NEE visibility cache's tuning records (each variable, its parsing and its
// clamp), the root constants of their passes, and the light cache's rules from frame to frame.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/log_line.h"
#include "renderer/light_cache.h"
#include "renderer/nee_visibility.h"

namespace cache_settings_test {

namespace {

// One row of a settings table: the environment to set, a predicate on the record read from it, and
// a name for the failure message. It is a template so that both caches share the same runner.
template <typename Settings>
struct SettingCase {
  // Name and value pairs. An empty list checks the defaults, while an empty string as the value
  // still counts as a set variable.
  std::vector<std::pair<const char*, const char*>> variables;
  std::function<bool(const Settings&)> holds;
  const char* what;
};

// runCases unsets these around the cases. A variable that a case sets but this list lacks would
// leak into the cases after it.
const char* const kLightCacheVariables[] = {
    "HALVANE_LIGHT_CACHE", "HALVANE_FINAL_LIGHT_CACHE", "HALVANE_LIGHT_CACHE_LOG", "HALVANE_LIGHT_CACHE_CELL",
    "HALVANE_LIGHT_CACHE_UPDATE", "HALVANE_LIGHT_CACHE_FOOTPRINT", "HALVANE_LIGHT_CACHE_CLAMP",
    "HALVANE_LIGHT_CACHE_MIN_SAMPLES", "HALVANE_LIGHT_CACHE_MAX_COUNT", "HALVANE_LIGHT_CACHE_MAX_SAMPLES",
    "HALVANE_LIGHT_CACHE_HARD_CAP"};
const char* const kNeeVariables[] = {"HALVANE_NEE_VISIBILITY", "HALVANE_NEE_VISIBILITY_CELL",
                                     "HALVANE_NEE_VISIBILITY_MIN_TRIES", "HALVANE_NEE_VISIBILITY_PMIN",
                                     "HALVANE_NEE_VISIBILITY_LANE", "HALVANE_NEE_VISIBILITY_MASK"};

// Runs each case against a clean environment: unset the listed variables, set those of the case,
// then read the settings afresh. The array is taken by reference so that its length N is deduced,
// and the reader is a plain function pointer.
template <typename Settings, std::size_t N>
void runCases(const std::vector<SettingCase<Settings>>& cases, const char* const (&variables)[N],
              Settings (*read)()) {
  for (const SettingCase<Settings>& c : cases) {
    // The predicates return a bare bool, so without this trace a failure would not say which row
    // it came from.
    SCOPED_TRACE(c.what);
    for (const char* v : variables) platform::unsetEnvironment(v);
    for (const auto& [name, value] : c.variables) platform::setEnvironment(name, value);
    EXPECT_TRUE(c.holds(read()));
  }
  // The last case's variables are still set here, and later tests in the same process would read
  // them.
  for (const char* v : variables) platform::unsetEnvironment(v);
}

TEST(LightCacheSettings, EachVariableParsesAndClamps) {
  using S = LightCacheSettings;
  // Numbers outside their range move to the nearest bound: a cell size of 1 becomes 2 and 300
  // becomes 256. Text and nan end at the lower bound, not at the default of 64. The switches
  // differ: the cache variable turns finals on wherever "finals" occurs in it, even in "nofinals",
  // while the variable for finals alone must be exactly "1", so "11" leaves them off.
  const std::vector<SettingCase<S>> cases = {
      {{}, [](const S& s) { return !s.viewportEnabled && !s.finalsEnabled && !s.logEnabled && s.cellSize == 64 &&
                                   s.updateRate == 0.125f && s.footprintScale == 1 && s.radianceClamp == 256 &&
                                   s.minSamples == 4 && s.maxCount == 65535 && s.maxSamples == 0 && s.hardCap == 0 &&
                                   s.cellCountLog2 == 20 && s.staleFrames == 120 && s.minCellMetres == 0.005f; },
       "defaults"},
      {{{"HALVANE_LIGHT_CACHE", "1"}}, [](const S& s) { return s.viewportEnabled && !s.finalsEnabled; }, "viewport"},
      {{{"HALVANE_LIGHT_CACHE", ""}}, [](const S& s) { return s.viewportEnabled; }, "empty is on"},
      {{{"HALVANE_LIGHT_CACHE", "finals"}}, [](const S& s) { return s.viewportEnabled && s.finalsEnabled; }, "finals"},
      {{{"HALVANE_LIGHT_CACHE", "nofinals"}}, [](const S& s) { return s.viewportEnabled && s.finalsEnabled; }, "nofinals"},
      {{{"HALVANE_LIGHT_CACHE", "0"}, {"HALVANE_FINAL_LIGHT_CACHE", "1"}},
       [](const S& s) { return !s.viewportEnabled && s.finalsEnabled; }, "finals only"},
      {{{"HALVANE_FINAL_LIGHT_CACHE", "11"}}, [](const S& s) { return !s.finalsEnabled; }, "finals exactly 1"},
      {{{"HALVANE_LIGHT_CACHE_LOG", "x"}}, [](const S& s) { return s.logEnabled; }, "log"},
      {{{"HALVANE_LIGHT_CACHE_CELL", "1"}}, [](const S& s) { return s.cellSize == 2; }, "cell 1 -> 2"},
      {{{"HALVANE_LIGHT_CACHE_CELL", "300"}}, [](const S& s) { return s.cellSize == 256; }, "cell 300 -> 256"},
      {{{"HALVANE_LIGHT_CACHE_CELL", "word"}}, [](const S& s) { return s.cellSize == 2; }, "cell word -> 2"},
      {{{"HALVANE_LIGHT_CACHE_CELL", "nan"}}, [](const S& s) { return s.cellSize == 2; }, "cell nan -> 2"},
      {{{"HALVANE_LIGHT_CACHE_UPDATE", "2"}}, [](const S& s) { return s.updateRate == 1; }, "update"},
      {{{"HALVANE_LIGHT_CACHE_FOOTPRINT", "1e9"}}, [](const S& s) { return s.footprintScale == 64; }, "footprint"},
      {{{"HALVANE_LIGHT_CACHE_CLAMP", "0.5"}}, [](const S& s) { return s.radianceClamp == 1; }, "clamp"},
      {{{"HALVANE_LIGHT_CACHE_MIN_SAMPLES", "0"}}, [](const S& s) { return s.minSamples == 1; }, "min samples"},
      {{{"HALVANE_LIGHT_CACHE_MAX_COUNT", "70000"}}, [](const S& s) { return s.maxCount == 65535; }, "max count"},
      {{{"HALVANE_LIGHT_CACHE_MAX_SAMPLES", "-5"}}, [](const S& s) { return s.maxSamples == 0; }, "max samples"},
      {{{"HALVANE_LIGHT_CACHE_MAX_SAMPLES", "16"}}, [](const S& s) { return s.maxSamples == 16; }, "max samples 16"},
      {{{"HALVANE_LIGHT_CACHE_HARD_CAP", "20"}}, [](const S& s) { return s.hardCap == 15; }, "hard cap"},
  };
  runCases(cases, kLightCacheVariables, readLightCacheSettings);
}

TEST(NeeVisibilitySettings, EachVariableParsesAndClamps) {
  using S = NeeVisibilitySettings;
  // This cache is on by default and just the exact value "0" turns it off; "00" and the empty
  // string leave it on. The lane switch goes by presence, so an empty value enables it. The mask
  // is clamped as a signed number: -1 gives 0, where an unsigned reading would have given 31.
  const std::vector<SettingCase<S>> cases = {
      {{}, [](const S& s) { return s.enabled && s.cellSize == 16 && s.minTries == 64 && s.pmin == 0.25f && !s.lane &&
                                   s.mask == 31 && s.cellCountLog2 == 20 && s.tryLimit == 4096; },
       "defaults"},
      {{{"HALVANE_NEE_VISIBILITY", "0"}}, [](const S& s) { return !s.enabled; }, "off"},
      {{{"HALVANE_NEE_VISIBILITY", "00"}}, [](const S& s) { return s.enabled; }, "00 is on"},
      {{{"HALVANE_NEE_VISIBILITY", ""}}, [](const S& s) { return s.enabled; }, "empty is on"},
      {{{"HALVANE_NEE_VISIBILITY_PMIN", "0"}}, [](const S& s) { return s.pmin == 0.01f; }, "pmin 0"},
      {{{"HALVANE_NEE_VISIBILITY_PMIN", "2"}}, [](const S& s) { return s.pmin == 1; }, "pmin 2"},
      {{{"HALVANE_NEE_VISIBILITY_MIN_TRIES", "100000"}}, [](const S& s) { return s.minTries == 60000; }, "tries"},
      {{{"HALVANE_NEE_VISIBILITY_MIN_TRIES", "0"}}, [](const S& s) { return s.minTries == 1; }, "tries 0"},
      {{{"HALVANE_NEE_VISIBILITY_MASK", "40"}}, [](const S& s) { return s.mask == 31; }, "mask 40"},
      {{{"HALVANE_NEE_VISIBILITY_MASK", "-1"}}, [](const S& s) { return s.mask == 0; }, "mask -1"},
      {{{"HALVANE_NEE_VISIBILITY_CELL", "0.5"}}, [](const S& s) { return s.cellSize == 1; }, "cell"},
      {{{"HALVANE_NEE_VISIBILITY_LANE", ""}}, [](const S& s) { return s.lane; }, "lane"},
  };
  runCases(cases, kNeeVariables, readNeeVisibilitySettings);
}

TEST(LightCacheConstants, CarryTheSettingsScaleModeAndCap) {
  struct Case {
    float exposure;
    float scale;
  };
  // The scale is 512 * 2^exposure, with the exposure held to -30..30, so 40 gives the same as 30.
  // NaN and infinity count as exposure 0 and give 512, which keeps the scale finite.
  const std::vector<Case> cases = {{0.0f, 512.0f},
                                   {1.0f, 1024.0f},
                                   {40.0f, 512.0f * std::exp2(30.0f)},
                                   {-40.0f, 512.0f * std::exp2(-30.0f)},
                                   {std::numeric_limits<float>::quiet_NaN(), 512.0f},
                                   {std::numeric_limits<float>::infinity(), 512.0f}};
  // Exact comparison is fine here, since a power of two times 512 has no rounding error in a
  // float.
  for (const Case& c : cases) EXPECT_EQ(lightCacheRadianceScale(c.exposure), c.scale) << c.exposure;

  LightCacheSettings s;
  s.logEnabled = true;
  // Exposure 0, mode 2 and a cap of 20. The cap sits in the flags from bit 8 up and is limited to
  // 15, so 20 arrives as 15 << 8.
  const kernels::LightCacheConstants k = makeLightCacheConstants(s, 0.0f, 2, 20);
  EXPECT_EQ(k.flags, 3u | 4u | (15u << 8));
  // The cell count is a power of two, 2^20 by default, so the mask is the count minus one and
  // wraps an index without a division.
  EXPECT_EQ(k.cellMask, 0xFFFFFu);
  // The clamp goes to the pass in scaled units: the setting of 256 times the scale of 512 at
  // exposure 0, or 131072.
  EXPECT_EQ(k.radianceClamp, 256.0f * 512.0f);
  EXPECT_EQ(k.minSamples, 4u);
  EXPECT_EQ(k.staleFrames, 120u);
  EXPECT_EQ(k.mode, 2u);
  // For 2^20 cells this equals 52 bytes a cell plus 256 bytes. A change to the cell layout or the
  // default count changes this number.
  EXPECT_EQ(lightCacheBufferBytes(s), 54526208u);

  NeeVisibilitySettings n;
  // Here the size equals 64 bytes for each of 2^20 cells plus 256 bytes.
  EXPECT_EQ(neeVisibilityBufferBytes(n), 67109120u);
  EXPECT_EQ(makeNeeVisibilityConstants(n, true).flags, 3u);
  EXPECT_EQ(makeNeeVisibilityConstants(n, true).begin, 1u);
  n.lane = true;
  // With the lane on, the flags go from 3 to 7. The second argument ends up in begin, so it is 0
  // here and was 1 above.
  const kernels::NeeVisibilityConstants v = makeNeeVisibilityConstants(n, false);
  EXPECT_EQ(v.flags, 7u);
  EXPECT_EQ(v.begin, 0u);
  EXPECT_EQ(v.tryLimit, 4096u);
  EXPECT_EQ(v.mask, 31u);
  EXPECT_EQ(v.minCellMetres, 0.01f);
}

// When the frame asks for the cache, the sample limit, the restarts its states call for, and the
// refusal lines, each said once.
TEST(LightCacheRules, AskingLimitsRestartsAndRefusals) {
  // The members are filled by position from the rows below, so their order must match the rows.
  struct ActiveCase {
    bool viewport, finals, idle, highQuality;
    std::int32_t element;
    bool active;
  };
  // High quality frames go by the finals switch and the others by the viewport switch; neither
  // stands in for the other. Idle stops the viewport cache but not the finals one. An element
  // other than 0 gets no cache, even with both switches on.
  const std::vector<ActiveCase> asks = {
      {true, false, false, false, 0, true},  {true, false, true, false, 0, false}, {true, false, false, false, 1, false},
      {true, false, false, true, 0, false},  {false, true, false, true, 0, true},  {false, true, true, true, 0, true},
      {false, true, false, false, 0, false}, {true, true, false, true, 2, false},
  };
  for (const ActiveCase& c : asks) {
    // A new cache for each row, so no row depends on what an earlier one left behind.
    LightCache cache;
    LightCacheSettings s;
    s.viewportEnabled = c.viewport;
    s.finalsEnabled = c.finals;
    cache.configure(s);
    EXPECT_EQ(cache.active(c.idle, c.highQuality, c.element), c.active)
        << c.viewport << c.finals << c.idle << c.highQuality << " element " << c.element;
  }

  LightCache cache;
  // The default maxSamples of 0 means no limit, not a limit of zero samples.
  EXPECT_FALSE(cache.pastSampleLimit(1000000)) << "no limit";
  LightCacheSettings limited;
  limited.maxSamples = 8;
  cache.configure(limited);
  // The limit itself still counts as inside: with 8, sample 8 passes and 9 is the first one past
  // it.
  EXPECT_FALSE(cache.pastSampleLimit(8));
  EXPECT_TRUE(cache.pastSampleLimit(9));

  // The first four members are the arguments of turn, in its order; the last two are the restarts
  // it must answer with.
  struct Frame {
    bool on, navigationOn, pastLimit, idle;
    bool navigationRestart, restart;
  };
  // The rows are one sequence, each judged against the state the row before left, so they cannot
  // be reordered. Switching the cache on or off restarts the image, except when the sample limit
  // ends it, which keeps the samples already gathered. A change in the navigation state asks for
  // the navigation restart alone, and in an idle frame for none.
  const std::vector<Frame> frames = {
      {false, false, false, false, false, false},  // off as before
      {true, false, false, false, false, true},    // on
      {true, true, false, false, true, false},     // a navigation frame
      {true, false, false, true, false, false},    // idle: the navigation state changes without a restart
      {false, false, true, false, false, false},   // the limit ends it
      {true, false, false, false, false, true},    // on again
      {false, false, false, false, false, true},   // off for another reason
  };
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    // Called exactly once a frame, because the call also stores the state that the next frame is
    // compared with.
    const LightCache::Turn turn = cache.turn(f.on, f.navigationOn, f.pastLimit, f.idle);
    EXPECT_EQ(turn.navigationRestart, f.navigationRestart) << "frame " << i;
    EXPECT_EQ(turn.restart, f.restart) << "frame " << i;
  }

  std::vector<std::string> lines;
  platform::setLogSinkForTesting([&](const std::string& line) { lines.push_back(line); });
  // Repeats are mixed in and not adjacent, so remembering just the last reason would not be
  // enough. The lines come in order of first use: 1 is caustics, 4 is fog or aerial perspective, 2
  // is the section plane.
  for (const std::uint8_t reason : {1, 4, 1, 2, 4, 2}) cache.noteRefusal(reason);
  // The sink holds a reference to the local vector, so it has to be removed before the test
  // returns.
  platform::setLogSinkForTesting({});
  EXPECT_EQ(lines, (std::vector<std::string>{"LIGHT CACHE off while caustics are on",
                                             "LIGHT CACHE off while fog or aerial perspective is on",
                                             "LIGHT CACHE off while the section plane is on"}));
}

}  // namespace

}  // namespace cache_settings_test
