#pragma once

// Runs the player program (or any program) as a child process and collects its exit code and
// what it wrote to its standard output and error.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ProgramResult {
  int exitCode = -1;  // the exit status; 128 + N when the child died of signal N
  std::string out;
  std::string err;
  bool stopped = false;  // stopWhen said so and the child was stopped (exitCode is then 128 + SIGTERM)
};

struct ProgramRunOptions {
  bool closeStdout = false;  // start the child with its standard output closed
  bool closeStderr = false;  // ... with its standard error closed
  // Variables to set (a value) or unset (nothing) in the child's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  // When not 0: the child's address space is limited to this many bytes (RLIMIT_AS), so that an
  // allocation beyond it fails in the child instead of taking the machine's memory.
  std::uint64_t addressSpaceLimit = 0;
  // When not 0: no file the child writes may grow beyond this many bytes (RLIMIT_FSIZE), its captured
  // standard output and error included.
  std::uint64_t fileSizeLimit = 0;
  // When set: called with all the child has written to its standard output so far, each time it has
  // written more; once it answers true the child is stopped (SIGTERM). A run that must reach some state
  // (a sample count, an image shown) waits for the log line that says so instead of for a time, and
  // ends as soon as it is there.
  std::function<bool(const std::string& out)> stopWhen;
};

// Runs program with args, the words after its name (the program itself becomes argv[0]), standard input
// from the null device.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const ProgramRunOptions& options = {});

// Runs a shell command line on a virtual display of the given screen ("1280x800x24") under xvfb-run;
// words are the command's $1, $2, ... When the run fails, what the display's server wrote follows its
// standard error.
ProgramResult runOnVirtualDisplay(const std::string& screen, const std::string& commandLine,
                                  const std::vector<std::string>& words, const ProgramRunOptions& options = {});

#ifdef HALVANE_PLAYER_PATH
// The player program of this build (test programs know its path).
inline ProgramResult runPlayer(const std::vector<std::string>& args, const ProgramRunOptions& options = {}) {
  return runProgram(HALVANE_PLAYER_PATH, args, options);
}
#endif

}  // namespace testsupport
