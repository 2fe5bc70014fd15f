// The energy correction of the reconstruction denoiser's output on the host: its settings (each
// variable, its parsing and clamp), its root constants, the readback of the measured energy and the
// depth match of a still image.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "renderer/rr_energy_correction.h"

namespace rr_energy_rules_test {

namespace {

// NaN compares false with everything, so a plain range check or clamp can let it through. Further
// down it comes in as a depth gain, as a luminance sum and as a pixel value, and in each place the
// expected result is a fallback or a skipped record.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The settings test clears this list before each case and after the last. A variable that a case
// sets but that is missing here would keep its value into the cases after it.
const char* const kVariables[] = {"HALVANE_RR_ENERGY", "HALVANE_RR_ENERGY_GRID", "HALVANE_RR_ENERGY_ALPHA",
                                  "HALVANE_RR_ENERGY_MAX", "HALVANE_RR_DEPTH_MATCH"};

// Numbers out of range are clamped and malformed grids fall back whole: 64x64 becomes 32x18, while
// 0x3, 4x0, a lone 6 or plain text give the default grid. The alpha differs, as text such as
// "fast" ends at the lower limit 0.01 just as "0" does. The gain limit stays in 1..8. The two
// switches react to exactly "0": "00", an empty value and "no" leave the default.
TEST(RrEnergySettings, EachVariableParsesAndClamps) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> variables;
    RrEnergySettings expected;
  };
  // Starts from the default settings, so a case names just the fields its variable moves and the
  // other fields are checked to have kept their defaults.
  const auto with = [](auto change) {
    RrEnergySettings s;
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      {{}, RrEnergySettings{}},
      {{{"HALVANE_RR_ENERGY", "0"}}, with([](auto& s) { s.enabled = false; })},
      {{{"HALVANE_RR_ENERGY", "00"}}, RrEnergySettings{}},
      {{{"HALVANE_RR_ENERGY", ""}}, RrEnergySettings{}},
      {{{"HALVANE_RR_ENERGY_GRID", "8x6"}}, with([](auto& s) { s.gridColumns = 8, s.gridRows = 6; })},
      {{{"HALVANE_RR_ENERGY_GRID", "1x1"}}, with([](auto& s) { s.gridColumns = 1, s.gridRows = 1; })},
      {{{"HALVANE_RR_ENERGY_GRID", "64x64"}}, with([](auto& s) { s.gridColumns = 32, s.gridRows = 18; })},
      {{{"HALVANE_RR_ENERGY_GRID", "0x3"}}, RrEnergySettings{}},
      {{{"HALVANE_RR_ENERGY_GRID", "4x0"}}, RrEnergySettings{}},
      {{{"HALVANE_RR_ENERGY_GRID", "wide"}}, RrEnergySettings{}},
      {{{"HALVANE_RR_ENERGY_GRID", "6"}}, RrEnergySettings{}},
      {{{"HALVANE_RR_ENERGY_GRID", ""}}, RrEnergySettings{}},
      {{{"HALVANE_RR_ENERGY_ALPHA", "0.5"}}, with([](auto& s) { s.alpha = 0.5f; })},
      {{{"HALVANE_RR_ENERGY_ALPHA", "0"}}, with([](auto& s) { s.alpha = 0.01f; })},
      {{{"HALVANE_RR_ENERGY_ALPHA", "3"}}, with([](auto& s) { s.alpha = 1.0f; })},
      {{{"HALVANE_RR_ENERGY_ALPHA", "fast"}}, with([](auto& s) { s.alpha = 0.01f; })},
      {{{"HALVANE_RR_ENERGY_MAX", "0.5"}}, with([](auto& s) { s.maxGain = 1.0f; })},
      {{{"HALVANE_RR_ENERGY_MAX", "20"}}, with([](auto& s) { s.maxGain = 8.0f; })},
      {{{"HALVANE_RR_ENERGY_MAX", "3.5"}}, with([](auto& s) { s.maxGain = 3.5f; })},
      {{{"HALVANE_RR_DEPTH_MATCH", "0"}}, with([](auto& s) { s.depthMatch = false; })},
      {{{"HALVANE_RR_DEPTH_MATCH", "no"}}, RrEnergySettings{}},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const auto& [name, value] : c.variables) what += std::string(name) + "=\"" + value + "\" ";
    SCOPED_TRACE(what);
    // Clearing comes before setting, so that a case sees its own variables and neither those of
    // the case before nor values inherited from the shell.
    for (const char* v : kVariables) platform::unsetEnvironment(v);
    for (const auto& [name, value] : c.variables) platform::setEnvironment(name, value);
    const RrEnergySettings s = readRrEnergySettings();
    EXPECT_EQ(s.enabled, c.expected.enabled);
    EXPECT_EQ(s.gridColumns, c.expected.gridColumns);
    EXPECT_EQ(s.gridRows, c.expected.gridRows);
    EXPECT_FLOAT_EQ(s.alpha, c.expected.alpha);
    // None of the listed variables changes the history weight, so it is held to the literal 0.9 in
    // each case.
    EXPECT_FLOAT_EQ(s.history, 0.9f);
    EXPECT_FLOAT_EQ(s.maxGain, c.expected.maxGain);
    EXPECT_EQ(s.depthMatch, c.expected.depthMatch);
  }
  // The environment belongs to the process, so the last case's value would otherwise reach later
  // tests of the same binary.
  for (const char* v : kVariables) platform::unsetEnvironment(v);
}

