// Automated runs of the real program: an input script's actions in the main loop (their log lines,
// the rest of a turn dropped after a quit), a persisted quality change and a frame capture.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/log_files_util.h"
#include "app/player_settings.h"
#include "support/log_fields.h"
#include "support/program_run.h"
#include "support/scene_package_writer.h"

namespace automation_run_test {

namespace {

namespace fs = std::filesystem;
using log_files_test::freshFolder;
using log_files_test::readBytes;
using log_files_test::writeBytes;

struct ScriptedRun {
  testsupport::ProgramResult result;
  std::string log;
};

// Runs the program hidden and small with the script and its logs in the folder.
ScriptedRun runScript(const fs::path& folder, const std::string& script, std::vector<std::string> args) {
  writeBytes(folder / "script.txt", script);
  std::vector<std::string> all = {"--hidden",      "--resolution", "320x180", "--log-dir", (folder / "logs").string(),
                                  "--instance-id", "auto1",        "--input-script", (folder / "script.txt").string()};
  all.insert(all.end(), args.begin(), args.end());
  ScriptedRun r;
  r.result = testsupport::runPlayer(all);
  r.log = readBytes(folder / "logs" / "auto1.log");
  return r;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A small package folder that loads, in the folder.
fs::path writeRoomPackage(const fs::path& folder) {
  const fs::path package = folder / "room";
  testsupport::ScenePackageSpec spec;
  spec.title = "Room";
  testsupport::scenePackageManifest(spec).writeFolder(package);
  return package;
}

TEST(AutomationRun, InputLinesAndTheTurnDroppedAfterAQuit) {
  const fs::path folder = freshFolder();
  const ScriptedRun r = runScript(folder,
                                  "0 orbit 5 5\n"
                                  "0 sundrag 3 3\n"
                                  "0 sunstep 5\n"
                                  "0 strip off\n"
                                  "0 quit\n"
                                  "0 help on\n",
                                  {"--no-settings"});
  EXPECT_EQ(r.result.exitCode, 0) << r.result.err;
  // Navigation kinds and sun drags write no input line; the sun waits for its package feature.
  EXPECT_FALSE(contains(r.log, "PLAYER INPUT orbit")) << r.log;
  EXPECT_EQ(testsupport::firstLineOutOfOrder(r.log, {"PLAYER FEATURE OFF sun", "PLAYER FEATURE OFF sun",
                                                     "PLAYER INPUT sun source=script",
                                                     "PLAYER INPUT strip source=script",
                                                     "PLAYER INPUT quit source=script"}),
            "")
      << r.log;
  EXPECT_FALSE(contains(r.log, "PLAYER INPUT help")) << r.log;
}

TEST(AutomationRun, QualityChangePersistsInTheSettingsFile) {
  const fs::path folder = freshFolder();
  const fs::path ini = folder / "config" / "player.ini";
  const ScriptedRun r = runScript(folder, "0 quality performance\n0.1 quit\n", {"--settings", ini.string()});
  EXPECT_EQ(r.result.exitCode, 0) << r.result.err;
  EXPECT_TRUE(contains(r.log, "PLAYER QUALITY performance\n")) << r.log;
  EXPECT_EQ(player::readPlayerSetting(player::PlayerSettingsFile{ini, true}, player::setting::kQuality, ""),
            "performance");

  // A later change replaces it.
  fs::create_directories(folder / "next");
  const ScriptedRun next = runScript(folder / "next", "0 quality quality\n0 quit\n", {"--settings", ini.string()});
  EXPECT_EQ(next.result.exitCode, 0) << next.result.err;
  EXPECT_EQ(player::readPlayerSetting(player::PlayerSettingsFile{ini, true}, player::setting::kQuality, ""),
            "quality");
}

// Every second drawn frame of the scene is written, numbered from the scene's first counted frame.
TEST(AutomationRun, CapturingEverySecondFrameWritesEvenNumbers) {
  const fs::path folder = freshFolder();
  const fs::path package = writeRoomPackage(folder);
  const fs::path frames = folder / "frames";
  const ScriptedRun r = runScript(
      folder, "0.6 quit\n",
      {"--no-settings", "--exit-after", "5", "--capture-frames", frames.string(), "--capture-every", "2",
       package.string()});
  ASSERT_TRUE(contains(r.log, "PLAYER FIRST FRAME")) << r.log;
  EXPECT_EQ(r.result.exitCode, 0) << r.result.err;
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(frames)) names.push_back(entry.path().filename());
  ASSERT_FALSE(names.empty()) << r.log;
  for (const std::string& name : names) {
    ASSERT_EQ(name.size(), std::string("frame-000000.png").size()) << name;
    EXPECT_EQ(name.rfind("frame-", 0), 0u) << name;
    EXPECT_EQ(name.substr(12), ".png") << name;
    const int number = std::stoi(name.substr(6, 6));
    EXPECT_GT(number, 0) << name;
    EXPECT_EQ(number % 2, 0) << name;
  }
  EXPECT_TRUE(fs::exists(frames / "frame-000002.png"));
}

// A capture into a folder where no file can be made fails at every frame: the automated run, which
// would otherwise end with 0, ends with 1, and every failure is logged.
TEST(AutomationRun, ACaptureThatOnlyFailedEndsWithCodeOne) {
  const fs::path folder = freshFolder();
  const fs::path package = writeRoomPackage(folder);
  const ScriptedRun r = runScript(folder, "0.2 quit\n",
                                  {"--no-settings", "--exit-after", "5", "--capture-frames", "/proc/self/fd",
                                   "--capture-every", "1", package.string()});
  ASSERT_TRUE(contains(r.log, "PLAYER FIRST FRAME")) << r.log;
  EXPECT_TRUE(contains(r.log, "PLAYER frame sink png-sequence failed: ")) << r.log;
  EXPECT_TRUE(contains(r.log, "PLAYER EXIT code=1")) << r.log;
  EXPECT_EQ(r.result.exitCode, 1);
}

// A resolution change on a shown scene starts a reload: the rest of that turn's actions are dropped,
// and the script's clock stands still until the scene is drawn again.
TEST(AutomationRun, AReloadDropsTheRestOfItsTurn) {
  const fs::path folder = freshFolder();
  const fs::path package = writeRoomPackage(folder);
  const ScriptedRun r = runScript(folder,
                                  "0.2 resolution 400x240\n"
                                  "0.2 help on\n"
                                  "0.4 strip off\n"
                                  "0.4 quit\n",
                                  {"--no-settings", "--exit-after", "10", package.string()});
  EXPECT_EQ(r.result.exitCode, 0) << r.result.err;
  EXPECT_TRUE(contains(r.log, "PLAYER RESOLUTION 400x240\n")) << r.log;
  EXPECT_TRUE(contains(r.log, "PLAYER INPUT resolution source=script\n")) << r.log;
  EXPECT_FALSE(contains(r.log, "PLAYER INPUT help")) << r.log;
  // The reload is drawn before the script goes on.
  const std::size_t input = r.log.find("PLAYER INPUT strip source=script\n");
  ASSERT_NE(input, std::string::npos) << r.log;
  const std::size_t ready = r.log.rfind("PLAYER FIRST FRAME", input);
  EXPECT_NE(ready, std::string::npos) << r.log;
  EXPECT_GT(ready, r.log.find("PLAYER RESOLUTION 400x240")) << r.log;
}

// The script of a run that opens a package starts with the scene's first drawn frame: a line at
// time 0 does not run in the turn between the end of the load and that frame.
TEST(AutomationRun, TheScriptWaitsForTheFirstFrameOfTheScene) {
  const fs::path folder = freshFolder();
  const fs::path package = writeRoomPackage(folder);
  const ScriptedRun r =
      runScript(folder, "0 quality performance\n0.1 quit\n", {"--no-settings", "--exit-after", "10", package.string()});
  EXPECT_EQ(r.result.exitCode, 0) << r.result.err;
  const std::size_t first = r.log.find("PLAYER FIRST FRAME");
  const std::size_t quality = r.log.find("PLAYER QUALITY performance\n");
  ASSERT_NE(first, std::string::npos) << r.log;
  ASSERT_NE(quality, std::string::npos) << r.log;
  EXPECT_LT(first, quality) << r.log;
}

}  // namespace

}  // namespace automation_run_test
