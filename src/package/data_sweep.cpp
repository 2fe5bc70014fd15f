/*
 * Frees disk space in the background by trimming old logs, removing temp folders whose owners have
 * ended, deleting legacy folders and shrinking the cache root to its cap. One pass runs these
 * steps in that order on its own thread and logs the amounts freed. The loops and recursive walks
 * poll a thread-local stop flag and leave by exception, which the pass catches at its top. What
 * counts as still in use is decided by owner locks, in-use markers and open log files, and such
 * data is left in place.
 */
#include "package/data_sweep.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "package/in_use_markers.h"
#include "package/session_folder.h"
#include "package/storage_settings.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace k3pkg {
namespace fs = std::filesystem;

namespace {
namespace data_sweep_local {

// File times here count units of 100 ns, so ten million make a second.
constexpr std::uint64_t kTicksPerSecond = 10000000ULL;
constexpr std::uint64_t kTempGraceTicks = 600 * kTicksPerSecond;
constexpr int kLogDays = 7;
// 50 MiB, the limit for the logs of one folder.
constexpr std::uint64_t kLogBytes = 52428800ULL;

// The stop flag of the sweep running on this thread; other threads never stop.
thread_local const std::atomic<bool>* t_stop = nullptr;

// Thrown to leave nested loops and recursion at once; dataSweep catches it.
struct SweepStopped {};

// Does nothing on a thread that runs no sweep, so the public functions can be called elsewhere
// without this exception. Relaxed order is enough because the flag publishes no other data.
void checkStop() {
  if (t_stop && t_stop->load(std::memory_order_relaxed)) throw SweepStopped{};
}

// Describes a link itself and not its target, which keeps sizes and deletions inside the folder
// being swept.
std::optional<struct stat> linkStatus(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool isRealDirectory(const fs::path& path) {
  const auto st = linkStatus(path);
  return st && S_ISDIR(st->st_mode);
}

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The player's own log files: the ".log" and ".events.jsonl" files of its runs, and the updater's
// "update.log" and installer logs, which end in ".log" too.
bool isPlayerLogFile(std::string_view name) { return endsWith(name, ".log") || endsWith(name, ".events.jsonl"); }

// Direct entries of a folder; nothing when it cannot be listed.
std::optional<std::vector<fs::path>> listFolder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    entries.push_back(it->path());
  }
  return entries;
}

// An empty folder goes with a single rmdir. Only "not empty" leads to the recursive removal; other
// errors, such as missing rights, count as failure. There is no stop check in here, so a removal
// once begun is not cut short by a stop request.
bool removeFolderTree(const fs::path& folder) {
  if (::rmdir(folder.c_str()) == 0) return true;
  if (errno != ENOTEMPTY && errno != EEXIST) return false;
  std::error_code ec;
  fs::remove_all(folder, ec);
  return !ec;
}

// An unreadable time becomes the smallest value and so sorts as the oldest.
std::int64_t signedTime(const fs::path& path) {
  const std::optional<std::uint64_t> t = platform::lastWriteFileTime(path);
  return t ? static_cast<std::int64_t>(*t) : INT64_MIN;
}

// Rounds down: anything under 1 MiB is shown as 0.
std::string mebibytes(std::uint64_t bytes) { return platform::formatUInt(bytes >> 20); }

// A running player keeps the log files it writes open without delete sharing: those stay.
void deleteLogUnlessInUse(const fs::path& file) {
  if (!platform::isHeldOpen(file)) ::unlink(file.c_str());
}

// A subset of knownCacheSubfolders: "content" and "unsaved-renders" are left out, so the cap does
// not delete from them.
const std::vector<std::string>& capSubfolders() {
  static const std::vector<std::string>* names =
      new std::vector<std::string>{"sessions", "scenes", "bake-cache",   "blender-final", "max-final", "exports",
                                   "jobs",     "environments", "backplates", "ShaderCache",  "map-cache"};
  return *names;
}

struct CapCandidate {
  fs::path path;
  std::int64_t time = INT64_MIN;
};

}  // namespace data_sweep_local
}  // namespace

