// The application object in this process: its defaults, the run's set-up choices, error reports,
// the first steps of a scene open and the status figures.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app_capture_util.h"
#include "renderer/event_log.h"
#include "app/log_files_util.h"
#include "app/player_app.h"
#include "app/quality_presets.h"
#include "app/video_memory.h"
#include "gpu/adapter_selection.h"
#include "package/manifest.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "support/manifest_builder.h"
#include "support/scene_package_writer.h"

namespace player_app_test {

namespace {

namespace fs = std::filesystem;
using log_files_test::freshFolder;
using log_files_test::readBytes;
using log_files_test::splitLines;
using log_files_test::writeBytes;
using player::LaunchOptions;
using player::PlayerApp;
using player::PlayerSettingsFile;

// A hidden run that ends after a few idle turns, with settings off unless a file is given.
LaunchOptions shortHiddenRun() {
  LaunchOptions o;
  o.hidden = true;
  o.exitAfter = 0.05;
  return o;
}

// Writing truncates the file, so the cases of a table can use one path in turn without keeping
// settings of the case before.
PlayerSettingsFile settingsFile(const fs::path& path, const std::string& contents) {
  writeBytes(path, contents);
  return PlayerSettingsFile{path, true};
}

// With the flag off and no path the run falls back on its other sources and defaults.
PlayerSettingsFile noSettings() { return PlayerSettingsFile{fs::path(), false}; }

// A manifest that reads without error: it lists its project file.
testsupport::ManifestBuilder validManifest() {
  testsupport::ManifestBuilder b;
  b.title("Villa").file("scene/project.ostudio", "project");
  return b;
}

TEST(PlayerAppObject, DefaultsBeforeTheRun) {
  PlayerApp app(LaunchOptions{}, noSettings(), nullptr, "session");
  EXPECT_EQ(app.quality, 1);
  EXPECT_EQ(app.renderWidth, 1920);
  EXPECT_EQ(app.renderHeight, 1080);
  EXPECT_TRUE(app.running);
  EXPECT_TRUE(app.gpuCheckPending);
  EXPECT_TRUE(app.idleDenoiseEnabled);
  EXPECT_EQ(app.idleDenoiseDelayMs, 250);
  EXPECT_EQ(app.exitCode, 0);
  // Construction alone makes no window, starts no load thread and opens no package; that is left
  // to run and startLoad.
  EXPECT_FALSE(app.window);
  EXPECT_FALSE(app.loadThread.joinable());
  EXPECT_FALSE(app.packageFile.isOpen());
  EXPECT_EQ(app.panoramaFieldOfView, 80.0f);
  EXPECT_EQ(app.restoreFieldOfView, 45.0f);
  EXPECT_EQ(app.sunBaselineElevation, 45.0f);
  EXPECT_TRUE(app.freeViewStarted);
  EXPECT_EQ(app.sunPlace.year, 2026);
  EXPECT_EQ(app.sunPlace.hour, 10.5);
  // A minimum above the maximum marks bounds that hold nothing yet.
  EXPECT_GT(app.framing.boundsMin[0], app.framing.boundsMax[0]);
  EXPECT_EQ(app.navigation.fieldOfView, 45.0f);
  EXPECT_EQ(app.navigation.speed, 3.0f);
  EXPECT_EQ(app.navigation.character.eyeHeight, 1.65f);
  EXPECT_EQ(app.camera().distance, 11.59f);
  EXPECT_EQ(app.uiState.mode, player::kUiModeStartPage);
  EXPECT_EQ(app.uiState.title, "Halvane Player");
  EXPECT_EQ(app.uiState.progress, -1.0);
  EXPECT_EQ(app.uiState.logo.corner, "bottom-right");
  EXPECT_TRUE(app.uiState.stripVisible);
  // Strip items count from 0, so -1 stands for none chosen.
  EXPECT_EQ(app.uiState.currentStrip, -1);
}

TEST(PlayerAppObject, QualityPresetTable) {
  // Indexes outside 0 to 2 go to the nearest end, so -1 reads as 0 and 7 as 2. The renderer's tier
  // runs the other way: the best preset has tier 0 and the fastest tier 2.
  const std::vector<std::tuple<int, std::string, int, int>> rows = {
      {-1, "performance", 2, 3}, {0, "performance", 2, 3}, {1, "balanced", 1, 1}, {2, "quality", 0, 0}, {7, "quality", 0, 0}};
  for (const auto& [index, name, tier, dlss] : rows) {
    SCOPED_TRACE(index);
    EXPECT_EQ(player::qualityPreset(index).name, name);
    EXPECT_EQ(player::qualityPreset(index).rendererTier, tier);
    EXPECT_EQ(player::qualityPreset(index).dlssQuality, dlss);
  }
}

// Command line over player.ini over the manifest over balanced and 1920x1080; a size from the
// settings file counts only within the command line's range.
TEST(PlayerRunSetUp, QualityAndSizeChoices) {
  const fs::path dir = freshFolder();
  // A package that loads, so that the runs with it end as the others do.
  testsupport::ManifestBuilder manifest = testsupport::scenePackageManifest(testsupport::ScenePackageSpec{});
  // Both values differ from the built-in 1920x1080 and balanced, so a case shows whether the
  // manifest was asked.
  manifest.defaultResolution(1280, 720).setRaw("defaultQuality", "\"quality\"");
  manifest.writeFolder(dir / "package");

  struct Case {
    std::string name;
    std::string ini;  // empty: settings off
    bool package;
    // For the quality -1 means that the command line gives none; for the width and height 0 does.
    int cliQuality;
    std::uint32_t cliWidth, cliHeight;
    int quality;
    int width, height;
  };
  // Qualities count 0 performance, 1 balanced, 2 quality. A value that does not hold is passed
  // over and the next source is asked: 9000x9000 gives the manifest's 1280x720 with a package and
  // 1920x1080 without one. The upper edge is 7680x4320 itself, and 7681 is already too wide. Names
  // are compared by letter case, so a capital Q leaves balanced.
  const std::vector<Case> cases = {
      {"nothing", "", false, -1, 0, 0, 1, 1920, 1080},
      {"settings", "[player]\nquality=performance\nresolution=1600x900\n", false, -1, 0, 0, 0, 1600, 900},
      {"command line wins", "[player]\nquality=performance\nresolution=1600x900\n", false, 2, 800, 600, 2, 800, 600},
      {"manifest", "", true, -1, 0, 0, 2, 1280, 720},
      {"settings over manifest", "[player]\nquality=balanced\nresolution=1600x900\n", true, -1, 0, 0, 1, 1600, 900},
      {"case counts", "[player]\nquality=Quality\n", false, -1, 0, 0, 1, 1920, 1080},
      {"too small", "[player]\nresolution=300x200\n", false, -1, 0, 0, 1, 1920, 1080},
      {"letters", "[player]\nresolution=wide\n", false, -1, 0, 0, 1, 1920, 1080},
      {"too large", "[player]\nresolution=100000x100000\n", false, -1, 0, 0, 1, 1920, 1080},
      {"too wide", "[player]\nresolution=7681x720\n", false, -1, 0, 0, 1, 1920, 1080},
      {"largest", "[player]\nresolution=7680x4320\n", false, -1, 0, 0, 1, 7680, 4320},
      {"too large, manifest next", "[player]\nresolution=9000x9000\n", true, -1, 0, 0, 2, 1280, 720},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchOptions o = shortHiddenRun();
    o.quality = c.cliQuality;
    o.width = c.cliWidth;
    o.height = c.cliHeight;
    if (c.package) o.packagePath = dir / "package";
    PlayerApp app(o, c.ini.empty() ? noSettings() : settingsFile(dir / "player.ini", c.ini), nullptr, dir);
    // The choices are made inside the run, so they can be read only after it.
    EXPECT_EQ(app.run(), 0);
    EXPECT_EQ(app.quality, c.quality);
    EXPECT_EQ(app.renderWidth, c.width);
    EXPECT_EQ(app.renderHeight, c.height);
    // The interface keeps its own copy of the choices, which must agree with what is rendered.
    EXPECT_EQ(app.uiState.displayQuality, c.quality);
    EXPECT_EQ(app.uiState.displayWidth, c.width);
    EXPECT_EQ(app.uiState.displayHeight, c.height);
  }
}

// The manifest that the run's set-up reads for its choices is the one the request and the open use:
// a package named on the command line is parsed once, a folder and an archive alike.
TEST(PlayerRunSetUp, TheManifestIsParsedOncePerOpen) {
  const fs::path dir = freshFolder();
  const testsupport::ManifestBuilder manifest = testsupport::scenePackageManifest(testsupport::ScenePackageSpec{});
  manifest.writeFolder(dir / "package");
  manifest.writeArchive(dir / "package.halvane");
  for (const char* name : {"package", "package.halvane"}) {
    SCOPED_TRACE(name);
    LaunchOptions o = shortHiddenRun();
    o.width = 320;
    o.height = 180;
    o.cacheFolder = dir / "cache";
    o.packagePath = dir / name;
    PlayerApp app(o, noSettings(), nullptr, dir);
    // The counter belongs to the whole process and other tests raise it too, so only the
    // difference counts.
    const std::uint64_t before = k3pkg::manifestsParsed();
    testing::internal::CaptureStdout();
    EXPECT_EQ(app.run(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // Reaching the ready line shows that the package was opened to the end, so the single parse
    // below is not that of a load that stopped early.
    EXPECT_NE(out.find("PLAYER READY "), std::string::npos) << out;
    EXPECT_EQ(k3pkg::manifestsParsed() - before, 1u);
  }
}

TEST(PlayerRunSetUp, IdleDenoiseChoices) {
  const fs::path dir = freshFolder();
  struct Case {
    std::string ini;
    int cli;
    bool enabled;
    int delay;
    int quality;
  };
  // The delay is held between 0 and 5000 ms: 9000 becomes 5000 and -20 becomes 0. Leading digits
  // are enough, so 120ms reads as 120, while a word without digits gives 0 and a missing key keeps
  // 250. Of the values here only 0 switches the denoiser off in the file, and a command-line value
  // of 0 or 1 overrides it. An unknown quality name such as Fast falls to 0.
  const std::vector<Case> cases = {
      {"", -1, true, 250, 0},
      {"[player]\nidleDenoise=0\nidleDenoiseDelayMs=9000\nidleDenoiseQuality=fast\n", -1, false, 5000, 2},
      {"[player]\nidleDenoise=0\n", 1, true, 250, 0},
      {"[player]\nidleDenoise=no\nidleDenoiseDelayMs=-20\nidleDenoiseQuality=balanced\n", -1, true, 0, 1},
      {"[player]\nidleDenoiseDelayMs=soon\nidleDenoiseQuality=Fast\n", 0, false, 0, 0},
      {"[player]\nidleDenoiseDelayMs=120ms\n", -1, true, 120, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    LaunchOptions o = shortHiddenRun();
    o.idleDenoise = c.cli;
    PlayerApp app(o, c.ini.empty() ? noSettings() : settingsFile(dir / "player.ini", c.ini), nullptr, dir);
    app.run();
    EXPECT_EQ(app.idleDenoiseEnabled, c.enabled);
    EXPECT_EQ(app.idleDenoiseDelayMs, c.delay);
    EXPECT_EQ(app.idleDenoiseQuality, c.quality);
  }
}

// While a load runs its progress is mirrored and no input is taken; the quit waiting in the local
// source is carried out once the load is done.
TEST(PlayerMainLoop, LoadProgressThenInput) {
  // This has to come before the capture below, which is compared with the exact output of the run
  // and leaves no room for an adapter line.
  gpu::adapterChoice();  // a run chooses its adapter (and logs the choice) at start-up
  const fs::path dir = freshFolder();
  PlayerApp app(LaunchOptions{}, noSettings(), nullptr, dir);
  app.loadJob = std::make_unique<player::LoadJob>();
  // The application owns the job and drops it after seeing it done, so this pointer must not be
  // used once the flag is set.
  player::LoadJob* job = app.loadJob.get();
  {
    // The loop reads the text and fraction from another thread than a loader's, so both are
    // written under the job's mutex; the done flag is atomic and needs no lock.
    std::lock_guard lock(job->mutex);
    job->progressText = "Reading scene data";
    job->progressFraction = 0.5;
  }
  player::InputAction quit;
  quit.kind = player::kActionQuit;
  // The action is queued before the loop starts, so it has to outlast every turn in which the job
  // is still running.
  app.localInput.pushUiAction(quit);
  std::thread loader([job] {
    // Some turns of the loop pass while the job runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    job->done.store(true);
  });
  testing::internal::CaptureStdout();
  const std::int32_t code = app.run();
  const std::string out = testing::internal::GetCapturedStdout();
  loader.join();
  EXPECT_EQ(code, 0);
  // The last progress copied from the job stays in the interface state after the job itself is
  // gone.
  EXPECT_EQ(app.uiState.progressText, "Reading scene data");
  EXPECT_EQ(app.uiState.progress, 0.5);
  EXPECT_FALSE(app.running);
  // The quit came after the job was done and taken.
  EXPECT_FALSE(app.loadJob);
  // The window's theme start-up line, then the action, which the input source marks as the window's.
  EXPECT_EQ(out, "FOCUS CUES installed\nPLAYER INPUT quit source=ui\n");
}

// A pending open is made absolute and opened at the next turn.
TEST(PlayerMainLoop, PendingOpenIsOpenedAtTheNextTurn) {
  const fs::path dir = freshFolder();
  LaunchOptions o;
  o.hidden = true;
  PlayerApp app(o, noSettings(), nullptr, dir);
  // A relative name, to show below that the request stores it resolved against the current folder.
  app.pendingOpen = "no-such-package.halvane";
  testing::internal::CaptureStdout();
  // Nothing else ends this run: it is hidden, so the failed open stops the loop and its code 5
  // becomes the result.
  EXPECT_EQ(app.run(), 5);
  testing::internal::GetCapturedStdout();
  // The pending path is cleared when it is taken, or each turn would open it again.
  EXPECT_TRUE(app.pendingOpen.empty());
  EXPECT_EQ(app.lastRequestedPath, fs::absolute("no-such-package.halvane"));
  EXPECT_EQ(app.uiState.mode, player::kUiModeError);
  EXPECT_FALSE(app.window);
}

using app_capture::capture;
using app_capture::Captured;

TEST(PlayerErrorReport, LineEventPageAndManagedEnd) {
  const fs::path dir = freshFolder();
  {
    // Kept outside the captured call, so that the application's state can still be examined after
    // its output has been collected.
    std::unique_ptr<PlayerApp> app;
    const Captured c = capture(dir, [&](player::EventLog* log) {
      LaunchOptions o;
      o.hidden = true;
      app = std::make_unique<PlayerApp>(o, noSettings(), log, dir);
      app->uiState.noticeText = "notice";
      app->reportError("scene-data", "Broken \xc3\xa9", "", 5);
      app->reportError("gpu-error", "Second", "line one\nline two", 4);
    });
    // The text log gives each report one line: an empty detail leaves nothing after the bar, and
    // the line break in the second detail becomes a space.
    EXPECT_EQ(c.out,
              "PLAYER ERROR code=scene-data Broken \xc3\xa9 | \n"
              "PLAYER ERROR code=gpu-error Second | line one line two\n");
    ASSERT_EQ(c.events.size(), 2u);
    EXPECT_NE(c.events[0].find("\"event\":\"error\",\"code\":\"scene-data\",\"message\":\"Broken \xc3\xa9\",\"detail\":\"\"}"),
              std::string::npos)
        << c.events[0];
    // The event keeps the line break as a JSON escape, so the full detail can be restored from it.
    EXPECT_NE(c.events[1].find("\"detail\":\"line one\\nline two\"}"), std::string::npos) << c.events[1];
    EXPECT_EQ(app->uiState.mode, player::kUiModeError);
    EXPECT_EQ(app->uiState.errorTitle, "Second");
    EXPECT_EQ(app->uiState.errorDetail, "line one\nline two");
    // An error report also removes a notice that was still showing.
    EXPECT_EQ(app->uiState.noticeText, "");
    EXPECT_FALSE(app->running);
    EXPECT_EQ(app->exitCode, 4);  // the last report wins
  }
  {
    // An interactive run stays on the error page with its exit code.
    std::unique_ptr<PlayerApp> app;
    capture(dir, [&](player::EventLog* log) {
      app = std::make_unique<PlayerApp>(LaunchOptions{}, noSettings(), log, dir);
      app->reportError("package-not-found", "Missing", "detail", 5);
    });
    EXPECT_TRUE(app->running);
    // The report's 5 is not taken over here, because the run goes on and may yet end normally.
    EXPECT_EQ(app->exitCode, 0);
    EXPECT_EQ(app->uiState.mode, player::kUiModeError);
  }
  {
    // So does a run with an instance id alone: it is managed for updates, not automated.
    LaunchOptions o;
    o.instanceId = "run1";
    std::unique_ptr<PlayerApp> app;
    capture(dir, [&](player::EventLog* log) {
      app = std::make_unique<PlayerApp>(o, noSettings(), log, dir);
      app->reportError("x", "y", "z", 5);
    });
    EXPECT_TRUE(app->running);
  }
}

struct OpenCase {
  std::string name;
  fs::path path;
  std::string code;   // empty: no report
  std::string title;
  // Compared with the whole detail, not with its beginning alone. When empty, only the end of the
  // detail is checked for the path.
  std::string detailStart;
};

TEST(SceneOpenRequest, ManifestFailuresAndTheirReports) {
  const fs::path dir = freshFolder();
  const testsupport::ManifestBuilder good = validManifest();
  good.writeFolder(dir / "good");
  fs::create_directories(dir / "outer");
  // The archive lies one level below the folder that is opened, which gives the parent-folder
  // report its suggestion.
  good.writeArchive(dir / "outer" / "inner.halvane");
  testsupport::ManifestBuilder settingsOnly = validManifest();
  // Apart from its kind this manifest is the valid one, so the kind alone causes the refusal.
  settingsOnly.setRaw("kind", "\"settings\"");
  settingsOnly.writeArchive(dir / "settings.halvane");
  fs::create_directories(dir / "empty");
  writeBytes(dir / "not-a-zip.halvane", "plain text");
  fs::create_directories(dir / "broken");
  writeBytes(dir / "broken" / "manifest.json", "{ not json");

  const std::vector<OpenCase> cases = {
      {"missing", dir / "missing.halvane", "package-not-found", "The project file was not found.", ""},
      {"parent folder", dir / "outer", "package-parent-folder",
       "This folder is not the project itself: the project is inside it.",
       "Open this instead:\n" + (dir / "outer" / "inner.halvane").string()},
      {"empty folder", dir / "empty", "package-not-a-package", "This folder is not a Halvane project.", ""},
      {"plain file", dir / "not-a-zip.halvane", "package-not-a-package", "This file is not a Halvane project.", ""},
      {"damaged manifest", dir / "broken", "package-bad-manifest",
       "The file is incomplete or damaged; download it again.", ""},
      {"settings only", dir / "settings.halvane", "package-settings-only",
       "This .halvane file holds settings only, without the 3D scene.",
       "Settings files are opened in Halvane, on the scene they belong to. To view the project here, ask for a "
       "file saved with \"Save scene with 3D content\" or published for Halvane Player.\n" +
           (dir / "settings.halvane").string()},
      {"good folder", dir / "good", "", "", ""},
  };
  gpu::adapterChoice();  // a run chooses its adapter (and logs the choice) at start-up
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchOptions o;
    o.hidden = true;
    PlayerApp app(o, noSettings(), nullptr, dir);
    // Leftovers of an earlier scene are planted here, so that the checks after the request show
    // that it clears them, whether or not the open succeeds.
    app.uiState.stripItems.emplace_back();
    app.uiState.currentStrip = 0;
    app.uiState.moodNames = {"Day"};
    app.uiState.helpVisible = true;
    app.playerFeatures.video = true;
    testing::internal::CaptureStdout();
    // Manifest failures are reported within this call, so they can be checked without running the
    // main loop.
    app.startLoad(c.path, false);
    const std::string out = testing::internal::GetCapturedStdout();
    // The path is remembered for failed requests as well as for good ones.
    EXPECT_EQ(app.lastRequestedPath, c.path);
    EXPECT_TRUE(app.uiState.stripItems.empty());
    EXPECT_EQ(app.uiState.currentStrip, -1);
    EXPECT_TRUE(app.uiState.moodNames.empty());
    EXPECT_FALSE(app.uiState.helpVisible);
    EXPECT_FALSE(app.playerFeatures.video);
    if (c.code.empty()) {
      // The request goes on past the manifest: the GPU check of the run, then the load thread.
      EXPECT_EQ(out.rfind("PLAYER GPU adapter=\"", 0), 0u) << out;
      EXPECT_TRUE(app.loadJob);
      EXPECT_TRUE(app.loadThread.joinable());
      // Even with the load thread finished the page still shows loading: the main loop takes up
      // the result, and it does not run here.
      app.loadThread.join();
      EXPECT_EQ(app.uiState.mode, player::kUiModeLoading);
      EXPECT_EQ(app.uiState.progressText, "Reading package");
      EXPECT_TRUE(app.running);
      continue;
    }
    EXPECT_EQ(out.rfind("PLAYER ERROR code=" + c.code + " " + c.title + " | ", 0), 0u) << out;
    EXPECT_EQ(app.uiState.mode, player::kUiModeError);
    EXPECT_EQ(app.uiState.errorTitle, c.title);
    EXPECT_EQ(app.exitCode, 5);
    if (!c.detailStart.empty()) {
      EXPECT_EQ(app.uiState.errorDetail, c.detailStart);
    } else if (c.code != "package-parent-folder") {
      // A package error's detail is its message, a line end and the path.
      const std::string tail = "\n" + c.path.string();
      // Without this check a detail shorter than the path would make the unsigned subtraction
      // below wrap around.
      ASSERT_GE(app.uiState.errorDetail.size(), tail.size());
      EXPECT_EQ(app.uiState.errorDetail.substr(app.uiState.errorDetail.size() - tail.size()), tail);
    }
  }
}

TEST(SceneOpenRequest, ARequestDuringALoadChangesNothing) {
  const fs::path dir = freshFolder();
  PlayerApp app(LaunchOptions{}, noSettings(), nullptr, dir);
  app.uiState.mode = player::kUiModeScene;
  app.uiState.statusLine = "status";
  app.renderer = std::make_unique<Renderer>();
  // A thread whose body has ended stays joinable until it is joined, and that is enough to count
  // as a running load.
  app.loadThread = std::thread([] {});
  app.startLoad(dir / "missing.halvane", false);
  // After the join the thread is no longer joinable, which lets the second request below go ahead.
  app.loadThread.join();
  EXPECT_EQ(app.uiState.mode, player::kUiModeScene);
  EXPECT_EQ(app.uiState.statusLine, "status");
  EXPECT_TRUE(app.renderer);
  EXPECT_TRUE(app.lastRequestedPath.empty());

  // Without a running load the same request tears the scene down first.
  testing::internal::CaptureStdout();
  app.startLoad(dir / "missing.halvane", false);
  testing::internal::GetCapturedStdout();
  // The renderer goes although the new package cannot be opened: the old scene is given up before
  // the path is checked, and there is no way back to it.
  EXPECT_FALSE(app.renderer);
  EXPECT_EQ(app.uiState.statusLine, "");
  EXPECT_EQ(app.uiState.mode, player::kUiModeError);
}

TEST(StatusFigures, VideoMemoryLevels) {
  // Usage up to the budget is level 0, above it level 1, and well above it level 2: 1200 of 1000
  // is still 1 and 1300 is 2. A budget of 0 gives 0 for any usage listed. The last row would
  // overflow if the sizes were scaled as 64-bit integers.
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, int>> rows = {
      {1300, 1000, 2}, {1100, 1000, 1}, {1200, 1000, 1}, {1000, 1000, 0}, {5, 0, 0}, {0, 0, 0},
      {UINT64_MAX, UINT64_MAX / 2, 2}};
  for (const auto& [usage, budget, level] : rows) {
    EXPECT_EQ(player::videoMemoryLevel({usage, budget}), level) << usage << " " << budget;
  }
}

TEST(StatusFigures, StatusLineAndLogLine) {
  const fs::path dir = freshFolder();
  PlayerApp app(LaunchOptions{}, noSettings(), nullptr, dir);
  // Without a renderer nothing happens.
  testing::internal::CaptureStdout();
  app.updateStatus(60.0, 16.66);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(app.uiState.statusLine, "");

  app.renderer = std::make_unique<Renderer>();
  // No frame is drawn in this test, so the sample count is put in by hand.
  app.renderer->accumulation().setFigures({.samples = 12});
  // Nothing is allocated on the adapter here: no usage, and its budget.
  const player::VideoMemoryMb memory = player::queryVideoMemoryMb();
  EXPECT_EQ(memory.usage, 0u);
  // The budget depends on the machine, so the expected text is built from the queried value, with
  // six significant digits as in the log line.
  const std::string budget = platform::formatGeneral(static_cast<double>(memory.budget), 6);
  struct Case {
    float factor;
    std::string speed;
  };
  // The shown speed is the base of 3 times the factor, held between 0.1 and 500: 3000 shows as
  // 500.0, 0.003 as 0.1, and a factor of 1 leaves 3.0.
  for (const Case& c : {Case{1000.0f, "500.0"}, Case{0.001f, "0.1"}, Case{1.0f, "3.0"}}) {
    app.navigation.speedFactor = c.factor;
    testing::internal::CaptureStdout();
    app.updateStatus(59.6, 16.66);
    const std::string out = testing::internal::GetCapturedStdout();
    // The line on screen rounds to whole numbers, 59.6 to 60 and 16.66 to 17, while the log line
    // below keeps one decimal. The two escaped bytes are the UTF-8 middle dot between the figures.
    EXPECT_EQ(app.uiState.statusLine,
              "60 fps  \xC2\xB7  17 ms  \xC2\xB7  12 samples  \xC2\xB7  " + c.speed + " m/s");
    // The speed is not part of the log line, so the same text is expected for each factor. Walk
    // figures are missing because walk mode is off.
    EXPECT_EQ(out,
              "PLAYER STATUS fps=59.6 frame_ms=16.7 samples=12 width=1920 height=1080 quality=balanced trace_width=0 "
              "nrd=0 dlss=0 fsr=0 perf=0 step=0 scale=1 depth_cap=0 moving_ms=0 auto_ev=0 exposure=0 vram_mb=0 "
              "budget_mb=" + budget + " idle_denoise=none\n");
  }
  EXPECT_EQ(app.uiState.vramText, "VRAM 0.00 GB");
  EXPECT_EQ(app.uiState.vramLevel, 0);

  // A held message stays; the walk figures are written and start again.
  app.uiState.statusLine = "Screenshot saved";
  // Until this time the status line is left to the message; the log line is written all the same.
  app.statusHoldUntil = platform::steadyNow() + std::chrono::hours(1);
  app.navigation.walkMode = true;
  app.navigation.character.position = {1.5f, -2.0f, 0.25f};
  app.navigation.character.grounded = true;
  // Two steps of 9 ms in all give the mean of 4.5, and the longest is reported as it stands.
  app.walkStepSumMs = 9.0;
  app.walkStepMaxMs = 6.0;
  app.walkStepCount = 2;
  testing::internal::CaptureStdout();
  app.updateStatus(30.0, 33.3);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(app.uiState.statusLine, "Screenshot saved");
  EXPECT_NE(out.find(" idle_denoise=none walk=1 feet=1.5,-2,0.25 grounded=1 walk_step_ms_mean=4.5 walk_step_ms_max=6\n"),
            std::string::npos)
      << out;
  // The sums start again after each line, so the next one covers only the steps since this one.
  EXPECT_EQ(app.walkStepCount, 0u);
  EXPECT_EQ(app.walkStepSumMs, 0.0);
  EXPECT_EQ(app.walkStepMaxMs, 0.0);
}

TEST(StatusFigures, HeartbeatAndTotals) {
  const fs::path dir = freshFolder();
  std::unique_ptr<PlayerApp> app;
  const Captured c = capture(dir, [&](player::EventLog* log) {
    app = std::make_unique<PlayerApp>(LaunchOptions{}, noSettings(), log, dir);
    // No frame is rendered here, so the totals are set directly; the event must repeat them
    // unchanged.
    app->activeRenderSeconds = 12.5;
    app->framesDrawn = 300;
    app->quality = 2;
    // The flag chooses the event's name, heartbeat or render_total, and the fields are the same
    // for both.
    app->writeHeartbeat(false);
    app->writeHeartbeat(true);
  });
  ASSERT_EQ(c.events.size(), 2u);
  const std::string fields =
      "\"active_render_seconds\":12.5,\"frames\":300,\"width\":1920,\"height\":1080,\"quality\":\"quality\","
      "\"vram_used_mb\":0}";
  EXPECT_NE(c.events[0].find("\"event\":\"heartbeat\"," + fields), std::string::npos) << c.events[0];
  EXPECT_NE(c.events[1].find("\"event\":\"render_total\"," + fields), std::string::npos) << c.events[1];
  // A default time means that no heartbeat was written yet, so writing one must also record when.
  EXPECT_NE(app->lastHeartbeatTime, player::SteadyTime{});
}

}  // namespace

}  // namespace player_app_test
