#pragma once

// Child processes for tests, started with an argument vector (no shell).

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

// Runs a program to its end; returns its exit code, or -1 when it cannot be started. Standard
// output is appended to output when given.
int runProgram(const std::vector<std::string>& argv, const std::filesystem::path& workingFolder = {},
               std::string* output = nullptr);

}  // namespace testsupport
