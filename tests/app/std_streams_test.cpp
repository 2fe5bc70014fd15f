#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/std_streams.h"

namespace std_streams_test {

namespace {

using platform::StandardStream;

// Runs body in a forked child and returns its exit status (the test's own streams stay untouched).
template <typename Body>
int inChild(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(StandardStreams, ClosedStreamsAreUnusableAndThenHeld) {
  const int result = inChild([] {
    if (!platform::standardStreamUsable(StandardStream::output)) return 1;
    ::close(1);
    ::close(2);
    if (platform::standardStreamUsable(StandardStream::output)) return 2;
    if (platform::standardStreamUsable(StandardStream::error)) return 3;
    platform::reserveClosedStandardStreams();
    if (!platform::standardStreamUsable(StandardStream::output)) return 4;
    if (!platform::standardStreamUsable(StandardStream::error)) return 5;
    // A file opened now never lands on a standard descriptor.
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd <= 2) return 6;
    return 0;
  });
  EXPECT_EQ(result, 0);
}

TEST(StandardStreams, TheNullDeviceCountsAsUsable) {
  const int result = inChild([] {
    const int fd = ::open("/dev/null", O_WRONLY);
    ::dup2(fd, 2);
    return platform::standardStreamUsable(StandardStream::error) ? 0 : 1;
  });
  EXPECT_EQ(result, 0);
}

}  // namespace

}  // namespace std_streams_test
