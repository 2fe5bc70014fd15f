/*
 * Opens a ZIP package, loads its central directory and hands out the contents of uncompressed
 * entries. The constructor fills the entry list and the name index, so a reader that exists has a
 * fully parsed directory. Callers look up an entry and pass it to one of the reading methods,
 * which locate its data through the local header and check the range against the file size. Reads
 * of the package pass through readAt, which either delivers all the bytes or throws. Error kinds
 * keep a cut-off package apart from a file that is no package.
 */
#include "package/zip_reader.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "package/package_error.h"
#include "package/sha256.h"
#include "platform/checked.h"

namespace k3pkg {
namespace fs = std::filesystem;
namespace {
namespace zip_reader_local {

// Signatures as little-endian values: 0x04034B50 is stored as the bytes 50 4B 03 04.
constexpr std::uint32_t kLocalHeaderSignature = 0x04034B50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014B50;
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr std::uint32_t kZip64EndSignature = 0x06064B50;
// Sizes of the fixed parts only; names, extra fields and comments follow them with lengths of
// their own.
constexpr std::uint64_t kEndRecordSize = 22;
constexpr std::uint64_t kLocatorSize = 20;
constexpr std::uint64_t kZip64EndReadSize = 56;
constexpr std::uint64_t kCentralHeaderSize = 46;
constexpr std::uint64_t kLocalHeaderSize = 30;

// Built byte by byte, so neither alignment nor the byte order of the machine matters: 50 4B gives
// 0x4B50. The caller must make sure that the bytes exist.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  // The casts come before the shifts because a top byte of 0x80 or more, shifted by 24 as a signed
  // int, would not fit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

[[noreturn]] void fail(const std::string& message, std::int32_t kind) { throw PackageError(message, kind); }

// A named pipe or a device at the package path is no package file either.
bool isNotFound(int code) { return code == ENOENT || code == ENOTDIR || code == platform::kNotARegularFile; }
// A used-up quota counts as a full disk.
bool isDiskFull(int code) { return code == ENOSPC || code == EDQUOT; }

// Method 0 means stored, so the bytes in the file are the content itself. Other methods are
// refused when an entry is read, not when the directory is loaded, so such entries can still be
// listed.
void refuseCompressed(const ZipEntry& entry) {
  if (entry.method != 0) fail("Compressed package entry (publish again with Halvane): " + entry.name, kUnsupported);
}

// Helps to choose the error: a file that begins like a ZIP but lacks a usable directory was
// probably cut off, while any other is no package.
bool fileStartsWithLocalHeader(const ZipReader& reader) {
  if (reader.fileSize() < 4) return false;
  std::uint8_t sig[4];
  reader.readAt(0, sig, 4);
  return le32(sig) == kLocalHeaderSignature;
}

}  // namespace zip_reader_local
}  // namespace

ZipReader::ZipReader(const fs::path& path) : path_(path) {
  int code = 0;
  std::optional<platform::File> file = platform::File::tryOpen(path, platform::File::Mode::read, code);
  if (!file) {
    if (zip_reader_local::isNotFound(code)) zip_reader_local::fail("Package not found: " + pathText(path), kNotFound);
    throwWindowsError("Cannot open package", path, code);
  }
  std::error_code ec;
  // A folder opens for reading here but is no package file; refuse it as the open itself would.
  if (fs::is_directory(path, ec)) throwWindowsError("Cannot open package", path, EISDIR);
  file_ = std::move(*file);
  // A failed parse closes the file before the error goes on to the caller.
  try {
    readDirectory();
  } catch (...) {
    file_.close();
    throw;
  }
}

// Fills the whole buffer or throws; a short result is never handed back.
void ZipReader::readAt(std::uint64_t offset, void* buffer, std::size_t count) const {
  if (count == 0) return;
  // Ranges beyond the file (or wrapping) are refused before any read.
  if (!platform::rangeFits(offset, count, fileSize_)) zip_reader_local::fail("Package is truncated or unreadable", kCorruptFile);
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const std::size_t piece = std::min(count - done, kMaxIoBytes);
    std::size_t n = 0;
    try {
      n = file_.readAt(offset + done, out + done, piece);
    } catch (const platform::SystemError&) {
      // A failed read is treated as a read of 0 bytes. As piece is at least 1 here, the comparison
      // below then reports both cases with the same error.
      n = 0;
    }
    if (n != piece) zip_reader_local::fail("Package is truncated or unreadable", kCorruptFile);
    done += piece;
  }
}

