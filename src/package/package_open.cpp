#include "package/package_open.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include "package/manifest.h"
#include "package/manifest_lookup.h"
#include "package/package_cache.h"
#include "package/package_error.h"
#include "package/sha256.h"
#include "package/zip_reader.h"
#include "platform/checked.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace k3pkg {
namespace fs = std::filesystem;
namespace {
namespace package_open_local {

void status(const OpenOptions& options, const char* text) {
  if (options.onStatus) options.onStatus(text);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(platform::steadyNow() - start).count();
}

// The manifest of these bytes: the caller's, when it read the same bytes, else parsed here.
Manifest manifestOf(const std::string& bytes, const std::string& digest, const OpenOptions& options) {
  if (options.parsedManifest && options.parsedManifest->sha256 == digest) return options.parsedManifest->manifest;
  return parseManifest(bytes);
}

[[noreturn]] void damaged(const std::string& path, const std::string& what) {
  throw PackageError("The package is damaged: " + path + what, kCorruptFile);
}

[[noreturn]] void missing(const std::string& path) {
  throw PackageError("The package is incomplete: " + path + " is missing.", kMissingFile);
}

// Removes the temporary folder of an unpack unless dismissed.
class TempFolderGuard {
 public:
  explicit TempFolderGuard(fs::path folder) : folder_(std::move(folder)) {}
  ~TempFolderGuard() {
    if (!folder_.empty()) {
      std::error_code ec;
      fs::remove_all(folder_, ec);
    }
  }
  void dismiss() { folder_.clear(); }

