#pragma once

// The data sweep: one background pass per start that trims old log files, removes the temp folders
// of ended processes, removes left-over folders of earlier data layouts and keeps the cache root
// under its size cap, oldest entries first. It never deletes what a running process marks as its
// own, and it stops promptly when the process asks it to at exit.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "package/data_locations.h"

namespace k3pkg {

struct SweepJob {
  DataLocation location;
  std::vector<std::filesystem::path> logFolders;
};

// The thread body: owns the job, writes the "DATA SWEEP" line, swallows every error. Ends early,
// without its line, once stop is set.
void dataSweep(std::unique_ptr<SweepJob> job, const std::atomic<bool>* stop = nullptr);

// Deletes the player's own log files in the folder (".log", ".events.jsonl") older than the given
// days, then the oldest of the rest beyond maxBytes. Other files and subfolders are never touched.
void trimFolder(const std::filesystem::path& folder, int days, std::uint64_t maxBytes);

// Removes the temp folders in root whose owner has ended (or, without an owner file, that are at
// least 10 minutes old); never this process's own. Returns the bytes freed.
std::uint64_t sweepTempRoot(const std::filesystem::path& root);

std::vector<std::filesystem::path> legacyLocations();

// Returns the bytes freed to bring the cache root under its cap.
std::uint64_t enforceCacheCap(const DataLocation& location);

std::uint64_t deleteMeasured(const std::filesystem::path& path);
// True when nothing of the path is left; folders in use are kept.
bool deleteTree(const std::filesystem::path& path);
// Total size of the regular files below the folder, skipping excluded (when not empty).
std::uint64_t folderSize(const std::filesystem::path& folder, const std::filesystem::path& excluded = {});

// The user temp root of the session state, else the user's temp folder, else ".".
std::filesystem::path userTempFolder();

}  // namespace k3pkg
