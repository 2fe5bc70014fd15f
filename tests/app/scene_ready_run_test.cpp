// Runs of the real program that open a package, hand the scene over and draw it; and a reload at a
// new render size in this process.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/app_capture_util.h"
#include "app/log_files_util.h"
#include "app/player_app.h"
#include "support/program_run.h"
#include "support/sample_package.h"
#include "support/scene_package_writer.h"

namespace scene_ready_run_test {

namespace {

namespace fs = std::filesystem;
using log_files_test::freshFolder;
using log_files_test::readBytes;
using log_files_test::splitLines;
using log_files_test::writeBytes;

// Keeps the event log twice: as names for checking order, and as raw text for searching fields and
// for failure messages.
struct PackageRun {
  testsupport::ProgramResult result;
  std::vector<std::string> eventNames;
  std::string events;
};

// Runs the program hidden with its logs in the folder and the given options before the package.
PackageRun runPackage(const fs::path& folder, const std::string& instance, std::vector<std::string> args,
                      const fs::path& package) {
  const fs::path logs = folder / "logs";
  // The package path must come last, after the fixed options and the caller's own.
  std::vector<std::string> all = {"--hidden", "--log-dir", logs.string(), "--instance-id", instance};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(package.string());
  PackageRun r;
  r.result = testsupport::runPlayer(all);
  // The event file is named after the instance id, so runs that share a folder need different ids
  // to keep their events apart.
  r.events = readBytes(logs / (instance + ".events.jsonl"));
  app_capture::Captured c;
  c.events = splitLines(r.events);
  r.eventNames = c.names();
  return r;
}

// The names of interest, in the order they came.
std::vector<std::string> only(const std::vector<std::string>& names, const std::vector<std::string>& wanted) {
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    for (const std::string& w : wanted) {
      // Repeats in the log are kept, which is how a second scene_ready shows up. A name listed
      // twice in wanted would be added twice for each occurrence.
      if (name == w) kept.push_back(name);
    }
  }
  return kept;
}

// Returns the first ready line, or an empty string when the program never printed one, so callers
// can compare without a separate check.
std::string readyLine(const std::string& out) {
  for (const std::string& line : splitLines(out)) {
    if (line.rfind("PLAYER READY ", 0) == 0) return line;
  }
  return std::string();
}

TEST(SceneReadyRun, AMinimalPackageIsShownAndTheRunEnds) {
  const fs::path folder = freshFolder();
  testsupport::scenePackageManifest(testsupport::ScenePackageSpec{}).writeArchive(folder / "minimal.halvane");
  // The cache folder is named explicitly because the second run has to find what this one
  // unpacked.
  const PackageRun r = runPackage(folder, "run1",
                                  {"--exit-after", "1", "--resolution", "320x180", "--no-settings", "--cache-dir",
                                   (folder / "cache").string()},
                                  folder / "minimal.halvane");
  EXPECT_EQ(r.result.exitCode, 0) << r.result.out << r.result.err;
  EXPECT_NE(readyLine(r.result.out), "") << r.result.out;
  // The leading line break requires the text to start a line of its own.
  EXPECT_NE(r.result.out.find("\nPLAYER FIRST FRAME ms="), std::string::npos) << r.result.out;
  EXPECT_EQ(only(r.eventNames, {"package_open", "scene_ready", "first_frame"}),
            (std::vector<std::string>{"package_open", "scene_ready", "first_frame"}))
      << r.events;
  EXPECT_EQ(r.result.out.find("PLAYER ERROR"), std::string::npos) << r.result.out;

  // A second run with the same cache folder finds the package unpacked.
  const PackageRun again = runPackage(folder, "run2",
                                      {"--exit-after", "0.1", "--resolution", "320x180", "--no-settings",
                                       "--cache-dir", (folder / "cache").string()},
                                      folder / "minimal.halvane");
  EXPECT_EQ(again.result.exitCode, 0) << again.result.err;
  // When the line has a cache_hit field, both searches stop at the same position only if its value
  // is 0, so this checks that the first run did not find the package in the cache.
  EXPECT_EQ(readyLine(r.result.out).find(" cache_hit=0 "), readyLine(r.result.out).find(" cache_hit="));
  EXPECT_NE(readyLine(again.result.out).find(" cache_hit=1 "), std::string::npos) << again.result.out;
  EXPECT_NE(again.events.find("\"cache_hit\":true"), std::string::npos) << again.events;
}

// The render size: the command line over the settings file over the manifest over 1920x1080.
TEST(SceneReadyRun, TheRenderSizeComesFromTheFirstSourceThatGivesOne) {
  const fs::path folder = freshFolder();
  testsupport::ManifestBuilder withDefault = testsupport::scenePackageManifest(testsupport::ScenePackageSpec{});
  withDefault.defaultResolution(400, 240);
  withDefault.writeArchive(folder / "sized.halvane");
  // The size is taken out of this manifest so that, without settings or an option, the built-in
  // size is all that is left.
  testsupport::scenePackageManifest(testsupport::ScenePackageSpec{}).remove("defaultResolution").writeArchive(
      folder / "plain.halvane");
  writeBytes(folder / "player.ini", "[player]\nresolution=480x270\n");
  const std::string settings = (folder / "player.ini").string();

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string package;
    std::string size;
  };
  // Each case drops the strongest source of the one before: 320x180 from the option, 480x270 from
  // the settings, 400x240 from the manifest, then 1920x1080. All four sizes differ, so the printed
  // size tells which source won.
  const std::vector<Case> cases = {
      {"command line", {"--resolution", "320x180", "--settings", settings}, "sized.halvane", "width=320 height=180"},
      {"settings file", {"--settings", settings}, "sized.halvane", "width=480 height=270"},
      {"manifest", {"--no-settings"}, "sized.halvane", "width=400 height=240"},
      {"built in", {"--no-settings"}, "plain.halvane", "width=1920 height=1080"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--exit-after", "0.05", "--cache-dir", (folder / "cache").string()});
    // The counter gives the runs the ids size1 to size4, and with them separate event files in the
    // one log folder.
    const PackageRun r = runPackage(folder, "size" + std::to_string(++n), args, folder / c.package);
    EXPECT_EQ(r.result.exitCode, 0) << r.result.err;
    // The 13 is the length of the leading words with their trailing space. For a size text of 20
    // characters the first 33 are compared, and the fields after it are ignored. A missing line
    // gives an empty string and fails the comparison.
    EXPECT_EQ(readyLine(r.result.out).substr(0, 13 + c.size.size()), "PLAYER READY " + c.size) << r.result.out;
  }
}

// The resolution command of an input script: the package is loaded again at the new size, without
// a second package_open, and the run goes on to its end.
TEST(SceneReadyRun, AScriptedResolutionChangeReloadsWithoutPackageOpen) {
  const fs::path folder = freshFolder();
  testsupport::scenePackageManifest(testsupport::ScenePackageSpec{}).writeArchive(folder / "minimal.halvane");
  // The change is due at 0.1 and the run ends at 0.5, which leaves time for the reload and another
  // first frame.
  writeBytes(folder / "script.txt", "0.1 resolution 400x240\n");
  const PackageRun r = runPackage(folder, "run1",
                                  {"--exit-after", "0.5", "--resolution", "320x180", "--no-settings",
                                   "--input-script", (folder / "script.txt").string()},
                                  folder / "minimal.halvane");
  EXPECT_EQ(r.result.exitCode, 0) << r.result.out << r.result.err;
  // The second first_frame shows that the count of frames starts again with the reloaded scene,
  // while package_open appears once.
  EXPECT_EQ(only(r.eventNames, {"package_open", "scene_ready", "resolution", "first_frame"}),
            (std::vector<std::string>{"package_open", "scene_ready", "first_frame", "resolution", "scene_ready",
                                      "first_frame"}))
      << r.events;
  // The second renderer of the run takes over the command queues the first one parked.
  EXPECT_NE(r.result.out.find("\nRENDERER QUEUES reused=0\n"), std::string::npos) << r.result.out;
  EXPECT_NE(r.result.out.find("\nRENDERER QUEUES reused=1\n"), std::string::npos) << r.result.out;
  std::vector<std::string> ready;
  for (const std::string& line : splitLines(r.result.out)) {
    // 33 characters cover the leading words and both three-digit sizes, leaving out fields that
    // may vary between runs.
    if (line.rfind("PLAYER READY ", 0) == 0) ready.push_back(line.substr(0, 33));
  }
  EXPECT_EQ(ready, (std::vector<std::string>{"PLAYER READY width=320 height=180", "PLAYER READY width=400 height=240"}))
      << r.result.out;
  EXPECT_NE(r.result.out.find("\nPLAYER RESOLUTION 400x240\n"), std::string::npos) << r.result.out;
}

// A resolution change on an open scene loads the package again at the new size: no package_open,
// a second scene_ready, the camera kept.
TEST(SceneReadyRun, AResolutionChangeReloadsWithoutPackageOpen) {
  const fs::path folder = freshFolder();
  const fs::path package = folder / "sample.halvane";
  testsupport::samplePackageManifest().writeArchive(package);
  // Saved here and put back after the capture, since this test runs the load inside its own
  // process.
  const fs::path start = fs::current_path();

  player::LaunchOptions options;
  options.hidden = true;
  options.cacheFolder = folder / "cache";
  // No log is given yet; the capture below supplies one before the first load starts.
  player::PlayerApp app(options, player::PlayerSettingsFile{fs::path(), false}, nullptr, folder);
  app.renderWidth = 320;
  app.renderHeight = 180;
  // Takes the place of the program's own loop: it waits for the load thread, then hands the scene
  // over on this thread. The wait ends after 6000 rounds of 5 ms, about 30 seconds, so a stuck
  // load fails the test and does not hang it.
  const auto waitForScene = [&app] {
    for (int i = 0; i < 6000 && app.loadJob && !app.loadJob->done.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(app.loadJob);
    // The job must be finished before onSceneReady takes its results, so a timeout stops here.
    ASSERT_TRUE(app.loadJob->done.load());
    app.onSceneReady();
  };
  const app_capture::Captured c = app_capture::capture(folder, [&](player::EventLog* log) {
    app.eventLog = log;
    app.startLoad(package, false);
    waitForScene();
    app.drawFrame(0.1);
    // Set after the first hand-over and before the reload, so the value can survive only if the
    // second hand-over keeps the camera.
    app.navigation.camera.azimuth = 0.75f;
    // Starts the second load itself, so the same wait serves for it.
    app.changeResolution(640, 360);
    waitForScene();
  });
  fs::current_path(start);

  EXPECT_EQ(only(c.names(), {"package_open", "scene_ready", "resolution"}),
            (std::vector<std::string>{"package_open", "scene_ready", "resolution", "scene_ready"}));
  std::vector<std::string> ready;
  for (const std::string& line : splitLines(c.out)) {
    // Four characters more than the size needs: they show that another field follows straight
    // after the height, so 180 cannot be the start of a longer number.
    if (line.rfind("PLAYER READY ", 0) == 0) ready.push_back(line.substr(0, 37));
  }
  EXPECT_EQ(ready, (std::vector<std::string>{"PLAYER READY width=320 height=180 qua",
                                             "PLAYER READY width=640 height=360 qua"}))
      << c.out;
  ASSERT_TRUE(app.renderer);
  // The renderer now held by the app is the one built for the new size, not the 320 wide one from
  // the first load.
  EXPECT_EQ(app.renderer->outputWidth(), 640u);
  // 0.75 is exact in binary floating point, so plain equality is enough for a value that must come
  // through unchanged.
  EXPECT_EQ(app.camera().azimuth, 0.75f);
  // The strip still has two items after the second hand-over, so the reload neither doubled nor
  // emptied it.
  EXPECT_EQ(app.uiState.stripItems.size(), 2u);
}

}  // namespace

}  // namespace scene_ready_run_test
