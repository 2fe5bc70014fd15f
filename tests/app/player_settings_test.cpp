/*
 * Exercises the player's settings file on the real disk: where the default path lies, how a file
 * in an earlier folder is copied to it, how single keys are read and written, and how temporaries
 * of ended processes are removed. The migration tests share one fixed place, the roaming folder,
 * so their fixture clears it before and after each of them; the other tests take a folder from
 * freshFolder. Several checks compare raw bytes, so line ends and key order count as well as
 * values. The last test also starts the player itself, to show that it removes such temporaries
 * when it starts.
 */
#include "app/player_settings.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "app/log_files_util.h"
#include "platform/environment.h"
#include "platform/folders.h"
#include "support/program_run.h"

namespace player_settings_test {

namespace {

namespace fs = std::filesystem;
using log_files_test::freshFolder;
using log_files_test::readBytes;
using log_files_test::writeBytes;

fs::path roaming() { return platform::knownFolder(platform::KnownFolder::roamingAppData); }

// The migration tests work in the roaming folder itself: each starts and ends without either file.
class SettingsMigration : public ::testing::Test {
 protected:
  // Clearing before the test as well as after it covers an earlier run that was killed midway and
  // never reached TearDown.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    // remove_all treats a path that does not exist as nothing to do, so clearing twice is no
    // error.
    fs::remove_all(roaming() / "OrlentoPlayer");
    fs::remove_all(roaming() / "Halvane Player");
  }
};

TEST_F(SettingsMigration, DefaultPathIsInTheRoamingFolder) {
  EXPECT_EQ(player::defaultSettingsPath(), roaming() / "Halvane Player" / "player.ini");
  // With no earlier file there is nothing to copy, and asking for the path must not create an
  // empty file.
  EXPECT_FALSE(fs::exists(roaming() / "Halvane Player" / "player.ini"));
}

TEST_F(SettingsMigration, EarlierFileIsCopiedOnceAndKept) {
  const fs::path earlier = roaming() / "OrlentoPlayer" / "player.ini";
  fs::create_directories(earlier.parent_path());
  // The CRLF line ends matter: the copy is compared byte for byte, so parsing the file and writing
  // it anew in another form would fail.
  const std::string content = "[player]\r\nquality=high\r\nwalkEyeHeight=1.8\r\n";
  writeBytes(earlier, content);

  const fs::path current = player::defaultSettingsPath();
  EXPECT_EQ(readBytes(current), content);
  EXPECT_EQ(readBytes(earlier), content);
  // The default 1.65 differs from the stored 1.8, so the result can only come from the copied
  // file.
  EXPECT_EQ(player::readPlayerSetting({current, true}, "walkEyeHeight", "1.65"), "1.8");

  // The current file is never replaced by the earlier one.
  player::writePlayerSetting({current, true}, "quality", "low");
  // The current file now says low and the earlier one still says high, so a second copy would show
  // as high in the next check.
  player::defaultSettingsPath();
  EXPECT_EQ(player::readPlayerSetting({current, true}, "quality", ""), "low");
  EXPECT_EQ(readBytes(earlier), content);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(current.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SettingsMigration, OnlyAPlainEarlierFileIsTakenOver) {
  const fs::path folder = freshFolder();
  const fs::path earlier = roaming() / "OrlentoPlayer" / "player.ini";
  const fs::path current = roaming() / "Halvane Player" / "player.ini";
  fs::create_directories(earlier);  // a folder named like the file
  // A bare existence check would accept the folder made above, so the copy has to ask for a
  // regular file. The path returned is the current one either way.
  EXPECT_EQ(player::defaultSettingsPath(), current);
  EXPECT_FALSE(fs::exists(current));

  // The folder is empty, so a plain remove is enough; it has to go before the link can take its
  // name.
  fs::remove(earlier);
  writeBytes(folder / "elsewhere.ini", "[player]\nquality=high\n");
  // The link leads to a readable file with valid content, so a check that follows links would copy
  // it.
  fs::create_symlink(folder / "elsewhere.ini", earlier);
  player::defaultSettingsPath();
  EXPECT_FALSE(fs::exists(current));
}

TEST(PlayerSettings, ReadsAndWritesOneKeyOfSectionPlayer) {
  const fs::path folder = freshFolder();
  const player::PlayerSettingsFile settings{folder / "new" / "folder" / "player.ini", true};
  // Neither the file nor its two folders exist yet, and the read answers with the default.
  EXPECT_EQ(player::readPlayerSetting(settings, player::setting::kIdleDenoiseQuality, "high"), "high");
  player::writePlayerSetting(settings, player::setting::kResolution, "1920x1080");  // creates the folders
  player::writePlayerSetting(settings, player::setting::kLastFolder, "/home/u/Проекты");
  // This fixes the written form: one section header, CRLF after each line, keys in the order they
  // were first written, and the non-ASCII folder name unchanged.
  EXPECT_EQ(readBytes(settings.path), "[player]\r\nresolution=1920x1080\r\nlastFolder=/home/u/Проекты\r\n");
  // Key names match regardless of case: the file holds resolution.
  EXPECT_EQ(player::readPlayerSetting(settings, "RESOLUTION", ""), "1920x1080");
  EXPECT_EQ(player::readPlayerSetting(settings, player::setting::kLastFolder, ""), "/home/u/Проекты");
  EXPECT_EQ(player::readPlayerSetting(settings, player::setting::kNavigationSpeedFactor, "1"), "1");
}

TEST(PlayerSettings, LongValueReadsBackCut) {
  const fs::path folder = freshFolder();
  const player::PlayerSettingsFile settings{folder / "player.ini", true};
  player::writePlayerSetting(settings, player::setting::kLastFolder, "/" + std::string(1500, 'a'));
  // 1501 characters were written, the slash and 1500 letters. The read gives the slash and 1022
  // letters, 1023 in all, and reports no error for the cut.
  EXPECT_EQ(player::readPlayerSetting(settings, player::setting::kLastFolder, ""), "/" + std::string(1022, 'a'));
}

TEST(PlayerSettings, DisabledSettingsReadDefaultsAndWriteNothing) {
  const fs::path folder = freshFolder();
  writeBytes(folder / "player.ini", "[player]\nquality=high\n");
  const player::PlayerSettingsFile off{folder / "player.ini", false};
  // The file holds high, yet the default comes back, with its trailing space, so it is not trimmed
  // either.
  EXPECT_EQ(player::readPlayerSetting(off, "quality", "medium "), "medium ");
  player::writePlayerSetting(off, "quality", "low");
  // An enabled write creates missing folders; a disabled one must not leave even the folder
  // behind.
  const player::PlayerSettingsFile offElsewhere{folder / "sub" / "player.ini", false};
  player::writePlayerSetting(offElsewhere, "quality", "low");
  EXPECT_EQ(readBytes(folder / "player.ini"), "[player]\nquality=high\n");
  EXPECT_FALSE(fs::exists(folder / "sub"));
}

TEST(PlayerSettings, FailedOrRefusedWriteKeepsTheOldValue) {
  const fs::path folder = freshFolder();
  writeBytes(folder / "plain", "x");
  // The parent of this path is a regular file, so nothing can be created below it, whatever rights
  // the user has.
  const player::PlayerSettingsFile unwritable{folder / "plain" / "player.ini", true};
  player::writePlayerSetting(unwritable, "quality", "low");  // no error reaches the caller
  EXPECT_EQ(player::readPlayerSetting(unwritable, "quality", "d"), "d");

  // A folder name holding a line break would add a key of its own: the write is dropped.
  const player::PlayerSettingsFile settings{folder / "player.ini", true};
  player::writePlayerSetting(settings, player::setting::kLastFolder, "/home/u");
  player::writePlayerSetting(settings, player::setting::kLastFolder, "/tmp/x\nquality=ultra");
  // Both halves of the refused value are checked: lastFolder keeps what it had, and quality was
  // never added, so its default comes back.
  EXPECT_EQ(player::readPlayerSetting(settings, player::setting::kLastFolder, ""), "/home/u");
  EXPECT_EQ(player::readPlayerSetting(settings, player::setting::kQuality, "none"), "none");
}

}  // namespace

namespace {

// The id of a process that has ended: a child that exits at once, reaped.
unsigned long endedProcessId() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and the flushing of buffers that the child shares as copies with
  // the test program.
  if (child == 0) ::_exit(0);
  // Until waitpid collects it, the ended child stays a zombie whose id still counts as an existing
  // process.
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<unsigned long>(child);
}

}  // namespace

