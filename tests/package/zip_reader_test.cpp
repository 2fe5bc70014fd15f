/*
 * Tests how ZipReader opens, searches and reads ZIP archives, and which error kind and message it
 * gives for damaged ones. The append helpers write little-endian fields, from which endRecord and
 * zip64Tail build directory ends byte by byte, while ZipWriter supplies complete archives that
 * some tests then patch at fixed header offsets. The usual path is to put an archive in a scratch
 * folder, open a reader on it, look up entries by name and pass them to readText, read or extract.
 * System failures are armed with failNext just before the call that should meet them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package/zip_reader.h"
#include "package_test_util.h"
#include "support/external_zip.h"
#include "support/manifest_builder.h"
#include "support/zip_writer.h"

namespace zip_reader_test {

namespace {

using namespace pkgtest;
using k3pkg::ZipReader;

// ZIP fields are little-endian, so the low byte goes first whatever the machine's own order. Bits
// above the lowest 16 are dropped: 0x12345 is written as the bytes 45 23.
void append16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void append32(std::string& s, std::uint32_t v) {
  append16(s, v & 0xFFFF);
  append16(s, v >> 16);
}
void append64(std::string& s, std::uint64_t v) {
  append32(s, static_cast<std::uint32_t>(v));
  append32(s, static_cast<std::uint32_t>(v >> 32));
}

// Makes a 22-byte end of central directory record. The count goes in twice, for this disk and for
// the whole archive, and 0xFFFF there sends a reader to the ZIP64 records. The comment length is
// only declared: a caller who gives one must append the comment itself.
std::string endRecord(std::uint32_t count, std::uint32_t size, std::uint32_t offset, std::uint32_t commentLength = 0) {
  std::string s;
  append32(s, 0x06054B50);
  append16(s, 0);
  append16(s, 0);
  append16(s, count);
  append16(s, count);
  append32(s, size);
  append32(s, offset);
  append16(s, commentLength);
  return s;
}

// ZIP64 end record at recordOffset (its own position), then the locator, then a marked end record.
std::string zip64Tail(std::uint64_t recordOffset, std::uint64_t count, std::uint64_t size, std::uint64_t offset) {
  std::string s;
  append32(s, 0x06064B50);
  // The size field leaves out itself and the signature (12 bytes), so a 56-byte record stores 44.
  // Cases that cut the record off with substr(56) depend on that length; what remains is the
  // 20-byte locator and the 22-byte end record.
  append64(s, 44);
  append16(s, 45);
  append16(s, 45);
  append32(s, 0);
  append32(s, 0);
  append64(s, count);
  append64(s, count);
  append64(s, size);
  append64(s, offset);
  append32(s, 0x07064B50);
  append32(s, 0);
  // Must equal the number of bytes placed before this tail for the record to be found: 0 when it
  // starts the file, 30 when it follows a 30-byte header. Some cases give a wrong position on
  // purpose.
  append64(s, recordOffset);
  append32(s, 1);
  return s + endRecord(0xFFFF, 0xFFFFFFFFu, 0xFFFFFFFFu);
}

fs::path writeArchive(const fs::path& dir, const std::string& name, const std::string& bytes) {
  writeBytes(dir / name, bytes);
  return dir / name;
}

// Offset of the central directory of an archive built by the test writer (no ZIP64, no comment).
std::size_t centralOffset(const std::string& zip) { return get32(zip, zip.size() - 22 + 16); }

TEST(ZipReader, DirectoryEdgeCases) {
  const fs::path dir = scratchFolder("zip-edges");
  const std::string local = testsupport::ZipWriter().add("a.txt", "hello").build();
  const std::string localStart = local.substr(0, 40);  // a local header, then nothing of a directory
  // A ZIP64 locator takes the 20 bytes right before the end record. Only 10 are there, so the
  // reader must refuse instead of stepping back past the start of the file.
  std::string endAt10 = std::string(10, 'x') + endRecord(0xFFFF, 0, 0);
  // 65535 is the most a 16-bit comment length can hold, so this end record starts 65557 bytes
  // before the end of the file, the farthest place allowed. The one byte added below pushes it to
  // 65558, where it no longer counts as found.
  std::string bigComment = testsupport::ZipWriter().add("a", "1").comment(std::string(65535, 'c')).build();
  std::string tooLongTail = bigComment + "!";
  struct Case {
    const char* label;
    std::string bytes;
    std::int32_t kind;
    const char* message;  // empty: opens
  };
  const std::string rec64Junk = "JUNK";
  // The directory offset that wraps is 2^64 - 8: adding the size 16 in 64 bits gives 8, which
  // would look in range if only the sum were compared. The two cases with 1,000,001 entries share
  // a message but not a kind: the one that begins with a local header is a corrupt file, the other
  // not a package.
  const Case cases[] = {
      {"21 bytes", std::string(21, '\0'), k3pkg::kNotAPackage, "Not a Halvane package (file too small)"},
      {"empty end record", endRecord(0, 0, 0), 0, ""},
      {"cut-off zip", localStart, k3pkg::kCorruptFile,
       "The file ends early: it was not downloaded or copied completely."},
      {"text file", std::string(100, 't'), k3pkg::kNotAPackage, "Not a Halvane package (no ZIP directory)"},
      {"largest comment", bigComment, 0, ""},
      {"tail beyond the largest comment", tooLongTail, k3pkg::kCorruptFile,
       "The file ends early: it was not downloaded or copied completely."},
      {"zip64 marker without locator", std::string(30, 'y') + endRecord(0xFFFF, 0, 0), k3pkg::kNotAPackage,
       "Damaged ZIP64 locator"},
      {"zip64 marker at position 10", endAt10, k3pkg::kNotAPackage, "Damaged ZIP64 directory"},
      {"zip64 record missing", std::string(60, 'z') + zip64Tail(0, 0, 0, 0).substr(56), k3pkg::kNotAPackage,
       "Damaged ZIP64 record"},
      {"zip64 record beyond the file", zip64Tail(1ULL << 62, 0, 0, 0).substr(56), k3pkg::kCorruptFile,
       "Package is truncated or unreadable"},
      {"1,000,001 entries, no local header", zip64Tail(0, 1000001, 0, 0), k3pkg::kNotAPackage,
       "Damaged ZIP directory"},
      {"1,000,001 entries after a local header", local.substr(0, 30) + zip64Tail(30, 1000001, 0, 0),
       k3pkg::kCorruptFile, "Damaged ZIP directory"},
      {"directory of 256 MiB + 1", zip64Tail(0, 1, 0x10000001, 0), k3pkg::kNotAPackage, "Damaged ZIP directory"},
      {"directory past the end", endRecord(1, 100, 0), k3pkg::kNotAPackage, "Damaged ZIP directory"},
      {"directory offset that wraps", zip64Tail(0, 1, 16, ~0ULL - 7), k3pkg::kNotAPackage, "Damaged ZIP directory"},
      {"count above the entries present", [&] {
         std::string z = local;
         // Offset 10 of the end record is the total entry count. The directory holds one entry, so
         // the reader runs out of bytes when it looks for the second.
         put16(z, z.size() - 22 + 10, 2);
         return z;
       }(), k3pkg::kNotAPackage, "Damaged ZIP entry"},
      {"entry running past the directory", [&] {
         std::string z = local;
         put16(z, centralOffset(z) + 32, 500);  // a comment longer than the directory
         return z;
       }(), k3pkg::kNotAPackage, "Damaged ZIP entry"},
      {"stored sizes differ", [&] {
         std::string z = testsupport::ZipWriter().add("twelve.bin", "123456789012").build();
         // Offset 20 of a central header is the compressed size. It becomes 10 while the
         // uncompressed size at offset 24 stays 12, which stored data cannot have.
         put32(z, centralOffset(z) + 20, 10);
         return z;
       }(), k3pkg::kNotAPackage, "Damaged ZIP entry sizes: twelve.bin"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path path = writeArchive(dir, "case" + std::to_string(index++) + ".zip", c.bytes);
    if (*c.message == '\0') {
      // The braces matter: ZipReader(path); as a statement would declare a new variable named path
      // instead of opening the file. The other branch names its reader r for the same reason.
      EXPECT_NO_THROW(ZipReader{path});
    } else {
      expectPackageError([&] { ZipReader r(path); }, c.kind, c.message);
    }
  }
}

TEST(ZipReader, OpenFailures) {
  const fs::path dir = scratchFolder("zip-open");
  writeBytes(dir / "file", "x");
  expectPackageError([&] { ZipReader r(dir / "none.halvane"); }, k3pkg::kNotFound,
                     "Package not found: " + (dir / "none.halvane").string());
  // Here a plain file stands where a folder is needed. POSIX has a separate error for that
  // (ENOTDIR, not ENOENT), but the caller must see the same "not found".
  expectPackageError([&] { ZipReader r(dir / "file" / "below.halvane"); }, k3pkg::kNotFound,
                     "Package not found: " + (dir / "file" / "below.halvane").string());
  expectPackageError([&] { ZipReader r(dir); }, k3pkg::kIo, "Cannot open package: " + dir.string() + " (system error",
                     true);
  // Affects the next open, so nothing else that opens a file may come between this line and the
  // reader.
  platform::failNext(platform::FileOp::open, EACCES);
  expectPackageError([&] { ZipReader r(dir / "file"); }, k3pkg::kIo,
                     "Cannot open package: " + (dir / "file").string() + " (system error 13: Permission denied)");
}

TEST(ZipReader, EmptyEndRecordHasNoEntries) {
  const fs::path dir = scratchFolder("zip-empty");
  ZipReader r(writeArchive(dir, "e.zip", endRecord(0, 0, 0)));
  EXPECT_TRUE(r.entries().empty());
  EXPECT_EQ(r.fileSize(), 22u);
  EXPECT_EQ(r.find("manifest.json"), nullptr);
}

// The same entries, written by three independent writers, read the same.
TEST(ZipReader, ReadsEveryWriter) {
  const fs::path dir = scratchFolder("zip-writers");
  // The 70000 bytes need more than 16 bits for their length, the empty file has no data to read or
  // hash, and the last name has two-byte UTF-8 characters.
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"manifest.json", "{\"a\":1}"}, {"scene/data.bin", std::string(70000, '\x7f')}, {"empty.txt", ""},
      {"scene/\xc3\xa9t\xc3\xa9.txt", "utf-8 name"}};
  testsupport::ZipWriter own, own64;
  for (const auto& [n, d] : entries) {
    own.add(n, d);
    own64.add(n, d);
  }
  own.writeTo(dir / "own.zip");
  own64.forceZip64().writeTo(dir / "own64.zip");
  testsupport::writeZipWithPython(dir / "py.zip", entries, false);
  testsupport::writeZipWithPython(dir / "py64.zip", entries, true);
  for (const auto& [n, d] : entries) writeBytes(dir / "tree" / n, d);
  testsupport::writeZipWithZipTool(dir / "tree", dir / "tool.zip");
  for (const char* name : {"own.zip", "own64.zip", "py.zip", "py64.zip", "tool.zip"}) {
    SCOPED_TRACE(name);
    ZipReader r(dir / name);
    for (const auto& [n, d] : entries) {
      // Lookup by name keeps the test independent of the order in which a writer stores the
      // entries and of extra ones it may add.
      const k3pkg::ZipEntry* e = r.find(n);
      ASSERT_NE(e, nullptr) << n;
      EXPECT_EQ(e->method, 0);
      EXPECT_EQ(e->size, d.size());
      EXPECT_EQ(e->crc, testsupport::crc32Of(d));
      EXPECT_EQ(r.readText(*e, 1 << 20), d);
      // Each archive gets its own output folder, so a file left by an earlier archive cannot make
      // a failed extraction pass.
      const fs::path target = dir / "out" / name / n;
      EXPECT_EQ(r.extract(*e, target, {}), testsupport::sha256HexOf(d));
      EXPECT_EQ(readBytes(target), d);
    }
  }
}

TEST(ZipReader, FindReturnsFirstOfTwoEqualNames) {
  const fs::path dir = scratchFolder("zip-dup");
  testsupport::ZipWriter().add("a", "first").add("A", "upper").add("a", "second").writeTo(dir / "d.zip");
  ZipReader r(dir / "d.zip");
  ASSERT_EQ(r.entries().size(), 3u);
  // Both entries named "a" stay in the list, and lookup gives the earlier one. Case and trailing
  // spaces count as part of a name.
  EXPECT_EQ(r.readText(*r.find("a"), 100), "first");
  EXPECT_EQ(r.readText(*r.find("A"), 100), "upper");
  EXPECT_EQ(r.find("a "), nullptr);
}

TEST(ZipReader, EntryReadFailures) {
  const fs::path dir = scratchFolder("zip-read");
  testsupport::ZipEntry deflated;
  deflated.name = "packed.bin";
  deflated.data = "not really deflated";
  deflated.method = 8;
  std::string z = testsupport::ZipWriter().add("ok.bin", "0123456789").add(deflated).add("tail.bin", "xyz").build();
  // The last entry's data claims one byte more than the file holds.
  const std::size_t cdir = centralOffset(z);
  // A central header takes 46 bytes plus its name here. Skipping "ok.bin" (6) and "packed.bin"
  // (10) leads to the third, 108 bytes into the directory; the signature check below stops the
  // test if the writer's layout changes.
  const std::size_t tailHeader = cdir + 2 * 46 + 6 + 10;  // third central header
  ASSERT_EQ(get32(z, tailHeader), 0x02014B50u);
  const std::uint32_t tailLocal = get32(z, tailHeader + 42);
  const std::uint32_t tailData = tailLocal + 30 + 8;
  // The bytes from the entry's data to the end of the file, directory included, plus one. Both
  // size fields get this value, since unequal sizes would already be refused when the archive is
  // opened.
  const std::uint32_t pastEnd = static_cast<std::uint32_t>(z.size()) - tailData + 1;
  put32(z, tailHeader + 20, pastEnd);
  put32(z, tailHeader + 24, pastEnd);
  ZipReader r(writeArchive(dir, "r.zip", z));
  const k3pkg::ZipEntry& ok = *r.find("ok.bin");
  const k3pkg::ZipEntry& packed = *r.find("packed.bin");
  const k3pkg::ZipEntry& tail = *r.find("tail.bin");
  const std::string advice = "Compressed package entry (publish again with Halvane): packed.bin";
  expectPackageError([&] { r.read(packed, 1000); }, k3pkg::kUnsupported, advice);
  expectPackageError([&] { r.extract(packed, dir / "p.bin", {}); }, k3pkg::kUnsupported, advice);
  // The refusal has to come before the target is created, so that no empty file stays behind.
  EXPECT_FALSE(fs::exists(dir / "p.bin"));
  // The limit itself is allowed: this 10-byte entry fails with 9 and passes with 10.
  expectPackageError([&] { r.read(ok, 9); }, k3pkg::kCorruptFile, "Entry too large: ok.bin");
  EXPECT_EQ(r.readText(ok, 10), "0123456789");
  expectPackageError([&] { r.read(tail, 1 << 20); }, k3pkg::kCorruptFile, "Package is truncated: tail.bin");
  expectPackageError([&] { r.extract(tail, dir / "t.bin", {}); }, k3pkg::kCorruptFile,
                     "Package is truncated: tail.bin");

  // Changing a copy of the entry reaches the local header checks without building another archive.
  k3pkg::ZipEntry forged = ok;
  forged.localHeaderOffset = 4;  // not a local header
  expectPackageError([&] { r.read(forged, 100); }, k3pkg::kCorruptFile, "Damaged local header: ok.bin");
  // This is 2^64 - 11, so adding a 30-byte local header would wrap to 19, a position inside the
  // file.
  forged.localHeaderOffset = ~0ULL - 10;  // a wrapping offset is refused before any read
  expectPackageError([&] { r.read(forged, 100); }, k3pkg::kCorruptFile, "Package is truncated or unreadable");
}

TEST(ZipReader, Zip64ExtraFieldSizes) {
  const fs::path dir = scratchFolder("zip64-extra");
  const std::string data(1000, 'd');
  std::string z = testsupport::ZipWriter().add("big.bin", data).forceZip64().build();
  ZipReader r(writeArchive(dir, "z.zip", z));
  const k3pkg::ZipEntry& e = *r.find("big.bin");
  // A 32-bit ZIP64 marker taken as the value would show up here as 4294967295.
  EXPECT_EQ(e.size, 1000u);
  EXPECT_EQ(e.localHeaderOffset, 0u);
  EXPECT_EQ(r.readText(e, 1000), data);
}

TEST(ZipReader, ExtractStreamsWithProgressAndReportsFailures) {
  const fs::path dir = scratchFolder("zip-extract");
  // Two full pieces of 8 MiB and a rest of 3 bytes, 16777219 in all. Progress is a running total
  // reported after each piece, so the last call equals the entry's size.
  const std::string data(0x800000 * 2 + 3, 'e');
  testsupport::ZipWriter().add("big.bin", data).add("small.bin", "abc").writeTo(dir / "x.zip");
  ZipReader r(dir / "x.zip");
  std::vector<std::uint64_t> done;
  const std::string hex = r.extract(*r.find("big.bin"), dir / "deep" / "er" / "big.bin",
                                    [&](std::uint64_t d, std::uint64_t total) {
                                      EXPECT_EQ(total, data.size());
                                      done.push_back(d);
                                    });
  EXPECT_EQ(hex, testsupport::sha256HexOf(data));
  EXPECT_EQ(done, (std::vector<std::uint64_t>{0x800000, 0x1000000, data.size()}));
  EXPECT_EQ(fs::file_size(dir / "deep" / "er" / "big.bin"), data.size());

  // A full disk.
  expectPackageError([&] { r.extract(*r.find("small.bin"), "/dev/full", {}); }, k3pkg::kDiskFull,
                     "Disk full while extracting the package");
  // Another write failure.
  platform::failNext(platform::FileOp::write, EIO);
  expectPackageError([&] { r.extract(*r.find("small.bin"), dir / "w.bin", {}); }, k3pkg::kIo,
                     "Cannot write: " + (dir / "w.bin").string() + " (system error 5: Input/output error)");
  // The target cannot be created.
  platform::failNext(platform::FileOp::open, EROFS);
  // The reader opened its archive long before, so the armed open failure meets the target file.
  expectPackageError([&] { r.extract(*r.find("small.bin"), dir / "c.bin", {}); }, k3pkg::kIo,
                     "Cannot create: " + (dir / "c.bin").string(), true);
  // Its folder cannot be created: the file system's own error.
  writeBytes(dir / "plain", "x");
  // "plain" is a file, so no folder can be made below it, and this error is not turned into a
  // package error.
  EXPECT_THROW(r.extract(*r.find("small.bin"), dir / "plain" / "sub" / "s.bin", {}), fs::filesystem_error);
}

TEST(ZipReader, StartsWithLocalHeader) {
  const fs::path dir = scratchFolder("zip-start");
  testsupport::ZipWriter().add("a", "b").writeTo(dir / "a.zip");
  EXPECT_TRUE(k3pkg::startsWithLocalHeader(ZipReader(dir / "a.zip")));
  // An archive without entries begins with its end record, so it opens but has no local header at
  // the start.
  writeBytes(dir / "e.zip", endRecord(0, 0, 0));
  EXPECT_FALSE(k3pkg::startsWithLocalHeader(ZipReader(dir / "e.zip")));
}

}  // namespace

}  // namespace zip_reader_test