 private:
  fs::path folder_;
};

void checkFreeSpace(const Manifest& manifest, const fs::path& root) {
  const std::uint64_t total = manifest.totalBytes();
  std::uint64_t need = 0;
  // A total so large that the margin would wrap can never fit, whatever the volume reports.
  const bool wraps = !platform::checkedAdd(total, kUnpackMarginBytes, need);
  const std::optional<std::uint64_t> free = wraps ? std::optional<std::uint64_t>(0) : cacheFreeSpace(root);
  if (!free) return;
  if (wraps || *free < need)
    throw PackageError("Not enough free disk space to open this package: it needs " +
                           platform::formatUInt(total / 1048576 + kUnpackMarginBytes / 1048576) + " MB in " +
                           pathText(root) + ".",
                       kDiskFull);
}

// Every listed file must be in the archive, stored, with the listed size, before anything is written.
std::vector<const ZipEntry*> checkArchiveEntries(const Manifest& manifest, const ZipReader& zip) {
  std::vector<const ZipEntry*> entries;
  entries.reserve(manifest.files.size());
  for (const ManifestFile& f : manifest.files) {
    const ZipEntry* e = zip.find(f.path);
    if (!e) missing(f.path);
    if (e->method != 0)
      throw PackageError("Compressed package entry (publish again with Halvane): " + f.path, kUnsupported);
    if (e->size != f.bytes) damaged(f.path, " size does not match the manifest.");
    entries.push_back(e);
  }
  return entries;
}

// The marker's content: {"source":"<package path with forward slashes>"}.
void writeMarker(const fs::path& folder, const fs::path& packagePath) {
  std::string source = packagePath.string();
  for (char& c : source)
    if (c == '\\') c = '/';
  int code = 0;
  std::optional<platform::File> marker =
      platform::File::tryOpen(folder / kCompleteMarker, platform::File::Mode::createTruncate, code);
  if (!marker) return;
  try {
    marker->write("{\"source\":\"" + source + "\"}");
  } catch (const platform::SystemError&) {
    // A marker that could not be written leaves the entry incomplete; the next open replaces it.
  }
}

// "<key>.tmp-<pid>"; when this process still works from a copy of that name (its entry was in use
// by another process when it was unpacked), a numbered name beside it, so that copy is not lost.
fs::path temporaryFolderFor(const fs::path& root, const std::string& cacheKey) {
  const std::string base = cacheKey + ".tmp-" + platform::formatUInt(platform::currentProcessId());
  fs::path temp = root / base;
  for (int n = 1; n < 1000; ++n) {
    std::error_code ec;
    if (!fs::exists(temp / kCompleteMarker, ec) || CacheEntryLock::tryLock(temp, CacheEntryLock::Mode::exclusive))
      return temp;
    temp = root / (base + "-" + platform::formatInt(n));
  }
  return temp;
}

struct Unpacked {
  fs::path contentFolder;
  std::shared_ptr<CacheEntryLock> lock;
  std::uint64_t bytes = 0;
};

Unpacked unpackArchive(const Manifest& manifest, const ZipReader& zip, const ZipEntry& manifestEntry,
                       const fs::path& root, const fs::path& entryFolder, const std::string& cacheKey,
                       const fs::path& packagePath, const OpenOptions& options) {
  const std::vector<const ZipEntry*> entries = checkArchiveEntries(manifest, zip);
  platform::createDirectories(root);
  checkFreeSpace(manifest, root);

  std::error_code ec;
  const bool entryWasComplete = fs::exists(entryFolder / kCompleteMarker, ec);
  const fs::path temp = temporaryFolderFor(root, cacheKey);
  fs::remove_all(temp, ec);
  platform::createDirectoriesOrThrow(temp);
  TempFolderGuard guard(temp);

  status(options, "Unpacking project");
  Unpacked result;
  const std::uint64_t total = manifest.totalBytes();
  std::uint64_t before = 0;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const ManifestFile& f = manifest.files[i];
    // The parser let only safe relative paths through; check again before writing anything.
    if (!isSafeRelativePath(f.path)) requireSafePath(f.path, "file");
    const fs::path target = temp / fs::path(f.path);
    const std::string digest = zip.extract(*entries[i], target, [&](std::uint64_t done, std::uint64_t) {
      if (options.onProgress) options.onProgress(before + done, total);
    });
    if (digest != f.sha256) damaged(f.path, " does not match its SHA-256.");
    if (f.writeTime != 0) platform::setLastWriteFileTime(target, f.writeTime);
    before += f.bytes;
    result.bytes += f.bytes;
  }
  zip.extract(manifestEntry, temp / "manifest.json", {});
  writeMarker(temp, packagePath);
  // Another process that opened the same package at the same time may have put its copy in place
  // meanwhile: that complete entry serves this open too, and this copy goes.
  if (!entryWasComplete && fs::exists(entryFolder / kCompleteMarker, ec)) {
    if (std::shared_ptr<CacheEntryLock> lock = CacheEntryLock::tryLock(entryFolder, CacheEntryLock::Mode::shared)) {
      try {
        verifyPackageFiles(manifest, entryFolder, false, OpenOptions{});
        result.lock = std::move(lock);
        result.contentFolder = entryFolder;
        return result;  // the guard removes this copy
      } catch (const PackageError&) {
        // Not a whole copy after all: this one replaces it as usual.
      }
    }
  }
  // Taken before the move into place: the lock goes with the folder.
  result.lock = CacheEntryLock::tryLock(temp, CacheEntryLock::Mode::shared);

  if (!removeCacheEntry(entryFolder)) {
    // Another process uses the old entry: it stays, and this open works from its own copy, which
    // the prune leaves alone while it is locked.
    guard.dismiss();
    result.contentFolder = temp;
    return result;
  }
  fs::rename(temp, entryFolder);
  guard.dismiss();
  result.contentFolder = entryFolder;
  return result;
}

}  // namespace package_open_local
}  // namespace

void verifyPackageFiles(const Manifest& manifest, const fs::path& folder, bool compareDigests,
                        const OpenOptions& options) {
  const std::uint64_t total = manifest.totalBytes();
  std::uint64_t counter = 0;
  for (const ManifestFile& f : manifest.files) {
    const fs::path file = folder / fs::path(f.path);
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec) package_open_local::missing(f.path);
    if (size != f.bytes)
      package_open_local::damaged(f.path, " has " + platform::formatUInt(size) + " bytes, the manifest says " +
                          platform::formatUInt(f.bytes) + ".");
    if (compareDigests && sha256File(file, options.onProgress, counter, total) != f.sha256)
      package_open_local::damaged(f.path, " does not match its SHA-256.");
  }
}

