/*
 * Makes named pipes and runs a thread that briefly opens each one about every 20 ms, until the
 * releaser is destroyed.
 */
#include "support/named_pipes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace testsupport {

void makeNamedPipe(const std::filesystem::path& path) {
  // A failed ASSERT returns only from this function, so the caller still runs on.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path << ": " << std::strerror(errno);
}

PipeReleaser::PipeReleaser(std::vector<std::filesystem::path> pipes) : pipes_(std::move(pipes)) {
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      for (const std::filesystem::path& pipe : pipes_) {
        // Opening for reading and writing never waits; a reader waiting in its open goes on.
        const int fd = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

PipeReleaser::~PipeReleaser() {
  // The flag must be set before the join, or the thread would never end.
  stop_.store(true);
  thread_.join();
}

}  // namespace testsupport
