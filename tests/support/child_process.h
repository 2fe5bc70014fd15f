#pragma once

// Child processes that run alongside a test (started, then waited for), with an argument vector
// and no shell. For a program run to its end with its output collected, see program_run.h.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// Starts a program (argv[0] is its path) in workingFolder (empty: the current one) and returns its
// pid, or -1. When outputFd is not negative, the child's standard output goes there.
pid_t startProgram(const std::vector<std::string>& argv, const std::filesystem::path& workingFolder = {},
                   int outputFd = -1);
// Waits for the child; its exit code, or -1 when it did not exit normally.
int waitProgram(pid_t pid);

}  // namespace testsupport