// Prefers the root recorded at start-up, because the temp variables of this process may since
// point at its own session folder.
fs::path userTempFolder() {
  {
    player::SessionState& state = player::sessionState();
    std::lock_guard lock(state.mutex);
    if (!state.userTempRoot.empty()) return state.userTempRoot;
  }
  const fs::path temp = platform::userTempFolder();
  return temp.empty() ? fs::path(".") : temp;
}

// Deletes logs in two steps, first by age and then by total size, looking only at direct entries
// that are regular files with a log name. Files that are held open stay.
void trimFolder(const fs::path& folder, int days, std::uint64_t maxBytes) {
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return;
  const std::uint64_t now = platform::fileTimeNow();
  // For 7 days this is 604800 seconds, or 6048000000000 ticks.
  const std::uint64_t maxAge = static_cast<std::uint64_t>(days) * 24 * 3600 * data_sweep_local::kTicksPerSecond;
  struct Kept {
    fs::path path;
    std::uint64_t time;
    std::uint64_t size;
  };
  std::vector<Kept> kept;
  const std::optional<std::vector<fs::path>> entries = data_sweep_local::listFolder(folder);
  if (!entries) return;
  for (const fs::path& entry : *entries) {
    data_sweep_local::checkStop();
    if (!data_sweep_local::isPlayerLogFile(entry.filename().string())) continue;
    const auto st = data_sweep_local::linkStatus(entry);
    if (!st || !S_ISREG(st->st_mode)) continue;
    const std::optional<std::uint64_t> time = platform::lastWriteFileTime(entry);
    if (!time) continue;
    // The first test guards the unsigned subtraction: a file dated in the future would otherwise
    // wrap to a huge age and be deleted.
    if (now > *time && now - *time > maxAge) {
      data_sweep_local::deleteLogUnlessInUse(entry);
    } else {
      kept.push_back({entry, *time, static_cast<std::uint64_t>(st->st_size)});
    }
  }
  // Newest first, so the size limit falls on the oldest files.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.time > b.time; });
  std::uint64_t sum = 0;
  for (const Kept& file : kept) {
    // Deleted files stay in the sum, so everything older than the first file over the limit goes
    // as well. With a limit of 50 MiB and sizes of 30, 15, 10 and 2, the sums are 30, 45, 55 and
    // 57, and the last two are deleted.
    sum += file.size;
    if (sum > maxBytes) data_sweep_local::deleteLogUnlessInUse(file.path);
  }
}

// Removes folders left behind by ended processes and returns the bytes freed. The process's own
// folder is skipped by path, before its owner file is looked at.
std::uint64_t sweepTempRoot(const fs::path& root) {
  fs::path own;
  {
    player::SessionState& state = player::sessionState();
    std::lock_guard lock(state.mutex);
    own = state.processTempFolder;
  }
  const std::optional<std::vector<fs::path>> entries = data_sweep_local::listFolder(root);
  if (!entries) return 0;
  std::uint64_t freed = 0;
  const std::uint64_t now = platform::fileTimeNow();
  for (const fs::path& entry : *entries) {
    data_sweep_local::checkStop();
    if (!data_sweep_local::isRealDirectory(entry)) continue;
    if (!own.empty() && entry.lexically_normal() == own.lexically_normal()) continue;
    const fs::path ownerPath = entry / ".owner";
    std::optional<platform::File> ownerLock;
    if (data_sweep_local::linkStatus(ownerPath)) {
      // Its owner has ended only when its lock can be taken; held until the folder is gone.
      ownerLock = claimEndedOwner(ownerPath);
      if (!ownerLock) continue;
      ::unlink(ownerPath.c_str());
    } else {
      // Without an owner file the folder may belong to a process that is just starting, so it must
      // be at least ten minutes old. An unreadable or future time leaves it alone.
      const std::optional<std::uint64_t> time = platform::lastWriteFileTime(entry);
      if (!time || *time > now || now - *time < data_sweep_local::kTempGraceTicks) continue;
    }
    // Measured before the removal; a folder that is only partly removed adds nothing to the
    // result.
    const std::uint64_t size = folderSize(entry);
    if (data_sweep_local::removeFolderTree(entry)) freed += size;
  }
  return freed;
}

