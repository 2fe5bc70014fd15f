/*
 * Checks how the player registers itself as the handler of its package files on a Linux desktop,
 * and how it takes that back. A registration is spread over three files: a desktop entry with the
 * command, a MIME package with the file patterns, and mimeapps.list with defaults and
 * associations. The tests call the registration code, then read those files directly, and also run
 * the real program with the matching options. They need HOME and the XDG variables to point to
 * folders where nothing is registered yet, since several tests expect the first check to register.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "package/file_type_registration.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/shell.h"
#include "support/program_run.h"

namespace file_type_registration_test {

namespace fs = std::filesystem;
using namespace k3pkg;
namespace shell = platform::shell;

namespace {

// The variable must be set, because a path cannot be built from a null pointer. It is read again
// on each call, so a test that changes XDG_CONFIG_HOME also moves what mimeApps() returns.
fs::path env(const char* name) { return fs::path(std::getenv(name)); }
fs::path desktopFile() { return env("XDG_DATA_HOME") / "applications" / kDesktopId; }
fs::path mimePackage() { return env("XDG_DATA_HOME") / "mime" / "packages" / "OrlentoPlayer.Package.xml"; }
fs::path mimeApps() { return env("XDG_CONFIG_HOME") / "mimeapps.list"; }

std::optional<std::string> listValue(const char* group, const char* type) {
  return shell::readKeyFileValue(mimeApps(), group, type);
}

// Puts a foreign command under the player's own desktop id. The temporary stream closes at the end
// of the statement, so the text is on disk before the next check reads it.
void writeDesktopExec(const std::string& exec) {
  fs::create_directories(desktopFile().parent_path());
  std::ofstream(desktopFile()) << "[Desktop Entry]\nType=Application\nName=Other\nExec=" << exec << "\n";
}

}  // namespace

TEST(FileTypeRegistration, FirstStartRegistersAndTheRoundTripRemovesOnlyOurEntries) {
  // The text/plain line stands for a setting of the user that must survive both registering and
  // unregistering.
  std::ofstream(mimeApps()) << "[Default Applications]\ntext/plain=editor.desktop;\n";
  EXPECT_EQ(checkFileType(), "registered-now");
  EXPECT_EQ(shell::readKeyFileValue(desktopFile(), "Desktop Entry", "Exec"), openCommand());
  EXPECT_EQ(openCommand(), "\"" + platform::executablePath().string() + "\" %f");
  EXPECT_EQ(listValue("Default Applications", kHalvaneContentType), "OrlentoPlayer.Package.desktop;");
  EXPECT_EQ(listValue("Default Applications", kK3pkgContentType), "OrlentoPlayer.Package.desktop;");
  EXPECT_EQ(listValue("Added Associations", kK3pkgContentType), "OrlentoPlayer.Package.desktop;");
  const std::string xml = platform::readFile(mimePackage());
  EXPECT_NE(xml.find("<glob pattern=\"*.halvane\"/>"), std::string::npos);
  EXPECT_NE(xml.find("<glob pattern=\"*.k3pkg\"/>"), std::string::npos);
  // The second check finds the command that the first one wrote, so it answers "registered" and
  // not "registered-now".
  EXPECT_EQ(checkFileType(), "registered");

  const ModeResult removed = runUnregisterFileTypeMode();
  EXPECT_EQ(removed.exitCode, 0);
  EXPECT_EQ(removed.lines, std::vector<std::string>{"UNREGISTER .halvane ok"});
  EXPECT_FALSE(fs::exists(desktopFile()));
  EXPECT_FALSE(fs::exists(mimePackage()));
  // The keys must be gone altogether, not left behind with an empty value.
  EXPECT_FALSE(listValue("Default Applications", kHalvaneContentType).has_value());
  EXPECT_FALSE(listValue("Added Associations", kK3pkgContentType).has_value());
  EXPECT_EQ(listValue("Default Applications", "text/plain"), "editor.desktop;");

  const ModeResult again = runRegisterFileTypeMode();
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(again.lines, std::vector<std::string>{"REGISTER .halvane ok"});
}

// When another program already holds the default for the older type, registering adds the player
// only as a further association. It leaves the default alone and puts no *.k3pkg pattern into the
// MIME package.
TEST(FileTypeRegistration, OlderExtensionOfAnotherProgramIsLeftAlone) {
  std::ofstream(mimeApps()) << "[Default Applications]\napplication/x-orlento-package=studio.desktop;\n";
  EXPECT_TRUE(registerFileType());
  EXPECT_EQ(listValue("Default Applications", kK3pkgContentType), "studio.desktop;");
  EXPECT_EQ(listValue("Added Associations", kK3pkgContentType), "OrlentoPlayer.Package.desktop;");
  EXPECT_EQ(platform::readFile(mimePackage()).find("*.k3pkg"), std::string::npos);
  // Another program took ".halvane" over: unregistering keeps its default.
  shell::KeyFile list = shell::KeyFile::load(mimeApps());
  // Unregistering cuts only the player's id out of a list:
  // "viewer.desktop;OrlentoPlayer.Package.desktop;" becomes "viewer.desktop;".
  list.set("Default Applications", kHalvaneContentType, "viewer.desktop;OrlentoPlayer.Package.desktop;");
  list.save(mimeApps());
  EXPECT_TRUE(unregisterFileType());
  EXPECT_EQ(listValue("Default Applications", kHalvaneContentType), "viewer.desktop;");
  EXPECT_EQ(listValue("Default Applications", kK3pkgContentType), "studio.desktop;");
}

// A foreign command is kept only if it has the quoted form and names a program that exists. In the
// other cases the check takes the entry over and writes its own command.
TEST(FileTypeRegistration, CheckStates) {
  // The folder name contains a space, so the quoted and unquoted forms of the command really
  // differ.
  const fs::path other = env("HOME") / "Other Player" / "halvane-player";
  fs::create_directories(other.parent_path());
  std::ofstream(other) << "#!";
  struct Case {
    std::string exec;
    bool otherExists;
    const char* state;
  } cases[] = {
      {shell::execQuotedArgument(other.string()) + " %f", true, "kept-other"},
      {shell::execQuotedArgument(other.string()) + " %f", false, "registered-now"},
      {other.string() + " %f", true, "registered-now"},  // not the quoted form
      {"\"\" %f", true, "registered-now"},
  };
  for (const Case& c : cases) {
    if (!c.otherExists) fs::remove(other);
    writeDesktopExec(c.exec);
    EXPECT_EQ(checkFileType(), c.state) << c.exec;
    // The returned state is not enough: "kept-other" must leave Exec untouched, and
    // "registered-now" must have replaced it.
    if (std::string(c.state) == "kept-other")
      EXPECT_EQ(shell::readKeyFileValue(desktopFile(), "Desktop Entry", "Exec"), c.exec);
    else
      EXPECT_EQ(shell::readKeyFileValue(desktopFile(), "Desktop Entry", "Exec"), openCommand());
  }
}

TEST(FileTypeRegistration, FailuresAreReportedWithExitCodeOne) {
  const fs::path file = env("HOME") / "plain-file";
  std::ofstream(file) << "x";
  // A folder cannot be created below a regular file, so mimeapps.list cannot be written, whatever
  // rights the user running the test has.
  platform::setEnvironment("XDG_CONFIG_HOME", (file / "config").string());
  const ModeResult registered = runRegisterFileTypeMode();
  EXPECT_EQ(registered.exitCode, 1);
  EXPECT_EQ(registered.lines, std::vector<std::string>{"REGISTER .halvane failed"});
  // Without the desktop entry the check has to try a new registration, which then fails on the
  // same config path.
  fs::remove(desktopFile());
  EXPECT_EQ(checkFileType(), "failed");

  // A desktop entry that cannot be removed: the unregister mode says so.
  platform::setEnvironment("XDG_CONFIG_HOME", (env("HOME") / ".config").string());
  fs::remove(desktopFile());
  // A folder that is not empty cannot be deleted by a plain remove, so it blocks the path of the
  // desktop entry. Any regular file there has to go first, or the folder could not be created.
  fs::create_directories(desktopFile() / "blocked");
  const ModeResult removed = runUnregisterFileTypeMode();
  EXPECT_EQ(removed.exitCode, 1);
  EXPECT_EQ(removed.lines, std::vector<std::string>{"UNREGISTER .halvane failed"});
}

TEST(FileTypeRegistration, ProgramModesPrintTheirLineAndExit) {
  const testsupport::ProgramResult registered =
      testsupport::runPlayer({"--register-file-type", "--hidden", "--resolution", "320x180"});
  EXPECT_EQ(registered.exitCode, 0);
  EXPECT_EQ(registered.out, "REGISTER .halvane ok\n");
  // The command must name the player program that ran, not this test program. The expected path is
  // made canonical because links or relative parts in the build path would otherwise spoil the
  // comparison.
  EXPECT_EQ(shell::readKeyFileValue(desktopFile(), "Desktop Entry", "Exec"),
            "\"" + fs::canonical(HALVANE_PLAYER_PATH).string() + "\" %f");

  const testsupport::ProgramResult removed =
      testsupport::runPlayer({"--unregister-file-type", "--hidden", "--resolution", "320x180"});
  EXPECT_EQ(removed.exitCode, 0);
  EXPECT_EQ(removed.out, "UNREGISTER .halvane ok\n");
  EXPECT_FALSE(fs::exists(desktopFile()));
}

TEST(FileTypeRegistration, StartupCheckWritesItsLineUnlessSkipped) {
  std::ostringstream out;
  // Skipping returns no state, prints nothing and registers nothing, which is why the next call
  // still answers "registered-now".
  EXPECT_EQ(startupFileTypeCheck(true, out), std::nullopt);
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(fs::exists(desktopFile()));
  EXPECT_EQ(startupFileTypeCheck(false, out), "registered-now");
  EXPECT_EQ(startupFileTypeCheck(false, out), "registered");
  EXPECT_EQ(out.str(), "PLAYER FILE TYPE .halvane registered-now\nPLAYER FILE TYPE .halvane registered\n");
}

}  // namespace file_type_registration_test
