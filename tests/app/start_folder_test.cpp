#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/scripted_input_source.h"
#include "app/start_folder.h"
#include "platform/environment.h"
#include "log_files_util.h"

namespace start_folder_test {

namespace {

namespace fs = std::filesystem;
using namespace player;

TEST(StartFolder, UserPathsStayInTheStartFolderAfterTheCurrentFolderChanges) {
  const fs::path root = log_files_test::freshFolder();
  fs::create_directories(root / "start");
  fs::create_directories(root / "project");
  fs::current_path(root / "start");
  ASSERT_EQ(startFolder(), root / "start");
  log_files_test::writeBytes(root / "start" / "run.script",
                             "0 screenshot shots/a.png\n0 open next.halvane\n"
                             "0 exportviews mine/views.hviews\n0 camera Living\n0 videoexport out.mp4 640\n");
  LaunchOptions options;
  options.packagePath = "scene.halvane";
  options.cacheFolder = "cache";
  options.inputScript = "run.script";
  options.settingsFile = "/etc/player.ini";
  makeLaunchPathsAbsolute(options);

  // A load makes the project's folder current.
  fs::current_path(root / "project");
  EXPECT_EQ(startFolder(), root / "start");
  EXPECT_EQ(options.packagePath, root / "start" / "scene.halvane");
  EXPECT_EQ(options.cacheFolder, root / "start" / "cache");
  EXPECT_EQ(options.settingsFile, fs::path("/etc/player.ini"));
  EXPECT_TRUE(options.logFolder.empty());

  ScriptedInputSource script(options.inputScript);
  ASSERT_EQ(script.entryCount(), 5u);
  const auto& e = script.entries();
  EXPECT_EQ(e[0].action.text, "shots/a.png");  // a screenshot's relative path lies below the session folder
  EXPECT_EQ(e[1].action.text, (root / "start" / "next.halvane").string());
  EXPECT_EQ(e[2].action.text, "mine/views.hviews");  // an export's relative path, too
  EXPECT_EQ(e[3].action.text, "Living");  // a camera name, not a path
  EXPECT_EQ(e[4].action.text, "out.mp4");  // a video export's relative path, too

  InputAction screenshot;
  screenshot.kind = kActionScreenshot;
  makeActionPathAbsolute(screenshot);
  EXPECT_EQ(screenshot.text, "");  // a default name in the screenshot folder

  InputAction dropped;
  dropped.kind = kActionOpen;
  dropped.text = "dropped.halvane";
  makeActionPathAbsolute(dropped);
  EXPECT_EQ(dropped.text, (root / "start" / "dropped.halvane").string());
}

TEST(StartFolder, RelativeFolderVariablesNameTheSameFolderAfterTheCurrentFolderChanges) {
  // A relative HOME, TMPDIR or cache folder once put the unpacked package below the project's folder
  // after the load made it current, so that no package could be opened.
  const fs::path start = startFolder();
  struct Case {
    const char* name;
    std::string value, expected;
  };
  const std::vector<Case> cases = {
      {"HOME", "home", (start / "home").string()},
      {"TMPDIR", "../tmp", (start / "../tmp").string()},
      {"LOCALAPPDATA", "local", (start / "local").string()},
      {"APPDATA", "/abs/roaming", "/abs/roaming"},
      {"HALVANE_CACHE_DIR", "cache dir", (start / "cache dir").string()},
      {"HALVANE_CONTENT_STORE", "0", "0"},  // the switch that turns the store off
      {"XDG_DATA_HOME", "xdg", "xdg"},      // relative XDG values are ignored, not resolved
  };
  std::vector<std::optional<std::string>> saved;
  for (const Case& c : cases) {
    saved.push_back(platform::environmentValue(c.name));
    platform::setEnvironment(c.name, c.value);
  }
  makeEnvironmentFoldersAbsolute();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(platform::environmentValue(cases[i].name), cases[i].expected) << cases[i].name;
    if (saved[i]) {
      platform::setEnvironment(cases[i].name, *saved[i]);
    } else {
      platform::unsetEnvironment(cases[i].name);
    }
  }
}

}  // namespace

}  // namespace start_folder_test