std::vector<fs::path> legacyLocations() {
  std::vector<fs::path> result;
  const fs::path local = localAppDataFolder();
  if (!local.empty()) {
    for (const char* name : {"files", "ShaderCache", "recovery", "card-thumbnails"}) result.push_back(local / name);
    result.push_back(local.parent_path() / "Halvane Player" / "cache");
    for (const char* name : {"files", "ShaderCache"}) result.push_back(local.parent_path() / "K3 Orlento" / name);
  }
  const fs::path temp = userTempFolder();
  const std::string upperTemp = platform::asciiUpper(temp.string());
  const fs::path cacheRoot = resolveCacheFolder().path;
  const std::string upperCacheTemp = cacheRoot.empty() ? std::string() : platform::asciiUpper((cacheRoot / "temp").string());
  // Compares by prefix in upper case. With the cache root /data/HalvaneCache, a temp folder
  // /data/HalvaneCache/temp/x starts with /DATA/HALVANECACHE/TEMP and is taken as a process temp
  // folder, so no legacy names below it are listed.
  const bool isProcessTemp = (!upperCacheTemp.empty() && upperTemp.compare(0, upperCacheTemp.size(), upperCacheTemp) == 0) ||
                             upperTemp.find("HALVANE-TEMP") != std::string::npos;
  if (!isProcessTemp) {
    for (const char* name : {"card-thumbnails", "jobs", "environments", "backplates", "files", "scenes"})
      result.push_back(temp / "Halvane" / name);
  }
  return result;
}

// Adds up the regular files below a folder without following links. An error ends the walk early
// with the sum so far, so the result can be too low.
std::uint64_t folderSize(const fs::path& folder, const fs::path& excluded) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    data_sweep_local::checkStop();
    if (!excluded.empty() && it->path() == excluded) {
      // Skipping the entry alone would still let the iterator descend into it.
      it.disable_recursion_pending();
      continue;
    }
    const auto st = data_sweep_local::linkStatus(it->path());
    if (st && S_ISREG(st->st_mode)) total += static_cast<std::uint64_t>(st->st_size);
  }
  return total;
}

// Returns true only when the path is gone at the end, which includes one that was already missing.
// The in-use test is repeated at every level, so a folder in use deep in the tree stays, together
// with all its parents, while its siblings are deleted.
bool deleteTree(const fs::path& path) {
  data_sweep_local::checkStop();
  const auto st = data_sweep_local::linkStatus(path);
  if (!st) return errno == ENOENT || errno == ENOTDIR;
  if (S_ISLNK(st->st_mode)) return ::unlink(path.c_str()) == 0;  // the link itself, never its target
  if (S_ISDIR(st->st_mode)) {
    if (isFolderInUse(path)) return false;
    const std::optional<std::vector<fs::path>> entries = data_sweep_local::listFolder(path);
    if (!entries) return false;
    bool all = true;
    // The call stands before the && on purpose: the other way round, the first failure would skip
    // all remaining entries.
    for (const fs::path& entry : *entries) all = deleteTree(entry) && all;
    return all && ::rmdir(path.c_str()) == 0;
  }
  return ::unlink(path.c_str()) == 0;
}

std::uint64_t deleteMeasured(const fs::path& path) {
  const auto st = data_sweep_local::linkStatus(path);
  const bool isFolder = st && S_ISDIR(st->st_mode);
  std::uint64_t size = 0;
  if (isFolder) {
    size = folderSize(path);
  } else if (st && S_ISREG(st->st_mode)) {
    size = static_cast<std::uint64_t>(st->st_size);
  }
  if (deleteTree(path)) return st ? size : 0;
  if (!isFolder) return 0;
  // After a partial deletion the folder is measured again: 100 bytes before and 30 left count as
  // 70 freed. If it grew meanwhile the result is 0, not a wrapped number.
  const std::uint64_t left = folderSize(path);
  return left < size ? size - left : 0;
}

