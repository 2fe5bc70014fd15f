/*
 * Checks how storage.ini is found, converted and saved, and how a cache folder is resolved from
 * it, marked and probed for writing. The helpers put raw bytes on disk and read keys back through
 * the platform's ini reader, so a test can check both the stored encoding and the value a reader
 * gets. The tests steer the code through environment variables and through failures armed with
 * failNext just before the call that should meet them. The start-up tests run initDataLocations
 * and then waitForDataSweep before they look at output and files.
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
#include "platform/ini.h"
#include "platform/processes.h"
#include "support/fake_processes.h"
#include "platform/text.h"
#include "support/stdout_capture.h"

namespace storage_settings_test {

namespace fs = std::filesystem;
using namespace k3pkg;

namespace {

// The variable must be set: getenv returns null for a missing one, and a path cannot be built from
// null.
fs::path env(const char* name) { return fs::path(std::getenv(name)); }
fs::path settingsFile() { return env("APPDATA") / "Halvane" / "storage.ini"; }

// Replaces the file with exactly these bytes; binary mode keeps line ends and encoding as given.
// The stream is a temporary, so the file is closed before the next statement reads it.
void writeSettings(const std::string& bytes) {
  fs::create_directories(settingsFile().parent_path());
  std::ofstream(settingsFile(), std::ios::binary) << bytes;
}

// Looks for FF FE, the little-endian byte order mark. The size is tested first so that an empty or
// one-byte file gives false.
bool isUtf16WithBom(const fs::path& file) {
  const std::string bytes = platform::readFile(file);
  return bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE';
}

std::string readKey(const char* key) { return platform::iniReadString(settingsFile(), "storage", key, "<none>"); }


}  // namespace

TEST(StorageSettings, PathsFollowAppData) {
  EXPECT_EQ(storageSettingsPath(), settingsFile());
  // settingsFile() reads the variable on each call, so the comparison above has to come before
  // this.
  platform::setEnvironment("APPDATA", "");
  EXPECT_TRUE(storageSettingsPath().empty());
  EXPECT_FALSE(saveStorageSettings("/x", 0));
}

TEST(StorageSettings, MissingFileIsCreatedAsUtf16WithBothKeys) {
  EXPECT_TRUE(saveStorageSettings("/data/HalvaneCache", 0));
  EXPECT_TRUE(isUtf16WithBom(settingsFile()));
  EXPECT_EQ(readKey("cacheFolder"), "/data/HalvaneCache");
  EXPECT_EQ(readKey("cacheCapGB"), "");  // present, empty
  EXPECT_TRUE(saveStorageSettings("/data/HalvaneCache", 20));
  EXPECT_EQ(readKey("cacheCapGB"), "20");
  // 20 GB is 20 * 2^30 = 21474836480 bytes; the ULL keeps the shift from overflowing a 32-bit int.
  EXPECT_EQ(resolveCacheFolder().capBytes, 20ULL << 30);
}

TEST(StorageSettings, OtherEncodingsAreConvertedBeforeTheFirstWrite) {
  // The inputs are UTF-8 without a mark, UTF-8 with one, and bytes that are not UTF-8: E9 80
  // followed by a line end is a cut-off sequence, so E9 is read as e-acute (C3 A9) and 80 as the
  // euro sign (E2 82 AC). folder is the expected value in UTF-8.
  struct Case {
    std::string bytes;
    std::string folder;
  } cases[] = {
      {"[storage]\r\ncacheFolder=/data/\xD0\x9A\xD1\x8D\xD1\x88\r\nother=1\r\n", "/data/\xD0\x9A\xD1\x8D\xD1\x88"},
      {"\xEF\xBB\xBF[storage]\ncacheFolder=/data/\xD0\x9A\n", "/data/\xD0\x9A"},
      {"[storage]\ncacheFolder=/data/Caf\xE9\x80\n", "/data/Caf\xC3\xA9\xE2\x82\xAC"},  // the ANSI code page
  };
  for (const Case& c : cases) {
    writeSettings(c.bytes);
    EXPECT_TRUE(convertIniToUtf16(settingsFile()));
    EXPECT_TRUE(isUtf16WithBom(settingsFile()));
    EXPECT_EQ(readKey("cacheFolder"), c.folder);
    EXPECT_FALSE(fs::exists(settingsFile().string() + ".partial"));
  }
  // A file that already has the form is left untouched.
  const std::string before = platform::readFile(settingsFile());
  EXPECT_TRUE(convertIniToUtf16(settingsFile()));
  // Comparing all bytes would also show a second byte order mark or a text converted twice.
  EXPECT_EQ(platform::readFile(settingsFile()), before);
}

TEST(StorageSettings, ConversionFailureLeavesTheFileAndSavesNothing) {
  writeSettings("[storage]\ncacheFolder=/old\n");
  // Makes the next rename fail as one across file systems does. The save must then stop before
  // "/new" reaches the file.
  platform::failNext(platform::FileOp::rename, EXDEV);
  EXPECT_FALSE(saveStorageSettings("/new", 0));
  EXPECT_EQ(platform::readFile(settingsFile()), "[storage]\ncacheFolder=/old\n");
  EXPECT_FALSE(fs::exists(settingsFile().string() + ".partial"));
}

TEST(StorageSettings, CacheFolderRule) {
  // The name is compared without regard to case or a closing slash, but as a whole:
  // "HalvaneCache2" does not pass.
  EXPECT_TRUE(isCacheFolderName("/x/halvanecache/"));
  EXPECT_FALSE(isCacheFolderName("/x/HalvaneCache2"));
  EXPECT_TRUE(isLegacyDefaultCache(env("LOCALAPPDATA") / "Halvane" / "." / "Cache" / ""));
  EXPECT_FALSE(isLegacyDefaultCache(env("LOCALAPPDATA") / "Halvane" / "Cache2"));
  platform::setEnvironment("LOCALAPPDATA", "");
  // An empty base joined with the rest would give just this relative path, so it must not count as
  // a match.
  EXPECT_FALSE(isLegacyDefaultCache("Halvane/Cache"));
}

TEST(StorageSettings, MarkerGoesOnlyIntoNewOrNamedFolders) {
  const fs::path mine = env("HOME") / "MyData";
  fs::create_directories(mine);
  std::ofstream(mine / "notes.txt") << "x";
  // With false, a folder that already holds other files and lacks the cache name is refused; true
  // lets the same folder through.
  EXPECT_FALSE(ensureCacheMarker(mine, false));
  EXPECT_FALSE(fs::exists(mine / ".halvane-cache"));
  EXPECT_TRUE(ensureCacheMarker(mine, true));
  EXPECT_EQ(platform::readFile(mine / ".halvane-cache"), std::string(kCacheMarkerText));
  EXPECT_EQ(kCacheMarkerText.size(), 106u);
  EXPECT_TRUE(hasCacheMarker(mine));

  const fs::path named = env("HOME") / "HalvaneCache";
  fs::create_directories(named / "scenes");
  // The name alone is enough here, although the folder already exists and is not empty.
  EXPECT_TRUE(ensureCacheMarker(named, false));
  EXPECT_TRUE(ensureCacheMarker("", false));

  const fs::path missing = env("HOME") / "missing" / "HalvaneCache";
  // Even with true, the marker call does not create the folder it is given.
  EXPECT_FALSE(ensureCacheMarker(missing, true));
  EXPECT_FALSE(fs::exists(missing));

  // A marker that cannot be written whole is not left behind.
  const fs::path full = env("HOME") / "full";
  fs::create_directories(full);
  platform::failNext(platform::FileOp::write, ENOSPC);
  EXPECT_FALSE(ensureCacheMarker(full, true));
  EXPECT_FALSE(fs::exists(full / ".halvane-cache"));
}

TEST(StorageSettings, WriteProbe) {
  const fs::path later = env("HOME") / "later";
  EXPECT_TRUE(probeWritable(later));  // does not exist yet: counts as writable, and is remembered
  fs::create_directories(later);
  // The second probe must not meet this failure, because the first answer is remembered for the
  // path. It therefore stays armed and has to be cleared before the next probes.
  platform::failNext(platform::FileOp::open, EROFS);
  EXPECT_TRUE(probeWritable(later));
  platform::clearInjectedFailures();

  const fs::path bad = env("HOME") / "bad";
  fs::create_directories(bad);
  platform::failNext(platform::FileOp::rename, EXDEV);
  EXPECT_FALSE(probeWritable(bad));
  EXPECT_FALSE(fs::exists(bad / ".halvane-rewrite-probe"));
  EXPECT_FALSE(fs::exists(bad / ".halvane-rewrite-probe.new"));

  const fs::path good = env("HOME") / "good";
  fs::create_directories(good);
  EXPECT_TRUE(probeWritable(good));
  // A successful probe removes its own files as well.
  EXPECT_TRUE(fs::is_empty(good));
  EXPECT_TRUE(probeWritable("//server/share/cache"));
}

TEST(StorageSettings, FileSystemTests) {
  EXPECT_TRUE(isNetworkPath("//server/share"));
  EXPECT_FALSE(isNetworkPath(env("HOME")));
  EXPECT_FALSE(isOnMissingDrive("/media/gone/HalvaneCache"));
  EXPECT_TRUE(isOnSystemDrive("/"));
  EXPECT_TRUE(isOnSystemDrive("/does/not/exist"));  // judged by its nearest existing folder
  EXPECT_FALSE(isOnSystemDrive("relative/path"));
}

TEST(StorageSettings, ConfiguredFolders) {
  const fs::path data = env("HOME") / "Data";
  const fs::path marked = env("HOME") / "Marked";
  const fs::path beside = settingsFile().parent_path();
  fs::create_directories(marked);
  // Any content will do: "m" is not the real marker text, yet the folder is accepted.
  std::ofstream(marked / ".halvane-cache") << "m";
  fs::create_directories(beside / "Kept");
  std::ofstream(beside / "Kept" / ".halvane-cache") << "m";
  // An empty configured means the value is used as it stands. Otherwise the folder is neither
  // named nor marked as a cache, so HalvaneCache is added below it: HOME/Data gives
  // HOME/Data/HalvaneCache, and configuredPath keeps HOME/Data.
  struct Case {
    std::string value;
    fs::path path;
    fs::path configured;  // the value as the profile functions read it (blanks around it cut)
  } cases[] = {
      {"  " + data.string() + "  ", data / "HalvaneCache", data},
      {marked.string() + "/", marked, fs::path()},
      {(env("HOME") / "HALVANECACHE").string(), env("HOME") / "HALVANECACHE", fs::path()},
      // A relative value lies beside the settings file, wherever the current folder is.
      {"Cache here", beside / "Cache here" / "HalvaneCache", "Cache here"},
      {"Kept", beside / "Kept", fs::path()},
  };
  for (const Case& c : cases) {
    // Each case starts without a settings file, so nothing saved by the previous one remains.
    fs::remove(settingsFile());
    EXPECT_TRUE(saveStorageSettings(c.value, 0));
    const DataLocation location = resolveCacheFolder();
    EXPECT_EQ(location.path, c.path) << c.value;
    EXPECT_TRUE(location.chosen);
    EXPECT_EQ(location.notCacheFolder, !c.configured.empty()) << c.value;
    EXPECT_EQ(location.configuredPath, c.configured) << c.value;
  }
}

TEST(StorageSettings, StartCorrectsAFolderThatIsNotACacheFolder) {
  testsupport::FakeProcessList none;
  const fs::path data = env("HOME") / "Data";
  // Quotes keep the blanks of a value, as the profile functions read it.
  const std::string value = "  " + data.string() + "  ";
  writeSettings("[storage]\ncacheFolder=\"" + value + "\"\ncacheCapGB=50\n");
  testsupport::StdoutCapture capture;
  initDataLocations("player", {});
  waitForDataSweep();
  // Compares the first line only, with its line end. If there is no line end, npos + 1 wraps to 0,
  // the text is empty and the check fails.
  EXPECT_EQ(capture.text().substr(0, capture.text().find('\n') + 1),
            "DATA LOCATIONS cache folder \"" + value + "\" is not a Halvane cache folder: using \"" +
                (data / "HalvaneCache").string() + "\" (storage.ini updated)\n");
  EXPECT_EQ(readKey("cacheFolder"), (data / "HalvaneCache").string());
  EXPECT_EQ(readKey("cacheCapGB"), "");  // 50 is the default: written as an empty value
  EXPECT_TRUE(fs::exists(data / "HalvaneCache" / ".halvane-cache"));
}

// An old root that is found through the environment is written to cacheFolder during the same
// start, which is why the output reports both chosen=1 and adopted=1.
TEST(StorageSettings, AdoptedLegacyRootIsSavedAndThenChosen) {
  testsupport::FakeProcessList none;
  const fs::path old = env("HOME") / "old" / "HalvaneCache";
  fs::create_directories(old / "scenes");
  std::ofstream(old / "scenes" / "a.bin") << "x";
  platform::setEnvironment("HALVANE_OLD_CACHE_ROOTS", old.string());
  testsupport::StdoutCapture capture;
  initDataLocations("player", {});
  waitForDataSweep();
  EXPECT_EQ(readKey("cacheFolder"), old.string());
  EXPECT_NE(capture.text().find("cache=\"" + old.string() + "\""), std::string::npos);
  EXPECT_NE(capture.text().find(" chosen=1 adopted=1\n"), std::string::npos);
  // Not new, but named as a cache folder: it gets the marker.
  EXPECT_TRUE(fs::exists(old / ".halvane-cache"));
}

// Without a settings path the adopted root cannot be saved, so chosen stays false and the root has
// to be found anew at each resolve.
TEST(StorageSettings, WithoutAppDataTheAdoptedRootIsAdoptedAgain) {
  const fs::path old = env("HOME") / "old";
  fs::create_directories(old / "jobs" / "j");
  platform::setEnvironment("HALVANE_OLD_CACHE_ROOTS", old.string());
  platform::setEnvironment("APPDATA", "");
  const DataLocation location = resolveCacheFolder();
  EXPECT_EQ(location.path, old);
  EXPECT_TRUE(location.adopted);
  EXPECT_FALSE(location.chosen);
}

}  // namespace storage_settings_test
