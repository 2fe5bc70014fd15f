// The frame clock, the frame guard's measure and the trace-size governor's own rules, without a
// device: the mean frame time over whole windows, the scale a measured cost allows, the restarts a
// reduced or depth-capped frame calls for, and the trace size idle frames keep.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>

#include "renderer/frame_camera_state.h"
#include "renderer/frame_clock.h"
#include "renderer/frame_guard.h"
#include "renderer/trace_bindings.h"
#include "renderer/trace_size_governor.h"

namespace frame_governance_test {

namespace {

TEST(FrameClock, MeanOfPresentedFramesOverWholeWindowsAndLongLinesAreCounted) {
  FrameClock clock;
  struct Present {
    double frameMs, nowMs, mean;  // the mean after the present
  };
  // The first window opens at 100 ms and closes at 1100 ms over three frames; the next holds one.
  for (const Present& p : {Present{10, 100, 0}, Present{20, 600, 0}, Present{60, 1100, 30}, Present{8, 1500, 30},
                           Present{4, 2100, 6}}) {
    clock.endFrame(p.frameMs, 1.0, 2.0, 3);
    clock.countPresent(p.nowMs);
    EXPECT_EQ(clock.averageFrameMs(), p.mean) << "at " << p.nowMs;
    EXPECT_EQ(clock.timing().totalMs, p.frameMs);
  }
  for (std::uint32_t i = 0; i < FrameClock::kLongLineLimit; ++i) ASSERT_TRUE(clock.takeLongLine()) << i;
  EXPECT_FALSE(clock.takeLongLine());
}

TEST(FrameCameraState, TimeStepCameraChangesAndSceneChangeFlagsFollowTheFrames) {
  using std::chrono::milliseconds;
  FrameCameraState state;
  const FrameCameraState::TimePoint t0 = FrameCameraState::TimePoint{} + std::chrono::seconds(10);
  // The first frame's step is 16.6 ms, then the time since the previous start within 1..250 ms.
  struct Start {
    milliseconds at;
    double step;
  };
  for (const Start& s : {Start{milliseconds(0), 16.6}, Start{milliseconds(40), 40.0}, Start{milliseconds(40), 1.0},
                         Start{milliseconds(1040), 250.0}}) {
    state.noteLightsRebuilt();
    state.noteMaterialsUploaded();
    EXPECT_EQ(state.startFrame(t0 + s.at, 2), s.step) << s.at.count();
    EXPECT_FALSE(state.lightsRebuilt());
    EXPECT_FALSE(state.materialsUploaded());
    EXPECT_EQ(state.lastFrameStart(), t0 + s.at);
  }
  EXPECT_EQ(state.panoramaModeOfFrame(), 2);

  // Every camera differs from none; a change is counted at its frame's start, a repeat is not.
  CameraState camera;
  EXPECT_TRUE(state.cameraDiffers(camera));
  EXPECT_TRUE(state.noteCamera(camera, t0));
  state.notePresented();
  EXPECT_FALSE(state.noteCamera(camera, t0 + milliseconds(5)));
  camera.roll = std::numeric_limits<float>::quiet_NaN();  // a NaN never equals itself
  EXPECT_TRUE(state.noteCamera(camera, t0 + milliseconds(7)));
  EXPECT_TRUE(state.noteCamera(camera, t0 + milliseconds(9)));
  EXPECT_EQ(state.cameraChangeCount(), 3u);
  EXPECT_EQ(state.cameraChangeTimeMs(), 10009.0);
  EXPECT_EQ(state.presentedCameraCount(), 1u);
  state.noteShownGeneration(7);
  EXPECT_EQ(state.presentedCameraCount(), 7u);
}

TEST(FrameCameraState, WorldOffsetMovesOnAnyDifferenceAndTheMatrixBecomesPreviousAtTheEnd) {
  FrameCameraState state;
  EXPECT_FALSE(state.moveWorldOffset({0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(state.moveWorldOffset({1.0f, 2.0f, 0.0f}), (std::array<float, 3>{-1.0f, -2.0f, 0.0f}));
  EXPECT_EQ(state.worldOffset(), (std::array<float, 3>{1.0f, 2.0f, 0.0f}));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(state.moveWorldOffset({1.0f, 2.0f, nan}));
  EXPECT_TRUE(state.moveWorldOffset({1.0f, 2.0f, nan})) << "unordered compares count as different";

  std::array<float, 16> matrix{};
  matrix[0] = 3.0f;
  state.useViewProjection(matrix);
  EXPECT_FALSE(state.previousMatrixValid());
  state.endFrame(0x5u);
  EXPECT_TRUE(state.previousMatrixValid());
  EXPECT_EQ(state.previousViewProjection(), matrix);
  EXPECT_EQ(state.previousFrameFlags(), 0x5u);
  state.dropPreviousMatrix();
  EXPECT_FALSE(state.previousMatrixValid());
}

TEST(TraceBindings, TheClipBlockStaysOnlyWithTheClipFamilyAndBoundViewsReplaceTheScenes) {
  TraceBindings bindings;
  std::array<std::uint32_t, kernels::kClipBlockBytes / 4> clip{};
  clip.fill(7u);
  kernels::FrameBlock block;
  block.traceWidth = 40;
  block.frameFlags = 3;
  bindings.useClipBlock(clip);
  bindings.useFrameBlock(block, true);
  EXPECT_EQ(bindings.frameConstants().frame.traceWidth, 40u);
  EXPECT_EQ(bindings.frameConstants().frame.frameFlags, 3u);
  std::uint32_t word = 0;
  std::memcpy(&word, bindings.frameConstants().clip.data() + 4, 4);
  EXPECT_EQ(word, 7u) << "the clip family keeps its block";
  bindings.useFrameBlock(block, false);
  for (const std::uint8_t byte : bindings.frameConstants().clip) ASSERT_EQ(byte, 0u);

  EXPECT_EQ(bindings.boundRootView(kernels::kRootDelta), 0u);
  bindings.bindRootView(kernels::kRootDelta, 0x1000u);
  EXPECT_EQ(bindings.boundRootView(kernels::kRootDelta), 0x1000u);
  bindings.bindRootView(TraceBindings::kRootViewCount, 0x2000u);  // no such parameter: nothing bound
  EXPECT_EQ(bindings.boundRootView(TraceBindings::kRootViewCount), 0u);
  EXPECT_EQ(bindings.rendererPathDepth(), 3u);
  bindings.usePathDepth(0);
  EXPECT_EQ(bindings.rendererPathDepth(), 0u);
  EXPECT_EQ(bindings.accumulationBuffer(), nullptr);
}

TEST(FrameGuard, ScaleFitsTheMeasuredCostAndFollowsCheaperFramesSlowly) {
  FrameGuard guard;
  const double pixels = 1000.0;
  EXPECT_EQ(guard.movingScale(30.0, pixels, {}, 1.0f), 1.0f / 16.0f) << "a probe while no cost is known";
  // Resting figures stand in: 0.01 ms a pixel fits a 30 ms budget beside 5 ms of other work.
  EXPECT_EQ(guard.movingScale(30.0, pixels, {10.0, 5.0}, 1.0f), 1.0f);

  // 40 ms of trace and 10 ms beside it: the trace gets 20 ms, half its time, so each side sqrt(1/2).
  guard.measure(40.0, 50.0, pixels);
  EXPECT_DOUBLE_EQ(guard.traceMsPerPixel(), 0.04);
  EXPECT_DOUBLE_EQ(guard.fixedMs(), 10.0);
  EXPECT_FLOAT_EQ(guard.movingScale(30.0, pixels, {10.0, 5.0}, 1.0f), static_cast<float>(std::sqrt(0.5)));
  // Other work over the budget still leaves the trace a quarter of it.
  guard.measure(40.0, 140.0, pixels);
  EXPECT_DOUBLE_EQ(guard.fixedMs(), 100.0) << "a dearer frame is followed at once";
  EXPECT_FLOAT_EQ(guard.movingScale(40.0, pixels, {}, 1.0f), static_cast<float>(std::sqrt(10.0 / 40.0)));

  guard.measure(20.0, 30.0, pixels);
  EXPECT_NEAR(guard.traceMsPerPixel(), 0.3 * 0.02 + 0.7 * 0.04, 1e-12) << "a cheaper one slowly";
  // Unknown trace time: the whole frame is the trace; nothing traced or no time: nothing measured.
  const double before = guard.traceMsPerPixel();
  guard.measure(20.0, 0.0, pixels);
  guard.measure(20.0, 30.0, 0.0);
  EXPECT_EQ(guard.traceMsPerPixel(), before);
  guard.measure(-1.0, 90.0, pixels);
  EXPECT_DOUBLE_EQ(guard.traceMsPerPixel(), 0.09);
}

TEST(TraceSizeGovernor, ReducedAndDepthCappedFramesCallForRestarts) {
  struct Frame {
    bool reduced, dlssRr;
    std::uint32_t cap;
    bool restartReduced, restartCapOff;
  };
  TraceSizeGovernor governor;
  const Frame frames[] = {
      {false, false, 0, false, false},
      {true, false, 2, true, false},   // reduced
      {false, false, 2, true, false},  // the first whole frame after a reduced one
      {false, false, 0, false, true},  // the cap ends
      {true, true, 0, false, false},   // Ray Reconstruction accumulates its reduced frames
      {false, false, 0, true, false},  // still the first whole frame after one
  };
  for (std::size_t i = 0; i < std::size(frames); ++i) {
    const Frame& f = frames[i];
    const TraceSizeGovernor::SizeRestarts r = governor.settleReduced(f.reduced, f.dlssRr, f.cap);
    EXPECT_EQ(r.reduced, f.restartReduced) << "frame " << i;
    EXPECT_EQ(r.depthCapOff, f.restartCapOff) << "frame " << i;
  }
}

TEST(TraceSizeGovernor, IdleFramesKeepTheTraceSizeAndSwitchingOffResetsTheStep) {
  TraceSizeGovernor governor;
  governor.startTraceSize(64, 32);
  EXPECT_EQ(governor.traceSize(), (std::array<std::uint32_t, 2>{64, 32}));
  governor.startTraceSize(8, 8);
  EXPECT_EQ(governor.traceSize(), (std::array<std::uint32_t, 2>{64, 32})) << "only a missing size is started";
  EXPECT_TRUE(governor.takeTraceSize({32, 16}, false, true));
  EXPECT_EQ(governor.movingStep(), 0u);
  EXPECT_TRUE(governor.takeTraceSize({64, 32}, true, false)) << "an idle frame's change is reported";
  EXPECT_EQ(governor.traceSize(), (std::array<std::uint32_t, 2>{32, 16})) << "but the size is kept";
  EXPECT_FALSE(governor.takeTraceSize({32, 16}, false, false));

  AdaptiveSettings settings;
  governor.setSettings(settings);
  governor.setEnabled(true);
  governor.rebuildLevels();
  EXPECT_TRUE(governor.takeLevelsChanged());
  EXPECT_FALSE(governor.takeLevelsChanged());
  EXPECT_TRUE(governor.adaptiveOn());
  governor.setStep(5);
  governor.takeTraceSize({32, 16}, false, true);
  EXPECT_EQ(governor.movingStep(), 5u);
  governor.setEnabled(false);
  EXPECT_FALSE(governor.adaptiveOn());
  EXPECT_EQ(governor.record().step, 0u);
}

}  // namespace

}  // namespace frame_governance_test
