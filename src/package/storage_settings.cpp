/*
 * Reads and writes the storage settings file and decides which folders may serve as the cache
 * root. Saving first brings the file to UTF-16LE and then writes the keys one after the other. A
 * folder is recognised by its name, by the legacy default path or by its marker file. Whether it
 * can be written is found by creating, replacing and deleting small files in it, and the answer is
 * remembered for the process under a mutex.
 */
#include "package/storage_settings.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>

#include "package/data_locations.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/ini.h"
#include "platform/text.h"

namespace k3pkg {
namespace fs = std::filesystem;

namespace {
namespace storage_settings_local {

constexpr std::string_view kSection = "storage";
constexpr std::string_view kProbeName = ".halvane-rewrite-probe";
constexpr std::string_view kProbeNewName = ".halvane-rewrite-probe.new";

// --- Profile access (the storage settings file) -------------------------------------------------

constexpr std::size_t kFolderBufferChars = 32768;

std::string profileReadString(const fs::path& file, std::string_view key) {
  return platform::iniReadString(file, kSection, key, "", kFolderBufferChars);
}

// The platform call reports 0 for success; here that becomes true.
bool profileWriteString(const fs::path& file, std::string_view key, std::string_view value) {
  return platform::iniWriteString(file, kSection, key, value, platform::IniEncoding::utf16LeBom) == 0;
}

// --- Text conversion ---------------------------------------------------------------------------

// Windows-1252, the ANSI code page of files written by other programs: 0x80..0x9F differ from Latin-1.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Each byte gives exactly one UTF-16 unit and no input is rejected. Only 0x80..0x9F go through the
// table: 0x80 becomes 0x20AC, while 0xE9 stays 0x00E9.
std::u16string decodeAnsi(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : static_cast<char16_t>(b));
  }
  return out;
}

// The mark FF FE comes first, then each unit with its low byte first: "A" (0x0041) gives FF FE 41
// 00. Empty text still gives the two mark bytes.
std::string utf16LeBytes(std::u16string_view text) {
  std::string out;
  out.reserve(2 + text.size() * 2);
  out.push_back(static_cast<char>(0xFF));
  out.push_back(static_cast<char>(0xFE));
  for (const char16_t u : text) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// The folder without trailing separators, lexically normal ("/a/b/" and "/a/./b" give "/a/b").
fs::path trimmedNormal(const fs::path& folder) {
  // Normalising keeps a trailing separator, and with one the filename of the path would be empty.
  // The size test in the loop below keeps the root "/" from shrinking to nothing.
  std::string text = folder.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

// stat follows links, so a link to a regular file counts; a path that cannot be examined does not.
bool isRegularFile(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The mutex guards the map from a folder's normal path text to its probe answer.
struct ProbeCache {
  std::mutex mutex;
  std::map<std::string, bool> results;
};

// Never freed: the data sweep may still ask while the process exits.
ProbeCache& probeCache() {
  static ProbeCache* cache = new ProbeCache();
  return *cache;
}

// Goes through the same steps as a safe rewrite: write a new file, rename it over an existing one,
// delete the result. A folder that lets files be created but not replaced or deleted therefore
// fails.
bool runProbe(const fs::path& folder) {
  const fs::path probe = folder / std::string(kProbeName);
  const fs::path probeNew = folder / std::string(kProbeNewName);
  int error = 0;
  {
    std::optional<platform::File> file = platform::File::tryOpen(probeNew, platform::File::Mode::createTruncate, error);
    if (!file) return false;
    try {
      file->write("probe");
    } catch (const std::exception&) {
      // The probe goes on: the rename and delete below decide, as the folder's way of writing does.
    }
  }
  bool ok = false;
  {
    // The target is created beforehand so that the rename has to replace a file. The inner scope
    // drops the handle before that rename.
    std::optional<platform::File> file = platform::File::tryOpen(probe, platform::File::Mode::createTruncate, error);
    ok = file.has_value();
  }
  ok = ok && platform::renameReplace(probeNew, probe) == 0;
  if (ok) {
    std::error_code ec;
    // remove returns false without an error when there was nothing to delete, so both the result
    // and ec are tested.
    ok = fs::remove(probe, ec) && !ec;
  }
  // Either name may be left over, depending on the step that failed, so both are removed.
  if (!ok) {
    std::error_code ignored;
    fs::remove(probeNew, ignored);
    fs::remove(probe, ignored);
  }
  return ok;
}

}  // namespace storage_settings_local
}  // namespace

// The empty case is kept apart because joining an empty path would give the relative folder
// "Halvane" in the current directory.
fs::path appDataFolder() {
  const fs::path appData = platform::folderVariable(platform::KnownFolder::roamingAppData);
  return appData.empty() ? fs::path() : appData / "Halvane";
}

fs::path storageSettingsPath() {
  const fs::path folder = appDataFolder();
  return folder.empty() ? fs::path() : folder / "storage.ini";
}

StorageSettings readStorageSettings() {
  StorageSettings settings;
  const fs::path file = storageSettingsPath();
  if (file.empty()) return settings;
  settings.cacheFolder = storage_settings_local::profileReadString(file, "cacheFolder");
  settings.cacheCapGB = platform::iniReadUInt(file, storage_settings_local::kSection, "cacheCapGB", 0);
  return settings;
}

// An unset application data folder gives false. The result of creating the folder is not needed:
// if the folder is missing, the conversion cannot create its partial file and returns false before
// either key is written.
bool saveStorageSettings(const fs::path& cacheFolder, std::uint64_t capGB) {
  const fs::path file = storageSettingsPath();
  if (file.empty()) return false;
  platform::createDirectories(file.parent_path());
  if (!convertIniToUtf16(file)) return false;
  if (!storage_settings_local::profileWriteString(file, "cacheFolder", cacheFolder.string())) return false;
  return storage_settings_local::profileWriteString(file, "cacheCapGB", capGB == 0 ? std::string() : platform::formatUInt(capGB));
}

// Detects the present encoding, decodes the text and replaces the file in one rename. A missing
// file ends up holding just the byte-order mark.
bool convertIniToUtf16(const fs::path& file) {
  std::string bytes;
  try {
    bytes = platform::readFile(file, 64u << 20);
  } catch (const std::exception&) {
    bytes.clear();  // missing or unreadable: counts as empty
  }
  // An already converted file returns here, so repeated saves do not rewrite it for the encoding.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE)
    return true;
  std::u16string text;
  // The order matters. The UTF-8 mark is cut off so that it does not become part of the text, and
  // Windows-1252 comes last because it accepts any bytes. A file ending in a lone 0xE9 is not
  // valid UTF-8 and so takes the last branch.
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    text = platform::utf8ToUtf16(std::string_view(bytes).substr(3));
  } else if (platform::isValidUtf8(bytes)) {
    text = platform::utf8ToUtf16(bytes);
  } else {
    text = storage_settings_local::decodeAnsi(bytes);
  }
  // The partial file lies beside the original, which keeps the rename on one file system. The
  // original stays as it was until that rename succeeds.
  fs::path partial = file;
  partial += ".partial";
  try {
    platform::File out = platform::File::open(partial, platform::File::Mode::createTruncate);
    out.write(storage_settings_local::utf16LeBytes(text));
  } catch (const std::exception&) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    return false;
  }
  if (platform::renameReplace(partial, file) != 0) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    return false;
  }
  return true;
}

