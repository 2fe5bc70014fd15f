/*
 * Checks when the video-memory monitor lets a log line or a pass go ahead, and what it answers
 * while the adapter's budget is unknown. Times are handed in as arguments, so nothing sleeps and
 * the limits can be hit to the millisecond. Each test has a monitor of its own, but the calls
 * within a test build on the state that earlier ones left, so their order matters.
 */
#include "renderer/vram_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using Size = std::array<std::uint32_t, 2>;
constexpr std::int64_t kMiB = 1 << 20;

// A null reason means that no line is due. It has to be replaced before a std::string is made, and
// strings compare by content where pointers would not.
std::string reasonOf(const char* reason) { return reason ? reason : "none"; }

TEST(VramMonitor, BreakdownLinesFollowTheirSchedule) {
  // Each step asks at a time (ms) for an output size, with a period (0: none), and names the line due.
  struct Step {
    double nowMs;
    Size size;
    double periodMs;
    const char* reason;
  };
  const Step steps[] = {
      {1000.0, {64, 32}, 0.0, "first-frame"},
      {5000.0, {64, 32}, 0.0, "none"},
      {11000.0, {64, 32}, 0.0, "10s-later"},  // 10 s after the first line
      {30000.0, {64, 32}, 0.0, "none"},       // one follow-up only
      {31000.0, {128, 32}, 0.0, "resize"},
      {35000.0, {128, 32}, 2000.0, "periodic"},  // 4 s since the resize line
      {36000.0, {128, 32}, 2000.0, "none"},
      {41000.0, {128, 32}, 0.0, "none"},  // the periodic line dropped the resize's follow-up
      {42000.0, {128, 32}, 2000.0, "periodic"},
  };
  // One monitor serves all steps. At 41000 the resize line of 31000 is exactly 10 s old, so only
  // the periodic line in between explains the silence; at 42000 the last line is 7 s old, past the
  // 2 s period.
  VramMonitor monitor;
  for (const Step& s : steps)
    EXPECT_EQ(reasonOf(monitor.breakdownDue(s.size, s.nowMs, s.periodMs)), s.reason) << "at " << s.nowMs << " ms";
}

TEST(VramMonitor, AdapterLinesComeFirstOnAFlipABigCapMoveOrTheSlowClock) {
  VramMonitor monitor;
  EXPECT_TRUE(monitor.adapterLineDue(-1, 0.0, false)) << "the first";
  EXPECT_FALSE(monitor.adapterLineDue(255 * kMiB, 100.0, false)) << "-1 shows as 0; 255 MiB is no move";
  // The move is measured from the last line's 0, not from the 255 MiB that was turned down.
  EXPECT_TRUE(monitor.adapterLineDue(256 * kMiB, 200.0, false)) << "256 MiB is";
  EXPECT_FALSE(monitor.adapterLineDue(100 * kMiB, 300.0, false)) << "156 MiB back is not";
  EXPECT_FALSE(monitor.adapterLineDue(256 * kMiB, 10200.0, false)) << "without the performance log no clock";
  EXPECT_TRUE(monitor.adapterLineDue(256 * kMiB, 10201.0, true)) << "with it, more than 10 s since the last";
  EXPECT_FALSE(monitor.adapterLineDue(256 * kMiB, 20201.0, true)) << "10 s is not more than 10 s";

}

TEST(VramMonitor, PassesRunAtMostEveryHalfSecondAndAnUnknownBudgetSetsNoCap) {
  using namespace std::chrono_literals;
  VramMonitor monitor;
  // A made-up time, so the steps around 500 ms are exact.
  const std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_TRUE(monitor.startPass(t0));
  EXPECT_FALSE(monitor.startPass(t0 + 499ms));
  EXPECT_TRUE(monitor.startPass(t0 + 500ms));
  // Only 499 ms after the pass at 500. The refused call at 499 did not restart the wait, or the
  // one at 500 would have failed.
  EXPECT_FALSE(monitor.startPass(t0 + 999ms)) << "the half second counts from the last pass that ran";

  EXPECT_EQ(monitor.textureBudget(), -1) << "unknown before the first figures";
  monitor.updateTextureBudget(512 * kMiB, 64 * kMiB);
  EXPECT_EQ(monitor.textureBudget(), -1) << "an adapter budget of 0 is unknown";
  EXPECT_FALSE(monitor.overBudget());
  monitor.holdTextureCap(64 * kMiB);
  EXPECT_EQ(monitor.followTextureCap(1e6), -1) << "an unknown budget lifts even a held cap";
}

TEST(VramMonitor, ReleasingDlssIsRemembered) {
  VramMonitor monitor;
  EXPECT_FALSE(monitor.fit().dlssReleased);
  // Nothing else happens between the two checks, so the mark alone sets the flag.
  monitor.markDlssReleased();
  EXPECT_TRUE(monitor.fit().dlssReleased);
  EXPECT_FALSE(monitor.hasAdapter());
  EXPECT_EQ(monitor.adapter(nullptr), nullptr) << "no device, no adapter";
  EXPECT_EQ(monitor.dedicatedVideoMemory(), 0u);
  monitor.setDedicatedVideoMemory(8 * kMiB);
  EXPECT_EQ(monitor.dedicatedVideoMemory(), static_cast<std::uint64_t>(8 * kMiB));
}

}  // namespace
