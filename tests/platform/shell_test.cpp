/*
 * Checks the desktop integration helpers: quoting of Exec lines, edits to key files, opening a
 * file's folder and building file URIs. The key file tests work on real files below HOME and
 * compare the whole text after saving. The folder test puts a fake in place of the process
 * starter, so no program is launched.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/files.h"
#include "platform/process_start.h"
#include "platform/shell.h"

namespace shell_test {

using namespace platform::shell;
namespace fs = std::filesystem;

TEST(Shell, ExecArgumentsAreQuotedAndEscapedBothWays) {
  // Two escapes are stacked: a backslash goes before a quote, backslash, dollar or backtick, then
  // every backslash is doubled for the key file. One backslash in the path thus becomes two and
  // then four. A line break is escaped once, and percent signs are doubled so that "%f" in a path
  // is not taken for a field code.
  struct Case {
    const char* path;
    const char* value;
  } cases[] = {
      {"/opt/halvane/halvane-player", R"("/opt/halvane/halvane-player")"},
      {"/opt/my apps/player", R"("/opt/my apps/player")"},
      {"/a\"b", R"("/a\\"b")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/$HOME/`x`", R"("/\\$HOME/\\`x\\`")"},
      {"/100%/%f", R"("/100%%/%%f")"},
      {"/a\nb", R"("/a\nb")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(execQuotedArgument(c.path), c.value) << c.path;
    EXPECT_EQ(execQuotedProgram(std::string(c.value) + " %f"), std::string(c.path)) << c.path;
  }
  // An unquoted program, a missing closing quote and an empty line all give no value.
  EXPECT_FALSE(execQuotedProgram("/usr/bin/player %f").has_value());
  EXPECT_FALSE(execQuotedProgram("\"/usr/bin/player %f").has_value());
  EXPECT_FALSE(execQuotedProgram("").has_value());
}

TEST(Shell, KeyFileEditsKeepOtherLines) {
  const fs::path file = fs::path(std::getenv("HOME")) / "list";
  std::ofstream(file) << "# mine\n[Default Applications]\ntext/plain=editor.desktop\n\n[Other]\nk = v\n";
  KeyFile keys = KeyFile::load(file);
  // The spaces around the equals sign in "k = v" are not part of key or value.
  EXPECT_EQ(keys.value("Other", "k"), "v");
  EXPECT_EQ(keys.value("Default Applications", "text/plain"), "editor.desktop");
  EXPECT_FALSE(keys.value("Default Applications", "k").has_value());
  keys.set("Default Applications", "a/b", "x.desktop;");
  keys.set("Added Associations", "a/b", "x.desktop;");
  keys.remove("Other", "k");
  EXPECT_TRUE(keys.changed());
  keys.save(file);
  // The new key goes before the blank line that ends its group, a new group goes to the end, and
  // [Other] stays although it is now empty.
  EXPECT_EQ(platform::readFile(file),
            "# mine\n[Default Applications]\ntext/plain=editor.desktop\na/b=x.desktop;\n\n[Other]\n\n"
            "[Added Associations]\na/b=x.desktop;\n");
  EXPECT_EQ(splitList(" a.desktop;;b.desktop; "), (std::vector<std::string>{"a.desktop", "b.desktop"}));
  // A missing file loads as one without entries and does not raise.
  EXPECT_FALSE(KeyFile::load(fs::path(std::getenv("HOME")) / "missing").value("x", "y").has_value());
}

// Many users keep mimeapps.list as a link into their own dotfiles: an edit goes into the linked
// file, the link stays, and the file keeps its permissions.
TEST(Shell, KeyFileSaveWritesThroughALink) {
  const fs::path home = std::getenv("HOME");
  fs::create_directories(home / "dotfiles");
  const fs::path real = home / "dotfiles" / "mimeapps.list";
  const fs::path link = home / "linked.list";
  std::ofstream(real) << "[Default Applications]\ntext/plain=editor.desktop\n";
  // These permissions are narrower than new files usually get, so a save that lost them would show
  // below.
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(real, link);
  KeyFile keys = KeyFile::load(link);
  keys.set("Default Applications", "a/b", "x.desktop;");
  keys.save(link);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(platform::readFile(real), "[Default Applications]\ntext/plain=editor.desktop\na/b=x.desktop;\n");
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Shell, ShowingAFileOpensItsFolderWithoutASessionBus) {
  // PATH is cut down to this folder, so an installed xdg-open elsewhere is not found.
  const fs::path bin = fs::temp_directory_path() / "bin";
  fs::create_directories(bin);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("PATH", bin.c_str(), 1);
  std::vector<std::vector<std::string>> started;
  platform::setProcessStarterForTesting([&](const platform::ProcessStartRequest& request) {
    started.push_back(request.arguments);
    return platform::ProcessStartResult{true, 42, 0};
  });
  EXPECT_FALSE(showInFileManager("/videos/tour.mp4")) << "no xdg-open on PATH";
  EXPECT_TRUE(started.empty());

  const fs::path opener = bin / "xdg-open";
  // The script only has to be found; the fake starter takes the request and never runs it.
  std::ofstream(opener) << "#!/bin/sh\n";
  fs::permissions(opener, fs::perms::owner_all);
  EXPECT_TRUE(showInFileManager("/videos/a b,c/tour.mp4"));
  ASSERT_EQ(started.size(), 1u);
  // The folder is passed as a plain path in one argument, with its space and comma unescaped.
  EXPECT_EQ(started[0], (std::vector<std::string>{opener.string(), "/videos/a b,c"}));
  // The fake refers to the local list, so it must be taken out before the test returns.
  platform::setProcessStarterForTesting({});

  EXPECT_EQ(fileUri("/videos/a b,c/t\xC3\xBCr%.mp4"), "file:///videos/a%20b%2Cc/t%C3%BCr%25.mp4");
}

}  // namespace shell_test
