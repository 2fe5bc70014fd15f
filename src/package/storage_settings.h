#pragma once

// Storage settings ("storage.ini", section "storage": cacheFolder and cacheCapGB), the marker file
// ".halvane-cache" that identifies a cache root, the rule that tells whether a folder is a cache
// root, the write probe, and the file-system tests (network, missing, system).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace k3pkg {

inline constexpr std::string_view kCacheMarkerName = ".halvane-cache";
inline constexpr std::string_view kCacheMarkerText =
    "Halvane cache folder. Clear cache, the size cap and uninstall delete only Halvane's own subfolders here.\r\n";
inline constexpr std::string_view kCacheFolderName = "HalvaneCache";

// "Halvane" in the folder named by APPDATA, and "storage.ini" in it; empty when APPDATA is unset or empty.
std::filesystem::path appDataFolder();
std::filesystem::path storageSettingsPath();

// The two keys as read from the storage settings (cacheFolder: empty when absent; cacheCapGB: 0
// when absent, empty or not a number).
struct StorageSettings {
  std::string cacheFolder;
  std::uint32_t cacheCapGB = 0;
};
StorageSettings readStorageSettings();

// Writes both keys (a cap of 0 as an empty value); true when both were written.
bool saveStorageSettings(const std::filesystem::path& cacheFolder, std::uint64_t capGB);

// True when the file is, or has been rewritten as, UTF-16LE with a byte-order mark.
bool convertIniToUtf16(const std::filesystem::path& file);

bool isCacheFolderName(const std::filesystem::path& folder);
bool isLegacyDefaultCache(const std::filesystem::path& folder);
// The cache-folder rule: the name, the legacy default, or the marker file.
bool isCacheRoot(const std::filesystem::path& folder);
bool hasCacheMarker(const std::filesystem::path& folder);

// True when the marker is present afterwards (or the folder path is empty).
bool ensureCacheMarker(const std::filesystem::path& folder, bool newFolder);

// True when the folder may be used as the cache root; probed at most once per folder per process.
bool probeWritable(const std::filesystem::path& folder);

bool isNetworkPath(const std::filesystem::path& path);
bool isOnMissingDrive(const std::filesystem::path& path);
bool isOnSystemDrive(const std::filesystem::path& path);

// Empties the probe cache: for tests.
void clearProbeCacheForTesting();

}  // namespace k3pkg
