#pragma once

// Child processes run to their end with an argument vector (never through a shell), with a time limit
// after which the child and every process it started are killed.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ChildOutcome {
  bool started = false;   // false: the program could not be started (startError tells why)
  int startError = 0;     // errno of the failed start
  bool timedOut = false;  // killed at the time limit
  bool exited = false;    // ended by itself through exit; exitCode is then valid
  int exitCode = -1;
};

// Runs arguments[0] (a path) with the arguments and the caller's environment and folder. Standard
// input, output and error are /dev/null; no other descriptor is passed on. The child leads a process
// group of its own; when it has not ended within the time limit, the whole group is killed and reaped
// before the call returns.
ChildOutcome runChildProcess(const std::vector<std::string>& arguments, std::chrono::milliseconds timeLimit);

// The first executable regular file of that name in the folders of PATH (absolute folders only);
// nothing when none is found.
std::optional<std::filesystem::path> findProgram(std::string_view name);

}  // namespace platform
