#pragma once

// Data locations: where the cache root lies (storage settings, HALVANE_CACHE_DIR, an adopted legacy
// root or the default), and the start-up step that records it, creates the process temp folder,
// points the temporary folder of child processes at it and starts the data sweep.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace k3pkg {

struct DataLocation {
  std::filesystem::path path;          // the cache root
  std::uint64_t capBytes = 0;          // size cap of the cache root
  bool chosen = false;                 // from the storage settings or HALVANE_CACHE_DIR
  bool adopted = false;                // an existing legacy root picked by the default rule
  bool onSystemDrive = false;          // on the file system of "/"
  bool notCacheFolder = false;         // the configured folder got "HalvaneCache" appended
  std::filesystem::path configuredPath;  // the configured text as read, when notCacheFolder
};

// The subfolders that a cache root may hold, in their fixed order.
const std::vector<std::string>& knownCacheSubfolders();

// "Halvane" in the folder named by LOCALAPPDATA; empty when that variable is unset or empty.
std::filesystem::path localAppDataFolder();

struct NormalizedFolder {
  std::filesystem::path path;
  bool appended = false;  // "HalvaneCache" was appended
};
NormalizedFolder normalizeCacheFolder(std::string_view text, bool keepAsIs);

struct DefaultRoot {
  std::filesystem::path path;
  bool adopted = false;
};
DefaultRoot defaultCacheRoot();

// The legacy roots: those named by HALVANE_OLD_CACHE_ROOTS (";"-separated), in order.
std::vector<std::filesystem::path> legacyCacheRoots();
bool hasKnownSubfolders(const std::filesystem::path& root);
std::filesystem::path pickLegacyCacheRoot();

// Reads the storage settings and the environment on every call.
DataLocation resolveCacheFolder();

// The start-up step, once per process. Its log lines go to the standard output, so it must run
// after the text log is in place for them to reach the log file.
void initDataLocations(std::string_view who, std::vector<std::filesystem::path> logFolders);

// Asks a running data sweep to stop and waits for it; the exit hook calls this before the process
// temp folder is deleted. Safe to call when no sweep runs.
void stopDataSweep();
// Waits for a running data sweep to finish its pass (for tests).
void waitForDataSweep();

// What the exit hook does: stops the data sweep and joins it, then deletes the process temp folder.
// A process that ends without running its exit hooks (std::_Exit) calls this first.
void cleanupBeforeQuickExit();

// Writes one log line to the standard output in one piece, with a flush.
void writeLogLine(const std::string& line);

}  // namespace k3pkg