void ZipReader::readDirectory() {
  try {
    // This has to come before the first readAt, which checks each range against fileSize_.
    fileSize_ = file_.size();
  } catch (const platform::SystemError& e) {
    throwWindowsError("Cannot open package", path_, e.code());
  }
  // 1. Too small for an end record.
  if (fileSize_ < zip_reader_local::kEndRecordSize) zip_reader_local::fail("Not a Halvane package (file too small)", kNotAPackage);

  // 2. Scan the tail for the end record, nearest the end first.
  const std::uint64_t tailSize = std::min(fileSize_, kTailScanBytes);
  const std::uint64_t tailStart = fileSize_ - tailSize;
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(tailSize));
  readAt(tailStart, tail.data(), tail.size());
  std::optional<std::uint64_t> endPos;
  // The first i tested is tailSize - 22, the last place where a whole end record fits. With a tail
  // of 100 bytes the scan runs from 78 down to 0, so the field reads below stay inside the tail.
  for (std::uint64_t i = tailSize - zip_reader_local::kEndRecordSize + 1; i-- > 0;) {
    if (zip_reader_local::le32(tail.data() + i) == zip_reader_local::kEndSignature) {
      endPos = i;
      break;
    }
  }
  // 3. No end record: a cut-off ZIP, or no ZIP at all.
  if (!endPos) {
    if (zip_reader_local::fileStartsWithLocalHeader(*this))
      zip_reader_local::fail("The file ends early: it was not downloaded or copied completely.", kCorruptFile);
    zip_reader_local::fail("Not a Halvane package (no ZIP directory)", kNotAPackage);
  }
  const std::uint8_t* end = tail.data() + *endPos;
  const std::uint64_t endInFile = tailStart + *endPos;
  // Total entry count, directory size and directory offset. A field with all bits set means that
  // the real value stands in the ZIP64 record.
  std::uint64_t count = zip_reader_local::le16(end + 10);
  std::uint64_t dirSize = zip_reader_local::le32(end + 12);
  std::uint64_t dirOffset = zip_reader_local::le32(end + 16);

  // 4. ZIP64 records.
  if (count == 0xFFFF || dirSize == 0xFFFFFFFFu || dirOffset == 0xFFFFFFFFu) {
    // The locator lies directly before the end record, so at least 20 bytes must precede it.
    if (endInFile < zip_reader_local::kLocatorSize) zip_reader_local::fail("Damaged ZIP64 directory", kNotAPackage);
    std::uint8_t locator[zip_reader_local::kLocatorSize];
    readAt(endInFile - zip_reader_local::kLocatorSize, locator, sizeof locator);
    if (zip_reader_local::le32(locator) != zip_reader_local::kZip64LocatorSignature) zip_reader_local::fail("Damaged ZIP64 locator", kNotAPackage);
    std::uint8_t record[zip_reader_local::kZip64EndReadSize];
    // The locator holds the record's position as an absolute file offset. It is unchecked input at
    // this point, and readAt refuses it when it points outside the file.
    readAt(zip_reader_local::le64(locator + 8), record, sizeof record);
    if (zip_reader_local::le32(record) != zip_reader_local::kZip64EndSignature) zip_reader_local::fail("Damaged ZIP64 record", kNotAPackage);
    // All three values come from the ZIP64 record, even when only one of them was marked in the
    // short one.
    count = zip_reader_local::le64(record + 32);
    dirSize = zip_reader_local::le64(record + 40);
    dirOffset = zip_reader_local::le64(record + 48);
  }

  // 5. Limits.
  if (!platform::rangeFits(dirOffset, dirSize, fileSize_) || dirSize > kMaxDirectoryBytes || count > kMaxEntries)
    zip_reader_local::fail("Damaged ZIP directory", zip_reader_local::fileStartsWithLocalHeader(*this) ? kCorruptFile : kNotAPackage);

  // 6. The whole directory in one read.
  std::vector<std::uint8_t> dir(static_cast<std::size_t>(dirSize));
  readAt(dirOffset, dir.data(), dir.size());

  // 7. The entries.
  entries_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, dirSize / zip_reader_local::kCentralHeaderSize)));
  // p is the position of the current header within dir and never passes dirSize, because next is
  // checked before p moves on.
  std::uint64_t p = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The fixed part must fit before its signature or any other field is read.
    if (!platform::rangeFits(p, zip_reader_local::kCentralHeaderSize, dirSize) || zip_reader_local::le32(dir.data() + p) != zip_reader_local::kCentralHeaderSignature)
      zip_reader_local::fail("Damaged ZIP entry", kNotAPackage);
    const std::uint8_t* h = dir.data() + p;
    // Lengths of the name, the extra field and the comment, which follow the header in that order.
    // A name of 8 bytes with nothing else puts the next header 54 bytes on.
    const std::uint64_t n = zip_reader_local::le16(h + 28), x = zip_reader_local::le16(h + 30), k = zip_reader_local::le16(h + 32);
    const std::uint64_t next = p + zip_reader_local::kCentralHeaderSize + n + x + k;  // below 2^29 + 3 * 2^16: cannot wrap
    if (next > dirSize) zip_reader_local::fail("Damaged ZIP entry", kNotAPackage);
    ZipEntry e;
    e.method = zip_reader_local::le16(h + 10);
    e.crc = zip_reader_local::le32(h + 16);
    std::uint64_t compressed = zip_reader_local::le32(h + 20);
    e.size = zip_reader_local::le32(h + 24);
    e.localHeaderOffset = zip_reader_local::le32(h + 42);
    e.name.assign(reinterpret_cast<const char*>(h + zip_reader_local::kCentralHeaderSize), static_cast<std::size_t>(n));
    const std::uint8_t* extra = h + zip_reader_local::kCentralHeaderSize + n;
    std::uint64_t q = 0;
    // The extra field is a row of blocks, each with a 2-byte id, a 2-byte length and its data.
    // Fewer than 4 remaining bytes cannot hold another block and are ignored.
    while (q + 4 <= x) {
      const std::uint16_t id = zip_reader_local::le16(extra + q);
      const std::uint64_t blockSize = zip_reader_local::le16(extra + q + 2);
      const std::uint64_t dataStart = q + 4;
      // A block may claim more than the extra field holds; the clamp keeps the 8-byte reads below
      // inside it.
      const std::uint64_t dataEnd = std::min(dataStart + blockSize, x);
      // Block 0x0001 carries the ZIP64 values, but only for fields whose 32-bit form is marked, in
      // the fixed order size, compressed size, offset.
      if (id == 0x0001) {
        std::uint64_t v = dataStart;
        // v advances only when a value is taken. If just the offset is marked, it is read from the
        // first 8 bytes of the block. A marked field that the block is too short for keeps its
        // 32-bit value.
        auto take = [&](std::uint64_t& field, bool present) {
          if (!present || v + 8 > dataEnd) return;
          field = zip_reader_local::le64(extra + v);
          v += 8;
        };
        const bool sizeMarked = e.size == 0xFFFFFFFFu;
        const bool compressedMarked = compressed == 0xFFFFFFFFu;
        const bool offsetMarked = e.localHeaderOffset == 0xFFFFFFFFu;
        take(e.size, sizeMarked);
        take(compressed, compressedMarked);
        take(e.localHeaderOffset, offsetMarked);
      }
      q = dataStart + blockSize;
    }
    // Checked after the ZIP64 values are in place. Later reads take e.size as the number of bytes
    // stored in the file, which holds only when both sizes agree.
    if (e.method == 0 && compressed != e.size) zip_reader_local::fail("Damaged ZIP entry sizes: " + e.name, kNotAPackage);
    entries_.push_back(std::move(e));
    p = next;
  }
  firstByName_.reserve(entries_.size());
  // emplace leaves an existing key alone, so of several entries with one name the first wins: with
  // duplicates at 3 and 7, find returns entry 3.
  for (std::size_t i = 0; i < entries_.size(); ++i) firstByName_.emplace(entries_[i].name, i);
}

