/*
 * Checks how a bitmap's identity becomes a key text, a file name and a path, how the header of a
 * cache file is judged, and how cache files are written, mapped, replaced and removed. The key
 * tests compare against fixed texts, because a changed character would give every cached bitmap
 * another name. The validation test builds files with hbc1File and spoils them one way at a time.
 * The on-disk tests encode a small bitmap, store it with writeCacheFile and read it back with
 * openCacheFile, all below one temporary folder that the fixture empties before and after each
 * test.
 */
#include "textures/cache_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include "platform/environment.h"
#include "platform/files.h"
#include "support/hbc1_writer.h"
#include "textures/cache_key.h"
#include "textures/encode_driver.h"

namespace cache_file_test {

namespace {

using namespace texsvc;
namespace fs = std::filesystem;

// Transfer 2 is chosen so that gamma stays out of the name; the gamma checks below start from this
// identity and change one field at a time.
BitmapIdentity albedoIdentity() {
  BitmapIdentity id;
  id.use = bitmap_use::albedo;
  id.format = bitmap_format::bc1Srgb;
  id.transfer = 2;
  return id;
}

TEST(CacheKey, KeyTextAndFileNameOfTheExample) {
  // The example names the first encoder; the current one names another file for the same bitmap, so
  // a cache written by the first is made again once.
  const BitmapIdentity id = albedoIdentity();
  // Spelled out instead of taken from encoderId(), so the expected hash below stays valid when the
  // current encoder id changes.
  const char* firstEncoder = "texsvc1-bc_codec-cpu-1";
  EXPECT_EQ(cacheKeyText(id, firstEncoder),
            "('hbc1', '0000000000000000000000000000000000000000000000000000000000000000', 0, 1, 2, 1.0, 0, 0, "
            "'texsvc1-bc_codec-cpu-1')");
  EXPECT_EQ(cacheFileName(id, firstEncoder), "b4fe6bcfd2a3a4b5ecdabf881fb1880997d37d3c");
  // The first two digits of the name are also the folder, here b4, and the path adds the .hbc
  // extension.
  EXPECT_EQ(cacheFilePath("/cache", cacheFileName(id, firstEncoder)),
            fs::path("/cache/b4/b4fe6bcfd2a3a4b5ecdabf881fb1880997d37d3c.hbc"));
  EXPECT_STREQ(encoderId(), "texsvc1-bc_codec-cpu-3");
  EXPECT_NE(cacheFileName(id, encoderId()), cacheFileName(id, firstEncoder));

  // gamma is part of the name only with transfer 1.
  BitmapIdentity other = id;
  // With transfer 2 the gamma is left out of the key, so two identities that differ only in an
  // unused gamma share one file.
  other.gamma = 2.2f;
  EXPECT_EQ(cacheFileName(other, encoderId()), cacheFileName(id, encoderId()));
  other.transfer = 1;
  EXPECT_NE(cacheFileName(other, encoderId()), cacheFileName(id, encoderId()));
  // The key holds the float widened to double, so 2.2f appears as 2.200000047683716 and not as
  // 2.2. The search text starts at the transfer value 1, so it also checks that gamma follows it.
  EXPECT_NE(cacheKeyText(other, encoderId()).find(", 1, 2.200000047683716, 0, 0, '"), std::string::npos);
}

// The float is widened to double and written with the shortest digits that read back as the same
// double. The rows cover both switches to exponent form: 0.0001f is slightly below 1e-4 and gets
// e-05, while 1e16f gets e+16 but 2^50, with 16 digits, is still written out. Whole numbers keep a
// ".0", and negative zero keeps its sign.
TEST(CacheKey, FloatTextIsPythonsRepr) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::pair<float, const char*> cases[] = {
      {1.0f, "1.0"},
      {2.2f, "2.200000047683716"},
      {0.0001f, "9.999999747378752e-05"},
      {0.015f, "0.014999999664723873"},
      {0.0005f, "0.0005000000237487257"},
      {13.75f, "13.75"},
      {100.0f, "100.0"},
      {-2.5f, "-2.5"},
      {123456.789f, "123456.7890625"},
      {1e16f, "1.0000000272564224e+16"},
      {std::ldexp(1.0f, 50), "1125899906842624.0"},
      {1.5e-7f, "1.500000053056283e-07"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {inf, "inf"},
      {-inf, "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "nan"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(formatFloatRepr(value), text) << text;
}

// Walks through what the variable can hold. Unset and empty both give the content folder below the
// root, exactly "0" gives an empty path, meaning no store, and any other text is taken as the
// folder, so "00" is a relative path and not another zero.
TEST(CacheKey, ContentStoreAndCacheFolders) {
  struct Case {
    std::optional<std::string> variable;
    fs::path store;
  };
  const Case cases[] = {{std::nullopt, "/root/content"}, {"", "/root/content"}, {"0", ""}, {"00", "00"}, {"/store", "/store"}};
  for (const Case& c : cases) {
    if (c.variable)
      platform::setEnvironment("HALVANE_CONTENT_STORE", *c.variable);
    else
      platform::unsetEnvironment("HALVANE_CONTENT_STORE");
    // The variable changes between rounds in one process and the answer has to follow, so a value
    // remembered from the first call would fail here.
    EXPECT_EQ(contentStoreFolder("/root"), c.store) << c.variable.value_or("(unset)");
    const fs::path folder = cacheFolder();
    // Without a store the cache falls back to a folder named texture-cache; with one it is the
    // textures folder inside the store.
    if (c.store.empty())
      EXPECT_EQ(folder.filename(), "texture-cache");
    else
      EXPECT_EQ(folder.filename(), "textures");
  }
  platform::setEnvironment("HALVANE_CONTENT_STORE", "/store");
  EXPECT_EQ(cacheFolder(), fs::path("/store/textures"));
  // The environment belongs to the whole process, so a value left here would move the cache folder
  // for tests that run later.
  platform::unsetEnvironment("HALVANE_CONTENT_STORE");
}

// Folds the verdict and the reason into one string, so a table row can expect either "ok" or the
// exact refusal.
std::string validation(const std::string& bytes) {
  MipSet mips;
  std::string reason;
  const bool ok = validateCacheHeader(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), mips, reason);
  if (ok) {
    // An accepted header promises that each level ends within the file, because readers index the
    // bytes with these offsets. The r8 file below has its level at 144 with 1 byte, so it ends at
    // 145, within 160.
    for (std::size_t k = 0; k < mips.levelOffsets.size(); ++k)
      EXPECT_LE(mips.levelOffsets[k] + mips.levelSizes[k], bytes.size());
    return "ok";
  }
  return reason;
}

// Each row expects the reason of the first check that fails. A valid header cut to 128 bytes also
// lacks its level, yet it must say "short table", since the table is looked at before the levels.
TEST(CacheFile, ValidationRunsItsChecksInOrder) {
  using testsupport::Hbc1Spec;
  // Starts from a fresh default spec on each call, so a change made for one row can't leak into
  // the next.
  auto file = [](auto change) {
    Hbc1Spec spec;
    change(spec);
    return testsupport::hbc1File(spec);
  };
  const std::string r8 = testsupport::hbc1File({});
  // The level starts at 144 because the header takes 128 bytes and the table 16 per level. Levels
  // start on multiples of 16, and the single byte is padded up to 160.
  ASSERT_EQ(r8.size(), 160u);  // level at 144, 1 byte, zero padding
  std::string otherEncoder = r8;
  // The encoder id starts at byte 96 and its last digit is character 21, so this turns "-3" into
  // "-1" and leaves the rest of the file valid.
  otherEncoder[96 + 21] = '1';  // the first encoder's id
  struct Case {
    const char* name;
    std::string bytes;
    const char* result;
  };
  // The full mip chain is required: 8 x 2 needs 8, 4, 2, 1, so 4 levels pass and 3 fail. The 6 x 6
  // bc1 row has its correct count of 3, so what fails is an edge that isn't a multiple of 4.
  // Offset 136 lies inside the table, which ends at 144; offset 152 lies after it but isn't a
  // multiple of 16. Overlapping levels pass, as each one is only checked for itself.
  const Case cases[] = {
      {"1 x 1 r8", r8, "ok"},
      {"127 bytes", r8.substr(0, 127), "short header"},
      {"magic", file([](Hbc1Spec& s) { s.magic = "HBC2"; }), "bad magic"},
      {"version", file([](Hbc1Spec& s) { s.version = 2; }), "unknown version"},
      {"format", file([](Hbc1Spec& s) { s.dxgiFormat = 71; }), "unknown format"},
      {"width 0", file([](Hbc1Spec& s) { s.width = 0; }), "bad size"},
      {"height 16385", file([](Hbc1Spec& s) { s.height = 16385; }), "bad size"},
      {"mip count short", file([](Hbc1Spec& s) { s.width = 8, s.height = 2, s.mipCount = 3; }), "bad size"},
      {"8 x 2 with 4 levels", file([](Hbc1Spec& s) { s.width = 8, s.height = 2, s.mipCount = 4; }), "ok"},
      {"6 x 6 bc1",
       file([](Hbc1Spec& s) { s.dxgiFormat = 72, s.width = s.height = 6, s.mipCount = 3, s.unitBytes = 8, s.blockCompressed = true; }),
       "bad size"},
      {"8 x 8 bc1",
       file([](Hbc1Spec& s) { s.dxgiFormat = 72, s.width = s.height = 8, s.mipCount = 4, s.unitBytes = 8, s.blockCompressed = true; }),
       "ok"},
      {"use 6", file([](Hbc1Spec& s) { s.use = 6; }), "bad fields"},
      {"transfer 3", file([](Hbc1Spec& s) { s.transfer = 3; }), "bad fields"},
      {"channel 6", file([](Hbc1Spec& s) { s.channel = 6; }), "bad fields"},
      {"maximum edge 65536", file([](Hbc1Spec& s) { s.maxEdge = 65536; }), "bad fields"},
      {"NaN mean colour", file([](Hbc1Spec& s) { s.meanColour[1] = std::numeric_limits<float>::quiet_NaN(); }),
       "bad fields"},
      {"infinite mean alpha", file([](Hbc1Spec& s) { s.meanColour[3] = std::numeric_limits<float>::infinity(); }),
       "bad fields"},
      {"128 bytes of a valid header", r8.substr(0, 128), "short table"},
      {"other encoder", otherEncoder, "other encoder"},
      {"offset 136", file([](Hbc1Spec& s) { s.levelOffsets = {136}; }), "bad mip table"},
      {"offset 152", file([](Hbc1Spec& s) { s.levelOffsets = {152}; }), "bad mip table"},
      {"level size", file([](Hbc1Spec& s) { s.levelSizes = {2}; }), "bad mip table"},
      {"level past the end", r8.substr(0, 144), "bad mip table"},
      {"overlapping levels", file([](Hbc1Spec& s) { s.width = 2, s.mipCount = 2, s.levelOffsets = {160, 160}; }), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(validation(c.bytes), c.result) << c.name;
}

// Gives each test an empty folder. Tests compare the complete list of files below it, so a
// leftover from elsewhere would make them fail.
class CacheFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name is fixed, so a run that ended early may have left files here; they are
    // removed before the folder is made again.
    folder_ = fs::temp_directory_path() / "texture-cache-test";
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // A failure that was armed but not used up would otherwise hit a file operation of a later
    // test.
    platform::clearInjectedFailures();
    fs::remove_all(folder_);
  }

  // A 4 x 4 r8 bitmap: three levels of 16, 4 and 1 bytes.
  static MipSet r8Set(std::uint8_t fill) {
    SourceImage source;
    source.width = source.height = 4;
    // 4 x 4 pixels of 4 bytes. All bytes are equal, so averaging changes nothing and each level
    // holds the fill value, which lets a test tell two files apart by any one byte.
    source.pixels8.assign(64, fill);
    BitmapIdentity id;
    id.use = bitmap_use::grey;
    id.format = bitmap_format::r8;
    id.key[0] = 0xAB;
    MipSet mips;
    std::string reason;
    // EXPECT and not ASSERT, because googletest's fatal checks can only be used in functions that
    // return void.
    EXPECT_TRUE(encodeBitmap(source, id, mips, reason)) << reason;
    return mips;
  }

  // Lists regular files only, so the folders that tests create as obstacles don't show up, while a
  // leftover partial file does.
  std::vector<fs::path> filesBelow(const fs::path& folder) const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.is_regular_file()) found.push_back(entry.path());
    return found;
  }

