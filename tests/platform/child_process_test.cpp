// Child processes run with an argument vector and a time limit.

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/child_process.h"

namespace child_process_test {

using namespace std::chrono_literals;

TEST(ChildProcess, ReportsExitCodesFailedStartsAndKillsAtTheTimeLimit) {
  const platform::ChildOutcome ok = platform::runChildProcess({"/bin/sh", "-c", "exit 0"}, 60s);
  EXPECT_TRUE(ok.started && ok.exited && !ok.timedOut);
  EXPECT_EQ(ok.exitCode, 0);

  // Arguments reach the child as they are: no shell splits or expands them.
  const platform::ChildOutcome literal =
      platform::runChildProcess({"/bin/sh", "-c", "test \"$1\" = 'a b;$HOME' && exit 3", "sh", "a b;$HOME"}, 60s);
  EXPECT_TRUE(literal.exited);
  EXPECT_EQ(literal.exitCode, 3);

  const platform::ChildOutcome missing = platform::runChildProcess({"/nonexistent/program"}, 60s);
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.startError, ENOENT);

  const platform::ChildOutcome hung = platform::runChildProcess({"/bin/sh", "-c", "sleep 600 & wait"}, 200ms);
  EXPECT_TRUE(hung.started && hung.timedOut && !hung.exited);
}

TEST(ChildProcess, FindsProgramsOnTheSearchPathOnly) {
  ASSERT_TRUE(platform::findProgram("sh").has_value());
  EXPECT_TRUE(platform::findProgram("sh")->is_absolute());
  EXPECT_FALSE(platform::findProgram("no-such-program-here").has_value());
}

}  // namespace child_process_test