// A writer that ended without finishing leaves "player.ini.tmp-<pid>" beside the settings: the next
// start removes it, and leaves alone the temporaries of writers that still run and other files.
TEST(PlayerSettings, TemporariesOfEndedWritersAreRemovedAtTheNextStart) {
  const fs::path folder = freshFolder();
  const fs::path settings = folder / "player.ini";
  writeBytes(settings, "[player]\r\nresolution=1920x1080\r\n");
  const fs::path ended = folder / ("player.ini.tmp-" + std::to_string(endedProcessId()));
  // The parent process stands for another writer that is still running, and the test's own id for
  // the caller.
  const fs::path running = folder / ("player.ini.tmp-" + std::to_string(::getppid()));
  const fs::path own = folder / ("player.ini.tmp-" + std::to_string(::getpid()));
  // Each of these misses the pattern in one way: another base name, a suffix that is not a number,
  // or another extension.
  const fs::path others[] = {folder / "other.ini.tmp-1", folder / "player.ini.tmp-x1", folder / "player.ini.bak"};
  for (const fs::path& p : {ended, running, own}) writeBytes(p, "[player]\r\n");
  for (const fs::path& p : others) writeBytes(p, "kept");
  player::removeStaleSettingsTemporaries(settings);
  EXPECT_FALSE(fs::exists(ended));
  for (const fs::path& p : {running, own, settings}) EXPECT_TRUE(fs::exists(p)) << p;
  for (const fs::path& p : others) EXPECT_TRUE(fs::exists(p)) << p;

  // The program does it at its start.
  writeBytes(ended, "[player]\r\n");
  const testsupport::ProgramResult r = testsupport::runPlayer(
      {"--hidden", "--settings", settings.string(), "--log-dir", (folder / "logs").string(), "--exit-after", "0.2"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_TRUE(fs::exists(running));
}

}  // namespace player_settings_test