  fs::path folder_;
};

TEST_F(CacheFileOnDisk, WrittenFileLaysOutItsLevelsAndOpensMapped) {
  const MipSet written = r8Set(77);
  const std::vector<std::uint8_t> bytes = buildCacheFileBytes(written);
  // The header of 128 bytes and three table entries of 16 end at 176. The levels then start at
  // 176, 192 and 208, and the last one, of 1 byte, is padded to 224.
  ASSERT_EQ(bytes.size(), 224u);
  MipSet parsed;
  std::string reason;
  ASSERT_TRUE(validateCacheHeader(bytes.data(), bytes.size(), parsed, reason)) << reason;
  EXPECT_EQ(parsed.levelOffsets, (std::vector<std::uint64_t>{176, 192, 208}));
  EXPECT_EQ(parsed.levelSizes, (std::vector<std::uint64_t>{16, 4, 1}));

  const fs::path path = cacheFilePath(folder_, cacheFileName(written.identity, encoderId()));
  ASSERT_TRUE(writeCacheFile(path, written, reason)) << reason;
  MipSet opened;
  ASSERT_TRUE(openCacheFile(path, written.identity, opened, reason, true)) << reason;
  EXPECT_TRUE(reason.empty());
  ASSERT_NE(opened.mapping, nullptr);
  EXPECT_EQ(opened.mappedSize, 224u);
  EXPECT_EQ(opened.meanColour, written.meanColour);
  EXPECT_EQ(opened.data[opened.levelOffsets[2]], 77);

  // Replacing the file by a rename keeps the mapping valid; the new file opens with the new levels.
  ASSERT_TRUE(writeCacheFile(path, r8Set(200), reason)) << reason;
  // The mapping belongs to the file that was there when it was opened, and the rename only gives
  // the path to a new file. Writing into the old file in place would show 200 here.
  EXPECT_EQ(opened.data[opened.levelOffsets[0]], 77);
  MipSet reopened;
  ASSERT_TRUE(openCacheFile(path, written.identity, reopened, reason, true)) << reason;
  EXPECT_EQ(reopened.data[reopened.levelOffsets[0]], 200);
  EXPECT_EQ(filesBelow(folder_), std::vector<fs::path>{path});
}

// openCacheFile returns false in both cases, and the reason tells them apart: empty for a miss, a
// text for damage. The last argument says whether it may delete what it could not use.
TEST_F(CacheFileOnDisk, OpenTellsAMissFromDamage) {
  const MipSet written = r8Set(5);
  const fs::path path = folder_ / "ab" / "file.hbc";
  MipSet mips;
  // Filled beforehand to show that a miss clears the reason; a stale text would make the caller
  // take a miss for damage.
  std::string reason = "stale";
  EXPECT_FALSE(openCacheFile(path, written.identity, mips, reason, true));
  EXPECT_EQ(reason, "");  // missing: a miss

  fs::create_directories(path.parent_path());
  platform::writeFileAtomically(path, "");
  EXPECT_FALSE(openCacheFile(path, written.identity, mips, reason, false));
  EXPECT_EQ(reason, "cannot map");
  EXPECT_TRUE(fs::exists(path));  // kept where deleting is not allowed
  EXPECT_FALSE(openCacheFile(path, written.identity, mips, reason, true));
  EXPECT_EQ(reason, "cannot map");
  EXPECT_FALSE(fs::exists(path));

  ASSERT_TRUE(writeCacheFile(path, written, reason)) << reason;
  BitmapIdentity other = written.identity;
  other.key[1] = 1;
  // A visible leftover, to show that a refused open resets the set instead of leaving old fields
  // in it.
  mips.width = 99;
  EXPECT_FALSE(openCacheFile(path, other, mips, reason, false));
  EXPECT_EQ(reason, "key mismatch");
  EXPECT_EQ(mips.width, 0u);  // reset to its defaults
  EXPECT_EQ(mips.mapping, nullptr);
  other = written.identity;
  other.gamma = 3.0f;  // not part of the identity with transfer 0
  EXPECT_TRUE(openCacheFile(path, other, mips, reason, false)) << reason;
  // The opened set carries the identity the caller asked with, including a gamma that took no part
  // in the comparison.
  EXPECT_EQ(mips.identity.gamma, 3.0f);

  // Something other than a file under the name is damage, never a miss (no write could replace it):
  // removed where deleting is allowed, a folder only when it is empty.
  struct Entry {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool removable;
  };
  // A plain open of a pipe for reading waits until somebody writes, so this row also shows that
  // openCacheFile returns without a writer.
  const Entry entries[] = {
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, true},
      {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
      {"a folder with a file", [](const fs::path& p) { fs::create_directories(p / "inside"); }, false},
  };
  for (const Entry& e : entries) {
    const fs::path odd = folder_ / "ef" / (std::string(e.name) + ".hbc");
    fs::create_directories(odd.parent_path());
    e.make(odd);
    reason.clear();
    EXPECT_FALSE(openCacheFile(odd, written.identity, mips, reason, false)) << e.name;
    EXPECT_EQ(reason, "cannot map") << e.name;
    EXPECT_TRUE(fs::exists(fs::symlink_status(odd))) << e.name;
    EXPECT_FALSE(openCacheFile(odd, written.identity, mips, reason, true)) << e.name;
    EXPECT_EQ(reason, "cannot map") << e.name;
    EXPECT_EQ(fs::exists(fs::symlink_status(odd)), !e.removable) << e.name;
  }
}

// Arms one failure for each stage of a write in turn. Since the new bytes go to a separate partial
// file first, a failure before the rename must leave the old file as it was.
TEST_F(CacheFileOnDisk, FailedWritesLeaveTheOldFileAndNoStrayFile) {
  const MipSet old = r8Set(1);
  const fs::path path = folder_ / "cd" / "file.hbc";
  std::string reason;
  ASSERT_TRUE(writeCacheFile(path, old, reason)) << reason;
  const std::string before = platform::readFile(path);

  platform::failNext(platform::FileOp::open, EACCES);
  EXPECT_FALSE(writeCacheFile(path, r8Set(2), reason));
  // The name of the partial file has a part in the middle that the test doesn't fix, so only its
  // beginning and its 8-character ending are compared.
  EXPECT_EQ(reason.rfind("cannot create " + path.string() + ".", 0), 0u) << reason;
  EXPECT_EQ(reason.substr(reason.size() - 8), ".partial");

  platform::failNext(platform::FileOp::write, ENOSPC);
  EXPECT_FALSE(writeCacheFile(path, r8Set(2), reason));
  EXPECT_EQ(reason, "write failed");

  // A failed sync counts as a failed write: the rename must not put a file in place whose bytes
  // may not have reached the disk.
  platform::failNext(platform::FileOp::sync, EIO);
  EXPECT_FALSE(writeCacheFile(path, r8Set(2), reason));
  EXPECT_EQ(reason, "write failed");

  EXPECT_EQ(platform::readFile(path), before);
  EXPECT_EQ(filesBelow(folder_), std::vector<fs::path>{path});

  // One refused move is tried again.
  platform::failNext(platform::FileOp::rename, EBUSY);
  // Only the next rename is made to fail, so the second attempt goes through and the call reports
  // success.
  EXPECT_TRUE(writeCacheFile(path, r8Set(3), reason)) << reason;
  EXPECT_EQ(filesBelow(folder_), std::vector<fs::path>{path});

  // A target the move can never replace (a folder with a file in it) ends in "replace refused".
  const fs::path blocked = folder_ / "ef" / "blocked.hbc";
  fs::create_directories(blocked / "inside");
  EXPECT_FALSE(writeCacheFile(blocked, r8Set(3), reason));
  EXPECT_EQ(reason, "replace refused");
  // Giving up must also remove the partial file; the folder that blocked the move isn't a regular
  // file and so isn't listed.
  EXPECT_EQ(filesBelow(folder_), std::vector<fs::path>{path});
}

TEST_F(CacheFileOnDisk, TouchSetsOnlyTheLastWriteTime) {
  const fs::path path = folder_ / "touched.hbc";
  platform::writeFileAtomically(path, "x");
  // A moment far in the past, so the check for a later time doesn't depend on the clock's
  // resolution.
  const std::uint64_t old = platform::fileTimeFromUnix(1'000'000'000, 0);
  ASSERT_EQ(platform::setLastWriteFileTime(path, old), 0);
  touchCacheFile(path);
  EXPECT_GT(*platform::lastWriteFileTime(path), old);
  touchCacheFile(folder_ / "missing.hbc");  // silently nothing
  EXPECT_FALSE(fs::exists(folder_ / "missing.hbc"));
}

}  // namespace

}  // namespace cache_file_test
