/*
 * Checks the settings kept in update.ini: how readSettings treats a key's text, what it falls back
 * to, and what writeSettings puts on disk. Files are either written by hand and read through
 * readSettings, or written by writeSettings and compared byte for byte. Reading can also write:
 * with no install id in a usable folder it makes one and stores it. Scratch folders are not
 * emptied, so each test uses folder names of its own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "platform/files.h"
#include "update/update_settings.h"
#include "update_test_keys.h"

namespace update_settings_test {

namespace {

namespace fs = std::filesystem;
using halvane_update::Settings;

fs::path scratch(const char* name) {
  const fs::path folder = fs::path(std::getenv("TMPDIR")) / name;
  fs::create_directories(folder);
  return folder;
}

void writeIni(const fs::path& folder, const std::string& body) {
  // The id is always there, so the read has no reason to make one and add it to the file. Binary
  // mode keeps the line ends as \r\n.
  std::ofstream(folder / "update.ini", std::ios::binary) << "[update]\r\ninstallId={X}\r\n" << body;
}

TEST(UpdateSettings, ReadsEveryKeyByItsRule) {
  struct Row {
    const char* line;
    std::function<bool(const Settings&)> holds;
  };
  // Hours are held between 1 and 168: 0 becomes 1, 500 becomes 168, and -3 ends at 168, not at 1.
  // Trailing letters are dropped, so 12h is 12, while abc gives 1 and not the default 6. For
  // autoCheck, yes and an empty value mean off although the default is on.
  const Row rows[] = {
      {"channel=Beta", [](const Settings& s) { return s.channel == "beta"; }},
      {"channel=nightly", [](const Settings& s) { return s.channel == "stable"; }},
      {"intervalHours=0", [](const Settings& s) { return s.intervalHours == 1; }},
      {"intervalHours=500", [](const Settings& s) { return s.intervalHours == 168; }},
      {"intervalHours=-3", [](const Settings& s) { return s.intervalHours == 168; }},
      {"intervalHours=12h", [](const Settings& s) { return s.intervalHours == 12; }},
      {"intervalHours=abc", [](const Settings& s) { return s.intervalHours == 1; }},
      {"intervalHours=99999999999999999999", [](const Settings& s) { return s.intervalHours == 168; }},
      {"autoCheck=On", [](const Settings& s) { return s.autoCheck; }},
      {"autoCheck=TRUE", [](const Settings& s) { return s.autoCheck; }},
      {"autoCheck=yes", [](const Settings& s) { return !s.autoCheck; }},
      {"autoCheck=", [](const Settings& s) { return !s.autoCheck; }},
      {"autoCheck=   ", [](const Settings& s) { return !s.autoCheck; }},
      {"installOnExit=0", [](const Settings& s) { return !s.installOnExit && s.autoDownload; }},
      {"proxy= Proxy.Example:8080 ", [](const Settings& s) { return s.proxy == "Proxy.Example:8080"; }},
      {"skippedVersion=v2.0", [](const Settings& s) { return s.skippedVersion == "v2.0"; }},
      {"newestSigned=133827984000000000", [](const Settings& s) { return s.newestSigned == "133827984000000000"; }},
  };
  const fs::path folder = scratch("settings");
  for (const Row& row : rows) {
    writeIni(folder, std::string(row.line) + "\r\n");
    EXPECT_TRUE(row.holds(halvane_update::readSettings(folder))) << row.line;
  }

  writeIni(folder, "");
  const Settings defaults = halvane_update::readSettings(folder);
  EXPECT_EQ(defaults.channel, "stable");
  EXPECT_TRUE(defaults.autoCheck && defaults.autoDownload && defaults.installOnExit);
  EXPECT_EQ(defaults.intervalHours, 6u);
  EXPECT_EQ(defaults.proxy, "system");
  EXPECT_EQ(defaults.installId, "{X}");
}

TEST(UpdateSettings, MakesOneStableInstallIdAndWritesItAlone) {
  // The nested folder is not made here, so the read has to make it as well.
  const fs::path folder = scratch("fresh") / "nested";
  const Settings first = halvane_update::readSettings(folder);
  // A random UUID in capitals: the 4 marks the version, and 8, 9, A or B the variant.
  EXPECT_TRUE(std::regex_match(first.installId,
                               std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})")))
      << first.installId;
  // Only the id is stored; the defaults stay out of the file.
  EXPECT_EQ(platform::readFile(folder / "update.ini"), "[update]\r\ninstallId=" + first.installId + "\r\n");
  EXPECT_EQ(halvane_update::readSettings(folder).installId, first.installId);
  EXPECT_NE(halvane_update::readSettings(scratch("other")).installId, first.installId);

  // No usable folder: the defaults, and nothing is written.
  EXPECT_EQ(halvane_update::readSettings("relative").installId, "");
  EXPECT_EQ(halvane_update::readSettings("").installId, "");
  EXPECT_FALSE(fs::exists("relative"));
}

TEST(UpdateSettings, WritesEveryKeyInOrderAndReadsItBack) {
  const fs::path folder = scratch("written") / "deeper";
  Settings s;
  s.channel = "beta";
  s.autoCheck = false;
  s.intervalHours = 24;
  s.proxy = "none";
  s.skippedVersion = "2.0.0";
  s.remindAfter = "1";
  s.installId = "{ID}";
  s.lastCheck = "2";
  s.newestSigned = "3";
  halvane_update::writeSettings(folder, s);
  EXPECT_EQ(platform::readFile(folder / "update.ini"),
            "[update]\r\nchannel=beta\r\nautoCheck=0\r\nautoDownload=1\r\ninstallOnExit=1\r\nintervalHours=24\r\n"
            "proxy=none\r\nskippedVersion=2.0.0\r\nremindAfter=1\r\ninstallId={ID}\r\nlastCheck=2\r\n"
            "newestSigned=3\r\n");
  const Settings back = halvane_update::readSettings(folder);
  EXPECT_EQ(back.channel, "beta");
  EXPECT_FALSE(back.autoCheck);
  EXPECT_EQ(back.intervalHours, 24u);
  EXPECT_EQ(back.skippedVersion, "2.0.0");
  EXPECT_EQ(back.newestSigned, "3");

  // A value with a line break cannot add a line to the file.
  s.skippedVersion = "2.0.0\n[update]\nchannel=beta";
  // The text after the break says beta, so with stable here a channel taken from it would show up
  // below.
  s.channel = "stable";
  halvane_update::writeSettings(folder, s);
  EXPECT_EQ(halvane_update::readSettings(folder).skippedVersion, "2.0.0");
  EXPECT_EQ(halvane_update::readSettings(folder).channel, "stable");

  halvane_update::writeSettings("relative", s);
  EXPECT_FALSE(fs::exists("relative"));
}

// A huge update.ini would hold up the start, which reads it: one over 64 KiB is neither read nor
// written, and the defaults are used; one of exactly 64 KiB is read as usual.
TEST(UpdateSettings, AFileOver64KiBCountsAsUnreadable) {
  const fs::path folder = scratch("large");
  struct Row {
    std::uint64_t size;
    bool read;
  };
  for (const Row row : {Row{65536, true}, Row{65537, false}}) {
    SCOPED_TRACE(row.size);
    std::string body = "[update]\r\nchannel=beta\r\ninstallId={X}\r\n;";
    // The head is 40 bytes and the line end 2, so 65494 letters bring the file to 65536. They
    // follow a semicolon and form a comment line, which leaves the settings as they are.
    body += std::string(row.size - body.size() - 2, 'x') + "\r\n";
    std::ofstream(folder / "update.ini", std::ios::binary | std::ios::trunc) << body;
    // Made anew for each row and before the read, so it holds that row's lines only.
    updatetest::MainLog log;
    Settings s = halvane_update::readSettings(folder);
    EXPECT_EQ(s.channel, row.read ? "beta" : "stable");
    // The unread file still yields an id, a new one that stays in memory, as the byte comparison
    // below shows.
    EXPECT_EQ(s.installId.empty(), false);
    EXPECT_EQ(s.installId == "{X}", row.read);
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(lines.size(), row.read ? 0u : 1u);
    if (!row.read) {
      EXPECT_EQ(lines.at(0), "UPDATE settings: " + (folder / "update.ini").string() +
                                 " is larger than 65536 bytes and is not read; the defaults are used");
    }
    // A changed field makes a real write visible in the bytes. The oversized file must keep its
    // bytes, or defaults would replace settings that were never read.
    s.skippedVersion = "2.0.0";
    halvane_update::writeSettings(folder, s);
    EXPECT_EQ(platform::readFile(folder / "update.ini") == body, !row.read) << "written only when it could be read";
  }
}

}  // namespace

}  // namespace update_settings_test
