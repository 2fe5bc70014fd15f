#pragma once

// Starting a program that runs on after this process (not waited for), the process's own command
// line, and ending this process at once. Programs are started with an argument vector, never through
// a shell, with this process's environment and working folder; only standard input, output and error
// are passed on. Tests replace the starter and the ending so that neither leaves the test process.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ProcessStartRequest {
  std::filesystem::path program;       // the file that is run
  std::vector<std::string> arguments;  // the whole argument vector, its first entry included
  std::filesystem::path workingFolder;  // the child's current folder; empty: this process's
  bool newSession = false;              // the child leads a session of its own (no controlling terminal)
  bool nullStandardStreams = false;     // standard input, output and error are /dev/null
};

struct ProcessStartResult {
  bool started = false;
  unsigned long pid = 0;
  int error = 0;  // errno of a failed start
};

// Starts the program; the child inherits descriptors 0, 1 and 2 (those that are open, or /dev/null
// when asked) and nothing else, the environment as it stands now and the current folder (or the
// request's working folder).
ProcessStartResult startProcess(const ProcessStartRequest& request);

// Replaces the starter (an empty function restores the real one).
using ProcessStarter = std::function<ProcessStartResult(const ProcessStartRequest&)>;
void setProcessStarterForTesting(ProcessStarter starter);

// The argument vector this process was started with; nothing when it cannot be read.
std::optional<std::vector<std::string>> ownCommandLine();

// Ends the process at once with the exit code: no destructor, no exit hook, no buffered stream is
// flushed. A test replacement must not return (it throws).
[[noreturn]] void endProcessNow(int exitCode);
void setProcessEndForTesting(std::function<void(int exitCode)> end);

}  // namespace platform
