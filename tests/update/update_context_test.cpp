/*
 * Checks how detectContext decides whether updates are on, which reason it gives when they are off
 * and which folders it reports, then a few update helpers that need no fixture. The fixture lays
 * out an install and a config folder below TMPDIR, and detect() runs the detection there with a
 * fixed program path and version. The marker file and the environment variables are inputs, so a
 * test sets them before it calls detect().
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/environment.h"
#include "update/update_context.h"
#include "update/update_service.h"

namespace update_context_test {

namespace {

namespace fs = std::filesystem;
using halvane_update::Context;
using halvane_update::detectContext;

class UpdateContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(std::getenv("TMPDIR")) / "context";
    fs::create_directories(root / "install");
    fs::create_directories(root / "config");
    // The variable is process-wide, so a value left by an earlier test would switch updates off
    // here.
    platform::unsetEnvironment("HALVANE_NO_UPDATE");
  }

  // Puts down the file that makes the folder count as installed; without it the detection gives
  // the portable reason.
  void install() { std::ofstream(root / "install" / "unins000") << "x"; }

  Context detect(bool managed, fs::path settingsFile = {}) {
    if (settingsFile.empty()) settingsFile = root / "config" / "player.ini";
    return detectContext(root / "install" / "halvane-player", "0.8.0-beta.1.1", settingsFile, managed);
  }

  fs::path root;
};

// The order is managed, no settings folder, portable, then the switch, and the first that applies
// gives the reason. The first row has all four at once and still reports the managed text; the
// fourth is portable with the switch at 1 and reports portable.
TEST_F(UpdateContextTest, ReasonsFollowTheirPrecedence) {
  const std::string managed = "Managed session (--instance-id / --no-settings / automation): the host updates the Player.";
  const std::string portable = "Portable Player (not installed by its Setup): download new versions by hand.";
  const std::string switchedOff = "Updates are turned off (HALVANE_NO_UPDATE=1).";
  struct Row {
    const char* name;
    bool managed;
    bool relativeSettings;
    bool installed;
    const char* noUpdate;  // nullptr: unset
    bool enabled;
    std::string reason;
  };
  const Row rows[] = {
      {"managed beats everything", true, true, false, "1", false, managed},
      {"managed, installed", true, false, true, nullptr, false, managed},
      {"no settings folder beats portable", false, true, false, nullptr, false, "No settings folder."},
      {"portable beats the switch", false, false, false, "1", false, portable},
      {"portable", false, false, false, nullptr, false, portable},
      {"installed", false, false, true, nullptr, true, ""},
      {"installed, switched off", false, false, true, "1", false, switchedOff},
      {"only exactly 1 switches off", false, false, true, "true", true, ""},
      {"a blank around 1 does not count", false, false, true, " 1", true, ""},
  };
  for (const Row& row : rows) {
    // The marker of the row before must go first; removing a file that is not there is no error.
    fs::remove(root / "install" / "unins000");
    if (row.installed) install();
    if (row.noUpdate) platform::setEnvironment("HALVANE_NO_UPDATE", row.noUpdate);
    else platform::unsetEnvironment("HALVANE_NO_UPDATE");
    // The bare name player.ini has no absolute folder, which leads to the settings reason; the
    // empty path picks the default in detect().
    const Context c = detect(row.managed, row.relativeSettings ? fs::path("player.ini") : fs::path());
    EXPECT_EQ(c.enabled, row.enabled) << row.name;
    EXPECT_EQ(c.disabledReason, row.reason) << row.name;
    EXPECT_EQ(c.product, halvane_update::ProductKind::player);
  }
}

TEST_F(UpdateContextTest, FoldersComeFromTheSettingsFileAndLocalAppData) {
  install();
  platform::setEnvironment("LOCALAPPDATA", (root / "local").string());
  Context c = detect(false);
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.exePath, root / "install" / "halvane-player");
  EXPECT_EQ(c.installRoot, root / "install");
  EXPECT_EQ(c.installedVersion, "0.8.0-beta.1.1");
  EXPECT_EQ(c.settingsFolder, root / "config");
  EXPECT_EQ(c.updatesFolder, root / "local" / "Halvane" / "updates" / "player");

  // A relative LOCALAPPDATA gives way to the known folder.
  platform::setEnvironment("LOCALAPPDATA", "relative/folder");
  // Nothing in this test makes root/data, so the folder check below shows that the detection
  // created it.
  platform::setEnvironment("XDG_DATA_HOME", (root / "data").string());
  c = detect(false);
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.updatesFolder, root / "data" / "Halvane" / "updates" / "player");
  EXPECT_TRUE(fs::is_directory(root / "data"));

  // A relative program path is made absolute.
  const Context relative = detectContext("halvane-player", "1.0.0", root / "config" / "player.ini", false);
  EXPECT_EQ(relative.exePath, fs::current_path() / "halvane-player");
  // An empty path throws instead of yielding the working folder. FAIL() returns from the test, so
  // the handler sees only the thrown error.
  try {
    detectContext("", "1.0.0", root / "config" / "player.ini", false);
    FAIL() << "an empty program path was made absolute";
  } catch (const fs::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find("absolute"), std::string::npos) << e.what();
  }
}

TEST(UpdateHelpers, ProductWordsQuotingAndTexts) {
  using halvane_update::ProductKind;
  EXPECT_EQ(halvane_update::productSlug(ProductKind::player), "player");
  EXPECT_EQ(halvane_update::productSlug(ProductKind::studio), "studio");
  EXPECT_EQ(halvane_update::productSlug(static_cast<ProductKind>(7)), "studio");
  EXPECT_EQ(halvane_update::productDisplayName(ProductKind::player), "Halvane Player");
  EXPECT_EQ(halvane_update::productDisplayName(ProductKind::studio), "Halvane");
  EXPECT_EQ(halvane_update::quoteArgument("C:\\a b\\\"x"), "\"C:\\a b\\\"x\"");
  EXPECT_EQ(halvane_update::Context().product, ProductKind::studio);
  EXPECT_FALSE(halvane_update::Context().enabled);

  halvane_update::ServiceSettings service = halvane_update::builtServiceSettings();
  EXPECT_EQ(service.hosts.size(), 2u);
  service.webSite = "https://example.test/player";
  // Needs a name: a temporary would be gone before the text below, which takes its web site from
  // these settings, is built.
  const halvane_update::ScopedServiceSettings scoped(service);
  EXPECT_EQ(halvane_update::unconfirmedUpdateText(),
            "Could not confirm the latest update. Check your connection or download the newest version from "
            "https://example.test/player.");
}

TEST(UpdateHelpers, ReadsFilesUpToTheLimit) {
  const fs::path file = fs::path(std::getenv("TMPDIR")) / "limited.bin";
  std::ofstream(file, std::ios::binary) << std::string(100, 'x');
  EXPECT_EQ(halvane_update::readFileLimited(file, 100), std::string(100, 'x'));
  // The limit is inclusive, and a file beyond it gives nothing rather than its first 99 bytes. A
  // missing file and a path below a regular file give the same empty text without throwing.
  EXPECT_EQ(halvane_update::readFileLimited(file, 99), "");
  EXPECT_EQ(halvane_update::readFileLimited(file.string() + ".missing", 100), "");
  EXPECT_EQ(halvane_update::readFileLimited(file / "below-a-file", 100), "");
}

}  // namespace

}  // namespace update_context_test
