/*
 * Decides where the cache root lies and prepares the process to use it. Resolving goes from the
 * stored settings to the environment override, then to a legacy or default root, and last to a
 * fallback when the folder cannot be used. The start-up step runs that resolution, saves
 * corrections, creates the temp folder, redirects the temp variables and hands the result to a
 * background sweep. The sweep thread and its stop flag live in one shared object guarded by a
 * mutex, through which the exit hook ends the sweep before the temp folder is deleted.
 */
#include "package/data_locations.h"

#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "package/data_sweep.h"
#include "package/session_folder.h"
#include "package/storage_settings.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace k3pkg {
namespace fs = std::filesystem;

namespace {
namespace data_locations_local {

constexpr std::size_t kEnvironmentBuffer = 32768;
constexpr unsigned kDefaultCapGB = 50;

std::string quotedPath(const fs::path& path) { return "\"" + platform::logSafe(path.string()) + "\""; }

const char* flag(bool value) { return value ? "1" : "0"; }

// Uses lstat, so a symbolic link to a directory does not count as one.
bool isRealDirectory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder that is missing or cannot be opened counts as having no entries.
bool hasAnyEntry(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  return !ec && it != fs::directory_iterator();
}

// The process's temporary folder at this moment; the fallback roots lie in it.
fs::path temporaryFolder() { return platform::userTempFolder(); }

// Gives an empty path when neither the local data folder nor a temp folder is known.
fs::path fallbackRoot() {
  const fs::path local = localAppDataFolder();
  if (!local.empty()) return local / "Cache";
  const fs::path temp = temporaryFolder();
  return temp.empty() ? fs::path() : temp / std::string(kCacheFolderName);
}

// The cap written back to the storage settings: the default is written as an empty value.
std::uint64_t capToSave(const DataLocation& location) {
  // Undoes the shift made in resolveCacheFolder: a cap of 20 << 30 bytes is saved as 20, while 50
  // is saved as 0, which resolveCacheFolder reads as 50 again.
  const std::uint64_t gb = location.capBytes >> 30;
  return gb == kDefaultCapGB ? 0 : gb;
}

// The sweep thread, kept so that the exit hook can stop it and wait for it. Never freed.
struct SweepControl {
  std::mutex mutex;
  std::thread thread;
  std::atomic<bool> stop{false};
};

// Kept on the heap because a static object would be destroyed during exit, and destroying a
// std::thread that is still joinable terminates the process.
SweepControl& sweepControl() {
  static SweepControl* control = new SweepControl();
  return *control;
}

// The lock is held during the join, so a second caller waits and then finds nothing left to join.
// The sweep thread must not take this mutex, or the join would never return.
void joinSweep(bool stop) {
  SweepControl& control = sweepControl();
  std::lock_guard lock(control.mutex);
  if (stop) control.stop.store(true);
  if (control.thread.joinable()) control.thread.join();
}

void atExitHook() { cleanupBeforeQuickExit(); }

std::mutex& logMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

}  // namespace data_locations_local
}  // namespace

// The newline is added before the output and the mutex covers the whole write, so lines of the
// sweep thread and of other callers of this function do not mix.
void writeLogLine(const std::string& line) {
  std::lock_guard lock(data_locations_local::logMutex());
  std::cout << (line + "\n") << std::flush;
}

const std::vector<std::string>& knownCacheSubfolders() {
  static const std::vector<std::string>* names = new std::vector<std::string>{
      "sessions", "scenes",       "bake-cache", "blender-final", "max-final", "exports",        "jobs",
      "environments", "backplates", "ShaderCache", "map-cache",   "content",   "unsaved-renders"};
  return *names;
}

fs::path localAppDataFolder() {
  const fs::path local = platform::folderVariable(platform::KnownFolder::localAppData);
  return local.empty() ? fs::path() : local / "Halvane";
}

// Trims blanks and trailing slashes, then appends the cache folder name unless the path already
// has such a name or keepAsIs is set. For example " /data/k3/ " becomes /data/k3/HalvaneCache with
// appended set. A single "/" keeps its slash, and blank text gives an empty path.
NormalizedFolder normalizeCacheFolder(std::string_view text, bool keepAsIs) {
  constexpr std::string_view blanks = " \t\r\n";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  std::string value(text.substr(first, text.find_last_not_of(blanks) - first + 1));
  while (value.size() >= 2 && value.back() == '/') value.pop_back();
  const fs::path path(value);
  if (keepAsIs || isCacheFolderName(path)) return {path, false};
  return {path / std::string(kCacheFolderName), true};
}

DefaultRoot defaultCacheRoot() {
  if (fs::path legacy = pickLegacyCacheRoot(); !legacy.empty()) return {legacy, true};
  return {data_locations_local::fallbackRoot(), false};
}