// The pointer leads into entries_, so it must not outlive the reader. An unknown name gives
// nullptr.
const ZipEntry* ZipReader::find(std::string_view name) const {
  const auto found = firstByName_.find(std::string(name));
  return found == firstByName_.end() ? nullptr : &entries_[found->second];
}

// The local header has its own name and extra lengths, which may differ from those in the
// directory, so the data start must be worked out from it. A header at 100 with an 8-byte name and
// 4 extra bytes gives 100 + 30 + 8 + 4 = 142.
std::uint64_t ZipReader::dataOffset(const ZipEntry& entry, const PositionalRead& readAt) {
  std::uint8_t header[zip_reader_local::kLocalHeaderSize];
  readAt(entry.localHeaderOffset, header, sizeof header);
  if (zip_reader_local::le32(header) != zip_reader_local::kLocalHeaderSignature) zip_reader_local::fail("Damaged local header: " + entry.name, kCorruptFile);
  std::uint64_t offset = 0;
  // A ZIP64 offset can use all 64 bits, hence the checked addition.
  if (!platform::checkedAdd(entry.localHeaderOffset, zip_reader_local::kLocalHeaderSize + zip_reader_local::le16(header + 26) + zip_reader_local::le16(header + 28), offset))
    zip_reader_local::fail("Damaged local header: " + entry.name, kCorruptFile);
  return offset;
}

