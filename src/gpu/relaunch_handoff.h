#pragma once

// The hand-over record of a process relaunched after repeated GPU device losses.

#include <cstdint>
#include <optional>
#include <string>

struct RelaunchHandoff {
  std::uint32_t parentProcessId = 0;
  bool safeMode = false;
  std::int32_t attempt = 0;
  std::string snapshotPath;
  std::string journalPath;
  std::string projectPath;
  std::string reason;
};

// Reads HALVANE_GPU_RELAUNCH and clears it; the record it names, when usable.
std::optional<RelaunchHandoff> readRelaunchHandoff();

// True when the process ended within the time (or cannot be watched: id 0).
bool waitForParentExit(std::uint32_t processId, std::uint32_t milliseconds);

namespace gpu {
// 0 when a device could be created within the time, non-zero (2 when the time ran out) otherwise.
int probeFreshDevice(double seconds);
}  // namespace gpu

// The pending hand-over of this process: set by the program's entry, cleared by the first drawn frame.
std::optional<RelaunchHandoff>& pendingRelaunchHandoff();
