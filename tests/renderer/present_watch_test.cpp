// The present watch and the present log: when stalls are reported, how recovery attempts are spaced,
// what the environment switches do, and which presents count as stale.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/log_line.h"
#include "platform/ui_application.h"
#include "platform/ui_window.h"
#include "renderer/present_log.h"
#include "renderer/present_watch.h"
#include "renderer/renderer.h"

namespace present_watch_test {

namespace {

namespace ui = platform::ui;

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::string field(const std::string& line, const std::string& key) {
  const std::size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

// A watch in the given mode whose state is fresh.
PresentWatch freshWatch(const char* modeValue) {
  if (modeValue) setenv("HALVANE_PRESENT_WATCH", modeValue, 1);
  PresentWatch watch;
  watch.readSettings();
  unsetenv("HALVANE_PRESENT_WATCH");
  return watch;
}

struct Attempt {
  double atMs;
  std::int32_t attempt;
};

// Feeds a stalled display (shown stays at 10, newest at 13) every 50 ms from 0 to endMs; returns the
// attempts the watch asked for and the stall lines it wrote.
std::vector<Attempt> runStall(PresentWatch& watch, double endMs, bool refreshing, std::vector<std::string>* lines) {
  std::vector<Attempt> attempts;
  for (double t = 0.0; t <= endMs; t += 50.0) {
    const PresentWatch::Step step = watch.sample(t, true, refreshing, 13, 10, true, false, false, true);
    if (step.recoverAttempt > 0) attempts.push_back({t, step.recoverAttempt});
    if (lines) lines->insert(lines->end(), step.lines.begin(), step.lines.end());
  }
  return attempts;
}

TEST(PresentWatch, AttemptsFollowTheBackOffScheduleAndLinesAreThinned) {
  PresentWatch watch = freshWatch(nullptr);
  EXPECT_EQ(watch.mode, 2);
  // Baseline at 0 (pending 3 starts the measurement); the stall is reported once 150 ms are unshown.
  std::vector<std::string> lines;
  const std::vector<Attempt> attempts = runStall(watch, 150.0 + 250 + 500 + 1000 + 2000 + 4000 * 20, true, &lines);
  ASSERT_GE(attempts.size(), 23u);
  const double expectedGaps[] = {250, 500, 1000, 2000, 4000, 4000, 4000};
  EXPECT_EQ(attempts[0].atMs, 150.0);
  for (std::size_t i = 0; i < std::size(expectedGaps); ++i) {
    EXPECT_EQ(attempts[i + 1].atMs - attempts[i].atMs, expectedGaps[i]) << "after attempt " << attempts[i].attempt;
    EXPECT_EQ(attempts[i].attempt, static_cast<std::int32_t>(i + 1));
  }
  std::vector<std::string> numbers;
  for (const std::string& line : lines) {
    ASSERT_TRUE(startsWith(line, "PRESENT STALL shown_present=10 newest_present=13 pending=3 ")) << line;
    EXPECT_EQ(field(line, "recover"), "yes");
    numbers.push_back(field(line, "attempt"));
  }
  EXPECT_EQ(numbers, (std::vector<std::string>{"1", "2", "3", "10", "20"}));

  // The display moves on: one recovery line, and the next stall starts again at attempt 1.
  PresentWatch::Step step = watch.sample(90000.0, true, true, 14, 14, true, true, false, true);
  ASSERT_EQ(step.lines.size(), 1u);
  EXPECT_TRUE(startsWith(step.lines[0], "PRESENT RECOVERED after_ms=")) << step.lines[0];
  EXPECT_EQ(field(step.lines[0], "shown_present"), "14");
  EXPECT_EQ(field(step.lines[0], "mode"), "composition");
  watch.sample(90050.0, true, true, 17, 14, true, false, false, true);
  step = watch.sample(90200.0, true, true, 17, 14, true, false, false, true);
  EXPECT_EQ(step.recoverAttempt, 1);
}

TEST(PresentWatch, StallsThatAreNeverReported) {
  struct Case {
    const char* name;
    std::uint32_t newest, shown;
    bool visible, valid;
  };
  for (const Case& c : {Case{"one pending present", 11, 10, true, true}, Case{"minimised", 13, 10, false, true},
                        Case{"no valid sample", 13, 10, true, false}}) {
    PresentWatch watch = freshWatch(nullptr);
    for (double t = 0.0; t <= 10000.0; t += 50.0) {
      const PresentWatch::Step step = watch.sample(t, c.visible, true, c.newest, c.shown, c.valid, false, false, true);
      EXPECT_TRUE(step.lines.empty()) << c.name;
      EXPECT_EQ(step.recoverAttempt, 0) << c.name;
    }
  }
}

TEST(PresentWatch, AGapWithoutPresentsRestartsTheMeasurement) {
  PresentWatch watch = freshWatch(nullptr);
  watch.sample(0.0, true, true, 13, 10, true, false, false, true);
  watch.sample(100.0, true, true, 13, 10, true, false, false, true);
  // 1200 ms without a call: the measurement starts afresh instead of reporting 1300 ms unshown.
  EXPECT_EQ(watch.sample(1300.0, true, true, 13, 10, true, false, false, true).recoverAttempt, 0);
  EXPECT_EQ(watch.sample(1400.0, true, true, 13, 10, true, false, false, true).recoverAttempt, 0);
  EXPECT_EQ(watch.sample(1450.0, true, true, 13, 10, true, false, false, true).recoverAttempt, 1);
}

TEST(PresentWatch, WithoutRefreshesOnlyTheFirstReportIsWritten) {
  PresentWatch watch = freshWatch(nullptr);
  std::vector<std::string> lines;
  EXPECT_TRUE(runStall(watch, 6000.0, false, &lines).empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(field(lines[0], "attempt"), "0");
  EXPECT_EQ(field(lines[0], "recover"), "no");
  EXPECT_EQ(field(lines[0], "display_refreshing"), "0");
}

TEST(PresentWatch, ModeSwitchesAndTheLogOnlyMode) {
  struct Case {
    const char* value;
    std::int32_t mode;
    std::vector<std::string> lines;
  };
  const Case cases[] = {{"5", 2, {}}, {"-1", 0, {"PRESENT WATCH mode=off"}}, {"1", 1, {"PRESENT WATCH mode=log"}},
                        {"x", 0, {"PRESENT WATCH mode=off"}}};
  for (const Case& c : cases) {
    setenv("HALVANE_PRESENT_WATCH", c.value, 1);
    PresentWatch watch;
    EXPECT_EQ(watch.readSettings(), c.lines) << c.value;
    EXPECT_EQ(watch.mode, c.mode) << c.value;
  }
  unsetenv("HALVANE_PRESENT_WATCH");
  setenv("HALVANE_PRESENT_WATCH_IDLE_GAP_MS", "-5", 1);
  PresentWatch gap;
  EXPECT_EQ(gap.readSettings(), std::vector<std::string>{"PRESENT WATCH idle_gap_ms=0"});
  EXPECT_EQ(gap.idleGapMs, 0.0);
  unsetenv("HALVANE_PRESENT_WATCH_IDLE_GAP_MS");

  PresentWatch logOnly = freshWatch("1");
  std::vector<std::string> lines;
  EXPECT_TRUE(runStall(logOnly, 2000.0, true, &lines).empty());
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) EXPECT_EQ(field(line, "recover"), "no") << line;
}

TEST(PresentWatch, TheCompositorIsAskedAtMostEvery100Ms) {
  PresentWatch watch;
  std::uint64_t count = 7;
  int queries = 0;
  const PresentWatch::RefreshQuery query = [&]() -> std::optional<std::uint64_t> {
    ++queries;
    return count;
  };
  EXPECT_TRUE(watch.displayRefreshing(0.0, query));  // the first answer
  EXPECT_TRUE(watch.displayRefreshing(99.0, query));  // cached
  EXPECT_EQ(queries, 1);
  EXPECT_FALSE(watch.displayRefreshing(100.0, query));  // the same refresh count
  count = 8;
  EXPECT_TRUE(watch.displayRefreshing(200.0, query));
  EXPECT_FALSE(watch.displayRefreshing(300.0, [] { return std::optional<std::uint64_t>(); }));  // a failed query
  PresentWatch none;
  EXPECT_TRUE(none.displayRefreshing(0.0, nullptr));
}

// The renderer's watch on the manual clock, with a shown window: the stall lines, the recovery
// attempts at 250 and 500 ms, and the present log written once a stall has lasted 1500 ms.
TEST(PresentWatch, TheRenderersWatchRunsOnTheManualClock) {
  ui::ensureApplication();
  ui::WindowEvents events;
  ui::WindowHandle window = ui::createWindow(events, {ui::WindowKind::topLevel, nullptr, "", {0, 0, 64, 64}, false});
  ui::showWindow(window, true);
  platform::ManualClock clock;
  platform::setClockForTesting(&clock);
  std::vector<std::string> log;
  platform::setLogSinkForTesting([&](const std::string& line) { log.push_back(line); });
  {
    Renderer renderer(16, 16);
    renderer.createSwapChain(window);
    std::vector<double> stallTimes;
    double t = 0.0;
    for (; t <= 2000.0; t += 50.0) {
      const std::size_t before = log.size();
      renderer.watchPresent(40, 30, true);
      for (std::size_t i = before; i < log.size(); ++i) {
        if (startsWith(log[i], "PRESENT STALL")) stallTimes.push_back(t);
      }
      clock.advance(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(stallTimes, (std::vector<double>{150.0, 400.0, 900.0}));
    EXPECT_TRUE(renderer.presenter().stallReportTaken());
    renderer.watchPresent(41, 41, true);
    EXPECT_TRUE(startsWith(log.back(), "PRESENT RECOVERED after_ms=")) << log.back();
    EXPECT_EQ(field(log.back(), "attempts"), "4");  // 150, 400, 900 and 1900 ms
  }
  platform::setLogSinkForTesting({});
  platform::setClockForTesting(nullptr);
  ui::destroyWindow(window);
}

TEST(PresentLog, StalePresentsAndTheRateLimit) {
  PresentLog log;
  std::string message;
  // Camera generation 0 (nothing drawn) is never stale; content equal to the camera is not either.
  EXPECT_FALSE(log.record(0.0, "Present", {0, 0, 1.0f}, 0, 0.0, message, 4));
  EXPECT_FALSE(log.record(1.0, "Present", {3, 3, 1.0f}, 3, 0.0, message, 4));
  // A finished cross-fade counts its new content; one under way its older one.
  EXPECT_FALSE(log.record(2.0, "Idle denoise present", {2, 3, 1.0f}, 3, 0.0, message, 4));
  EXPECT_TRUE(log.record(3.0, "Idle denoise present", {2, 3, 0.5f}, 3, 1.0, message, 4));
  EXPECT_EQ(message, "PRESENT STALE what=Idle denoise present content=2 blend_t=0.5 from=2 to=3 camera=3 behind=1 "
                     "since_camera_ms=2 run=1 total=1");
  int written = 0;
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(log.record(10.0 + i, "Present", {1, 1, 1.0f}, 3, 0.0, message, 4));
    written += message.empty() ? 0 : 1;
  }
  EXPECT_EQ(written, 3);  // four lines in the window, one of them above
  EXPECT_TRUE(log.record(1010.0, "Present", {1, 1, 1.0f}, 3, 0.0, message, 4));
  EXPECT_FALSE(message.empty());  // a new window
  EXPECT_EQ(log.staleRun, 12u);
  EXPECT_FALSE(log.record(1011.0, "Present", {3, 3, 1.0f}, 3, 0.0, message, 4));
  EXPECT_EQ(log.staleRun, 0u);

  const std::string dump = log.dump(1021.0);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < dump.size();) {
    const std::size_t end = dump.find('\n', start);
    lines.push_back(dump.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 16u);  // every present so far
  EXPECT_EQ(lines[0], "PRESENT LOG age_ms=1021 what=Present to=0 camera=0");
  EXPECT_EQ(lines[3], "PRESENT LOG age_ms=1018 what=Idle denoise present to=3 from=2 t=0.5 camera=3 STALE");
  EXPECT_EQ(lines[15], "PRESENT LOG age_ms=10 what=Present to=3 camera=3");
  for (int i = 0; i < 40; ++i) log.record(2000.0 + i, "Present", {5, 5, 1.0f}, 5, 0.0, message, 4);
  const std::string full = log.dump(2040.0);
  EXPECT_EQ(std::count(full.begin(), full.end(), '\n'), 32);  // the ring keeps 32
}

}  // namespace

}  // namespace present_watch_test
