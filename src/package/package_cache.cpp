/*
 * Names, locates, locks and trims the folders that hold unpacked archives. The marker file carries
 * the whole protocol: its presence makes an entry complete, a lock on it shows that the entry is
 * in use, and its write time, which openPackage renews on a cache hit, ranks entries for pruning.
 * Removal and pruning therefore go through tryLock before they touch a complete entry.
 */
#include "package/package_cache.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/folders.h"
#include "platform/text.h"

namespace k3pkg {
namespace fs = std::filesystem;
namespace {
namespace package_cache_local {

constexpr std::uint64_t kStaleTicks = 864000000000ULL;  // 24 hours in 100-ns ticks

std::mutex g_probeMutex;
FreeSpaceProbe g_probe;

std::string pidText() { return platform::formatUInt(platform::currentProcessId()); }

bool hasMarker(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / kCompleteMarker, ec);
}

}  // namespace package_cache_local
}  // namespace

std::shared_ptr<CacheEntryLock> CacheEntryLock::tryLock(const fs::path& folder, Mode mode) {
  const fs::path marker = folder / kCompleteMarker;
  int code = 0;
  std::optional<platform::File> file = platform::File::tryOpen(marker, platform::File::Mode::read, code);
  if (!file) return nullptr;
  try {
    const bool locked = mode == Mode::shared ? file->lockShared(false) : file->lockExclusive(false);
    if (!locked) return nullptr;
  } catch (const platform::SystemError&) {
    return nullptr;
  }
  // Between the open and the lock another process may have moved or replaced the folder. The lock
  // would then sit on a file no longer found under this path and protect nothing here.
  if (!file->isLinkedAt(marker)) return nullptr;
  return std::make_shared<CacheEntryLock>(std::move(*file));
}

// An archive of 1,048,576 bytes gives 24 digits followed by "-1048576". A changed manifest or
// archive size leads to a different folder, so the older entry is not mistaken for it.
std::string packageCacheKey(const std::string& manifestSha256, std::uint64_t archiveSize) {
  return manifestSha256.substr(0, 24) + "-" + platform::formatUInt(archiveSize);
}

fs::path packageCacheRoot() {
  const fs::path local = platform::knownFolder(platform::KnownFolder::localAppData);
  if (!local.empty()) return local / "Halvane Player" / "cache";
  const fs::path temp = platform::userTempFolder();
  // openPackage catches this type and reports it as a PackageError.
  if (temp.empty())
    throw fs::filesystem_error("temp_directory_path", std::make_error_code(std::errc::no_such_file_or_directory));
  return temp / "Halvane Player" / "cache";
}

bool removeCacheEntry(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return true;
  // Without a marker there is nothing to lock, so such a folder goes directly. symlink_status does
  // not follow links: a link in this place is removed itself, not its target.
  if (!fs::is_directory(fs::symlink_status(folder, ec)) || !package_cache_local::hasMarker(folder)) {
    fs::remove_all(folder, ec);
    return true;
  }
  const std::shared_ptr<CacheEntryLock> lock = CacheEntryLock::tryLock(folder, CacheEntryLock::Mode::exclusive);
  if (!lock) {
    // The marker exists but cannot be locked exclusively: someone uses the entry.
    return false;
  }
  const fs::path doomed = folder.string() + ".deleting-" + package_cache_local::pidText();
  // Renaming takes the entry away from its name in one step, so no other process meets a
  // half-deleted folder that still has its marker. If the deletion is cut short, a later prune
  // recognises the rest by ".deleting-".
  if (platform::renameNoReplace(folder, doomed) != 0) return false;
  fs::remove_all(doomed, ec);
  return true;
}

void prunePackageCache(const fs::path& root, const fs::path& keep, std::int32_t keepCount) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  const std::uint64_t now = platform::fileTimeNow();
  struct Entry {
    fs::path path;
    std::uint64_t used;
  };
  std::vector<Entry> complete;
  const fs::path keepName = keep.filename();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw fs::filesystem_error("directory_iterator::operator++", root, ec);
    std::error_code typeError;
    if (!it->is_directory(typeError)) continue;
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    if (path.filename() == keepName) continue;
    if (name.find(".tmp-") != std::string::npos || name.find(".deleting-") != std::string::npos) {
      const std::optional<std::uint64_t> written = platform::lastWriteFileTime(path);
      // The first comparison keeps the unsigned subtraction from wrapping when the write time lies
      // in the future. A folder written 25 hours ago gives 900,000,000,000 ticks and is stale.
      if (written && now > *written && now - *written > package_cache_local::kStaleTicks) {
        // A folder whose marker is locked is in use by its owner (an unpack that could not be
        // moved into place); it stays.
        if (package_cache_local::hasMarker(path) && !CacheEntryLock::tryLock(path, CacheEntryLock::Mode::exclusive)) continue;
        std::error_code removeError;
        fs::remove_all(path, removeError);
      }
      continue;
    }
    if (!package_cache_local::hasMarker(path)) continue;
    // An unreadable time counts as 0, which sorts the entry last and makes it the first to go.
    complete.push_back({path, platform::lastWriteFileTime(path / kCompleteMarker).value_or(0)});
  }
  std::stable_sort(complete.begin(), complete.end(), [](const Entry& a, const Entry& b) { return a.used > b.used; });
  const std::size_t kept = static_cast<std::size_t>(std::max<std::int32_t>(keepCount, 0));
  // With keepCount 3 and five entries, those at 3 and 4 go; keep was skipped above and does not
  // count. One in use stays, and no other is removed in its place.
  for (std::size_t i = kept; i < complete.size(); ++i) removeCacheEntry(complete[i].path);
}

void setFreeSpaceProbeForTesting(FreeSpaceProbe probe) {
  std::lock_guard<std::mutex> lock(package_cache_local::g_probeMutex);
  package_cache_local::g_probe = std::move(probe);
}

std::optional<std::uint64_t> cacheFreeSpace(const fs::path& folder) {
  {
    std::lock_guard<std::mutex> lock(package_cache_local::g_probeMutex);
    // The probe runs while the mutex is held, so it must not call this function or the setter.
    if (package_cache_local::g_probe) return package_cache_local::g_probe(folder);
  }
  return platform::freeSpace(folder);
}

}  // namespace k3pkg