std::vector<fs::path> legacyCacheRoots() {
  // Without drive letters there is no drive scan: only the roots named by the variable count.
  std::vector<fs::path> roots;
  const std::string list = platform::environmentString("HALVANE_OLD_CACHE_ROOTS", data_locations_local::kEnvironmentBuffer);
  std::size_t pos = 0;
  // Empty items are skipped: "a;;b" gives a and b. Setting pos to end + 1 after the last item
  // moves it past the size and ends the loop.
  while (pos <= list.size() && !list.empty()) {
    std::size_t end = list.find(';', pos);
    if (end == std::string::npos) end = list.size();
    if (end > pos) roots.emplace_back(list.substr(pos, end - pos));
    pos = end + 1;
  }
  return roots;
}

// A root counts as used only if at least one known subfolder is a real directory with something in
// it; empty subfolders and links prove nothing.
bool hasKnownSubfolders(const fs::path& root) {
  if (root.empty() || !fs::is_directory(root)) return false;
  for (const std::string& name : knownCacheSubfolders()) {
    const fs::path sub = root / name;
    if (data_locations_local::isRealDirectory(sub) && data_locations_local::hasAnyEntry(sub)) return true;
  }
  return false;
}

// Picks the used root with the latest activity, which is the newest write time among the root and
// its known subfolders. A root written at 100 with a subfolder at 300 beats one at 200. On a tie
// the root listed first stays, and with no used root the result is empty.
fs::path pickLegacyCacheRoot() {
  fs::path pick;
  std::int64_t pickTime = INT64_MIN;
  for (const fs::path& root : legacyCacheRoots()) {
    if (!hasKnownSubfolders(root)) continue;
    const auto timeOf = [](const fs::path& p) -> std::optional<std::int64_t> {
      const std::optional<std::uint64_t> t = platform::lastWriteFileTime(p);
      if (!t) return std::nullopt;
      return static_cast<std::int64_t>(*t);
    };
    std::int64_t activity = timeOf(root).value_or(INT64_MIN);
    for (const std::string& name : knownCacheSubfolders()) {
      const fs::path sub = root / name;
      if (!fs::is_directory(sub)) continue;
      if (const auto t = timeOf(sub); t && *t > activity) activity = *t;
    }
    // The test for an empty pick lets a root win even when none of its times could be read and its
    // activity is still INT64_MIN.
    if (pick.empty() || activity > pickTime) {
      pick = root;
      pickTime = activity;
    }
  }
  return pick;
}

DataLocation resolveCacheFolder() {
  DataLocation location;
  std::uint32_t capGB = 0;
  if (!storageSettingsPath().empty()) {
    const StorageSettings settings = readStorageSettings();
    if (!settings.cacheFolder.empty()) {
      // The marker is looked for only when the name would be appended. A folder that carries it is
      // already a cache root under another name and is kept as it is.
      const bool wouldAppend = normalizeCacheFolder(settings.cacheFolder, false).appended;
      // A relative folder lies beside the settings file: the current folder changes with every load,
      // so it cannot be what the value is taken against.
      const fs::path base = storageSettingsPath().parent_path();
      const auto anchored = [&base](const fs::path& p) { return p.empty() || p.is_absolute() ? p : base / p; };
      const bool marked = wouldAppend && hasCacheMarker(anchored(fs::path(settings.cacheFolder)));
      const NormalizedFolder folder = normalizeCacheFolder(settings.cacheFolder, marked);
      location.path = anchored(folder.path);
      location.notCacheFolder = folder.appended;
      location.chosen = !location.path.empty();
      if (location.notCacheFolder) location.configuredPath = fs::path(settings.cacheFolder);
    }
    // The cap comes from the settings even when the folder is then replaced by the environment or
    // the fallback.
    capGB = settings.cacheCapGB;
  }
  const std::string fromEnvironment = platform::environmentString("HALVANE_CACHE_DIR", data_locations_local::kEnvironmentBuffer);
  if (!fromEnvironment.empty()) {
    // Taken literally: no trimming, no appended name. Clearing notCacheFolder keeps
    // initDataLocations from writing this override into the settings.
    location.path = fs::path(fromEnvironment);
    location.chosen = true;
    location.notCacheFolder = false;
    location.configuredPath.clear();
  }
  if (location.path.empty()) {
    const DefaultRoot root = defaultCacheRoot();
    location.path = root.path;
    location.adopted = root.adopted;
  }
  // A folder named by the environment is not probed or replaced. For the others the flags are
  // reset with the path, so the fallback is not saved and the configured folder gets another try
  // at the next start.
  if (fromEnvironment.empty() && (isOnMissingDrive(location.path) || !probeWritable(location.path))) {
    location.path = data_locations_local::fallbackRoot();
    location.chosen = false;
    location.adopted = false;
    location.notCacheFolder = false;
    location.configuredPath.clear();
  }
  location.onSystemDrive = isOnSystemDrive(location.path);
  // Widened before the shift, because 50 << 30 is 53687091200 and does not fit in 32 bits.
  location.capBytes = static_cast<std::uint64_t>(capGB == 0 ? data_locations_local::kDefaultCapGB : capGB) << 30;
  return location;
}

