// Starting a program that runs on its own: only the standard descriptors reach it, its arguments
// arrive as a vector (no shell reads them), and the own command line reads back as started.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/process_start.h"

namespace process_start_test {

namespace {

int waitFor(unsigned long pid) {
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs /usr/bin/test with the arguments and returns its exit code (0: the test held).
int runTest(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "test");
  const platform::ProcessStartResult r = platform::startProcess({"/usr/bin/test", arguments});
  EXPECT_TRUE(r.started) << r.error;
  return r.started ? waitFor(r.pid) : -1;
}

TEST(ProcessStart, OnlyTheStandardDescriptorsReachTheChild) {
  // A descriptor opened without close-on-exec on purpose, as a careless library might.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  EXPECT_EQ(runTest({"-e", "/proc/self/fd/" + std::to_string(leaked)}), 1);
  EXPECT_EQ(runTest({"-e", "/proc/self/fd/2"}), 0);
  ::close(leaked);
  // Arguments are passed as they stand: a shell would have expanded the variable.
  EXPECT_EQ(runTest({"$HOME", "=", "$HOME"}), 0);
  EXPECT_EQ(runTest({"a;b", "=", "a"}), 1);
}

TEST(ProcessStart, AMissingProgramReportsItsErrorAndTheOwnCommandLineReadsBack) {
  const platform::ProcessStartResult r = platform::startProcess({"/nonexistent/program", {"program"}});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, ENOENT);
  EXPECT_EQ(platform::startProcess({"/usr/bin/test", {}}).error, EINVAL);

  const auto own = platform::ownCommandLine();
  ASSERT_TRUE(own);
  ASSERT_FALSE(own->empty());
  EXPECT_NE(own->front().find("test_platform"), std::string::npos);
}

TEST(ProcessStart, AWorkingFolderANewSessionAndNullStandardStreamsWhenAsked) {
  const std::string folder = std::string(std::getenv("TMPDIR")) + "/start-here";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // The shell here is the test's probe, started like any program with an argument vector.
  auto probe = [&](const std::string& check, bool asked) {
    platform::ProcessStartRequest request{"/bin/sh", {"sh", "-c", check}};
    if (asked) {
      request.workingFolder = folder;
      request.newSession = true;
      request.nullStandardStreams = true;
    }
    const platform::ProcessStartResult r = platform::startProcess(request);
    EXPECT_TRUE(r.started) << r.error;
    return r.started ? waitFor(r.pid) : -1;
  };
  const std::string inFolder = "[ \"$(pwd)\" = '" + folder + "' ]";
  const std::string ownSession = "read pid comm state ppid pgrp session rest < /proc/$$/stat; [ \"$session\" = \"$$\" ]";
  const std::string nullStreams =
      "for fd in 0 1 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 1; done";
  for (const std::string& check : {inFolder, ownSession, nullStreams}) {
    EXPECT_EQ(probe(check, true), 0) << check;
    EXPECT_EQ(probe(check, false), 1) << check;
  }
}

}  // namespace

}  // namespace process_start_test
