// The frame's kernel choice and the fog pass: which kernels trace, what a change from the frame before
// reports, the cost of high-quality bands, and the fog pass's grids, buffer and reuse.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "renderer/kernel_choice.h"

namespace kernel_choice_test {

namespace {

// Distinct non-null pipeline pointers; the choice never calls through them.
ID3D12PipelineState* fake(std::uintptr_t n) { return reinterpret_cast<ID3D12PipelineState*>(n * 16); }

// begin() sets both kernels, while use() replaces the primary kernel each time and the delta
// kernel only when it is given one. The calls share one object because each expectation rests on
// what the call before it left.
TEST(KernelChoice, KernelsWithoutADeltaKeepTheDeltaBeforeThem) {
  KernelChoice choice;
  choice.begin(fake(1), fake(2));
  choice.use(fake(3), nullptr);
  EXPECT_EQ(choice.primaryKernel(), fake(3));
  EXPECT_EQ(choice.deltaKernel(), fake(2));
  choice.use(fake(4), fake(5));
  EXPECT_EQ(choice.primaryKernel(), fake(4));
  EXPECT_EQ(choice.deltaKernel(), fake(5));
  choice.use(KernelFamilySlot{});  // an empty slot: no primary kernel, the delta stays
  EXPECT_EQ(choice.primaryKernel(), nullptr);
  EXPECT_EQ(choice.deltaKernel(), fake(5));
  // Unlike use(), begin() takes a null delta as it is, so fake(5) from the last choice does not
  // survive.
  choice.begin(fake(1), nullptr);
  EXPECT_EQ(choice.deltaKernel(), nullptr);
}

TEST(KernelChoice, EachFamilyReportsItsOwnChangesOnce) {
  struct Step {
    KernelChoice::Family family;
    bool on;
    bool changed;
  };
  // One object runs all the steps, so families sharing one flag would fail here: clip goes on and
  // off between fog's steps, yet the last step still reports a change because fog was on since
  // step 1. Turning off a family that is already off is no change.
  const std::vector<Step> steps = {
      {KernelChoice::Family::fog, false, false},     {KernelChoice::Family::fog, true, true},
      {KernelChoice::Family::fog, true, false},      {KernelChoice::Family::clip, true, true},
      {KernelChoice::Family::caustics, false, false}, {KernelChoice::Family::clip, false, true},
      {KernelChoice::Family::fog, false, true},
  };
  KernelChoice choice;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(choice.turnFamily(steps[i].family, steps[i].on), steps[i].changed) << "step " << i;
    EXPECT_EQ(choice.familyOn(steps[i].family), steps[i].on) << "step " << i;
  }
  EXPECT_FALSE(choice.turnHmr(false));
  EXPECT_TRUE(choice.turnHmr(true));
  EXPECT_FALSE(choice.turnHmr(true));
}

TEST(KernelChoice, TheChoiceWordIgnoresItsAlternateBitAndAlternateFramesStartRegular) {
  KernelChoice choice;
  // The remembered word starts at 0, so a first word of 0 is no change.
  EXPECT_FALSE(choice.choiceWordChanged(0));
  EXPECT_TRUE(choice.choiceWordChanged(0x10000003u));
  EXPECT_FALSE(choice.choiceWordChanged(0x90000003u)) << "bit 31 alone is no change";
  EXPECT_TRUE(choice.choiceWordChanged(0x20000003u));
  // A braced list is evaluated left to right, so the three calls run in the order written.
  EXPECT_EQ(std::vector<bool>({choice.alternateRegularFrame(), choice.alternateRegularFrame(),
                               choice.alternateRegularFrame()}),
            std::vector<bool>({true, false, true}));
  EXPECT_EQ(choice.takePrepassIndex(), 0u);
  EXPECT_EQ(choice.takePrepassIndex(), 1u);
}

TEST(KernelChoice, BandRowCostsRiseAtOnceAndFallSlowly) {
  KernelChoice choice;
  choice.noteHqBandRowCost(2.0);
  EXPECT_DOUBLE_EQ(choice.hqRowMs(), 2.0) << "unknown: taken as it is";
  choice.noteHqBandRowCost(1.0);
  // A lower cost is blended in with weight 0.3: 0.3 x 1.0 + 0.7 x 2.0 = 1.7 ms.
  EXPECT_DOUBLE_EQ(choice.hqRowMs(), 0.3 * 1.0 + 0.7 * 2.0);
  choice.noteHqBandRowCost(4.0);
  EXPECT_DOUBLE_EQ(choice.hqRowMs(), 4.0) << "a higher cost replaces the old one";
  choice.forgetHqRowCost();
  EXPECT_DOUBLE_EQ(choice.hqRowMs(), 0.0);

  // Without a known row cost, or with a band over a second, every trace is logged; with a known cost
  // only the first eight.
  int logged = 0;
  for (int i = 0; i < 12; ++i) logged += choice.hqBandLineDue(true, 20.0) ? 1 : 0;
  EXPECT_EQ(logged, 8);
  // The loop has used up the eight lines, so these two calls can be true only through the
  // exceptions: no known cost, or 1500 ms against the limit of a second.
  EXPECT_TRUE(choice.hqBandLineDue(false, 20.0));
  EXPECT_TRUE(choice.hqBandLineDue(true, 1500.0));
}

TEST(FogPass, TheGridsFollowTheRecordAndTheTraceSize) {
  struct Case {
    std::uint32_t blockExponent, coarseExponent;
    std::array<std::uint32_t, 2> trace;
    std::array<std::uint32_t, 4> grids;
  };
  // Each grid side is the trace side divided by 2 to the exponent, rounded up: 720 / 64 = 11.25
  // gives 12 coarse rows, and 40 / 32 = 1.25 gives 2.
  const std::vector<Case> cases = {
      {2, 6, {1280, 720}, {320, 180, 20, 12}},
      {3, 5, {64, 40}, {8, 5, 2, 2}},
      {0, 1, {3, 0}, {3, 1, 2, 1}},  // a side of 0 counts as 1
  };
  for (const Case& c : cases) {
    FogPass pass;
    FogPassSettings record;
    record.blockExponent = c.blockExponent;
    record.coarseExponent = c.coarseExponent;
    EXPECT_TRUE(pass.prepare(record, 8, c.trace));
    EXPECT_EQ(pass.grids(), c.grids) << c.blockExponent << " " << c.coarseExponent;
    // The count covers the fine and the coarse grid together: 320 x 180 + 20 x 12 = 57840 in the
    // first case.
    EXPECT_EQ(pass.inscatterCells(), std::uint64_t{c.grids[0]} * c.grids[1] + std::uint64_t{c.grids[2]} * c.grids[3]);
  }
}

TEST(FogPass, ADepthOfZeroIsTheFramesAndNothingIsReusedWithoutABuffer) {
  FogPass pass;
  FogPassSettings record;  // depth 0
  const std::array<std::uint32_t, 2> trace{64, 40};
  bool parity = pass.parity();
  for (int frame = 0; frame < 3; ++frame) {
    pass.setRunning(true);
    EXPECT_TRUE(pass.prepare(record, 5, trace)) << "no buffer for the grids: one is to be made";
    EXPECT_EQ(pass.working().depth, 5u);
    // Reuse is asked for in each frame and refused each time, since this test never makes the
    // buffer that prepare() calls for.
    pass.decideReuse(true);
    EXPECT_FALSE(pass.reuse());
    EXPECT_NE(pass.parity(), parity) << "the parity flips every frame of the pass";
    parity = pass.parity();
    pass.finishStep();
  }
  record.depth = 7;
  EXPECT_TRUE(pass.prepare(record, 5, trace));
  EXPECT_EQ(pass.working().depth, 7u) << "a depth of its own stays";
}

}  // namespace

}  // namespace kernel_choice_test