// Makes sure that the entry's whole data lies within the file before a caller allocates or writes
// anything for it.
std::uint64_t ZipReader::checkedDataRange(const ZipEntry& entry) const {
  const std::uint64_t offset =
      dataOffset(entry, [this](std::uint64_t at, void* buffer, std::size_t count) { readAt(at, buffer, count); });
  if (!platform::rangeFits(offset, entry.size, fileSize_)) zip_reader_local::fail("Package is truncated: " + entry.name, kCorruptFile);
  return offset;
}

std::vector<std::uint8_t> ZipReader::read(const ZipEntry& entry, std::uint64_t maxSize) const {
  zip_reader_local::refuseCompressed(entry);
  // The size comes from the package, so the caller's limit is applied before the buffer is
  // allocated.
  if (entry.size > maxSize) zip_reader_local::fail("Entry too large: " + entry.name, kCorruptFile);
  const std::uint64_t offset = checkedDataRange(entry);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(entry.size));
  readAt(offset, bytes.data(), bytes.size());
  return bytes;
}

// The bytes are taken over unchanged; no encoding is checked or converted.
std::string ZipReader::readText(const ZipEntry& entry, std::uint64_t maxSize) const {
  const std::vector<std::uint8_t> bytes = read(entry, maxSize);
  return std::string(bytes.begin(), bytes.end());
}

// Hashes the same bytes that it writes and returns the digest, so the target need not be read
// again. Comparing it with an expected value is left to the caller.
std::string ZipReader::extract(const ZipEntry& entry, const fs::path& target, const ProgressCallback& progress) const {
  zip_reader_local::refuseCompressed(entry);
  // Located and checked before the target is opened, so a damaged entry does not truncate an
  // existing file.
  const std::uint64_t offset = checkedDataRange(entry);
  if (target.has_parent_path()) platform::createDirectoriesOrThrow(target.parent_path());
  int code = 0;
  std::optional<platform::File> out = platform::File::tryOpen(target, platform::File::Mode::createTruncate, code);
  if (!out) throwWindowsError("Cannot create", target, code);
  const std::size_t bufferSize = static_cast<std::size_t>(std::min<std::uint64_t>(entry.size, kMaxIoBytes));
  // An empty entry gets a 1-byte buffer and skips the loop: the target is created empty, progress
  // is not called, and the digest is that of no bytes.
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[bufferSize == 0 ? 1 : bufferSize]);
  Sha256 hash;
  std::uint64_t done = 0;
  while (done < entry.size) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(entry.size - done, kMaxIoBytes));
    readAt(offset + done, buffer.get(), piece);
    hash.add(buffer.get(), piece);
    try {
      out->writeAt(done, buffer.get(), piece);
    } catch (const platform::SystemError& e) {
      // A full disk has its own error kind, so callers can tell it from other write failures.
      if (zip_reader_local::isDiskFull(e.code())) zip_reader_local::fail("Disk full while extracting the package", kDiskFull);
      throwWindowsError("Cannot write", target, e.code());
    }
    done += piece;
    if (progress) progress(done, entry.size);
  }
  std::string digest = hash.finishHex();
  // Closed before the return, so the caller can rename or reopen the target at once.
  out->close();
  return digest;
}

bool startsWithLocalHeader(const ZipReader& reader) { return zip_reader_local::fileStartsWithLocalHeader(reader); }

}  // namespace k3pkg
