#pragma once

// Reader of package archives: ZIP files whose entries are stored without compression, ZIP64 aware.
// Reads the central directory, finds entries, reads them whole or streams them to a file while
// hashing. Nothing is ever written back to the archive.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "package/package_model.h"
#include "platform/files.h"

namespace k3pkg {

struct ZipEntry {
  std::string name;  // the directory's name bytes, unconverted
  std::uint64_t localHeaderOffset = 0;
  std::uint64_t size = 0;  // uncompressed size (equal to the stored size for stored entries)
  std::uint32_t crc = 0;   // kept, never checked
  std::uint16_t method = 0;
};

// A positional read over the package file: (offset, buffer, count); reads exactly count bytes or throws.
using PositionalRead = std::function<void(std::uint64_t, void*, std::size_t)>;

class ZipReader {
 public:
  static constexpr std::uint64_t kTailScanBytes = 65557;
  static constexpr std::uint64_t kMaxDirectoryBytes = 0x10000000;
  static constexpr std::uint64_t kMaxEntries = 1000000;
  static constexpr std::size_t kMaxIoBytes = 0x800000;

  explicit ZipReader(const std::filesystem::path& path);
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  const std::vector<ZipEntry>& entries() const { return entries_; }
  std::uint64_t fileSize() const { return fileSize_; }
  const std::filesystem::path& path() const { return path_; }

  // The first entry whose name equals these UTF-8 bytes exactly.
  const ZipEntry* find(std::string_view name) const;

  // The entry's bytes; refuses compressed entries and entries above maxSize.
  std::vector<std::uint8_t> read(const ZipEntry& entry, std::uint64_t maxSize) const;
  std::string readText(const ZipEntry& entry, std::uint64_t maxSize) const;

  // Streams the entry to target (folders created as needed) and returns its SHA-256 digest text.
  // A partly written target is left for the caller to remove.
  std::string extract(const ZipEntry& entry, const std::filesystem::path& target,
                      const ProgressCallback& progress) const;

  // Start of the entry's data, from its local header.
  static std::uint64_t dataOffset(const ZipEntry& entry, const PositionalRead& readAt);

  // Reads count bytes at offset in pieces of at most 8 MiB; failure: "Package is truncated or unreadable".
  void readAt(std::uint64_t offset, void* buffer, std::size_t count) const;

 private:
  void readDirectory();
  std::uint64_t checkedDataRange(const ZipEntry& entry) const;

  platform::File file_;
  std::uint64_t fileSize_ = 0;
  std::vector<ZipEntry> entries_;
  // Each name's first entry: finding the manifest's files costs one look-up each, however many
  // entries the archive holds.
  std::unordered_map<std::string, std::size_t> firstByName_;
  std::filesystem::path path_;
};

// True when the file begins with a local header signature.
bool startsWithLocalHeader(const ZipReader& reader);

}  // namespace k3pkg