void initDataLocations(std::string_view who, std::vector<fs::path> logFolders) {
  player::SessionState& state = player::sessionState();
  fs::path userTemp;
  {
    std::lock_guard lock(state.mutex);
    // Tested and set under one lock, so of two concurrent callers only one goes on.
    if (state.dataLocationsInitialised) return;
    state.dataLocationsInitialised = true;
    const std::string fromEnvironment = platform::environmentString("HALVANE_USER_TEMP", data_locations_local::kEnvironmentBuffer);
    userTemp = fromEnvironment.empty() ? platform::userTempFolder() : fs::path(fromEnvironment);
    state.userTempRoot = userTemp;
    // Recorded before the temp variables are redirected below. A child process that runs this step
    // reads the original temp root from here and not the session folder of its parent.
    if (!userTemp.empty()) platform::setEnvironment("HALVANE_USER_TEMP", userTemp.string());
  }
  // Exactly "0" ends the step here: the temp root is recorded, but there is no session folder,
  // exit hook or sweep.
  if (platform::environmentValue("HALVANE_DATA_LOCATIONS") == std::optional<std::string>("0")) return;

  DataLocation location = resolveCacheFolder();
  // Remembered for the log line, since resolving again after the save can find the root in the
  // settings, where it is no longer marked as adopted.
  const bool firstAdopted = location.adopted;
  if (location.adopted && saveStorageSettings(location.path, data_locations_local::capToSave(location))) location = resolveCacheFolder();
  if (location.notCacheFolder) {
    const bool saved = saveStorageSettings(location.path, data_locations_local::capToSave(location));
    writeLogLine("DATA LOCATIONS cache folder " + data_locations_local::quotedPath(location.configuredPath) +
                 " is not a Halvane cache folder: using " + data_locations_local::quotedPath(location.path) + " (storage.ini " +
                 (saved ? "updated" : "not writable, corrected on every start") + ")");
  }
  std::error_code ec;
  // Decided before the session folder and the marker are created, so that nothing they write makes
  // an empty root look used. A path whose existence check fails counts as new too.
  const bool isNew = !fs::exists(location.path, ec) || ec || (fs::is_directory(location.path, ec) && !data_locations_local::hasAnyEntry(location.path));
  const fs::path tempFolder = player::createSessionFolder();
  ensureCacheMarker(location.path, isNew);
  if (tempFolder != userTemp) {
    // TMPDIR is the variable that programs here read; TMP and TEMP are set for the same children.
    platform::setEnvironment("TMP", tempFolder.string());
    platform::setEnvironment("TEMP", tempFolder.string());
    platform::setEnvironment("TMPDIR", tempFolder.string());
  }
  // Registered before the sweep starts, so a normal exit stops and joins that thread.
  std::atexit(data_locations_local::atExitHook);
  writeLogLine("DATA LOCATIONS who=" + platform::logSafe(who) + " cache=" + data_locations_local::quotedPath(location.path) +
               " temp=" + data_locations_local::quotedPath(tempFolder) + " cap_gb=" + platform::formatUInt(location.capBytes >> 30) +
               " system_drive=" + data_locations_local::flag(location.onSystemDrive) + " chosen=" + data_locations_local::flag(location.chosen) +
               " adopted=" + data_locations_local::flag(firstAdopted));
  if (const fs::path local = localAppDataFolder(); !local.empty()) logFolders.push_back(local / "logs");

  // The job owns its copies, because the thread outlives this call.
  auto job = std::make_unique<SweepJob>();
  job->location = location;
  job->logFolders = std::move(logFolders);
  data_locations_local::SweepControl& control = data_locations_local::sweepControl();
  std::lock_guard lock(control.mutex);
  // Assigning to a std::thread that is still joinable would terminate the process.
  if (control.thread.joinable()) return;
  // An earlier stop request leaves the flag set, and a new sweep would end at its first check.
  control.stop.store(false);
  control.thread = std::thread([job = std::move(job), &control]() mutable { dataSweep(std::move(job), &control.stop); });
}

void stopDataSweep() { data_locations_local::joinSweep(true); }

void cleanupBeforeQuickExit() {
  // The sweep looks into the temp root that holds the process temp folder: it ends first.
  data_locations_local::joinSweep(true);
  player::cleanupSessionAtExit();
}

void waitForDataSweep() { data_locations_local::joinSweep(false); }

}  // namespace k3pkg
