/*
 * Opens packages from folders and ZIP archives and checks what is returned, what is reported on
 * the way and what remains on disk. A folder is used in place, while an archive is unpacked into a
 * cache folder named by a key and found there again by the next open. The PackageOpen fixture
 * gives a test its scratch folder, cache path and options, and records status and progress. An
 * OpenedPackage carries a lock on its cache entry, which protects the entry from pruning and
 * replacement until it is released. The test of entries in use runs this same program as a child
 * process and talks to it through environment variables and files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "package/manifest.h"
#include "package/manifest_lookup.h"
#include "package/package_cache.h"
#include "package/package_open.h"
#include "package/sha256.h"
#include "package_test_util.h"
#include "platform/environment.h"
#include "platform/folders.h"
#include "support/child_process.h"
#include "support/external_zip.h"
#include "support/manifest_builder.h"
#include "support/zip_writer.h"

namespace package_open_test {

namespace {

using namespace pkgtest;
using testsupport::ManifestBuilder;

// 3600 seconds of 10,000,000 ticks each, the unit of the file times it is subtracted from.
constexpr std::uint64_t kHour = 36000000000ULL;  // 100-ns ticks

// Builds three payloads of 8, 3145733 and 3 bytes when no flavour is given, 3145744 in total; the
// size checks below depend on these numbers. A flavour changes the title and the content of each
// payload, so two flavours have different manifests and therefore different cache keys.
ManifestBuilder sample(const std::string& flavour = "") {
  ManifestBuilder b;
  b.title("Sample" + flavour).file("scene/project.ostudio", "project " + flavour);
  // The 5 extra bytes keep the length off any power-of-two block boundary, so a copy made in such
  // blocks has to handle a short last one.
  b.file("scene/geometry.bin", std::string(3 * 0x100000 + 5, 'g') + flavour);
  b.file("textures/a.png", "png" + flavour);
  return b;
}

// Lists direct children only, sorted because directory order is unspecified. A folder that cannot
// be opened gives an empty list through ec instead of a throw, so an empty result covers both an
// empty cache and one that was not created.
std::vector<std::string> listNames(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The callbacks append to statuses and progress for the whole test. A test that opens several
// packages has to clear them before it checks the reports of a single open.
class PackageOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = scratchFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Only the path is set and no folder is created, which lets PathForms check that opening a
    // folder leaves no cache behind.
    cache = dir / "cache";
    options.cacheFolder = cache;
    options.onStatus = [this](const std::string& s) { statuses.push_back(s); };
    options.onProgress = [this](std::uint64_t d, std::uint64_t t) { progress.emplace_back(d, t); };
  }
  // The probe is set for the whole process and not through the options, so a fake left in place
  // would decide the space check of later tests.
  void TearDown() override { k3pkg::setFreeSpaceProbeForTesting({}); }

  fs::path dir, cache;
  k3pkg::OpenOptions options;
  std::vector<std::string> statuses;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

// openPackage takes a package folder, the manifest file inside one, or an archive. A path that
// does not exist is kNotFound, while an existing folder or archive without a manifest is
// kNotAPackage.
TEST_F(PackageOpen, PathForms) {
  expectPackageError([&] { k3pkg::openPackage(dir / "none", options); }, k3pkg::kNotFound,
                     "Package not found: " + (dir / "none").string());
  fs::create_directories(dir / "empty");
  expectPackageError([&] { k3pkg::openPackage(dir / "empty", options); }, k3pkg::kNotAPackage,
                     "The folder has no manifest.json: " + (dir / "empty").string());
  testsupport::ZipWriter().add("other.txt", "x").writeTo(dir / "nomanifest.halvane");
  expectPackageError([&] { k3pkg::openPackage(dir / "nomanifest.halvane", options); }, k3pkg::kNotAPackage,
                     "Not a Halvane package (no manifest.json inside)");

  const ManifestBuilder b = sample();
  b.writeFolder(dir / "pkg");
  statuses.clear();
  // A folder is used where it lies: contentFolder is the folder itself, nothing is unpacked, and
  // there is no cache key. Neither this open nor the refused archive before it may create the
  // cache folder.
  const k3pkg::OpenedPackage folder = k3pkg::openPackage(dir / "pkg", options);
  EXPECT_FALSE(folder.archive);
  EXPECT_FALSE(folder.cacheHit);
  EXPECT_TRUE(folder.cacheKey.empty());
  EXPECT_EQ(folder.contentFolder, dir / "pkg");
  EXPECT_EQ(folder.unpackedBytes, 0u);
  EXPECT_EQ(folder.manifest.files.size(), 3u);
  EXPECT_EQ(statuses, std::vector<std::string>{"Checking package files"});
  EXPECT_FALSE(fs::exists(cache));

  // A manifest file in another letter case is a manifest file.
  fs::rename(dir / "pkg" / "manifest.json", dir / "pkg" / "Manifest.JSON");
  const k3pkg::OpenedPackage loose = k3pkg::openPackage(dir / "pkg" / "Manifest.JSON", options);
  EXPECT_EQ(loose.contentFolder, dir / "pkg");
  EXPECT_EQ(loose.packagePath, dir / "pkg" / "Manifest.JSON");

  // A relative path becomes absolute.
  const fs::path old = fs::current_path();
  // The working directory belongs to the whole process, so it is put back afterwards. The check in
  // between is an EXPECT, which carries on to the restoring line after a mismatch.
  fs::current_path(dir);
  EXPECT_EQ(k3pkg::openPackage("pkg", options).packagePath, dir / "pkg");
  fs::current_path(old);
}

TEST_F(PackageOpen, FolderChecks) {
  ManifestBuilder b = sample();
  b.writeFolder(dir / "pkg");
  // A same-size change shows only with digests.
  writeBytes(dir / "pkg" / "textures" / "a.png", "PNG");
  EXPECT_NO_THROW(k3pkg::openPackage(dir / "pkg", options));
  options.verifyHashes = true;
  progress.clear();
  expectPackageError([&] { k3pkg::openPackage(dir / "pkg", options); }, k3pkg::kCorruptFile,
                     "The package is damaged: textures/a.png does not match its SHA-256.");
  ASSERT_FALSE(progress.empty());
  // A folder is not unpacked, so this progress comes from checking the files. Its total is the sum
  // of the listed sizes, 8 + 3145733 + 3 = 3145744, with the damaged file included.
  EXPECT_EQ(progress.back().second, b.payloads()[0].second.size() + b.payloads()[1].second.size() + 3);
  writeBytes(dir / "pkg" / "textures" / "a.png", "png!");
  // verifyHashes is still on and the digest is wrong as well, yet the size is what gets reported:
  // sizes are compared before digests.
  expectPackageError([&] { k3pkg::openPackage(dir / "pkg", options); }, k3pkg::kCorruptFile,
                     "The package is damaged: textures/a.png has 4 bytes, the manifest says 3.");
  fs::remove(dir / "pkg" / "textures" / "a.png");
  expectPackageError([&] { k3pkg::openPackage(dir / "pkg", options); }, k3pkg::kMissingFile,
                     "The package is incomplete: textures/a.png is missing.");
}

TEST_F(PackageOpen, ArchiveMissThenHit) {
  const ManifestBuilder b = sample();
  b.writeArchive(dir / "p.halvane");
  // The sizes of the three payloads, 3145744 bytes together. The manifest is not in its own file
  // list and so does not count.
  const std::uint64_t total = 8 + 3 * 0x100000 + 5 + 3;
  const k3pkg::OpenedPackage first = k3pkg::openPackage(dir / "p.halvane", options);
  EXPECT_TRUE(first.archive);
  EXPECT_FALSE(first.cacheHit);
  EXPECT_EQ(first.manifest.totalBytes(), total);
  EXPECT_EQ(first.unpackedBytes, total);
  // The key is the first 24 hex digits of the SHA-256 of the manifest bytes, a dash and the
  // archive's size in bytes. A package with another manifest or another length therefore gets a
  // folder of its own and does not meet the old copy.
  const std::string key = k3pkg::sha256Hex(b.json()).substr(0, 24) + "-" +
                          std::to_string(fs::file_size(dir / "p.halvane"));
  EXPECT_EQ(first.cacheKey, key);
  EXPECT_EQ(first.contentFolder, cache / key);
  // Only the finished entry remains, so no temporary folder outlives a successful unpack.
  EXPECT_EQ(listNames(cache), std::vector<std::string>{key});
  for (const auto& [path, data] : b.payloads()) EXPECT_EQ(readBytes(cache / key / path), data) << path;
  EXPECT_EQ(readBytes(cache / key / "manifest.json"), b.json());
  // The marker names the archive the entry came from. Its write time doubles as the time of last
  // use: a cache hit renews it, as checked below, and pruning ranks entries by it.
  EXPECT_EQ(readBytes(cache / key / ".complete"), "{\"source\":\"" + (dir / "p.halvane").string() + "\"}");
  EXPECT_EQ(statuses, (std::vector<std::string>{"Reading package", "Unpacking project"}));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(total, total));
  // Progress may repeat a value but may not go back, so a progress bar fed from it does not jump.
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1].first, progress[i].first);

  // The second open finds the complete entry, writes nothing and marks the entry as used now.
  const std::uint64_t old = platform::fileTimeNow() - 48 * kHour;
  // Both files are set back 48 hours so that the effect on each can be told apart: the marker has
  // to move to about now, while the payload has to keep its old time.
  ASSERT_EQ(platform::setLastWriteFileTime(cache / key / ".complete", old), 0);
  ASSERT_EQ(platform::setLastWriteFileTime(cache / key / "scene" / "geometry.bin", old), 0);
  statuses.clear();
  const k3pkg::OpenedPackage second = k3pkg::openPackage(dir / "p.halvane", options);
  EXPECT_TRUE(second.cacheHit);
  EXPECT_EQ(second.unpackedBytes, 0u);
  EXPECT_EQ(second.contentFolder, cache / key);
  EXPECT_EQ(statuses, (std::vector<std::string>{"Reading package", "Checking cached copy"}));
  // A renewed marker is about 48 hours later than old. Asking for more than 47 leaves an hour of
  // tolerance.
  EXPECT_GT(*platform::lastWriteFileTime(cache / key / ".complete"), old + 47 * kHour);
  EXPECT_EQ(*platform::lastWriteFileTime(cache / key / "scene" / "geometry.bin"), old);
}

// Two processes open the same package at once: the one that finishes its unpack second finds the
// other's complete entry in place, still in use, and works from it, removing its own copy.
TEST_F(PackageOpen, TheLoserOfAConcurrentUnpackTakesTheWinnersEntryAndRemovesItsCopy) {
  sample().writeArchive(dir / "p.halvane");
  std::shared_ptr<k3pkg::CacheEntryLock> winnersLock;
  std::string key;
  // Progress is reported while openPackage unpacks, after it has found no entry to use. Doing the
  // rival's work inside the callback puts the winning entry in place at just that moment, with no
  // second process and no reliance on timing.
  options.onProgress = [&](std::uint64_t, std::uint64_t) {
    // Only the first call plays the winner; the calls that follow find its lock and return.
    if (winnersLock) return;
    // The winner unpacks the same package (elsewhere here) and moves its entry into place.
    k3pkg::OpenOptions other;
    other.cacheFolder = dir / "winner";
    k3pkg::OpenedPackage won = k3pkg::openPackage(dir / "p.halvane", other);
    key = won.cacheKey;
    // This lock was taken for the entry at its old path, so it is released before the move and a
    // new one is taken at the final place.
    won.entryLock.reset();
    fs::rename(won.contentFolder, cache / key);
    // The mode is shared, so the losing open can still take a lock of its own on the same entry,
    // which is checked below.
    winnersLock = k3pkg::CacheEntryLock::tryLock(cache / key, k3pkg::CacheEntryLock::Mode::shared);
  };
  const k3pkg::OpenedPackage lost = k3pkg::openPackage(dir / "p.halvane", options);
  ASSERT_TRUE(winnersLock);
  EXPECT_EQ(lost.contentFolder, cache / key);
  EXPECT_TRUE(lost.entryLock);
  EXPECT_EQ(listNames(cache), std::vector<std::string>{key});
  EXPECT_EQ(readBytes(cache / key / "textures" / "a.png"), "png");
}

TEST_F(PackageOpen, VerifyHashesReplacesAChangedCachedCopy) {
  const ManifestBuilder b = sample();
  b.writeArchive(dir / "p.halvane");
  k3pkg::OpenedPackage first = k3pkg::openPackage(dir / "p.halvane", options);
  // With the lock held, the damaged entry could not be replaced, and the third open would work
  // from a separate folder instead of the one compared below. The lock of third is released for
  // the same reason before the fourth open.
  first.entryLock.reset();  // closed again
  const fs::path changed = first.contentFolder / "textures" / "a.png";
  writeBytes(changed, "PNG");
  // Without digests the change goes unseen.
  EXPECT_TRUE(k3pkg::openPackage(dir / "p.halvane", options).cacheHit);
  options.verifyHashes = true;
  k3pkg::OpenedPackage third = k3pkg::openPackage(dir / "p.halvane", options);
  third.entryLock.reset();
  EXPECT_FALSE(third.cacheHit);
  EXPECT_EQ(third.contentFolder, first.contentFolder);
  EXPECT_EQ(readBytes(changed), "png");
  // The replaced copy is gone too: neither a temporary folder nor the old entry stays beside the
  // new one.
  EXPECT_EQ(listNames(cache), std::vector<std::string>{first.cacheKey});
  // An entry without its marker is incomplete and is replaced.
  fs::remove(first.contentFolder / ".complete");
  writeBytes(changed, "xyz");
  const k3pkg::OpenedPackage fourth = k3pkg::openPackage(dir / "p.halvane", options);
  EXPECT_FALSE(fourth.cacheHit);
  EXPECT_EQ(readBytes(changed), "png");
}

TEST_F(PackageOpen, ArchivesOfIndependentWriters) {
  const ManifestBuilder b = sample();
  std::vector<std::pair<std::string, std::string>> entries = {{"manifest.json", b.json()}};
  for (const auto& p : b.payloads()) entries.push_back(p);
  testsupport::writeZipWithPython(dir / "py64.halvane", entries, true);
  b.writeFolder(dir / "tree");
  testsupport::writeZipWithZipTool(dir / "tree", dir / "tool.k3pkg");
  b.writeArchive(dir / "own64.halvane", true);
  // Each first open has to be a miss although the three archives carry the same payloads. This
  // rests on the archive size in the cache key, so the three files need different lengths.
  for (const char* name : {"py64.halvane", "tool.k3pkg", "own64.halvane"}) {
    SCOPED_TRACE(name);
    const k3pkg::OpenedPackage opened = k3pkg::openPackage(dir / name, options);
    EXPECT_FALSE(opened.cacheHit);
    for (const auto& [path, data] : b.payloads()) EXPECT_EQ(readBytes(opened.contentFolder / path), data);
    // opened still holds its lock here, so this also shows that an entry in use by one open can be
    // a cache hit for another.
    EXPECT_TRUE(k3pkg::openPackage(dir / name, options).cacheHit);
  }
}

// In the first four cases the manifest describes an intact package and only the archive's entries
// differ from it. In the last two the manifest itself is at fault.
TEST_F(PackageOpen, ArchiveRefusals) {
  struct Case {
    const char* label;
    std::function<std::string()> archive;
    std::int32_t kind;
    std::string message;
  };
  const Case cases[] = {
      {"entry one byte longer", [] {
         ManifestBuilder b = sample();
         testsupport::ZipWriter z;
         z.add("manifest.json", b.json());
         for (const auto& [p, d] : b.payloads()) z.add(p, p == "textures/a.png" ? d + "!" : d);
         return z.build();
       }, k3pkg::kCorruptFile, "The package is damaged: textures/a.png size does not match the manifest."},
      {"listed file absent", [] {
         ManifestBuilder b = sample();
         testsupport::ZipWriter z;
         z.add("manifest.json", b.json());
         for (const auto& [p, d] : b.payloads())
           if (p != "scene/geometry.bin") z.add(p, d);
         return z.build();
       }, k3pkg::kMissingFile, "The package is incomplete: scene/geometry.bin is missing."},
      {"compressed entry", [] {
         ManifestBuilder b = sample();
         testsupport::ZipWriter z;
         z.add("manifest.json", b.json());
         for (const auto& [p, d] : b.payloads()) {
           testsupport::ZipEntry e;
           e.name = p;
           e.data = d;
           // In the ZIP format 8 means Deflate and 0 means stored. Stored entries are accepted,
           // and a compressed one is refused with a kind of its own instead of being called
           // damaged.
           e.method = p == "textures/a.png" ? 8 : 0;
           z.add(e);
         }
         return z.build();
       }, k3pkg::kUnsupported, "Compressed package entry (publish again with Halvane): textures/a.png"},
      {"corrupted byte", [] {
         ManifestBuilder b = sample();
         testsupport::ZipWriter w;
         w.add("manifest.json", b.json());
         // Turning the first g into h keeps the length, so the size check passes and the digest
         // has to reveal the change. verifyHashes is off here: unpacking an archive checks digests
         // regardless of that option.
         for (const auto& [p, d] : b.payloads()) w.add(p, p == "scene/geometry.bin" ? "h" + d.substr(1) : d);
         return w.build();
       }, k3pkg::kCorruptFile, "The package is damaged: scene/geometry.bin does not match its SHA-256."},
      {"listed path leaving the package", [] {
         ManifestBuilder b = sample();
         // The file is both listed and present in the archive, so its name is the only ground for
         // refusal. From inside an entry folder the path would lead to the cache root, where the
         // empty listing in the loop would show it.
         b.file("../evil.bin", "evil");
         testsupport::ZipWriter z;
         z.add("manifest.json", b.json());
         for (const auto& [p, d] : b.payloads()) z.add(p, d);
         return z.build();
       }, k3pkg::kBadManifest, "manifest file is not a safe relative path: ../evil.bin"},
      {"bad manifest", [] {
         ManifestBuilder b = sample();
         b.setRaw("formatVersion", "7");
         // The archive holds nothing but the manifest. The version has to be refused before
         // payloads are looked for, or the error would be about a missing file.
         return testsupport::ZipWriter().add("manifest.json", b.json()).build();
       }, k3pkg::kUnsupportedVersion, "This package uses format version 7", },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts without a cache, so anything found afterwards was left by that case.
    fs::remove_all(cache);
    writeBytes(dir / "bad.halvane", c.archive());
    // Only the case named here gives just the start of its message; the others are compared in
    // full.
    expectPackageError([&] { k3pkg::openPackage(dir / "bad.halvane", options); }, c.kind, c.message,
                       std::string(c.label) == "bad manifest");
    // Nothing is left behind: no entry, no temporary folder, nothing beside the cache.
    EXPECT_EQ(listNames(cache), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir / "evil.bin"));
  }
}

TEST_F(PackageOpen, DiskFullWhileUnpacking) {
  sample().writeArchive(dir / "p.halvane");
  // The archive is already written when the failure is armed, so the error falls into the
  // unpacking and not into the preparation.
  platform::failNext(platform::FileOp::write, ENOSPC);
  expectPackageError([&] { k3pkg::openPackage(dir / "p.halvane", options); }, k3pkg::kDiskFull,
                     "Disk full while extracting the package");
  EXPECT_EQ(listNames(cache), std::vector<std::string>{});
}

// Failures of the file system while unpacking are package errors of the kind "io" with the system's
// error text, whatever the names involved; nothing is left behind.
TEST_F(PackageOpen, FileSystemErrorsWhileUnpackingArePackageErrors) {
  // A regular file that two cases put where the cache needs a folder. Linux answers that with
  // error 20, ENOTDIR.
  writeBytes(dir / "plain", "x");
  // Common Linux file systems allow 255 bytes per name, so 300 fails with error 36, ENAMETOOLONG.
  // The whole path has 312 bytes, well within the 1024 that the manifest check allows, so the
  // refusal comes from the file system.
  const std::string longName(300, 'n');
  struct Case {
    const char* label;
    ManifestBuilder manifest;
    fs::path cacheFolder;
    std::string error;
  };
  // scene/x and scene/x/y are both acceptable as paths taken singly. The clash appears only on
  // disk, where scene/x would have to be a file and a folder at once. That case leaves the error
  // number open.
  const std::vector<Case> cases = {
      {"cache folder below a file", sample(), dir / "plain" / "cache", "(system error 20: Not a directory)"},
      {"cache folder is a file", sample(), dir / "plain", "(system error 20: Not a directory)"},
      {"a file where a folder must go", sample().file("scene/x", "a").file("scene/x/y", "b"), cache,
       "(system error "},
      {"a name too long", sample().file("scene/" + longName + "/a.bin", "c"), cache,
       "(system error 36: File name too long)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.manifest.writeArchive(dir / "p.halvane");
    options.cacheFolder = c.cacheFolder;
    // Written as a try block because the system's text stands somewhere inside the message, while
    // expectPackageError is given a whole message or its beginning. ADD_FAILURE is needed because
    // an open that succeeds would otherwise go unnoticed.
    try {
      k3pkg::openPackage(dir / "p.halvane", options);
      ADD_FAILURE() << "opened";
    } catch (const k3pkg::PackageError& e) {
      EXPECT_EQ(e.kind, k3pkg::kIo) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("File system error: ", 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    if (fs::is_directory(c.cacheFolder)) {
      EXPECT_EQ(listNames(c.cacheFolder), std::vector<std::string>{});
    }
  }
}

// A manifest read before the open is taken as it is when the open reads the same bytes; a package
// changed in between is parsed again from what the open read.
TEST_F(PackageOpen, AManifestReadBeforeTheOpenIsTakenOnlyForTheSameBytes) {
  struct Form {
    const char* label;
    std::function<void(const ManifestBuilder&, const fs::path&)> write;
  };
  const std::vector<Form> forms = {
      {"folder", [](const ManifestBuilder& b, const fs::path& p) { fs::remove_all(p); b.writeFolder(p); }},
      {"archive", [](const ManifestBuilder& b, const fs::path& p) { b.writeArchive(p); }},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.label);
    const fs::path path = dir / form.label;
    form.write(sample(), path);
    // This parses the manifest once, before the counter is read on the next line, so the parse is
    // not counted against the open.
    options.parsedManifest = std::make_shared<const k3pkg::ParsedManifest>(k3pkg::readParsedManifest(path));
    std::uint64_t before = k3pkg::manifestsParsed();
    EXPECT_EQ(k3pkg::openPackage(path, options).manifest.title, "Sample");
    // The title would be right even after a second parse. Only the unchanged counter shows that
    // the manifest handed in was used.
    EXPECT_EQ(k3pkg::manifestsParsed(), before);

    // options still carries the manifest parsed from the old content. The new flavour changes the
    // manifest's bytes, so the open has to set the old one aside and parse exactly once.
    form.write(sample("2"), path);
    before = k3pkg::manifestsParsed();
    EXPECT_EQ(k3pkg::openPackage(path, options).manifest.title, "Sample2");
    EXPECT_EQ(k3pkg::manifestsParsed(), before + 1);
  }
}

TEST_F(PackageOpen, FreeSpaceCheck) {
  const ManifestBuilder b = sample();
  b.writeArchive(dir / "p.halvane");
  const std::uint64_t total = 8 + 3 * 0x100000 + 5 + 3;
  std::vector<fs::path> probed;
  // An unpack needs the payload total plus a reserve of 0x10000000 bytes, which is 256 MB. Having
  // exactly that much is enough, and one byte less is refused. The need is 3145744 + 268435456 =
  // 271581200 bytes, or 259 whole MB of 1048576 bytes, the figure in the message.
  for (const std::uint64_t free : {total + 0x10000000 - 1, total + 0x10000000}) {
    // free is captured by value because the probe stays installed after the iteration ends, when
    // the loop variable no longer exists.
    k3pkg::setFreeSpaceProbeForTesting([&, free](const fs::path& p) {
      probed.push_back(p);
      return std::optional<std::uint64_t>(free);
    });
    fs::remove_all(cache);
    if (free < total + 0x10000000) {
      expectPackageError([&] { k3pkg::openPackage(dir / "p.halvane", options); }, k3pkg::kDiskFull,
                         "Not enough free disk space to open this package: it needs 259 MB in " + cache.string() +
                             ".");
      EXPECT_EQ(listNames(cache), std::vector<std::string>{});
    } else {
      EXPECT_FALSE(k3pkg::openPackage(dir / "p.halvane", options).cacheHit);
    }
  }
  // The space is asked for at the cache folder, where the unpacked files go, and not at the
  // archive, which may lie on another disk.
  EXPECT_EQ(probed.front(), cache);
  // Unknown free space skips the check.
  k3pkg::setFreeSpaceProbeForTesting([](const fs::path&) { return std::optional<std::uint64_t>(); });
  fs::remove_all(cache);
  EXPECT_NO_THROW(k3pkg::openPackage(dir / "p.halvane", options));
}

TEST_F(PackageOpen, TotalThatWouldWrapIsRefused) {
  // Two listed entries of 2^63 bytes each: their sum does not fit 64 bits.
  ManifestBuilder b;
  b.fileEntry("scene/project.ostudio", 0, std::string(64, 'a'));
  b.setRaw("files", "[{\"path\":\"scene/project.ostudio\",\"bytes\":9223372036854775808,\"sha256\":\"" +
                        std::string(64, 'a') + "\"},{\"path\":\"b\",\"bytes\":9223372036854775808,\"sha256\":\"" +
                        std::string(64, 'a') + "\"}]");
  std::string z = testsupport::ZipWriter()
                      .add("manifest.json", b.json())
                      .add("scene/project.ostudio", "")
                      .add("b", "")
                      .forceZip64()
                      .build();
  // Forge the ZIP64 sizes of both entries in the central directory (compressed = uncompressed).
  for (const std::string name : {"scene/project.ostudio", "b"}) {
    // In a central directory record the extra field follows the name directly. The four bytes are
    // the ZIP64 field's id, 1, and its length, 24. rfind takes the last match because the central
    // directory comes after the local headers and the data.
    const std::size_t at = z.rfind(name + std::string("\x01\x00\x18\x00", 4));
    ASSERT_NE(at, std::string::npos);
    // Overwrites the two 64-bit sizes that follow the four header bytes. The numbers are
    // little-endian, so setting only the bytes 7 and 15 to 0x80 makes each of them 2^63. The
    // offset in the last 8 bytes stays intact and the entry can still be located.
    for (std::size_t k = 0; k < 16; ++k) z[at + name.size() + 4 + k] = (k % 8 == 7) ? '\x80' : '\0';
  }
  writeBytes(dir / "huge.halvane", z);
  k3pkg::setFreeSpaceProbeForTesting([](const fs::path&) { return std::optional<std::uint64_t>(UINT64_MAX); });
  // Even the largest possible free space is not enough. The total saturates at 2^64 - 1, which is
  // 17592186044415 whole MB, and the reserve of 256 MB brings it to 17592186044671. Adding the
  // reserve in bytes would wrap round to a small number and let the open go ahead.
  expectPackageError([&] { k3pkg::openPackage(dir / "huge.halvane", options); }, k3pkg::kDiskFull,
                     "Not enough free disk space to open this package: it needs 17592186044671 MB in " +
                         cache.string() + ".");
}

TEST_F(PackageOpen, PruneKeepsRecentEntriesAndFreshTemporaries) {
  const std::uint64_t now = platform::fileTimeNow();
  // Five other complete entries, used 1 to 5 hours ago.
  for (int i = 1; i <= 5; ++i) {
    const fs::path e = cache / ("entry" + std::to_string(i));
    writeBytes(e / "f.bin", "x");
    writeBytes(e / ".complete", "{}");
    ASSERT_EQ(platform::setLastWriteFileTime(e / ".complete", now - static_cast<std::uint64_t>(i) * kHour), 0);
  }
  // Has neither a marker nor a temporary name. Both prunes leave it alone, so it stays in both
  // expected lists.
  fs::create_directories(cache / "incomplete");
  fs::create_directories(cache / "old.tmp-1");
  fs::create_directories(cache / "young.tmp-1");
  fs::create_directories(cache / "old.deleting-7");
  // Temporary folders are judged by the write time of the folder itself. It is set after the
  // folders are created; of the three, those at 25 hours have to disappear and the one at 23 hours
  // has to stay.
  ASSERT_EQ(platform::setLastWriteFileTime(cache / "old.tmp-1", now - 25 * kHour), 0);
  ASSERT_EQ(platform::setLastWriteFileTime(cache / "young.tmp-1", now - 23 * kHour), 0);
  ASSERT_EQ(platform::setLastWriteFileTime(cache / "old.deleting-7", now - 25 * kHour), 0);
  sample().writeArchive(dir / "p.halvane");
  const k3pkg::OpenedPackage opened = k3pkg::openPackage(dir / "p.halvane", options);
  // Nothing has called the prune directly yet: opening an archive and unpacking it prunes the
  // cache too. The new entry and the three others used last are kept, so entry4 and entry5 go.
  std::vector<std::string> expected = {opened.cacheKey, "entry1", "entry2", "entry3", "incomplete", "young.tmp-1"};
  // The first digits of the key depend on a digest, so its place among the sorted names is not
  // known beforehand.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listNames(cache), expected);

  // keepCount 0 keeps only the entry just used; a negative count counts as 0.
  k3pkg::prunePackageCache(cache, opened.contentFolder, -4);
  // This list needs no sorting, since a key begins with a hex digit, which comes before the i of
  // incomplete.
  expected = {opened.cacheKey, "incomplete", "young.tmp-1"};
  EXPECT_EQ(listNames(cache), expected);
  // Nothing happens for a root that is not a folder.
  EXPECT_NO_THROW(k3pkg::prunePackageCache(dir / "nothing", {}, 0));
}

TEST_F(PackageOpen, EntryInUseIsNeitherPrunedNorReplaced) {
  sample("A").writeArchive(dir / "a.halvane");
  sample("B").writeArchive(dir / "b.halvane");
  // Another process opens package A and holds it open.
  const fs::path ready = dir / "ready", release = dir / "release";
  // The child inherits the environment, so these have to be set before it starts. They tell it
  // what to open, where to unpack and which files to signal with.
  platform::setEnvironment("HALVANE_TEST_PACKAGE", (dir / "a.halvane").string());
  platform::setEnvironment("HALVANE_TEST_CACHE", cache.string());
  platform::setEnvironment("HALVANE_TEST_READY", ready.string());
  platform::setEnvironment("HALVANE_TEST_RELEASE", release.string());
  // Starts this same test program with a filter for the holder test alone. Its DISABLED_ prefix
  // keeps it out of ordinary runs, and the last flag lifts that for the child.
  const pid_t child = testsupport::startProgram(
      {platform::executablePath().string(), "--gtest_filter=PackageHolder.DISABLED_HoldPackageOpen",
       "--gtest_also_run_disabled_tests"});
  ASSERT_GT(child, 0);
  // Waits up to 3000 times 10 ms, which is 30 seconds. The ASSERT after it ends the test if the
  // child did not get that far.
  for (int i = 0; i < 3000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(ready));
  // The child writes its cache key into the ready file, so the entry can be located without
  // working out the key here.
  const std::string keyA = readBytes(ready);
  const fs::path entryA = cache / keyA;

  // A prune that keeps nothing else leaves the held entry alone.
  const k3pkg::OpenedPackage b = k3pkg::openPackage(dir / "b.halvane", options);
  // By age and with a count of 0 this entry would be the first to go, so only the child's lock can
  // be what keeps it.
  ASSERT_EQ(platform::setLastWriteFileTime(entryA / ".complete", platform::fileTimeNow() - 100 * kHour), 0);
  k3pkg::prunePackageCache(cache, b.contentFolder, 0);
  EXPECT_TRUE(fs::exists(entryA / ".complete"));
  EXPECT_EQ(readBytes(entryA / "textures" / "a.png"), "pngA");

  // A re-unpack of A (its cached copy fails the digest check here) does not replace the held entry:
  // it works from its own copy.
  writeBytes(entryA / "textures" / "a.png", "PNGA");
  options.verifyHashes = true;
  const k3pkg::OpenedPackage again = k3pkg::openPackage(dir / "a.halvane", options);
  EXPECT_FALSE(again.cacheHit);
  EXPECT_NE(again.contentFolder, entryA);
  EXPECT_EQ(readBytes(again.contentFolder / "textures" / "a.png"), "pngA");
  EXPECT_TRUE(fs::exists(entryA / ".complete"));
  // Its own copy, though a temporary folder, is in use and survives a prune even when stale.
  ASSERT_EQ(platform::setLastWriteFileTime(again.contentFolder, platform::fileTimeNow() - 30 * kHour), 0);
  // At 30 hours the copy is older than the 25-hour temporary folder that the other prune test sees
  // removed, so here too only the lock protects it.
  k3pkg::prunePackageCache(cache, b.contentFolder, 0);
  EXPECT_TRUE(fs::exists(again.contentFolder / ".complete"));

  // A second re-unpack while that copy is open does not touch it either.
  writeBytes(entryA / "textures" / "a.png", "PNGA");
  // The entry and the first separate copy are both in use now, so this open has to unpack into yet
  // another folder.
  const k3pkg::OpenedPackage third = k3pkg::openPackage(dir / "a.halvane", options);
  EXPECT_NE(third.contentFolder, again.contentFolder);
  EXPECT_NE(third.contentFolder, entryA);
  EXPECT_EQ(readBytes(again.contentFolder / "textures" / "a.png"), "pngA");
  EXPECT_EQ(readBytes(third.contentFolder / "textures" / "a.png"), "pngA");

  writeBytes(release, "");
  // Waiting for the exit makes sure that the child's lock is gone before the prune. The code 0
  // also means that the child's own test passed.
  EXPECT_EQ(testsupport::waitProgram(child), 0);
  // Released: the next prune may remove the old entry.
  k3pkg::prunePackageCache(cache, b.contentFolder, 0);
  EXPECT_FALSE(fs::exists(entryA));
}

// Run only as the child of EntryInUseIsNeitherPrunedNorReplaced.
TEST(PackageHolder, DISABLED_HoldPackageOpen) {
  const auto env = [](const char* name) { return platform::environmentValue(name).value_or(""); };
  k3pkg::OpenOptions options;
  options.cacheFolder = env("HALVANE_TEST_CACHE");
  // opened lives until the end of the test body, so its lock covers the whole wait below.
  const k3pkg::OpenedPackage opened = k3pkg::openPackage(env("HALVANE_TEST_PACKAGE"), options);
  // The parent polls for the ready file and reads it as soon as it exists. Writing under another
  // name and renaming it means that the parent finds the complete key and not a half-written file.
  writeBytes(env("HALVANE_TEST_READY") + ".part", opened.cacheKey);
  fs::rename(env("HALVANE_TEST_READY") + ".part", env("HALVANE_TEST_READY"));
  // Gives up after 6000 times 10 ms, one minute, so a child whose parent has gone does not hold
  // the entry for good. That is twice as long as the parent waits for the ready file.
  for (int i = 0; i < 6000 && !fs::exists(env("HALVANE_TEST_RELEASE")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Fixes the form of the key and the default cache place. Changing either would leave existing
// cached copies unfound. The other tests set cacheFolder and so do not work in this per-user
// folder.
TEST(PackageCache, RootAndKey) {
  EXPECT_EQ(k3pkg::packageCacheKey(std::string(64, 'f'), 1234), std::string(24, 'f') + "-1234");
  EXPECT_EQ(k3pkg::packageCacheRoot(),
            platform::knownFolder(platform::KnownFolder::localAppData) / "Halvane Player" / "cache");
}

}  // namespace

}  // namespace package_open_test
