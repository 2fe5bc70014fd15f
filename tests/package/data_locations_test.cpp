/*
 * Checks how the cache root is chosen and what start-up does with it. The first tests set
 * environment variables and folder times, then ask resolveCacheFolder or one of its helpers for
 * the answer: the environment's folder, an adopted legacy root, or the default. The later ones run
 * initDataLocations and compare the marker file, the temp variables and the printed lines with
 * what they expect. Because start-up launches a sweep that prints as well, those that look at its
 * output call waitForDataSweep first. The state is that of the process (environment, session
 * state, standard output), so values that start-up replaces must be read before it runs.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "package/data_locations.h"
#include "package/session_folder.h"
#include "package/storage_settings.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/processes.h"
#include "support/fake_processes.h"
#include "support/stdout_capture.h"

namespace data_locations_test {

namespace fs = std::filesystem;
using namespace k3pkg;

namespace {

// The folder a variable names; the tests run with every folder variable set, and an unset one reads as
// an empty path (a failed expectation, not a crash).
fs::path env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? fs::path() : fs::path(value);
}

std::string slurp(const fs::path& p) { return platform::readFile(p); }

// A legacy root with one known subfolder holding a file, both written at the given FILETIME.
void makeLegacyRoot(const fs::path& root, std::uint64_t time, const char* sub = "scenes") {
  // Times are set last and from the inside out: creating an entry changes the time of the folder
  // that holds it, so a time set earlier would be lost.
  fs::create_directories(root / sub);
  std::ofstream(root / sub / "a.bin") << "x";
  platform::setLastWriteFileTime(root / sub, time);
  platform::setLastWriteFileTime(root, time);
}


}  // namespace

// With no override and no legacy root none of the flags is set, and the cap is 50 GiB, which
// start-up prints as cap_gb=50.
TEST(DataLocations, DefaultRootIsCacheInTheLocalDataFolder) {
  const DataLocation location = resolveCacheFolder();
  EXPECT_EQ(location.path, env("LOCALAPPDATA") / "Halvane" / "Cache");
  EXPECT_FALSE(location.chosen);
  EXPECT_FALSE(location.adopted);
  EXPECT_FALSE(location.notCacheFolder);
  EXPECT_EQ(location.capBytes, 50ULL << 30);
}

TEST(DataLocations, WithoutLocalAppDataTheDefaultRootLiesInTheTempFolder) {
  // An empty value counts as no folder, so the root moves to a folder directly under TMPDIR, with
  // the one-word name that normalizeCacheFolder also appends.
  platform::setEnvironment("LOCALAPPDATA", "");
  EXPECT_TRUE(localAppDataFolder().empty());
  EXPECT_EQ(resolveCacheFolder().path, env("TMPDIR") / "HalvaneCache");
}

// Surrounding whitespace and trailing slashes go first, then HalvaneCache is appended unless the
// last part already has that name in any letter case, which is then kept as typed. With keepAsIs
// the text is only tidied. Blank text stays empty and is not marked as appended, so it can't turn
// into a relative HalvaneCache folder.
TEST(DataLocations, NormalizeCacheFolder) {
  struct Case {
    const char* text;
    bool keepAsIs;
    const char* expected;
    bool appended;
  } cases[] = {
      {"  /data  ", false, "/data/HalvaneCache", true},
      {"\t/data/sub//\r\n", false, "/data/sub/HalvaneCache", true},
      {"/data/HALVANECACHE", false, "/data/HALVANECACHE", false},
      {"/data/halvanecache/", false, "/data/halvanecache", false},
      {"/data/sub/", true, "/data/sub", false},
      {"/", false, "/HalvaneCache", true},
      {" \t\r\n", false, "", false},
      {"", false, "", false},
  };
  for (const Case& c : cases) {
    const NormalizedFolder n = normalizeCacheFolder(c.text, c.keepAsIs);
    EXPECT_EQ(n.path, fs::path(c.expected)) << c.text;
    EXPECT_EQ(n.appended, c.appended) << c.text;
  }
}

TEST(DataLocations, EnvironmentRootIsUsedUnchangedAndUntested) {
  const fs::path file = env("HOME") / "plain-file";
  std::ofstream(file) << "x";
  // The root lies below a plain file, so no folder can ever be made there. Getting it back
  // unchanged shows that it was neither probed nor swapped for the default.
  platform::setEnvironment("HALVANE_CACHE_DIR", (file / "root").string());
  const DataLocation location = resolveCacheFolder();
  EXPECT_EQ(location.path, file / "root");
  EXPECT_TRUE(location.chosen);
}

TEST(DataLocations, LegacyRootWrittenLastIsAdoptedAndTiesGoToTheEarlierOne) {
  const fs::path a = env("HOME") / "old-a", b = env("HOME") / "old-b", c = env("HOME") / "old-c";
  const std::uint64_t t = platform::fileTimeNow();
  // File times count in 100 ns ticks, so a is older than b by only a tenth of a millisecond; the
  // choice has to compare full ticks, not seconds.
  makeLegacyRoot(a, t - 1000);
  makeLegacyRoot(b, t);
  // A root whose known subfolder is empty, or a link, is never adopted.
  fs::create_directories(c / "jobs");
  // The link's target has content, so c would pass if links were followed. It also stands first in
  // the list below, where a wrong acceptance would show up in the tie as well.
  fs::create_directories(env("HOME") / "elsewhere" / "x");
  fs::create_directory_symlink(env("HOME") / "elsewhere", c / "scenes");
  // The leading and trailing semicolons make empty entries, which must be dropped: three roots
  // come back, not five.
  platform::setEnvironment("HALVANE_OLD_CACHE_ROOTS", ";" + c.string() + ";" + a.string() + ";" + b.string() + ";");
  EXPECT_EQ(legacyCacheRoots().size(), 3u);
  EXPECT_FALSE(hasKnownSubfolders(c));
  EXPECT_EQ(pickLegacyCacheRoot(), b);
  const DataLocation location = resolveCacheFolder();
  EXPECT_EQ(location.path, b);
  EXPECT_TRUE(location.adopted);
  EXPECT_FALSE(location.chosen);

  // Equal times: the earlier root in the list wins (the probe above touched b, so set both again).
  for (const fs::path& root : {a, b}) {
    platform::setLastWriteFileTime(root / "scenes", t);
    platform::setLastWriteFileTime(root, t);
  }
  EXPECT_EQ(pickLegacyCacheRoot(), a);
}

// The legacy root would be adopted, but the one failing rename breaks its write probe, and the
// default takes its place with the adopted flag cleared.
TEST(DataLocations, RootThatFailsTheWriteProbeIsReplacedByTheFallback) {
  const fs::path a = env("HOME") / "old-a";
  makeLegacyRoot(a, platform::fileTimeNow());
  platform::setEnvironment("HALVANE_OLD_CACHE_ROOTS", a.string());
  platform::failNext(platform::FileOp::rename, EXDEV);
  const DataLocation location = resolveCacheFolder();
  EXPECT_EQ(location.path, env("LOCALAPPDATA") / "Halvane" / "Cache");
  EXPECT_FALSE(location.adopted);
  // The probe writes a file and renames a new one over it, so a failure in between could leave
  // either name behind; both must be gone.
  EXPECT_FALSE(fs::exists(a / ".halvane-rewrite-probe"));
  EXPECT_FALSE(fs::exists(a / ".halvane-rewrite-probe.new"));
}

TEST(DataLocations, InitCreatesTheRootWithMarkerSetsTempAndLogsOnce) {
  testsupport::FakeProcessList none;
  // Read before start-up, which points TMPDIR at the session folder; afterwards the user's own
  // value survives only in HALVANE_USER_TEMP.
  const std::string userTemp = std::getenv("TMPDIR");
  testsupport::StdoutCapture capture;
  initDataLocations("player", {});
  waitForDataSweep();
  const fs::path root = env("LOCALAPPDATA") / "Halvane" / "Cache";
  EXPECT_EQ(slurp(root / ".halvane-cache"), std::string(kCacheMarkerText));
  // The comparison above would follow any change to the constant; the fixed length catches an
  // accidental edit of the text.
  EXPECT_EQ(slurp(root / ".halvane-cache").size(), 106u);
  // Start-up has already made the session folder, so this call has to return that same one: the
  // three variables checked below were set before it.
  const fs::path temp = player::createSessionFolder();
  EXPECT_EQ(temp.parent_path(), root / "temp");
  for (const char* name : {"TMP", "TEMP", "TMPDIR"}) EXPECT_EQ(platform::environmentValue(name), temp.string()) << name;
  EXPECT_EQ(platform::environmentValue("HALVANE_USER_TEMP"), userTemp);
  const std::string expected = "DATA LOCATIONS who=player cache=\"" + root.string() + "\" temp=\"" + temp.string() +
                               "\" cap_gb=50 system_drive=" +
                               (platform::isOnRootFileSystem(root) ? "1" : "0") + " chosen=0 adopted=0\n";
  // Only the beginning is compared, since the sweep's line follows in the same output.
  EXPECT_EQ(capture.text().substr(0, expected.size()), expected);
  // The sweep reported, and a second call does nothing.
  EXPECT_NE(capture.text().find("DATA SWEEP temp_mb=0 legacy_mb=0 cap_mb=0\n"), std::string::npos);
  const std::string before = capture.text();
  initDataLocations("player", {});
  EXPECT_EQ(capture.text(), before);
}

// With the switch at 0 start-up prints nothing, makes no root and leaves TEMP unset, yet the
// session still learns the user's temp folder, here from a HALVANE_USER_TEMP that was already set.
TEST(DataLocations, SwitchedOffRecordsOnlyTheUserTemp) {
  platform::setEnvironment("HALVANE_DATA_LOCATIONS", "0");
  platform::setEnvironment("HALVANE_USER_TEMP", "/some/where");
  testsupport::StdoutCapture capture;
  initDataLocations("player", {});
  EXPECT_EQ(capture.text(), "");
  EXPECT_FALSE(fs::exists(env("LOCALAPPDATA") / "Halvane" / "Cache"));
  EXPECT_EQ(platform::environmentValue("TEMP"), std::nullopt);
  EXPECT_EQ(platform::environmentValue("TMPDIR"), std::string(std::getenv("TMPDIR")));
  player::SessionState& state = player::sessionState();
  // The session state is shared, so its fields are read under its mutex.
  std::lock_guard lock(state.mutex);
  EXPECT_EQ(state.userTempRoot, fs::path("/some/where"));
}

// The folder existed before and has neither the cache's name nor its marker. Writing the marker
// would make it a cache root, and the cap could then delete the user's files in it; so start-up
// uses the folder but reports the cap as skipped.
TEST(DataLocations, ExistingForeignFolderGetsNoMarker) {
  testsupport::FakeProcessList none;
  const fs::path mine = env("HOME") / "MyData";
  fs::create_directories(mine);
  std::ofstream(mine / "notes.txt") << "mine";
  platform::setEnvironment("HALVANE_CACHE_DIR", mine.string());
  testsupport::StdoutCapture capture;
  initDataLocations("player", {});
  waitForDataSweep();
  EXPECT_FALSE(fs::exists(mine / ".halvane-cache"));
  EXPECT_NE(capture.text().find("DATA CAP skipped: not a Halvane cache folder (no HalvaneCache name, no "
                                ".halvane-cache) \"" + mine.string() + "\"\n"),
            std::string::npos);
  EXPECT_NE(capture.text().find(" chosen=1 adopted=0\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(mine / "notes.txt"));
}

}  // namespace data_locations_test
