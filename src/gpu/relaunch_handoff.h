#pragma once

// The relaunch of the player after a GPU device loss that in-process recovery cannot handle: the
// parent writes a hand-over record and starts a fresh copy of itself, which finds the record through
// HALVANE_GPU_RELAUNCH, waits for its parent to end and opens what the same command line names. A
// history of relaunch times limits how often this may happen.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct RelaunchHandoff {
  std::filesystem::path snapshotPath;  // the package that was open ("player" when none)
  std::filesystem::path journalPath;
  std::filesystem::path projectPath;
  std::uint32_t parentProcessId = 0;
  std::string reason;
  bool safeMode = false;
  std::int32_t attempt = 1;
};

// The exit code of a process that handed over to a relaunched copy.
inline constexpr int kRelaunchExitCode = 75;

// "recovery" in the cache root; empty when there is no cache root.
std::filesystem::path recoveryFolder();
// "gpu-relaunch-history.txt" in the recovery folder; empty without one.
std::filesystem::path relaunchHistoryPath();
// The relaunch times in seconds since 1970 (oldest first), read up to the first entry that is not a
// whole number; empty when there is no history.
std::vector<std::int64_t> readRelaunchHistory();
// How many relaunch times lie at or after now minus the minutes.
std::int32_t countRecentRelaunches(std::int32_t minutes);
// Adds now to the history, which keeps its 20 newest entries.
void appendRelaunchHistory();

// The seven "key=value" lines, each ended by a line feed; false when the file could not be written.
bool writeRelaunchHandoff(const std::filesystem::path& file, const RelaunchHandoff& record);
// The record in the file; nothing when it cannot be read or names no snapshot.
std::optional<RelaunchHandoff> parseRelaunchHandoff(const std::filesystem::path& file);

struct RelaunchChild {
  bool started = false;
  unsigned long pid = 0;
  std::string error;  // why it did not start
};
// Starts this program again with its own command line, HALVANE_GPU_RELAUNCH naming the file, in
// the folder this process was started in (its relative paths mean what they meant here).
RelaunchChild startRelaunchChild(const std::filesystem::path& handoffFile, const std::filesystem::path& startFolder);

// The parent's side: decides, writes the record, starts the child and ends this process with exit
// code 75. Returns only when no child was started (every reason is logged). The process ends without
// running destructors or exit hooks: once the child has started, beforeEnd lets the caller join the
// threads that its objects' destructors would join, and the data sweep is stopped and joined.
void relaunchAfterDeviceLoss(const std::string& why, const std::filesystem::path& packagePath,
                             const std::filesystem::path& startFolder,
                             const std::function<void()>& beforeEnd = {});

// The child's side at start: reads HALVANE_GPU_RELAUNCH and clears it; the record it names, when
// usable (the file is deleted whatever it held).
std::optional<RelaunchHandoff> readRelaunchHandoff();

// True when the process ended within the time (or cannot be watched, or the id is 0).
bool waitForParentExit(std::uint32_t processId, std::uint32_t milliseconds);

// The pending hand-over of this process: set by the program's entry, cleared by the first drawn frame.
std::optional<RelaunchHandoff>& pendingRelaunchHandoff();
