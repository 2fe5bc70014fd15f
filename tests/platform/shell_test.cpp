#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/files.h"
#include "platform/shell.h"

using namespace platform::shell;
namespace fs = std::filesystem;

TEST(Shell, ExecArgumentsAreQuotedAndEscapedBothWays) {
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
  EXPECT_FALSE(execQuotedProgram("/usr/bin/player %f").has_value());
  EXPECT_FALSE(execQuotedProgram("\"/usr/bin/player %f").has_value());
  EXPECT_FALSE(execQuotedProgram("").has_value());
}

TEST(Shell, KeyFileEditsKeepOtherLines) {
  const fs::path file = fs::path(std::getenv("HOME")) / "list";
  std::ofstream(file) << "# mine\n[Default Applications]\ntext/plain=editor.desktop\n\n[Other]\nk = v\n";
  KeyFile keys = KeyFile::load(file);
  EXPECT_EQ(keys.value("Other", "k"), "v");
  EXPECT_EQ(keys.value("Default Applications", "text/plain"), "editor.desktop");
  EXPECT_FALSE(keys.value("Default Applications", "k").has_value());
  keys.set("Default Applications", "a/b", "x.desktop;");
  keys.set("Added Associations", "a/b", "x.desktop;");
  keys.remove("Other", "k");
  EXPECT_TRUE(keys.changed());
  keys.save(file);
  EXPECT_EQ(platform::readFile(file),
            "# mine\n[Default Applications]\ntext/plain=editor.desktop\na/b=x.desktop;\n\n[Other]\n\n"
            "[Added Associations]\na/b=x.desktop;\n");
  EXPECT_EQ(splitList(" a.desktop;;b.desktop; "), (std::vector<std::string>{"a.desktop", "b.desktop"}));
  EXPECT_FALSE(KeyFile::load(fs::path(std::getenv("HOME")) / "missing").value("x", "y").has_value());
}
