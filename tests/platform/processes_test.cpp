/*
 * Checks the process list, start times and process states against the running system, with the
 * test program itself and a forked child as known processes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/files.h"
#include "platform/processes.h"

namespace processes_test {

using namespace platform;

TEST(Processes, ListHoldsThisProgramByItsExecutableName) {
  const auto list = listProcesses();
  ASSERT_TRUE(list.has_value());
  const unsigned long me = static_cast<unsigned long>(::getpid());
  const auto it = std::find_if(list->begin(), list->end(), [me](const ProcessEntry& p) { return p.pid == me; });
  ASSERT_NE(it, list->end());
  EXPECT_EQ(it->exeName, "test_platform");
}

TEST(Processes, FakeListReplacesTheRealOne) {
  setProcessListerForTesting([] { return std::optional<std::vector<ProcessEntry>>(); });
  EXPECT_FALSE(listProcesses().has_value());
  // An empty function brings the real lister back; without this, later tests in the same run would
  // still get the fake.
  setProcessListerForTesting({});
  EXPECT_TRUE(listProcesses().has_value());
}

TEST(Processes, StartTimeIsStableAndNotInTheFuture) {
  const unsigned long me = static_cast<unsigned long>(::getpid());
  const auto first = processStartFileTime(me);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(processStartFileTime(me), first);
  // File times count steps of 100 nanoseconds, so the allowance is one second.
  EXPECT_LE(*first, fileTimeNow() + 10000000ULL);  // the boot time has whole seconds
  EXPECT_GT(*first, kFileTimeUnixEpoch);
}

TEST(Processes, StatesOfLiveEndedAndMissingProcesses) {
  EXPECT_EQ(queryProcess(static_cast<unsigned long>(::getpid())), ProcessState::running);
  EXPECT_EQ(queryProcess(0), ProcessState::gone);
  // Narrowed to a 32-bit pid_t this is -1, which kill() takes as a whole set of processes, as it
  // does 0. Neither names a single process.
  EXPECT_EQ(queryProcess(0xFFFFFFFFUL), ProcessState::gone);
  const pid_t child = ::fork();
  if (child == 0) {
    // The loop keeps the child waiting even if a handled signal makes pause() return.
    for (;;) ::pause();
  }
  // State and start time are taken while the child lives but checked after it is reaped, so a
  // failed assertion leaves no child behind.
  const ProcessState alive = queryProcess(static_cast<unsigned long>(child));
  const auto childStart = processStartFileTime(static_cast<unsigned long>(child));
  ::kill(child, SIGKILL);
  // Killed but not yet reaped: gone all the same.
  for (int i = 0; i < 10000 && queryProcess(static_cast<unsigned long>(child)) == ProcessState::running; ++i) ::usleep(1000);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(alive, ProcessState::running);
  EXPECT_EQ(queryProcess(static_cast<unsigned long>(child)), ProcessState::gone);
  ASSERT_TRUE(childStart.has_value());
  // Equality is allowed because both starts can fall into the same clock tick.
  EXPECT_GE(*childStart, *processStartFileTime(static_cast<unsigned long>(::getpid())));
}

}  // namespace processes_test