TEST(RrEnergyConstants, CarryTheSizesTheBlendAndAClampedDepthGain) {
  RrEnergySettings s;
  s.gridColumns = 8, s.gridRows = 5, s.maxGain = 3.0f, s.alpha = 0.25f;
  // The arguments after the settings are the trace size, the output size, the reset flag, the
  // blend frames left and the depth gain. Six frames of the full twelve give the blend fraction 6
  // / 12 = 0.5.
  const kernels::RrEnergyConstants c = makeRrEnergyConstants(s, 640, 360, 1280, 720, true, 6, 1.3f);
  EXPECT_EQ(c.traceWidth, 640u);
  EXPECT_EQ(c.traceHeight, 360u);
  EXPECT_EQ(c.outputWidth, 1280u);
  EXPECT_EQ(c.outputHeight, 720u);
  EXPECT_EQ(c.gridColumns, 8u);
  EXPECT_EQ(c.gridRows, 5u);
  EXPECT_EQ(c.reset, 1u);
  EXPECT_FLOAT_EQ(c.blendFraction, 0.5f);
  EXPECT_FLOAT_EQ(c.alpha, 0.25f);
  EXPECT_FLOAT_EQ(c.history, 0.9f);
  EXPECT_FLOAT_EQ(c.maxGain, 3.0f);
  EXPECT_FLOAT_EQ(c.depthGain, 1.3f);
  // The blend fraction saturates at 12 frames; the depth gain stays in 0.5..4, and is 1 without the
  // depth match.
  struct GainCase {
    std::uint32_t blendFrames;
    float gain;
    bool depthMatch;
    float fraction, depthGain;
  };
  // In order: 0 frames give 0 and the gain 0.1 rises to 0.5; 20 frames saturate at 1 and the gain
  // 9 drops to 4; without the depth match the gain 1.8 is replaced by 1; 3 / 12 gives 0.25 and a
  // NaN gain becomes 1.
  for (const GainCase& g : {GainCase{0, 0.1f, true, 0.0f, 0.5f}, GainCase{20, 9.0f, true, 1.0f, 4.0f},
                            GainCase{12, 1.8f, false, 1.0f, 1.0f}, GainCase{3, kNaN, true, 0.25f, 1.0f}}) {
    s.depthMatch = g.depthMatch;
    const kernels::RrEnergyConstants k = makeRrEnergyConstants(s, 1, 1, 1, 1, false, g.blendFrames, g.gain);
    EXPECT_FLOAT_EQ(k.blendFraction, g.fraction) << g.blendFrames;
    EXPECT_FLOAT_EQ(k.depthGain, g.depthGain) << g.gain;
    EXPECT_EQ(k.reset, 0u);
  }
}

