#pragma once

// The package cache: the per-user root, entry locks and pruning. An entry in use is marked by a
// shared lock on its ".complete" marker; pruning and replacing take the exclusive lock without
// waiting and leave entries in use alone.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/files.h"

namespace k3pkg {

inline constexpr const char* kCompleteMarker = ".complete";

// A lock on a cache entry's marker, released when destroyed.
class CacheEntryLock {
 public:
  enum class Mode { shared, exclusive };
  // Locks folder/.complete without waiting; nothing when the marker is missing, cannot be opened,
  // is locked the other way by someone else, or was replaced while the lock was taken.
  static std::shared_ptr<CacheEntryLock> tryLock(const std::filesystem::path& folder, Mode mode);
  explicit CacheEntryLock(platform::File marker) : marker_(std::move(marker)) {}

 private:
  platform::File marker_;
};

// "<first 24 digits of the manifest digest>-<archive size>".
std::string packageCacheKey(const std::string& manifestSha256, std::uint64_t archiveSize);

// <local application data>/Halvane Player/cache, else the same below the user's temp folder.
std::filesystem::path packageCacheRoot();

// Removes ".tmp-" and ".deleting-" folders older than 24 hours and all but the keepCount most
// recently used complete entries other than keep; entries in use are skipped.
void prunePackageCache(const std::filesystem::path& root, const std::filesystem::path& keep, std::int32_t keepCount);

// Removes a cache entry folder unless it is in use: renamed to "<folder>.deleting-<pid>" under the
// exclusive lock first when it is complete. Returns false when the entry is in use and was kept.
bool removeCacheEntry(const std::filesystem::path& folder);

// Free bytes on the volume of a folder; replaceable for tests (an empty function restores the
// real probe).
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
void setFreeSpaceProbeForTesting(FreeSpaceProbe probe);
std::optional<std::uint64_t> cacheFreeSpace(const std::filesystem::path& folder);

}  // namespace k3pkg