// Compares only the last path component, ignoring case: "/x/halvanecache/" matches.
bool isCacheFolderName(const fs::path& folder) {
  return platform::equalsIgnoreCase(storage_settings_local::trimmedNormal(folder).filename().string(), kCacheFolderName);
}

// Compares the whole path, ignoring case. Without a base folder the answer is no, since the
// comparison would otherwise be with the relative path "Cache".
bool isLegacyDefaultCache(const fs::path& folder) {
  const fs::path base = localAppDataFolder();
  if (base.empty() || folder.empty()) return false;
  return platform::equalsIgnoreCase(storage_settings_local::trimmedNormal(folder).string(), storage_settings_local::trimmedNormal(base / "Cache").string());
}

// The empty test keeps an empty path from finding a marker in the current directory.
bool hasCacheMarker(const fs::path& folder) {
  return !folder.empty() && storage_settings_local::isRegularFile(folder / std::string(kCacheMarkerName));
}

bool isCacheRoot(const fs::path& folder) {
  if (folder.empty()) return false;
  return isCacheFolderName(folder) || isLegacyDefaultCache(folder) || hasCacheMarker(folder);
}

// An existing folder that fails the name and legacy tests is not claimed: it gets false and no
// marker. newFolder lifts that limit for a folder of any name.
bool ensureCacheMarker(const fs::path& folder, bool newFolder) {
  if (folder.empty() || hasCacheMarker(folder)) return true;
  if (!newFolder && !isCacheFolderName(folder) && !isLegacyDefaultCache(folder)) return false;
  const fs::path marker = folder / std::string(kCacheMarkerName);
  int error = 0;
  std::optional<platform::File> file = platform::File::tryOpen(marker, platform::File::Mode::createNew, error);
  // The marker can appear between the check above and this creation, for instance from another
  // process. EEXIST therefore counts as success.
  if (!file) return error == EEXIST;
  try {
    file->write(kCacheMarkerText);
  } catch (const std::exception&) {
    // A cut-off marker would mark the folder with a wrong text: take it away again.
    file->close();
    std::error_code ignored;
    fs::remove(marker, ignored);
    return false;
  }
  return true;
}

// Empty and network paths get true without a probe and without a cache entry.
bool probeWritable(const fs::path& folder) {
  if (folder.empty() || isNetworkPath(folder)) return true;
  // Paths here tell letter case apart, so the key is the normal path as it stands.
  const std::string key = folder.lexically_normal().string();
  storage_settings_local::ProbeCache& cache = storage_settings_local::probeCache();
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.results.find(key); it != cache.results.end()) return it->second;
  }
  // A path that is not an existing directory also gets true without a probe, and that answer is
  // cached like a probed one.
  const bool result = !storage_settings_local::isDirectory(folder) || storage_settings_local::runProbe(folder);
  std::lock_guard lock(cache.mutex);
  cache.results[key] = result;
  return result;
}

// The two prefixes, as in "//server/share", are judged from the text alone. Other paths are looked
// up on the file system only when absolute; relative ones give false.
bool isNetworkPath(const fs::path& path) {
  const std::string text = path.string();
  if (text.rfind("//", 0) == 0 || text.rfind("\\\\", 0) == 0) return true;
  return path.is_absolute() && platform::isNetworkFileSystem(path);
}

bool isOnMissingDrive(const fs::path& path) {
  // There are no drive letters here: every absolute path names a place on a mounted file system.
  (void)path;
  return false;
}

bool isOnSystemDrive(const fs::path& path) { return path.is_absolute() && platform::isOnRootFileSystem(path); }

// The next probeWritable call for a folder then tests it again.
void clearProbeCacheForTesting() {
  storage_settings_local::ProbeCache& cache = storage_settings_local::probeCache();
  std::lock_guard lock(cache.mutex);
  cache.results.clear();
}

}  // namespace k3pkg
