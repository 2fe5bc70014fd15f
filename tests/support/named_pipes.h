#pragma once

// Named pipes for tests of readers that must not wait on them: makes them, and keeps letting a
// reader that waits in its open through (by opening and closing the writing end), so that such a
// reader reads an empty file and fails its test instead of hanging it.

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

namespace testsupport {

// Makes a named pipe at path (its folder must exist); fails the test when it cannot.
void makeNamedPipe(const std::filesystem::path& path);

class PipeReleaser {
 public:
  explicit PipeReleaser(std::vector<std::filesystem::path> pipes);
  ~PipeReleaser();
  PipeReleaser(const PipeReleaser&) = delete;
  PipeReleaser& operator=(const PipeReleaser&) = delete;

 private:
  std::vector<std::filesystem::path> pipes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testsupport