// Lays out four floats a record: the luminance sum, the pixel count and two values that the sums
// have to skip. Records from `records` onwards stay zero.
std::vector<float> cellsOf(float luminance, float pixels, std::uint32_t records) {
  std::vector<float> cells(kernels::kRrEnergyRecords * 4, 0.0f);
  for (std::uint32_t i = 0; i < records; ++i) {
    cells[i * 4] = luminance;
    cells[i * 4 + 1] = pixels;
    cells[i * 4 + 2] = 99.0f;  // the output's sums take no part
    cells[i * 4 + 3] = 7.0f;
  }
  return cells;
}

// A readback adds one sample, the mean luminance per pixel, to the statistics of its depth. Sums
// that are not finite, have no pixels or are black are dropped before anything else happens, so
// even a requested clear is not carried out with them. A valid readback with the clear flag
// empties the statistics and does not add its own sample.
TEST(RrEnergyReadback, SumsAllRecordsAndFeedsTheDepthsStatistics) {
  const std::vector<float> cells = cellsOf(3.0f, 4.0f, kernels::kRrEnergyRecords);
  const RrEnergySums sums = sumRrEnergyCells(cells.data());
  EXPECT_DOUBLE_EQ(sums.luminance, 3.0 * kernels::kRrEnergyRecords);
  EXPECT_DOUBLE_EQ(sums.pixels, 4.0 * kernels::kRrEnergyRecords);

  struct Case {
    RrEnergySums sums;
    std::uint32_t depth;
    bool clear;
    std::uint32_t count;  // the count of depth 2 after the readback (it holds 5 before)
    std::uint32_t countOfDepth;
    const char* what;
  };
  const std::vector<Case> cases = {
      {{6.0, 4.0}, 2, false, 6, 6, "added"},
      {{6.0, 4.0}, 3, false, 5, 1, "another depth"},
      {{6.0, 4.0}, 2, true, 0, 0, "camera moved: cleared"},
      {{6.0, 0.0}, 2, true, 5, 5, "no pixels: ignored, even a clear"},
      {{kInf, 4.0}, 2, false, 5, 5, "infinite sum ignored"},
      {{kNaN, 4.0}, 2, true, 5, 5, "NaN sum ignored"},
      {{0.0, 4.0}, 2, false, 5, 5, "a black frame adds nothing"},
      {{6.0, 4.0}, 9, false, 5, 0, "depth beyond 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RrDepthStatistics st;
    // Depth 2 starts with five samples of mean 1. Depth 7 is not measured by any case and shows
    // whether a clear reaches the other depths too.
    st.sum[2] = 5.0, st.count[2] = 5, st.sum[7] = 1.0, st.count[7] = 1;
    addRrEnergyReadback(st, c.sums, c.depth, c.clear);
    EXPECT_EQ(st.count[2], c.count);
    // The last depth that takes samples is 8, so the count is not indexed with the case of depth
    // 9.
    if (c.depth < 9) {
      EXPECT_EQ(st.count[c.depth], c.countOfDepth);
    }
    // Holds for the "added" case alone: 5.0 plus the mean 6.0 / 4.0 = 1.5 makes 6.5.
    if (c.depth == 2 && !c.clear && c.count == 6) {
      EXPECT_DOUBLE_EQ(st.sum[2], 6.5);
    }
    // A count of 0 at depth 2 tells that the clear took effect, and then depth 7 must be empty as
    // well; a clear that came with an ignored sum leaves its one sample.
    EXPECT_EQ(st.count[7], c.clear && c.count == 0 ? 0u : 1u);
    // A readback only collects samples; the gains are moved by updateRrDepthGains.
    for (float g : st.gain) EXPECT_EQ(g, 1.0f);
  }
}

TEST(RrDepthMatch, StoppedMeanCountsFiniteRecordsWithNegativesAsZero) {
  // A record is 21 floats, seven pixels of three channels, and the braces zero those not set
  // below. Red alone has the luminance 0.2126, white 2.0, and the negative record 0.7152, as its
  // red of -4 counts as 0. The bad record is left out of the sum and of the divisor, hence the
  // division by 3.
  std::array<float, 21> red{}, white{}, bad{}, negative{};
  red[0] = 1.0f;
  white[0] = white[1] = white[2] = 2.0f;
  bad[0] = kNaN, bad[1] = 5.0f;
  negative[0] = -4.0f, negative[1] = 1.0f;
  white[3] = 1000.0f;  // only the first pixel of a record counts
  // With no records, or none that is finite, there is no mean at all rather than a mean of 0,
  // which a caller could mistake for a black image.
  EXPECT_FALSE(rrStoppedMean({}).has_value());
  EXPECT_FALSE(rrStoppedMean({bad}).has_value());
  const std::optional<double> m = rrStoppedMean({red, white, bad, negative});
  ASSERT_TRUE(m.has_value());
  EXPECT_NEAR(*m, (0.2126 + 2.0 + 0.7152) / 3.0, 1e-6);
}

TEST(RrDepthMatch, StoppedMeanOfPixelsEqualsTheMeanOfTheirRecords) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> all(21 * 6 + 5);
  // The values run from -1 to 2.7 and repeat every 11 floats. As 11 does not divide the record
  // length 21, successive records begin with different pixels, some with negative channels.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = 0.37f * static_cast<float>(i % 11) - 1.0f;
  all[21] = nan;  // the second record's first pixel is not finite
  // Whole records and a last, shorter one of one to six pixels.
  for (const std::size_t n : {0, 3, 18, 21, 24, 42, 45, 129}) {
    const std::vector<float> pixels(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    // Rounds up to whole records for a length that is a multiple of 3: 3 and 21 floats give one
    // record, 24 give two, 129 give seven and 0 gives none.
    std::vector<std::array<float, 21>> records((n + 18) / 21);
    // Without pixels there is no last record, and back() on an empty vector is undefined.
    if (!records.empty()) {
      records.back().fill(0.0f);
      std::memcpy(records.data(), pixels.data(), n * sizeof(float));
    }
    // Compares exactly, not within a tolerance, so both functions must reach the same double, and
    // both must return no value for n = 0.
    EXPECT_EQ(rrStoppedMeanOfPixels(pixels), rrStoppedMean(records)) << n;
  }
}

// The target is the stopped mean divided by the depth's mean, and the gain goes half of the way
// there, then into 0.95..1.8. A ratio of 1.4 takes 1.0 to 1.2; a ratio of 4 would give 2.5 and
// ends at 1.8; 0.6 would give 0.8 and ends at 0.95. A ratio of 0.5 or less or above 4, fewer than
// three readbacks, a zero mean or a depth not below the path depth leave the gain alone.
TEST(RrDepthMatch, GainsMoveHalfwayWithinTheirLimits) {
  struct Case {
    double sum;
    std::uint32_t count;
    float gain;
    double stopped;
    std::uint32_t pathDepth;
    float expected;
    int changed;
    const char* what;
  };
  // Depth 2 measured `count` times with the mean sum / count.
  const std::vector<Case> cases = {
      {3.0, 3, 1.0f, 1.4, 8, 1.2f, 1, "halfway to 1.4"},
      {6.0, 3, 1.0f, 2.4, 8, 1.1f, 1, "mean 2: ratio 1.2"},
      {2.0, 2, 1.0f, 1.4, 8, 1.0f, 0, "two readbacks are too few"},
      {3.0, 3, 1.0f, 1.4, 2, 1.0f, 0, "not below the path depth"},
      {3.0, 3, 1.0f, 4.5, 8, 1.0f, 0, "more than 4 times"},
      {3.0, 3, 1.0f, 0.5, 8, 1.0f, 0, "at most half"},
      {3.0, 3, 1.0f, 4.0, 8, 1.8f, 1, "4 times: clamped to 1.8"},
      {3.0, 3, 1.0f, 0.6, 8, 0.95f, 1, "clamped to 0.95"},
      {3.0, 3, 1.6f, 2.0, 8, 1.8f, 1, "from 1.6 towards 2"},
      {0.0, 3, 1.0f, 1.0, 8, 1.0f, 0, "a zero mean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RrDepthStatistics st;
    st.sum[2] = c.sum, st.count[2] = c.count, st.gain[2] = c.gain;
    // The return value is the number of gains that changed; with samples at depth 2 alone it is 0
    // or 1.
    EXPECT_EQ(updateRrDepthGains(st, c.stopped, c.pathDepth), c.changed);
    EXPECT_FLOAT_EQ(st.gain[2], c.expected);
  }
}

TEST(RrDepthMatch, LogLineNamesTheMeasuredDepthsBelowThePathDepth) {
  RrDepthStatistics st;
  // The printed means are sum / count: 1.5 / 3 = 0.5 here and 4 / 4 = 1 for depth 3. Depth 2 has
  // no samples and is left out like depths 4 and 6.
  st.sum[1] = 1.5, st.count[1] = 3, st.gain[1] = 1.25f;
  st.sum[3] = 4.0, st.count[3] = 4, st.gain[3] = 1.5f;
  st.sum[4] = 2.0, st.count[4] = 2;  // too few
  st.sum[6] = 9.0, st.count[6] = 9;  // at the path depth
  EXPECT_EQ(rrDepthMatchLine(st, 0.75, 6),
            "RR DEPTH MATCH stopped_mean=0.75 depth1_mean=0.5 frames=3 gain1=1.25 depth3_mean=1 frames=4 gain3=1.5");
}

// A resting frame with no blend left records no pass set and carries its reset to the next one; a
// blend out counts down one pass set at a time; the depth match needs interactive frames and both
// switches.
TEST(RrEnergyCorrection, RestingFramesCarryTheirResetAndBlendsCountDown) {
  struct Step {
    bool resting, startBlend, historyReset;
    std::optional<bool> reset;  // none: no pass set
  };
  // One object runs through all steps, so their order matters. Steps 1 and 2 rest and record
  // nothing; step 3 then gets a reset although its history asks for none, and step 4 shows that
  // the reset is used up. In step 5 a blend out keeps the passes running while the frame rests.
  const std::vector<Step> steps = {
      {false, false, false, false},       {true, false, false, std::nullopt}, {true, false, false, std::nullopt},
      {false, false, false, true},        {false, false, false, false},       {true, true, false, false},
      {false, false, true, true},
  };
  RrEnergyCorrection c;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    c.setResting(s.resting);
    if (s.startBlend) c.startBlendOut();
    EXPECT_EQ(c.passSetReset(s.historyReset), s.reset) << "step " << i;
  }

  // A blend of kBlendFrames pass sets keeps a resting frame's passes running until it has counted down.
  c.setResting(true);
  c.startBlendOut();
  for (std::uint32_t i = 0; i < RrEnergyCorrection::kBlendFrames; ++i) {
    // Each round asks for the pass set first and reports it recorded afterwards, as a frame would;
    // after kBlendFrames rounds the resting frame gets none.
    ASSERT_EQ(c.passSetReset(false), std::optional<bool>(false)) << "pass set " << i;
    c.passSetRecorded();
  }
  EXPECT_EQ(c.passSetReset(false), std::nullopt);
  c.stopBlend();
  EXPECT_EQ(c.passSetReset(false), std::nullopt);

  struct MatchCase {
    bool interactive, enabled, depthMatch, active;
  };
  // The first case meets all three conditions; each of the others takes away a single one, so a
  // condition that was not looked at would show.
  for (const MatchCase& m : {MatchCase{true, true, true, true}, MatchCase{false, true, true, false},
                             MatchCase{true, false, true, false}, MatchCase{true, true, false, false}}) {
    RrEnergySettings settings;
    settings.enabled = m.enabled;
    settings.depthMatch = m.depthMatch;
    c.configure(settings);
    EXPECT_EQ(c.depthMatchActive(m.interactive), m.active) << m.interactive << m.enabled << m.depthMatch;
  }
}

}  // namespace

}  // namespace rr_energy_rules_test