// Deletes the oldest entries of the cap subfolders until the root fits its cap, and returns the
// bytes freed. The root must be recognised as a cache folder first, otherwise a wrongly configured
// path could lose unrelated data.
std::uint64_t enforceCacheCap(const DataLocation& location) {
  const fs::path& root = location.path;
  if (!isCacheRoot(root)) {
    writeLogLine("DATA CAP skipped: not a Halvane cache folder (no HalvaneCache name, no " +
                 std::string(kCacheMarkerName) + ") \"" + platform::logSafe(root.string()) + "\"");
    return 0;
  }
  // The cap is the cap of the whole root: everything below it counts, also the data that the cap
  // never deletes (the content store, temp folders, recovery records).
  const std::uint64_t total = folderSize(root, root / "temp") + folderSize(root / "temp");
  if (total <= location.capBytes) return 0;

  std::vector<data_sweep_local::CapCandidate> candidates;
  for (const std::string& name : data_sweep_local::capSubfolders()) {
    const std::optional<std::vector<fs::path>> entries = data_sweep_local::listFolder(root / name);
    if (!entries) continue;
    for (const fs::path& entry : *entries) {
      data_sweep_local::checkStop();
      // A folder under "sessions" that carries the session marker is itself one candidate; without
      // the marker it is opened up one level.
      if (name == "sessions" && data_sweep_local::isRealDirectory(entry) && !data_sweep_local::linkStatus(entry / std::string(kSessionMarkerName))) {
        // A container of sessions: its own entries are the candidates.
        if (const auto inner = data_sweep_local::listFolder(entry)) {
          for (const fs::path& session : *inner) candidates.push_back({session, data_sweep_local::signedTime(session)});
        }
        continue;
      }
      candidates.push_back({entry, data_sweep_local::signedTime(entry)});
    }
  }
  // Oldest first.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const data_sweep_local::CapCandidate& a, const data_sweep_local::CapCandidate& b) { return a.time < b.time; });
  std::uint64_t remaining = total;
  std::uint64_t freed = 0;
  for (const data_sweep_local::CapCandidate& candidate : candidates) {
    // Checked before each deletion, so it stops as soon as the root fits. With a cap of 50, a
    // total of 57 and candidates of 4, 5 and 6, the first two go, 48 remains and the third is
    // kept.
    if (remaining <= location.capBytes) break;
    data_sweep_local::checkStop();
    if (isFolderInUse(candidate.path)) continue;
    const std::uint64_t n = deleteMeasured(candidate.path);
    // Sizes may have changed since the total was taken, so the subtraction stops at 0.
    remaining = n > remaining ? 0 : remaining - n;
    freed += n;
  }
  return freed;
}

void dataSweep(std::unique_ptr<SweepJob> job, const std::atomic<bool>* stop) {
  data_sweep_local::t_stop = stop;
  // An exception that left the thread function would terminate the process, so everything is
  // caught below.
  try {
    for (const fs::path& folder : job->logFolders) trimFolder(folder, data_sweep_local::kLogDays, data_sweep_local::kLogBytes);
    std::uint64_t tempFreed = sweepTempRoot(userTempFolder() / "Halvane-temp");
    if (!job->location.path.empty()) tempFreed += sweepTempRoot(job->location.path / "temp");
    std::uint64_t legacyFreed = 0;
    std::uint64_t capFreed = 0;
    // Legacy folders and the cache are shared between instances, so they are touched only when no
    // other one runs. The temp sweep above needs no such test, as it checks each folder's owner.
    if (!isAnotherInstanceRunning()) {
      for (const fs::path& folder : legacyLocations()) {
        data_sweep_local::checkStop();
        if (data_sweep_local::isRealDirectory(folder)) legacyFreed += deleteMeasured(folder);
      }
      capFreed = enforceCacheCap(job->location);
    }
    // A last check, so that a sweep asked to stop by now writes no summary.
    data_sweep_local::checkStop();
    writeLogLine("DATA SWEEP temp_mb=" + data_sweep_local::mebibytes(tempFreed) + " legacy_mb=" + data_sweep_local::mebibytes(legacyFreed) +
                 " cap_mb=" + data_sweep_local::mebibytes(capFreed));
  } catch (...) {
    // Stopped, or a failure of the file-system layer: the sweep ends without its line.
  }
  // Reset for callers that run the sweep on a thread of their own, where later calls must not look
  // at a flag that may be gone.
  data_sweep_local::t_stop = nullptr;
}

}  // namespace k3pkg
