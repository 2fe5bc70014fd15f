#pragma once

// Processes: the list of running processes with their executable names, whether a process id is
// alive, and a process's start time as a FILETIME (100-ns ticks since 1601-01-01 UTC). The process
// list can be replaced in tests so that checks of "another instance runs" do not depend on the
// machine.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ProcessEntry {
  unsigned long pid = 0;
  std::string exeName;  // file name of the executable, without folder
};

// Every process of the machine, or nothing when the list cannot be read.
std::optional<std::vector<ProcessEntry>> listProcesses();

// Replaces the process list (an empty function restores the real one).
using ProcessLister = std::function<std::optional<std::vector<ProcessEntry>>()>;
void setProcessListerForTesting(ProcessLister lister);

enum class ProcessState {
  running,       // the process exists and has not ended
  gone,          // no such process, or it has ended and waits to be reaped
  accessDenied,  // a process with that id exists but may not be queried
};

ProcessState queryProcess(unsigned long pid);

// The process's start time as a FILETIME; nothing when it cannot be read. Every writer and reader
// of start times goes through this one function, so that equal processes give equal values.
std::optional<std::uint64_t> processStartFileTime(unsigned long pid);

}  // namespace platform