namespace {
namespace package_open_local {

OpenedPackage openPackageUnguarded(const fs::path& path, const OpenOptions& options) {
  const auto start = platform::steadyNow();
  OpenedPackage result;
  std::error_code ec;
  result.packagePath = fs::absolute(path, ec);
  if (ec) result.packagePath = path;

  const fs::file_status st = fs::status(result.packagePath, ec);
  if (ec || !fs::exists(st)) throw PackageError("Package not found: " + pathText(result.packagePath), kNotFound);
  const bool isFolder = fs::is_directory(st);
  const bool isManifestFile =
      !isFolder && platform::asciiFold(result.packagePath.filename().string()) == "manifest.json";

  if (isFolder || isManifestFile) {
    result.contentFolder = isFolder ? result.packagePath : result.packagePath.parent_path();
    const std::optional<fs::path> manifestFile =
        isFolder ? manifestFileIn(result.contentFolder) : std::optional<fs::path>(result.packagePath);
    if (!manifestFile || !hasManifest(result.contentFolder))
      throw PackageError("The folder has no manifest.json: " + pathText(result.contentFolder), kNotAPackage);
    status(options, "Checking package files");
    const std::string bytes = readManifestFile(*manifestFile);
    result.manifest = manifestOf(bytes, options.parsedManifest ? sha256Hex(bytes) : std::string(), options);
    verifyPackageFiles(result.manifest, result.contentFolder, options.verifyHashes, options);
    result.prepareSeconds = secondsSince(start);
    return result;
  }

  result.archive = true;
  status(options, "Reading package");
  ZipReader zip(result.packagePath);
  const ZipEntry* manifestEntry = zip.find("manifest.json");
  if (!manifestEntry) throw PackageError("Not a Halvane package (no manifest.json inside)", kNotAPackage);
  const std::string manifestBytes = zip.readText(*manifestEntry, kMaxManifestBytes);
  const std::string manifestDigest = sha256Hex(manifestBytes);
  result.manifest = manifestOf(manifestBytes, manifestDigest, options);
  result.cacheKey = packageCacheKey(manifestDigest, zip.fileSize());
  const fs::path root = options.cacheFolder.empty() ? packageCacheRoot() : options.cacheFolder;
  const fs::path entry = root / result.cacheKey;
  result.contentFolder = entry;

  if (fs::exists(entry / kCompleteMarker, ec)) {
    status(options, "Checking cached copy");
    // An entry that is being pruned or replaced right now cannot be locked: unpack afresh.
    if (std::shared_ptr<CacheEntryLock> lock = CacheEntryLock::tryLock(entry, CacheEntryLock::Mode::shared)) {
      try {
        verifyPackageFiles(result.manifest, entry, options.verifyHashes, options);
        result.cacheHit = true;
        result.entryLock = std::move(lock);
        platform::setLastWriteFileTime(entry / kCompleteMarker, platform::fileTimeNow());
      } catch (const PackageError&) {
        lock.reset();
        removeCacheEntry(entry);
      }
    }
  }
  if (!result.cacheHit) {
    Unpacked unpacked = unpackArchive(result.manifest, zip, *manifestEntry, root, entry, result.cacheKey,
                                      result.packagePath, options);
    result.contentFolder = unpacked.contentFolder;
    result.entryLock = std::move(unpacked.lock);
    result.unpackedBytes = unpacked.bytes;
  }
  prunePackageCache(root, entry, options.keepCount);
  result.prepareSeconds = secondsSince(start);
  return result;
}

}  // namespace package_open_local
}  // namespace

OpenedPackage openPackage(const fs::path& path, const OpenOptions& options) {
  // A failure of the file system while the package is opened (a cache folder below a file, a
  // name too long, a file where a folder must go) is a package error, never left to the callers'
  // guesses about other failures.
  try {
    return package_open_local::openPackageUnguarded(path, options);
  } catch (const fs::filesystem_error& e) {
    throwFileSystemError(e);
  } catch (const platform::SystemError& e) {
    throw PackageError(e.what(), e.code() == ENOSPC || e.code() == EDQUOT ? kDiskFull : kIo);
  }
}

}  // namespace k3pkg
