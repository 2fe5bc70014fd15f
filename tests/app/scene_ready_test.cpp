// The scene hand-over, the drawing turns after it, quality and resolution changes, the close prompt
// and the Open dialog, in this process.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "denoise/idle_denoise_impl.h"
#include "animation/video_export_state.h"
#include "app/app_capture_util.h"
#include "renderer/event_log.h"
#include "app/frame_figures.h"
#include "app/load_thread.h"
#include "app/log_files_util.h"
#include "app/player_app.h"
#include "documents/project_stage.h"
#include "gpu/adapter_selection.h"
#include "gpu/failure.h"
#include "package/manifest_lookup.h"
#include "package/package_error.h"
#include "platform/clock.h"
#include "platform/d3d12/cpu_device_test.h"
#include "platform/d3d12/d3d12.h"
#include "platform/folders.h"
#include "platform/environment.h"
#include "platform/imaging.h"
#include "platform/json.h"
#include "platform/log_line.h"
#include "platform/process_start.h"
#include "platform/ui_file_dialog.h"
#include "platform/ui_message_box.h"
#include "platform/ui_window.h"
#include "renderer/renderer.h"
#include "support/sample_package.h"

namespace scene_ready_test {

namespace {

namespace fs = std::filesystem;
using log_files_test::freshFolder;
using log_files_test::readBytes;
using log_files_test::splitLines;
using log_files_test::writeBytes;
using player::LaunchOptions;
using player::LoadJob;
using player::PlayerApp;
using player::PlayerSettingsFile;

// A PNG of the given size in one colour.
std::string pngBytes(std::uint32_t width, std::uint32_t height) {
  // The width is widened to size_t before the multiplication, so the byte count, four bytes a
  // pixel, is not worked out in 32 bits. Every byte is 200, the fourth of each pixel included.
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4, 200);
  const platform::ImageView view{width, height, platform::PixelLayout::bgra8, pixels.data(), 0};
  return platform::encodeImage(view, platform::EncodeOptions{});
}

// Cameras made here differ in name and azimuth and share the 50 degree field of view, so a test
// can tell by the azimuth which of them is in use.
CameraBookmark projectCamera(const std::string& name, float azimuth) {
  CameraBookmark c;
  c.name = name;
  c.view.azimuth = azimuth;
  c.fieldOfView = 50.0f;
  return c;
}

// A finished load of a package in a content folder: manifest cameras 0..2 (the second with a
// thumbnail file that is missing), one mood, and project cameras with thumbnails of their own.
std::unique_ptr<LoadJob> finishedJob(const fs::path& contentFolder) {
  // The job looks as the load thread leaves it, but nothing is read from a package: the tests hand
  // it to the app as loadJob and call onSceneReady themselves. A test that needs a variation edits
  // the job before the hand-over.
  auto job = std::make_unique<LoadJob>();
  // The size matches the renderWidth and renderHeight of the tests that check the reported size;
  // the renderer belongs to the job until the hand-over takes it.
  job->renderer = std::make_unique<Renderer>(320, 180);
  k3pkg::OpenedPackage package;
  package.packagePath = contentFolder;
  package.contentFolder = contentFolder;
  package.prepareSeconds = 0.25;
  package.manifest.title = "Villa";
  package.manifest.formatVersion = 1;
  package.manifest.minVramMb = 512;
  package.manifest.files = {{"a", 100, "", 0, ""}, {"b", 23, "", 0, ""}};
  package.manifest.cameras = {{0, "Entrance", "Outside", "thumbs/entrance.png"},
                              {1, "Kitchen", "Inside", "thumbs/missing.png"},
                              {2, "Living", "Inside", "../outside.png"},
                              {9, "Gone", "", ""}};
  package.manifest.moods = {{"Evening", "sceneState", ""}};
  package.manifest.moveSun = false;
  // The package must be filled in completely before this copy. Its two files of 100 and 23 bytes
  // give the 123 bytes expected in the package_open event, and its fourth camera names project
  // camera 9, which does not exist.
  job->package = package;
  // Position in this list is what the manifest's camera entries refer to. The third name differs
  // from the manifest's "Living" in both wording and case, which the start camera test uses to see
  // which of the two names is matched.
  job->project.cameras = {projectCamera("Entrance", 0.1f), projectCamera("Kitchen", 0.2f),
                          projectCamera("living ROOM", 0.3f)};
  // Only the second camera carries an image of its own. At 32 by 18 it stands in where the
  // manifest's thumbs/missing.png cannot be read; the third camera is left without one.
  job->project.cameras[1].thumbnail = pngBytes(32, 18);
  // These become the sun's baseline at the hand-over, so a later azimuth of 140 counts as moved
  // and one of 100 does not.
  job->project.lighting.sunAzimuth = 100.0f;
  job->project.lighting.sunElevation = 30.0f;
  job->assetSeconds = 1.5;
  job->rendererSeconds = 0.5;
  job->done = true;
  return job;
}

using app_capture::capture;
using app_capture::Captured;

// A hidden run also gets no close prompt, as the ClosePrompt cases show, so no test built on these
// options waits for an answer.
LaunchOptions hiddenOptions() {
  LaunchOptions o;
  o.hidden = true;
  return o;
}

// With the flag false the player neither reads nor writes settings, so what the tests see does not
// depend on a player.ini on the machine.
PlayerSettingsFile noSettings() { return PlayerSettingsFile{fs::path(), false}; }

// The line of out that starts with prefix, or empty.
std::string lineStarting(const std::string& out, const std::string& prefix) {
  // Searching backwards from position 0 can only match at the start of the line, so this is a
  // prefix test. The first matching line wins, and an empty result lets a caller check that no
  // such line was written.
  for (const std::string& line : splitLines(out)) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return std::string();
}

// Hands over a package to an app that has none open, checks what is taken from the manifest and
// the project, then hands over the same folder again to see what a reload leaves alone.
TEST(SceneReady, ANewPackageIsTakenOver) {
  const fs::path dir = freshFolder();
  fs::create_directories(dir / "content" / "thumbs");
  writeBytes(dir / "content" / "thumbs" / "entrance.png", pngBytes(64, 36));
  writeBytes(dir / "outside.png", pngBytes(64, 36));  // named by a path that leaves the package
  auto app = std::make_unique<PlayerApp>(hiddenOptions(), noSettings(), nullptr, dir);
  app->renderWidth = 320;
  app->renderHeight = 180;
  // The capture collects standard output and the event log of the hand-over together, so the
  // printed lines and the events can both be checked afterwards.
  const Captured run = capture(dir, [&](player::EventLog* log) {
    app->eventLog = log;
    app->loadJob = finishedJob(dir / "content");
    app->onSceneReady();
  });

  // The hand-over uses the job up: its renderer and package now belong to the app, and a second
  // call would have no job to take.
  EXPECT_FALSE(app->loadJob);
  ASSERT_TRUE(app->renderer);
  ASSERT_TRUE(app->openedPackage);
  // The scene is in place but not yet shown. The flag stays up, with the progress text, until the
  // first drawFrame call clears it.
  EXPECT_TRUE(app->firstFramePending);
  EXPECT_EQ(app->uiState.progressText, "Preparing the first image");
  // There is no camera event between the two, since neither an option nor the manifest names a
  // start camera. The sample package, which has a home camera, gets one there.
  ASSERT_EQ(run.names(), (std::vector<std::string>{"package_open", "scene_ready"}));
  // The byte count is the sum over the manifest's file list, 100 + 23 = 123, not a size taken from
  // the folder on disk.
  EXPECT_NE(run.events[0].find("\"title\":\"Villa\",\"format_version\":1,\"bytes\":123,\"archive\":false,"
                                   "\"cache_hit\":false,\"prepare_seconds\":0.25,\"min_vram_mb\":512}"),
            std::string::npos)
      << run.events[0];
  // Three cameras are counted although the manifest lists four, because the entry for project
  // camera 9 is dropped. The one mood is the manifest's own; the "As published" entry of the mood
  // list is not counted.
  EXPECT_NE(run.events[1].find("\"asset_seconds\":1.5,\"renderer_seconds\":0.5,\"width\":320,\"height\":180,"
                                   "\"quality\":\"balanced\",\"cameras\":3,\"moods\":1}"),
            std::string::npos)
      << run.events[1];
  const std::string ready = lineStarting(run.out, "PLAYER READY ");
  // The expected text is 57 characters long and ends inside the key that begins load_s, so the
  // measured time after it is not compared.
  EXPECT_EQ(ready.substr(0, 57), "PLAYER READY width=320 height=180 quality=balanced load_s") << ready;
  // The printed line gives times with two decimals, 1.50 and 0.50, where the event above writes
  // the same values as 1.5 and 0.5.
  EXPECT_NE(ready.find(" package_seconds=0.25 asset_seconds=1.50 renderer_seconds=0.50 cache_hit=0 visibility=0"),
            std::string::npos)
      << ready;
  // moveSun=0 comes from the manifest, which switches it off; the job leaves the other four at
  // their defaults, and those are on.
  EXPECT_EQ(lineStarting(run.out, "PLAYER FEATURES"),
            "PLAYER FEATURES saveCamera=1 focalLength=1 verticalCorrection=1 video=1 moveSun=0");
  EXPECT_EQ(lineStarting(run.out, "PLAYER SUN published"),
            "PLAYER SUN published azimuth=100 elevation=30 intensity=1 sky_mode=0 available=0");

  // The strip: three cameras (the fourth names no project camera); thumbnails from the package
  // file, from the project camera when the file is missing, none when neither has one (a file
  // outside the package is not read).
  ASSERT_EQ(app->uiState.stripItems.size(), 3u);
  // Maps a strip position to the index of its project camera. The two agree here, but they are
  // separate numbers: a dropped or reordered manifest entry would make them differ.
  EXPECT_EQ(app->stripCameras, (std::vector<std::int32_t>{0, 1, 2}));
  ASSERT_TRUE(app->uiState.stripItems[0].thumbnail);
  // The 64 by 36 file is scaled to the strip's size with its shape kept: at a width of 164 the
  // height is 164 * 36 / 64 = 92.25, so 92.
  EXPECT_EQ(app->uiState.stripItems[0].thumbnail->width, 164u);
  EXPECT_EQ(app->uiState.stripItems[0].thumbnail->height, 92u);
  ASSERT_TRUE(app->uiState.stripItems[1].thumbnail);
  // The test wrote outside.png to disk as a valid image, so an empty thumbnail here means the path
  // was refused and not that the file was absent.
  EXPECT_FALSE(app->uiState.stripItems[2].thumbnail);
  // Groups come from the manifest's second text, in order of first appearance: "Outside" with one
  // camera, then "Inside" with Kitchen and Living. The dropped fourth entry adds no group with an
  // empty name.
  ASSERT_EQ(app->uiState.cameraGroups.size(), 2u);
  EXPECT_EQ(app->uiState.cameraGroups[1].name, "Inside");
  EXPECT_EQ(app->uiState.cameraGroups[1].count, 2);
  // The published state takes index 0, so the manifest's moods start at index 1 in this list and
  // in selectMood.
  EXPECT_EQ(app->uiState.moodNames, (std::vector<std::string>{"As published", "Evening"}));
  EXPECT_EQ(app->sunBaselineAzimuth, 100.0f);
  EXPECT_EQ(app->sunBaselineElevation, 30.0f);
  // No camera is chosen and none is home: the project's orbit camera.
  EXPECT_EQ(app->camera(), app->project.camera);
  // The tier counts the other way from the preset: performance (0) asks for tier 2, balanced (1)
  // for tier 1 and quality (2) for tier 0.
  EXPECT_EQ(app->renderer->frameRequest().qualityTier, 1);
  EXPECT_TRUE(app->renderer->adaptiveEnabled());
  EXPECT_TRUE(app->renderer->frameRequest().navigationLightCacheGate);
  EXPECT_TRUE(app->renderer->frameRequest().navigationFinalDepthGate);
  ASSERT_TRUE(app->idleDenoiser);
  // The hand-over passes the app's idle settings on to the denoiser it creates, so a switch set on
  // the app before the hand-over takes effect, as the timed tests rely on.
  EXPECT_EQ(app->idleDenoiser->impl().settings.enabled, app->idleDenoiseEnabled);
  EXPECT_EQ(app->idleDenoiser->impl().settings.delayMs, app->idleDenoiseDelayMs);
  EXPECT_EQ(app->idleDenoiser->impl().settings.fadeBaseMs, 250);

  // A reload of the same package (a resolution change): no package_open, the strip stays, the
  // saved camera comes back.
  app->renderer.reset();
  // Stands for the camera that a resolution change or a lost device saves before the renderer is
  // dropped. The hand-over should prefer it to the camera the project brings.
  CameraState kept;
  kept.azimuth = 1.25f;
  app->restoreCamera = kept;
  app->restoreFieldOfView = 70.0f;
  // A mark on the strip: a strip built again from the manifest would carry "Living" here.
  app->uiState.stripItems[2].name = "kept";
  const Captured reload = capture(dir, [&](player::EventLog* log) {
    app->eventLog = log;
    auto job = finishedJob(dir / "content");
    // The reloaded job brings no cameras at all, so the three still found afterwards can only be
    // those the app already had.
    job->project.cameras.clear();
    app->loadJob = std::move(job);
    app->onSceneReady();
  });
  EXPECT_EQ(reload.names(), (std::vector<std::string>{"scene_ready"}));
  // An empty result means the line is missing: the features are announced once for a package and
  // not for its reloads.
  EXPECT_EQ(lineStarting(reload.out, "PLAYER FEATURES"), "");
  EXPECT_EQ(app->uiState.stripItems[2].name, "kept");
  EXPECT_EQ(app->project.cameras.size(), 3u);
  EXPECT_EQ(app->camera().azimuth, 1.25f);
  EXPECT_EQ(app->lighting.fieldOfView, 70.0f);
  // The saved camera is used up by one hand-over; if it stayed, the next scene would open at a
  // view from this one.
  EXPECT_FALSE(app->restoreCamera);
}

// One row of the start camera table: what the command line asks for, what the manifest offers, and
// which camera must win.
struct StartCameraCase {
  // The text given with --camera, either a strip position counted from 0 or a camera name; empty
  // when the option is absent.
  std::string option;
  // An index into the manifest's camera list, not the project's; -1 means none. Index 3 is the
  // "Gone" entry, whose project camera 9 does not exist.
  std::int32_t homeCamera;  // the manifest's
  std::string chosen;       // the camera's name, or "" for the project's orbit camera
  // Whether the not-found line is expected. It depends on the option alone, so a home entry that
  // leads nowhere stays silent.
  bool notFoundLine;
};

// The option is tried first, as a position and as a name without regard to case, then the
// manifest's home camera, then the project's orbit camera. "1" is the second strip entry, Kitchen;
// "7" fits no position and no name, so home entry 0 gives Entrance.
TEST(SceneReady, TheStartCamera) {
  const std::vector<StartCameraCase> cases = {
      {"1", -1, "Kitchen", false},
      {"Living room", -1, "living ROOM", false},
      {"7", 0, "Entrance", true},     // no strip position 7 and no such name: the home camera
      {"nothing", -1, "", true},      // not found and no home camera: the orbit camera
      {"", 2, "living ROOM", false},  // the manifest's home camera
      {"", 3, "", false},             // a home entry naming no project camera selects nothing
      {"kitchen", -1, "Kitchen 2", false},  // the later of two cameras of one name
  };
  const fs::path dir = freshFolder();
  for (const StartCameraCase& c : cases) {
    SCOPED_TRACE(c.option);
    LaunchOptions o = hiddenOptions();
    o.camera = c.option;
    PlayerApp app(o, noSettings(), nullptr, dir);
    const Captured run = capture(dir, [&](player::EventLog*) {
      auto job = finishedJob(dir / "content");
      job->package->manifest.homeCamera = c.homeCamera;
      // A fourth project camera that the manifest does not list, so it has no place in the strip.
      // That it can still be chosen by name shows the search covers the project's cameras.
      job->project.cameras.push_back(projectCamera("KITCHEN", 0.4f));
      job->project.cameras.back().name = "Kitchen 2";
      // Only the last case lets the two names collide when case is ignored: "Kitchen" at index 1
      // and "kitchen" at index 3. In the other cases the name "Kitchen 2" keeps the added camera
      // out of the way.
      if (c.option == "kitchen") job->project.cameras.back().name = "kitchen";
      app.loadJob = std::move(job);
      app.onSceneReady();
    });
    // The hand-over clears the option, so it applies to the first scene only and a package opened
    // later starts at its own camera.
    EXPECT_TRUE(app.options.camera.empty());
    const std::string notFound = "PLAYER --camera " + c.option + " not found; using the home camera";
    // Compares the whole line and then whether it was expected. When nothing was printed the left
    // side is empty and never equals the text, so one check covers both outcomes.
    EXPECT_EQ(lineStarting(run.out, "PLAYER --camera") == notFound, c.notFoundLine) << run.out;
    const std::string cameraLine = lineStarting(run.out, "PLAYER CAMERA ");
    // The orbit camera is where the view falls back to and not a selection, so no camera line is
    // printed for it.
    if (c.chosen.empty()) {
      EXPECT_EQ(cameraLine, "");
      EXPECT_EQ(app.camera(), app.project.camera);
    } else {
      const std::string expectedName = c.option == "kitchen" ? "kitchen" : c.chosen;
      // The source is part of the match, so a line for a camera chosen in another way would not
      // pass; the name is compared with its case, which separates "kitchen" from "Kitchen".
      EXPECT_NE(cameraLine.find(" name=" + expectedName + " source=start"), std::string::npos) << cameraLine;
    }
  }
}

// The speed factor is held to 0.001 to 1000 and the eye height to 0.3 to 3, and values inside pass
// unchanged. Text that is no number, and an empty value, end at the lower limit and not at a
// default: "abc" gives 0.001.
TEST(SceneReady, NavigationSettingsAreHeldToTheirRanges) {
  const std::vector<std::tuple<std::string, std::string, float, float>> cases = {
      {"5000", "10", 1000.0f, 3.0f}, {"0", "0.1", 0.001f, 0.3f}, {"2.5", "1.8", 2.5f, 1.8f}, {"abc", "", 0.001f, 0.3f}};
  const fs::path dir = freshFolder();
  for (const auto& [speed, eye, wantSpeed, wantEye] : cases) {
    SCOPED_TRACE(speed);
    // The file is rewritten for each case, and before the app is made, so that each app finds the
    // values of its own case.
    writeBytes(dir / "player.ini",
               "[player]\nnavigationSpeedFactor=" + speed + "\nwalkEyeHeight=" + eye + "\n");
    PlayerApp app(hiddenOptions(), PlayerSettingsFile{dir / "player.ini", true}, nullptr, dir);
    capture(dir, [&](player::EventLog*) {
      app.loadJob = finishedJob(dir / "content");
      app.onSceneReady();
    });
    EXPECT_FLOAT_EQ(app.navigation.speedFactor, wantSpeed);
    EXPECT_FLOAT_EQ(app.navigation.character.eyeHeight, wantEye);
  }
}

// One row of the failure table. The error is kept as an exception_ptr because the cases throw
// different types, one of them a plain int.
struct FailureCase {
  std::string name;
  std::exception_ptr error;
  std::string code;
  // Left empty where only the code and the exit code matter; the title is then not compared.
  std::string title;
  // 5 for a package or scene that cannot be used, 4 for a failure of the GPU.
  std::int32_t exitCode;
  HRESULT lostDevice = S_OK;  // a device loss recorded before the load failed, or none
};

// The exception's type decides first. For a plain runtime_error the text does: "Invalid mesh
// index" becomes scene-data, "CreateHeap out of memory" becomes gpu-out-of-memory, and "Present
// failed" falls through to gpu-error, as does a thrown int.
TEST(SceneReady, LoadFailuresAndTheirReports) {
  const std::string sceneTitle = "The scene data in this package is damaged or from an unsupported Halvane version.";
  const std::vector<FailureCase> cases = {
      {"disk full", std::make_exception_ptr(k3pkg::PackageError("No room", k3pkg::kDiskFull)), "package-disk-full",
       "Not enough disk space to open this project.", 5},
      {"corrupt", std::make_exception_ptr(k3pkg::PackageError("Bad CRC", k3pkg::kCorruptFile)),
       "package-corrupt-file", "The file is incomplete or damaged; download it again.", 5},
      {"newer", std::make_exception_ptr(k3pkg::PackageError("v9", k3pkg::kUnsupportedVersion)),
       "package-unsupported-version", "This project needs a newer Halvane Player.", 5},
      {"not found", std::make_exception_ptr(k3pkg::PackageError("gone", k3pkg::kNotFound)), "package-not-found",
       "The project package could not be opened.", 5},
      {"scene data", std::make_exception_ptr(SceneDataError("Scene data: broken")), "scene-data", sceneTitle, 5},
      {"json", std::make_exception_ptr(platform::JsonError(0x83750007u, "Invalid JSON string")), "scene-data",
       sceneTitle, 5},
      {"invalid", std::make_exception_ptr(std::runtime_error("Invalid mesh index")), "scene-data", sceneTitle, 5},
      {"memory", std::make_exception_ptr(std::runtime_error("CreateHeap out of memory")), "gpu-out-of-memory", "", 4},
      {"plain gpu", std::make_exception_ptr(std::runtime_error("Present failed")), "gpu-error", "", 4},
      {"device lost", std::make_exception_ptr(gpu::DeviceLost("Signal GPU removed HRESULT=2289696773", 0)),
       "gpu-device-removed", "", 4},
      {"unknown type", std::make_exception_ptr(42), "gpu-error", "", 4},
      // With no scene open to reload, what the load failed with after losing its device is reported
      // as the loss, not as damaged scene data.
      {"texture cache after a lost device",
       std::make_exception_ptr(std::runtime_error("The BC texture cache (materials.k3bc) could not be uploaded and this "
                                                  "scene has no RGBA8 textures (BC-only storage).")),
       "gpu-device-removed", "", 4, DXGI_ERROR_DEVICE_REMOVED},
      {"scene data after a hung device", std::make_exception_ptr(SceneDataError("Scene data: Create buffer")),
       "gpu-device-removed", "", 4, DXGI_ERROR_DEVICE_HUNG},
  };
  const fs::path dir = freshFolder();
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    PlayerApp app(hiddenOptions(), noSettings(), nullptr, dir);
    // Put there so that its absence afterwards shows the failure path dropped it; without it that
    // check would pass for nothing.
    app.renderer = std::make_unique<Renderer>(8, 8);
    const Captured run = capture(dir, [&](player::EventLog* log) {
      app.eventLog = log;
      auto job = finishedJob(dir / "content");
      // The job still holds a renderer and a package. The error outranks both, and neither may
      // reach the app.
      job->error = c.error;
      app.loadJob = std::move(job);
      // The loss is recorded before the hand-over because it is pending state of the process, not
      // of the job; the hand-over looks for it when it reports the error. S_OK is no failure, so
      // the other cases record nothing.
      if (FAILED(c.lostDevice)) gpu::recordDeviceLoss(nullptr, "Texture upload", c.lostDevice);
      app.onSceneReady();
    });
    // The hand-over must have consumed the loss. One left pending would be blamed for the failure
    // of the next case.
    EXPECT_FALSE(gpu::takePendingDeviceLoss().pending);
    EXPECT_FALSE(app.loadJob);
    EXPECT_FALSE(app.renderer);
    EXPECT_FALSE(app.idleDenoiser);
    EXPECT_FALSE(app.openedPackage);
    EXPECT_EQ(app.uiState.mode, player::kUiModeError);
    // The space after the code ends the match there, so a longer code beginning with the same
    // letters does not pass.
    EXPECT_NE(run.out.find("PLAYER ERROR code=" + c.code + " "), std::string::npos) << run.out;
    if (!c.title.empty()) {
      EXPECT_EQ(app.uiState.errorTitle, c.title);
    }
    EXPECT_EQ(app.exitCode, c.exitCode);
    // A failed load writes neither package_open nor scene_ready, even though the job carried a
    // package.
    EXPECT_EQ(run.names(), (std::vector<std::string>{"error"}));
  }
}

// Drawing turns after a hand-over, the first of them showing the scene.
class DrawingTurns : public ::testing::Test {
 protected:
  // Leaves a scene with four counted frames: of the five turns the first shows the scene and is
  // not counted. Each call makes a new folder and a new app, so a test may call it in a loop.
  void handOver(LaunchOptions options) {
    dir_ = freshFolder();
    app_ = std::make_unique<PlayerApp>(std::move(options), noSettings(), nullptr, dir_);
    app_->renderWidth = 320;
    app_->renderHeight = 180;
    run_ = capture(dir_, [&](player::EventLog* log) {
      app_->eventLog = log;
      app_->loadJob = finishedJob(dir_ / "content");
      app_->onSceneReady();
      for (int i = 0; i < 5 && app_->running; ++i) app_->drawFrame(0.25);
      app_->eventLog = nullptr;  // the log goes with the capture
    });
  }

  fs::path dir_;
  std::unique_ptr<PlayerApp> app_;
  Captured run_;
};

// A frame sink that either notes the index of each frame or throws on each, for checking that
// sinks are fed independently. The vector is borrowed, so no frame may be drawn after it has gone.
class CountingSink : public player::FrameSink {
 public:
  explicit CountingSink(std::vector<std::uint64_t>& seen, bool fail) : seen_(seen), fail_(fail) {}
  // The name ends up in the log line about a failed sink, which is how the test tells the two
  // apart.
  const char* name() const override { return fail_ ? "broken" : "counting"; }
  void onFrame(Renderer&, const player::FrameInfo& frame) override {
    if (fail_) throw std::runtime_error("No room left.");
    seen_.push_back(frame.index);
  }

 private:
  std::vector<std::uint64_t>& seen_;
  bool fail_;
};

TEST_F(DrawingTurns, TheFirstFrameShowsTheSceneAndTheSinksStartWithTheSecond) {
  std::vector<std::uint64_t> seen;
  std::vector<std::string> logLines;
  // The first frame also takes the NGX status over and writes the DLSS probe lines: not counted here.
  platform::setLogSinkForTesting([&](const std::string& line) {
    // Lines are collected by reference, so the sink is taken off again below, before the checks
    // and before the vector goes.
    if (line.rfind("DLSS", 0) != 0) logLines.push_back(line);
  });
  LaunchOptions o = hiddenOptions();
  o.exitAfter = 0.5;  // two drawn turns of 0.25 s after the first frame
  dir_ = freshFolder();
  app_ = std::make_unique<PlayerApp>(o, noSettings(), nullptr, dir_);
  // Without a recent time here the heartbeat, due every thirty seconds, could come in the first
  // turn and add an event to the expected three.
  app_->lastHeartbeatTime = platform::steadyNow();
  // The failing sink stands first on purpose: the one behind it must still get both frames, which
  // shows that one sink's exception stops neither the others nor the run.
  app_->frameSinks.push_back(std::make_unique<CountingSink>(seen, true));
  app_->frameSinks.push_back(std::make_unique<CountingSink>(seen, false));
  run_ = capture(dir_, [&](player::EventLog* log) {
    app_->eventLog = log;
    app_->loadJob = finishedJob(dir_ / "content");
    app_->onSceneReady();
    // Ten turns are more than the limit allows, so the loop ends because running goes false. The
    // first frame adds nothing, the next two bring the time to 0.25 and 0.5, and the limit of 0.5
    // is reached.
    for (int i = 0; i < 10 && app_->running; ++i) app_->drawFrame(0.25);
  });
  platform::setLogSinkForTesting(nullptr);

  EXPECT_EQ(run_.names(), (std::vector<std::string>{"package_open", "scene_ready", "first_frame"}));
  EXPECT_NE(run_.events[2].find("\"ms\":"), std::string::npos);
  EXPECT_NE(run_.events[2].find("\"since_load_start_seconds\":"), std::string::npos);
  EXPECT_NE(lineStarting(run_.out, "PLAYER FIRST FRAME ms="), "");
  EXPECT_EQ(lineStarting(run_.out, "PLAYER INTERACTIVE PERFORMANCE"), "PLAYER INTERACTIVE PERFORMANCE on");
  EXPECT_EQ(app_->uiState.mode, player::kUiModeScene);
  EXPECT_FALSE(app_->firstFramePending);
  // The limit counts drawn time: the first frame adds none, then two turns of 0.25 s.
  EXPECT_FALSE(app_->running);
  // The exact comparison is sound because 0.25 and 0.5 are represented exactly in binary.
  EXPECT_EQ(app_->activeRenderSeconds, 0.5);
  EXPECT_EQ(app_->sceneFrameIndex, 2u);
  // Sinks get the counted frames only, numbered from 1; the frame that first shows the scene is
  // not passed to them.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));
  ASSERT_EQ(logLines.size(), 2u);
  EXPECT_EQ(logLines[0], "PLAYER frame sink broken failed: No room left.");
  EXPECT_EQ(app_->renderer->frameRequest().qualityTier, 1);
  EXPECT_TRUE(app_->renderer->frameRequest().interactiveUpscaling);
  EXPECT_TRUE(app_->renderer->denoiserEnabled());  // no pipelines are waiting
}

// Frame numbers and scene time belong to the scene: another package, or a reload of the open one,
// counts again from 1 (a capture's files of a later scene replace those of the earlier one).
TEST_F(DrawingTurns, EachHandedOverSceneCountsItsFramesFromOne) {
  // Index and elapsed time are compared together, since a new scene has to restart both;
  // restarting one alone would still fail.
  struct Seen {
    std::uint64_t index;
    double elapsed;
    bool operator==(const Seen&) const = default;
  };
  class RecordingSink : public player::FrameSink {
   public:
    explicit RecordingSink(std::vector<Seen>& seen) : seen_(seen) {}
    const char* name() const override { return "recording"; }
    void onFrame(Renderer&, const player::FrameInfo& frame) override { seen_.push_back({frame.index, frame.elapsed}); }

   private:
    std::vector<Seen>& seen_;
  };
  // Four turns are drawn after the second hand-over. The first shows the scene and is not counted,
  // which leaves 1, 2 and 3 at 0.25, 0.5 and 0.75 seconds.
  const std::vector<Seen> threeFrames = {{1, 0.25}, {2, 0.5}, {3, 0.75}};
  // The content folder decides which kind of hand-over it is: "other" differs from the open
  // package and counts as a new one, "content" is the open one again.
  for (const char* next : {"other", "content"}) {
    SCOPED_TRACE(next);
    std::vector<Seen> seen;
    handOver(hiddenOptions());  // the first drawn frame and four counted ones
    // Added only after the first scene has drawn its frames, so everything it records belongs to
    // the second one.
    app_->frameSinks.push_back(std::make_unique<RecordingSink>(seen));
    // The counter has to be above zero first, or the restart from 1 would prove nothing.
    ASSERT_EQ(app_->sceneFrameIndex, 4u);
    testing::internal::CaptureStdout();
    app_->loadJob = finishedJob(dir_ / next);  // "content" is the open package again: a reload
    app_->onSceneReady();
    for (int i = 0; i < 4; ++i) app_->drawFrame(0.25);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(seen, threeFrames);
    EXPECT_EQ(app_->sceneSeconds, 0.75);
  }
}

TEST_F(DrawingTurns, AVideoExportDrawsAtFullQuality) {
  handOver(hiddenOptions());
  // The mere presence of the export state switches the quality; it needs no file or progress for
  // that. The switch is read afresh in each frame, so dropping the object brings tier 1 back at
  // the next one.
  app_->videoExport = std::make_unique<VideoExportState>();
  testing::internal::CaptureStdout();
  app_->drawFrame(0.1);
  EXPECT_EQ(app_->renderer->frameRequest().qualityTier, 0);
  app_->videoExport.reset();
  app_->drawFrame(0.1);
  const std::string out = testing::internal::GetCapturedStdout();
  // The line is printed when the state changes, not in each frame. The hand-over already printed
  // "on", so the first line here is the "off".
  EXPECT_EQ(out.substr(0, out.find('\n')), "PLAYER INTERACTIVE PERFORMANCE off (video export)");
  EXPECT_NE(out.find("PLAYER INTERACTIVE PERFORMANCE on\n"), std::string::npos);
  EXPECT_EQ(app_->renderer->frameRequest().qualityTier, 1);
}

TEST_F(DrawingTurns, TheFocalLabelFollowsTheFieldOfView) {
  handOver(hiddenOptions());
  app_->lighting.fieldOfView = 90.0f;
  app_->drawFrame(0.1);
  // The label is the focal length on a frame 36 mm wide: half of that over the tangent of half the
  // angle, 18 / tan(45 degrees) = 18.
  EXPECT_NEAR(app_->uiState.focalLabel, 18.0f, 1e-4);
  app_->panoramaViewing = true;
  app_->drawFrame(0.1);
  // A panorama has no single focal length, and 0 stands for no label. The field of view is still
  // 90 here, so the panorama alone causes it.
  EXPECT_EQ(app_->uiState.focalLabel, 0.0f);
}

// Shift + right drag in the view moves the sun while the drawn frames show the sun widget, and looks
// around once the sun no longer contributes to the lighting.
TEST_F(DrawingTurns, ShiftAndRightDragMovesTheSunWhileItsWidgetShows) {
  // The set-up is written out instead of calling handOver because the manifest must allow moving
  // the sun before the hand-over; finishedJob switches it off.
  dir_ = freshFolder();
  app_ = std::make_unique<PlayerApp>(hiddenOptions(), noSettings(), nullptr, dir_);
  run_ = capture(dir_, [&](player::EventLog*) {
    auto job = finishedJob(dir_ / "content");
    job->package->manifest.moveSun = true;
    app_->loadJob = std::move(job);
    app_->onSceneReady();
    app_->drawFrame(0.1);  // the first frame
    app_->drawFrame(0.1);
  });
  namespace ui = platform::ui;
  // The window keeps to this object for its events, so it is declared first and the window is
  // destroyed before it goes.
  ui::WindowEvents events;
  const ui::WindowHandle view = ui::createWindow(events, {});
  player::LocalInputSource& input = app_->localInput;
  // One complete drag from (50, 50) to (40, 53) with Shift held. Each call ends with the button
  // released, so the second drag starts from a clean state and picks its target afresh.
  auto shiftRightDrag = [&] {
    input.onMouseMessage(view, ui::kWmRButtonDown, player::kMkShift, player::makePointParam(50, 50));
    input.onMouseMessage(view, ui::kWmMouseMove, player::kMkShift, player::makePointParam(40, 53));
    input.onMouseMessage(view, ui::kWmRButtonUp, player::kMkShift, player::makePointParam(40, 53));
    std::vector<player::InputAction> actions;
    // Polling takes out the actions the messages gathered; the drag must come back as a single
    // action.
    input.poll(0.0, actions);
    return actions;
  };
  EXPECT_TRUE(app_->uiState.sunWidget.shown);
  std::vector<player::InputAction> actions = shiftRightDrag();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, player::kActionSun);
  // The action carries the distance moved and not the position: 40 - 50 = -10 and 53 - 50 = 3.
  EXPECT_EQ(actions[0].x, -10.0f);
  EXPECT_EQ(actions[0].y, 3.0f);

  app_->lighting.sunIntensity = 0.0f;
  app_->lighting.skyMode = 0.0f;
  testing::internal::CaptureStdout();
  // A frame has to be drawn between the change of lighting and the next drag: the widget's state
  // is worked out while drawing, and the input follows what was last drawn.
  app_->drawFrame(0.1);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(app_->uiState.sunWidget.shown);
  actions = shiftRightDrag();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, player::kActionLook);
  ui::destroyWindow(view);
}

// Drawing turns on a manual clock.
class TimedTurns : public ::testing::Test {
 protected:
  // Order matters: the manual clock goes in before the app is made, so that the times the app
  // notes and the times the tests advance are on one clock. The first frame is drawn here, so a
  // test starts with counted frames.
  void SetUp() override {
    gpu::adapterChoice();  // a run chooses its adapter (and logs the choice) at start-up
    platform::setClockForTesting(&clock_);
    dir_ = freshFolder();
    app_ = std::make_unique<PlayerApp>(hiddenOptions(), noSettings(), nullptr, dir_);
    // The view rests through these turns: the idle image, with lines of its own, stays off.
    app_->idleDenoiseEnabled = false;
    capture(dir_, [&](player::EventLog*) {
      app_->loadJob = finishedJob(dir_ / "content");
      app_->onSceneReady();
      // Starts the thirty seconds of the heartbeat at the manual clock's present time, which the
      // heartbeat test counts from.
      app_->lastHeartbeatTime = platform::steadyNow();
      app_->drawFrame(0.0);  // the first frame
      // With the idle image off, its worker releases the denoiser's device and logs it, on a thread
      // of its own: the line is waited for here, so that it cannot fall into a test's own capture.
      if (app_->idleDenoiser) {
        idle_denoise::Controller::Impl& s = app_->idleDenoiser->impl();
        // Waits at most 400 * 5 ms = 2 seconds and then goes on without failing, so a slow worker
        // delays the tests but cannot hang them.
        for (int i = 0; i < 400; ++i) {
          {
            // The status text is shared with the worker. The lock is held for the look alone and
            // released before the sleep, or the worker could not get in to change it.
            std::lock_guard lock(s.mutex);
            if (s.statusText == "released" || !s.worker.joinable()) break;
          }
          // A real sleep: the worker runs in real time, and advancing the manual clock would not
          // bring it on.
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
    });
  }
  void TearDown() override {
    // The app goes while its clock is still installed, and the clock is taken out before the
    // fixture destroys it, so no time is read from a clock that no longer exists.
    app_.reset();
    platform::setClockForTesting(nullptr);
  }
  // Draws turns of the step, moving the clock by it before each.
  Captured turns(int count, std::chrono::milliseconds step) {
    return capture(dir_, [&](player::EventLog* log) {
      app_->eventLog = log;
      for (int i = 0; i < count; ++i) {
        // The clock moves before the frame by the same step the frame is given, so elapsed time
        // and clock agree: two turns of 100 ms are drawn at 100 and 200 ms.
        clock_.advance(step);
        app_->drawFrame(std::chrono::duration<double>(step).count());
      }
      // The log lives only as long as the capture, so the app must not keep pointing at it.
      app_->eventLog = nullptr;
    });
  }

  platform::ManualClock clock_;
  fs::path dir_;
  std::unique_ptr<PlayerApp> app_;
};

TEST_F(TimedTurns, TheSunSettlesAQuarterSecondAfterItMoved) {
  app_->lighting.sunAzimuth = 140.0f;
  // Sets by hand what a move of the sun leaves behind: the settling flag and the time of the last
  // movement. The azimuth of 140 against the baseline of 100 is what gives moved=1 below.
  app_->sunSettling = true;
  app_->sunMovedTime = platform::steadyNow();
  // At 100 and 200 ms the quarter second has not passed. The next turn of 50 ms reaches exactly
  // 250 ms, and that already counts as settled.
  const Captured moving = turns(2, std::chrono::milliseconds(100));
  EXPECT_TRUE(app_->renderer->frameRequest().sunSmoothing);
  EXPECT_TRUE(app_->renderer->frameRequest().sunMoving);
  EXPECT_TRUE(app_->sunSettling);
  EXPECT_EQ(moving.out, "");
  const Captured settled = turns(1, std::chrono::milliseconds(50));
  EXPECT_FALSE(app_->renderer->frameRequest().sunMoving);
  EXPECT_FALSE(app_->sunSettling);
  EXPECT_EQ(settled.out, "PLAYER SUN SETTLED azimuth=140 elevation=30 moved=1\n");
  EXPECT_EQ(settled.names(), (std::vector<std::string>{"sun"}));
  EXPECT_NE(settled.events[0].find("\"azimuth\":140,\"elevation\":30}"), std::string::npos) << settled.events[0];
}

// Without smoothing (read once per process, so in a child process) the line ends in smooth=0 and no
// event is written.
TEST_F(TimedTurns, WithoutSmoothingTheSunSettlesWithoutAnEvent) {
  const fs::path result = dir_ / "child.txt";
  // What the child changes in memory does not come back to the test, so it writes its findings to
  // a file, joined by bars. The environment variable stays in the child too.
  const int status = log_files_test::runInAbruptChild([&] {
    platform::setEnvironment("HALVANE_PLAYER_SUN_SMOOTH", "0");
    app_->sunSettling = true;
    app_->sunMovedTime = platform::steadyNow();
    // 200 ms is too early and prints nothing; with the next 60 ms the total is 260 and the line
    // appears. The azimuth was left at 100, so it reads moved=0.
    const Captured early = turns(1, std::chrono::milliseconds(200));
    const Captured late = turns(1, std::chrono::milliseconds(60));
    writeBytes(result, early.out + "|" + late.out + "|" + std::to_string(late.names().size()) +
                           (app_->renderer->frameRequest().sunSmoothing ? "|smoothing" : "|plain"));
  });
  EXPECT_EQ(status, 0);
  // The leading bar follows the empty output of the early turn, and the 0 is the number of events.
  EXPECT_EQ(readBytes(result), "|PLAYER SUN SETTLED azimuth=100 elevation=30 moved=0 smooth=0\n|0|plain");
}

// With --vsync a frame is presented at the display's next refresh (60 Hz) after the previous one.
TEST_F(TimedTurns, VsyncPacesTheFrames) {
  app_->options.vsync = true;
  const auto before = platform::steadyNow();
  // The turns advance the clock by nothing, so any time that passes comes from the waits for the
  // refresh. Three frames make two waits of 16666667 ns, as the first has no earlier frame to wait
  // for.
  turns(3, std::chrono::milliseconds(0));
  EXPECT_TRUE(app_->renderer->frameRequest().vsync);
  EXPECT_EQ(platform::steadyNow() - before, std::chrono::nanoseconds(2 * 16666667));
  // 40 ms is longer than one refresh of about 16.7 ms, so only the step itself is added to the
  // clock.
  turns(1, std::chrono::milliseconds(40));  // a slow frame does not wait
  EXPECT_EQ(platform::steadyNow() - before, std::chrono::nanoseconds(2 * 16666667 + 40000000));
}

// Nine turns of 100 ms stay short of a second and print nothing; the tenth completes it, and ten
// frames in one second give 10.0 fps. Another 29 seconds bring the clock to the thirty at which
// the heartbeat falls due.
TEST_F(TimedTurns, StatusOnceASecondAndTheHeartbeatEveryThirty) {
  const Captured first = turns(9, std::chrono::milliseconds(100));
  EXPECT_EQ(first.out, "");
  const Captured second = turns(1, std::chrono::milliseconds(100));
  EXPECT_EQ(second.out.rfind("PLAYER STATUS fps=10.0 frame_ms=", 0), 0u) << second.out;
  EXPECT_NE(app_->uiState.statusLine.find("10 fps"), std::string::npos) << app_->uiState.statusLine;
  // The status is a printed line and not an event, and at one second the heartbeat is still far
  // off.
  EXPECT_TRUE(second.names().empty());
  const Captured later = turns(1, std::chrono::seconds(29));
  EXPECT_EQ(later.names(), (std::vector<std::string>{"heartbeat"}));
  // 9 + 1 + 1 = 11: the first frame, drawn in the set-up, is not counted.
  EXPECT_EQ(app_->framesDrawn, 11u);
}

// Gives the handed-over renderer a device of its own and removes it, as a GPU fault would; nothing
// else holds the device, so a probe afterwards finds a fresh one.
void loseDevice(Renderer& renderer) {
  // Replaces any device the renderer held. The assertion leaves only this helper when it fails, so
  // the calling test carries on.
  ASSERT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(renderer.device.ReleaseAndGetAddressOf())),
            S_OK);
  platform::cpu_device::removeDevice(renderer.device.Get(), DXGI_ERROR_DEVICE_REMOVED);
}

// A device lost during a frame with a scene open: the renderer goes and a reload of the open
// package starts at once, with the camera in use kept for it.
TEST_F(DrawingTurns, ALostDeviceStartsAReloadThatKeepsTheCamera) {
  handOver(hiddenOptions());
  // Both values differ from what the job brings, so finding them in the saved state shows they
  // were taken from the view in use.
  app_->camera().azimuth = 1.25f;
  app_->lighting.fieldOfView = 33.0f;
  loseDevice(*app_->renderer);
  const Captured c = capture(dir_, [&](player::EventLog* log) {
    app_->eventLog = log;
    // The whole recovery happens inside this one call: the frame fails, the renderer is dropped,
    // the view is saved, a new device is probed for and the load thread is started.
    app_->drawFrame(0.1);
    app_->eventLog = nullptr;
  });
  EXPECT_FALSE(app_->renderer);
  EXPECT_TRUE(app_->loadThread.joinable());
  EXPECT_EQ(app_->recoveryAttempts, 1u);
  ASSERT_TRUE(app_->restoreCamera);
  EXPECT_FLOAT_EQ(app_->restoreCamera->azimuth, 1.25f);
  EXPECT_FLOAT_EQ(app_->restoreFieldOfView, 33.0f);
  EXPECT_TRUE(app_->recoveryNoticePending);
  EXPECT_EQ(app_->uiState.statusLine, "The graphics driver reset; reloading the scene");
  // A recovery under way is not a failure of the run, so the exit code is untouched.
  EXPECT_EQ(app_->exitCode, 0);
  EXPECT_NE(c.out.find("PLAYER GPU RECOVERY attempt=1 error="), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("GPU RECOVERY device probe attempt=1 result=fresh"), std::string::npos) << c.out;
  EXPECT_EQ(c.names(), (std::vector<std::string>{"gpu_recovery"}));
  EXPECT_NE(c.events[0].find("\"attempt\":1"), std::string::npos) << c.events[0];
  // The loss has been dealt with and must not be found again, or the reload would be reported as
  // failed because of it.
  EXPECT_FALSE(gpu::takePendingDeviceLoss().pending);
  // The reload runs on its own thread and is not what this test looks at. It is waited for so that
  // it does not outlast the app and folder it works with.
  app_->loadThread.join();
}

// A load that ended with a lost device goes to the recovery too, which reloads the open package.
TEST_F(DrawingTurns, ALoadEndedByALostDeviceIsReloaded) {
  handOver(hiddenOptions());
  auto job = std::make_unique<LoadJob>();
  // The same exception type ends on the error page in the failure table, where no package is open.
  // What makes the difference is the scene that handOver left open.
  job->error = std::make_exception_ptr(gpu::DeviceLost("Upload GPU removed HRESULT=2289696773", DXGI_ERROR_DEVICE_REMOVED));
  const Captured c = capture(dir_, [&](player::EventLog*) {
    app_->loadJob = std::move(job);
    app_->onSceneReady();
  });
  EXPECT_EQ(app_->recoveryAttempts, 1u);
  EXPECT_TRUE(app_->loadThread.joinable());
  EXPECT_NE(c.out.find("PLAYER GPU RECOVERY attempt=1 error=device lost while loading\n"), std::string::npos) << c.out;
  // The recovery takes the place of the error report, so the user sees a reload and no error page.
  EXPECT_EQ(c.out.find("PLAYER ERROR"), std::string::npos) << c.out;
  app_->loadThread.join();
}

// Where the recovery declines (no scene open, or the three recoveries are used up and the run may
// not or cannot relaunch), the renderer goes and the run ends on the error page with exit code 4.
TEST_F(DrawingTurns, ALostDeviceEndsOnTheErrorPageWhenTheRecoveryDeclines) {
  // One way for the recovery to decline. The scripted and the relaunch case differ only in whether
  // the run may start itself again.
  struct Case {
    const char* name;
    bool packageOpen;
    bool scripted;
    const char* relaunchLine;  // or null: no relaunch is considered
  };
  int starts = 0;
  // Takes the place of starting a real process: it counts the attempts and reports a failure with
  // error 2, which appears in the expected relaunch line.
  platform::setProcessStarterForTesting([&](const platform::ProcessStartRequest&) {
    ++starts;
    return platform::ProcessStartResult{false, 0, 2};
  });
  for (const Case& k : {Case{"no package", false, false, nullptr}, Case{"scripted", true, true, nullptr},
                        Case{"relaunch fails", true, false, "GPU RELAUNCH failed: CreateProcess failed, error 2"}}) {
    SCOPED_TRACE(k.name);
    handOver(hiddenOptions());
    // Each case gets a cache folder inside its own fresh folder, so nothing an earlier case or a
    // real run left in a cache has a say here.
    platform::setEnvironment("HALVANE_CACHE_DIR", (dir_ / "cache").string());
    if (!k.packageOpen) app_->openedPackage.reset();
    // An empty script is enough: having a scripted input source is what marks the run as scripted.
    if (k.scripted) app_->scriptedInput = std::make_unique<player::ScriptedInputSource>(std::vector<player::ScriptEntry>{});
    // 3 is the limit, so the next recovery is refused. The case without a package keeps 0, so that
    // only the missing package can be the reason there.
    app_->recoveryAttempts = k.packageOpen ? 3 : 0;
    loseDevice(*app_->renderer);
    const Captured c = capture(dir_, [&](player::EventLog* log) {
      app_->eventLog = log;
      app_->drawFrame(0.1);
      app_->eventLog = nullptr;
    });
    EXPECT_FALSE(app_->renderer);
    EXPECT_FALSE(app_->idleDenoiser);
    EXPECT_FALSE(app_->loadThread.joinable());
    EXPECT_EQ(app_->uiState.mode, player::kUiModeError);
    EXPECT_EQ(app_->exitCode, 4);
    EXPECT_FALSE(app_->running);
    EXPECT_NE(c.out.find("PLAYER ERROR code=gpu-device-removed "), std::string::npos) << c.out;
    // The attempt line belongs to a recovery that goes ahead; a declined one must not announce
    // itself.
    EXPECT_EQ(c.out.find("PLAYER GPU RECOVERY attempt="), std::string::npos) << c.out;
    if (k.relaunchLine) {
      EXPECT_NE(c.out.find("GPU RELAUNCH needed why=3 recoveries recent=0\n"), std::string::npos) << c.out;
      EXPECT_NE(c.out.find(k.relaunchLine), std::string::npos) << c.out;
    } else {
      EXPECT_EQ(c.out.find("GPU RELAUNCH"), std::string::npos) << c.out;
    }
    EXPECT_FALSE(gpu::takePendingDeviceLoss().pending);
  }
  // Only the third case may get as far as starting a process, and it tries once.
  EXPECT_EQ(starts, 1);
  // The process starter and the variable hold for the whole process, so both are put back for the
  // tests that follow.
  platform::setProcessStarterForTesting({});
  platform::unsetEnvironment("HALVANE_CACHE_DIR");
}

TEST(FrameFigures, PhysicalExposureFocalLabelAndSunWidget) {
  // The arguments are film speed, shutter and aperture, with the last squared: 125 * 8 * 8 = 8000,
  // and 9.152707 - log2(8000) is about -3.81.
  EXPECT_NEAR(player::physicalExposure(100, 125, 8), 9.152707 - std::log2(8000.0), 1e-4);
  // All zeros give the same value as 100, 125 and 8, so missing camera values do not lead to the
  // logarithm of zero.
  EXPECT_NEAR(player::physicalExposure(0, 0, 0), -3.81, 0.01);
  EXPECT_NEAR(player::physicalExposure(100, 1, 1), 9.152707, 1e-5);
  // Unlimited this would be 9.152707 - log2(8000 * 128 * 128), about -17.8; it is held at -16, and
  // the next line shows the upper limit of 16.
  EXPECT_EQ(player::physicalExposure(100, 8000, 128), -16.0f);
  EXPECT_EQ(player::physicalExposure(409600, 1, 1), 16.0f);
  EXPECT_NEAR(player::focalLabelFor(90.0f), 18.0f, 1e-4);
  // The widget shows whole degrees, and a negative azimuth keeps its sign: -30.4 becomes -30, not
  // 330.
  EXPECT_EQ(player::sunWidgetFor(true, -30.4f, 45.4f, false).azimuth, -30.0f);
  // Full turns are taken off: 725.6 - 720 = 5.6, rounded to 6. The elevation of 45.6 is only
  // rounded, to 46.
  EXPECT_EQ(player::sunWidgetFor(true, 725.6f, 45.6f, true).azimuth, 6.0f);
  EXPECT_EQ(player::sunWidgetFor(true, 725.6f, 45.6f, true).elevation, 46.0f);
  EXPECT_EQ(player::sunWidgetFor(false, 725.6f, 45.6f, true), player::UiSunWidget{});
}

TEST(SunMoved, HalfADegreeFromTheBaseline) {
  const std::vector<std::tuple<float, float, bool>> cases = {
      {359.8f, 45.0f, false}, {0.1f, 45.0f, false}, {180.0f, 45.0f, true}, {0.0f, 45.5f, false}, {0.0f, 45.6f, true}};
  PlayerApp app(hiddenOptions(), noSettings(), nullptr, "session");
  for (const auto& [azimuth, elevation, moved] : cases) {
    app.lighting.sunAzimuth = azimuth;
    app.lighting.sunElevation = elevation;
    EXPECT_EQ(app.sunMoved(), moved) << azimuth << " " << elevation;
  }
}

// Presets out of range are held to 0 to 2, so -1 becomes performance and 7 becomes quality. The
// second argument decides whether the choice is saved, printed and logged.
TEST(QualityChange, PresetsSettingsLogAndEvent) {
  const fs::path dir = freshFolder();
  const fs::path ini = dir / "cfg" / "player.ini";
  PlayerApp app(hiddenOptions(), PlayerSettingsFile{ini, true}, nullptr, dir);
  app.renderer = std::make_unique<Renderer>(8, 8);
  app.renderWidth = 640;
  app.renderHeight = 360;
  const Captured run = capture(dir, [&](player::EventLog* log) {
    app.eventLog = log;
    // With false the preset takes effect on the renderer, but nothing is reported: the output
    // below holds the lines of the two later calls only.
    app.setQuality(-1, false);
    EXPECT_EQ(app.quality, 0);
    EXPECT_EQ(app.renderer->frameRequest().qualityTier, 2);
    // The viewport denoiser on automatic with the preset's DLSS quality, handed over with the request.
    EXPECT_EQ(app.renderer->frameRequest().denoiserChoice, (ViewportDenoiserChoice{0, 3}));
    app.setQuality(7, true);
    app.setQuality(7, true);  // the active preset again: written again
  });
  EXPECT_EQ(app.quality, 2);
  EXPECT_EQ(app.uiState.displayQuality, 2);
  EXPECT_EQ(app.renderer->frameRequest().qualityTier, 0);
  EXPECT_EQ(app.renderer->frameRequest().denoiserChoice, (ViewportDenoiserChoice{0, 0}));
  EXPECT_EQ(run.out, "PLAYER QUALITY quality\nPLAYER QUALITY quality\n");
  EXPECT_EQ(run.names(), (std::vector<std::string>{"quality", "quality"}));
  EXPECT_NE(run.events[0].find("\"quality\":\"quality\",\"width\":640,\"height\":360}"), std::string::npos);
  // The preset is stored by its name, and the cfg folder, which did not exist, is created for it.
  EXPECT_EQ(player::readPlayerSetting(app.settings, "quality", ""), "quality");

  // Settings off: no file, still the line and the event.
  PlayerApp off(hiddenOptions(), PlayerSettingsFile{dir / "off" / "player.ini", false}, nullptr, dir);
  const Captured offRun = capture(dir, [&](player::EventLog* log) {
    off.eventLog = log;
    // This app has no renderer, so the call also shows that a preset can be set before a scene is
    // open.
    off.setQuality(0, true);
  });
  EXPECT_FALSE(fs::exists(dir / "off"));
  EXPECT_EQ(offRun.out, "PLAYER QUALITY performance\n");
  EXPECT_EQ(offRun.names().size(), 1u);
}

TEST(ResolutionChange, StartPageAndOpenScene) {
  const fs::path dir = freshFolder();
  const fs::path ini = dir / "player.ini";
  PlayerApp app(hiddenOptions(), PlayerSettingsFile{ini, true}, nullptr, dir);
  app.renderWidth = 640;
  app.renderHeight = 360;
  const Captured same = capture(dir, [&](player::EventLog* log) {
    app.eventLog = log;
    // Rounded, the width would be 641 and a change. Cut to 640 by 360 it is the present size, and
    // the call returns before it saves, prints or logs.
    app.changeResolution(640.7, 360.2);  // truncated: the current size
  });
  EXPECT_EQ(same.out, "");
  EXPECT_TRUE(same.names().empty());
  EXPECT_FALSE(fs::exists(ini));

  const Captured startPage = capture(dir, [&](player::EventLog* log) {
    app.eventLog = log;
    // With no scene open there is nothing to load again: the size is stored and announced, and the
    // start page stays.
    app.changeResolution(1280, 720);
  });
  EXPECT_EQ(startPage.out, "PLAYER RESOLUTION 1280x720\n");
  EXPECT_EQ(startPage.names(), (std::vector<std::string>{"resolution"}));
  EXPECT_NE(startPage.events[0].find("\"width\":1280,\"height\":720,\"quality\":\"balanced\"}"), std::string::npos);
  EXPECT_EQ(player::readPlayerSetting(app.settings, "resolution", ""), "1280x720");
  EXPECT_EQ(app.uiState.displayWidth, 1280);
  EXPECT_EQ(app.uiState.mode, player::kUiModeStartPage);
  EXPECT_FALSE(app.restoreCamera);

  // With an open scene the package is loaded again at the new size, its camera kept.
  capture(dir, [&](player::EventLog* log) {
    app.eventLog = log;
    app.loadJob = finishedJob(dir / "content");
    app.onSceneReady();
  });
  app.navigation.camera.azimuth = 2.0f;
  app.lighting.fieldOfView = 33.0f;
  const Captured reload = capture(dir, [&](player::EventLog* log) {
    app.eventLog = log;
    // The view is saved first, then the renderer is dropped and the load thread started. No
    // hand-over follows in this test, so the saved camera can still be inspected.
    app.changeResolution(800, 450);
    // The thread is waited for inside the capture, so that it has finished before the log and the
    // app's other parts go away.
    if (app.loadThread.joinable()) app.loadThread.join();
    app.eventLog = nullptr;
  });
  EXPECT_EQ(reload.names(), (std::vector<std::string>{"resolution"}));
  ASSERT_TRUE(app.restoreCamera);
  EXPECT_EQ(app.restoreCamera->azimuth, 2.0f);
  EXPECT_EQ(app.restoreFieldOfView, 33.0f);
  EXPECT_EQ(app.uiState.mode, player::kUiModeLoading);
  EXPECT_FALSE(app.renderer);
  // The package stays open without its renderer; that is how the next hand-over knows it for a
  // reload and not a new package.
  EXPECT_TRUE(app.openedPackage);
}

// A hidden run, a close that comes from a script, or the variable ends the export without asking.
// Otherwise the box decides, and only a Yes closes.
TEST(ClosePrompt, WhoIsAskedAndWhatTheAnswersDo) {
  struct Case {
    std::string name;
    bool hidden;
    std::string source;
    const char* noPrompt;  // null: unset
    // The answers the scripted box gives, in order; empty where no box may appear.
    std::vector<int> answers;
    bool asked;
    bool result;
  };
  // The variable counts when it begins with 1 and has at most three characters: "1ab" silences the
  // prompt, "1abc" does not, and neither do "0" and "yes". A box closed without an answer gives 0
  // and keeps the export.
  const std::vector<Case> cases = {
      {"hidden", true, "local", nullptr, {}, false, true},
      {"script", false, "script", nullptr, {}, false, true},
      {"variable 1", false, "local", "1", {}, false, true},
      {"variable 1 with more", false, "ui", "1ab", {}, false, true},
      {"variable too long", false, "ui", "1abc", {platform::ui::kIdYes}, true, true},
      {"variable 0", false, "local", "0", {platform::ui::kIdYes}, true, true},
      {"variable yes", false, "local", "yes", {platform::ui::kIdCancel}, true, false},
      {"box closed", false, "ui", nullptr, {0}, true, false},
  };
  const fs::path dir = freshFolder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set or removed in each case, since the value of the case before would otherwise still hold.
    if (c.noPrompt) {
      platform::setEnvironment("HALVANE_NO_CLOSE_PROMPT", c.noPrompt);
    } else {
      platform::unsetEnvironment("HALVANE_NO_CLOSE_PROMPT");
    }
    LaunchOptions o;
    o.hidden = c.hidden;
    PlayerApp app(o, noSettings(), nullptr, dir);
    platform::ui::scriptMessageBoxAnswers(c.answers);
    testing::internal::CaptureStdout();
    const bool result = app.confirmCloseDuringExport(c.source);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::vector<platform::ui::ShownMessageBox> shown = platform::ui::endMessageBoxScript();
    EXPECT_EQ(result, c.result);
    // Stops here if the count is wrong, because the checks below read the first box.
    ASSERT_EQ(shown.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(shown[0].caption, "Video export in progress");
      EXPECT_EQ(shown[0].text,
                "A video is being exported. Closing Halvane Player stops the export, and the video is not saved.\n\n"
                "Stop the export and close, or keep exporting?");
      EXPECT_EQ(shown[0].type, platform::ui::kMbIconWarning);
      // The line is printed only when someone was asked, so an unattended close leaves no trace of
      // a prompt.
      EXPECT_EQ(out, std::string("PLAYER CLOSE EXPORT PROMPT answer=") +
                         (c.result ? "stop-and-close" : "keep-exporting") + "\n");
    } else {
      EXPECT_EQ(out, "");
    }
  }
  platform::unsetEnvironment("HALVANE_NO_CLOSE_PROMPT");
}

TEST(OpenDialog, RequestAnswersAndTheLastFolder) {
  const fs::path dir = freshFolder();
  const fs::path ini = dir / "player.ini";
  // Gives the dialog a last folder to start in. The folder itself is never created, which shows
  // that the request passes the stored path on as it is.
  writeBytes(ini, "[player]\nlastFolder=" + (dir / "projects").string() + "\n");
  PlayerApp app(LaunchOptions{}, PlayerSettingsFile{ini, true}, nullptr, dir);

  // An empty path stands for a cancelled dialog; the second answer is a file picked in another
  // folder.
  platform::ui::scriptOpenFileAnswers({fs::path(), dir / "villa" / "manifest.json"});
  app.showOpenDialog();  // cancelled
  EXPECT_TRUE(app.pendingOpen.empty());
  app.showOpenDialog();
  const std::vector<platform::ui::OpenFileRequest> asked = platform::ui::endOpenFileScript();
  // The dialog only notes the choice in pendingOpen; nothing is loaded by the call itself.
  EXPECT_EQ(app.pendingOpen, dir / "villa" / "manifest.json");
  // The folder stored is the one that holds the chosen file, not the file.
  EXPECT_EQ(player::readPlayerSetting(app.settings, "lastFolder", ""), (dir / "villa").string());
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].title, "Open a Halvane project");
  EXPECT_EQ(asked[0].initialFolder, dir / "projects");
  EXPECT_EQ(asked[0].selectedFilter, 0u);
  // The last flag keeps the dialog from changing the process's current folder, which relative
  // paths depend on.
  EXPECT_EQ(asked[0].flags, platform::ui::kOfnFileMustExist | platform::ui::kOfnPathMustExist |
                                platform::ui::kOfnNoChangeDir);
  ASSERT_EQ(asked[0].filters.size(), 2u);
  EXPECT_EQ(platform::ui::dialogFilterText(asked[0].filters[0]), "Halvane project (*.halvane *.k3pkg manifest.json)");
  EXPECT_EQ(platform::ui::dialogFilterText(asked[0].filters[1]), "All files (*)");
  // The second dialog still starts in projects, since cancelling the first stored nothing.
  EXPECT_EQ(asked[1].initialFolder, dir / "projects");

  // Settings off: no last folder is read or written.
  PlayerApp off(LaunchOptions{}, PlayerSettingsFile{ini, false}, nullptr, dir);
  platform::ui::scriptOpenFileAnswers({dir / "other" / "a.halvane"});
  off.showOpenDialog();
  const std::vector<platform::ui::OpenFileRequest> offAsked = platform::ui::endOpenFileScript();
  ASSERT_EQ(offAsked.size(), 1u);
  EXPECT_TRUE(offAsked[0].initialFolder.empty());
  // Without a last folder the dialog starts in the user's folders, not in the current folder (after a
  // load, the project's unpacked folder in the cache).
  const fs::path before = fs::current_path();
  // The current folder is moved to a known place so that the start folder can be compared with it.
  // It holds for the whole process, so it is put back before the checks.
  fs::current_path(dir);
  const fs::path start = platform::ui::dialogStartFolder(offAsked[0].initialFolder);
  fs::current_path(before);
  EXPECT_FALSE(start.empty());
  EXPECT_NE(start, dir);
  EXPECT_EQ(platform::ui::dialogStartFolder(dir / "projects"), dir / "projects");
  EXPECT_EQ(off.pendingOpen, dir / "other" / "a.halvane");
  // Read through the first app's settings, which use the same file: the choice made with settings
  // off has not replaced the stored folder.
  EXPECT_EQ(player::readPlayerSetting(app.settings, "lastFolder", ""), (dir / "villa").string());
}

TEST(Screenshot, OnlyWithARenderer) {
  const fs::path dir = freshFolder();
  PlayerApp app(hiddenOptions(), noSettings(), nullptr, dir);
  testing::internal::CaptureStdout();
  app.saveScreenshot((dir / "none.png").string());  // no renderer: nothing
  app.renderer = std::make_unique<Renderer>(64, 36);
  // The shots folder does not exist beforehand; saving creates it.
  app.saveScreenshot((dir / "shots" / "a.png").string());
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(dir / "none.png"));
  EXPECT_EQ(platform::decodeImageFile(dir / "shots" / "a.png").width, 64u);
  // The status names the file alone, without its folder.
  EXPECT_EQ(app.uiState.statusLine, "Screenshot saved: a.png");

  // A relative path lies below the session folder; no path gives "<title> <time>.png" in the
  // player's folder of the user's pictures.
  app.saveScreenshot("rel/b.png");
  EXPECT_EQ(platform::decodeImageFile(dir / "rel" / "b.png").height, 36u);
  // The colon and the slash cannot stand in a file name, and each becomes an underscore, which the
  // pattern below expects as "Room_ A_B".
  app.uiState.title = "Room: A/B";
  app.saveScreenshot("");
  const fs::path pictures = platform::knownFolder(platform::KnownFolder::pictures, false) / "Halvane Player";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(pictures)) names.push_back(entry.path().filename().string());
  // The folder must hold this one file and nothing from before, as the name is taken from whatever
  // is found there.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex("Room_ A_B [0-9]{8}-[0-9]{6}\\.png"))) << names[0];
  EXPECT_EQ(app.uiState.statusLine, "Screenshot saved: " + names[0]);
}

// The bundled sample goes through the load thread and the hand-over in this process.
TEST(SamplePackage, LoadsAndIsHandedOver) {
  const fs::path dir = freshFolder();
  const fs::path package = dir / "sample.halvane";
  testsupport::samplePackageManifest().writeArchive(package);
  const k3pkg::Manifest manifest = k3pkg::readManifest(package);
  EXPECT_EQ(manifest.defaultWidth, 640u);
  EXPECT_EQ(manifest.defaultHeight, 360u);
  EXPECT_EQ(manifest.cameras.size(), 2u);
  EXPECT_EQ(manifest.moods.size(), 2u);

  // A load moves the process's current folder to the unpacked project, so the starting one is kept
  // and put back after the thread has ended.
  const fs::path start = fs::current_path();
  auto job = std::make_unique<LoadJob>();
  auto args = std::make_unique<player::LoadThreadArgs>();
  // The thread works on the job through a plain pointer. The test keeps the ownership and must not
  // let go of the job before the join below.
  args->job = job.get();
  args->packagePath = package;
  args->cacheFolder = dir / "cache";
  args->width = 640;
  args->height = 360;
  args->kernelFolder = platform::executableFolder();
  testing::internal::CaptureStdout();
  player::startLoadThread(std::move(args)).join();
  testing::internal::GetCapturedStdout();
  fs::current_path(start);
  // The thread must have marked the job as done even if it failed; an error is looked at next.
  ASSERT_TRUE(job->done.load());
  try {
    // Thrown again only to get at the message, so that a failed load says why instead of merely
    // lacking a renderer.
    if (job->error) std::rethrow_exception(job->error);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  ASSERT_TRUE(job->renderer);
  EXPECT_EQ(job->renderer->instanceCount(), testsupport::samplePackageSpec().olr.instances.size());
  EXPECT_EQ(job->project.cameras.size(), 2u);

  PlayerApp app(hiddenOptions(), noSettings(), nullptr, dir);
  app.renderWidth = 640;
  app.renderHeight = 360;
  const Captured run = capture(dir, [&](player::EventLog* log) {
    app.eventLog = log;
    app.loadJob = std::move(job);
    app.onSceneReady();
    // The first frame goes into the same capture, which is why first_frame closes the list of
    // events.
    app.drawFrame(0.1);
    app.eventLog = nullptr;
  });
  // The walk collision world arrives by the frame's poll or later, as its thread goes.
  std::vector<std::string> names = run.names();
  std::erase(names, "walk_world");
  // Unlike the made-up package, the sample names a home camera, so a camera event comes between
  // the other two.
  EXPECT_EQ(names, (std::vector<std::string>{"package_open", "camera", "scene_ready", "first_frame"}));
  EXPECT_EQ(app.uiState.stripItems.size(), 2u);
  EXPECT_EQ(app.uiState.moodNames, (std::vector<std::string>{"As published", "Evening", "Cloudy"}));
  EXPECT_EQ(app.uiState.currentMood, 0);  // as published: the mood key goes on to "Evening"
  EXPECT_NE(run.out.find("PLAYER CAMERA index=0 name=Entrance source=start\n"), std::string::npos) << run.out;
  EXPECT_EQ(app.uiState.currentStrip, 0);
  // The sample's mood takes its scene state's lighting.
  testing::internal::CaptureStdout();
  // Index 1 is "Evening", the first of the manifest's moods, as 0 is the published state.
  app.selectMood(1);
  const std::string moodOut = testing::internal::GetCapturedStdout();
  EXPECT_EQ(moodOut.find("not found"), std::string::npos) << moodOut;
  EXPECT_EQ(app.lighting.exposure, -0.5f) << moodOut;
  EXPECT_EQ(app.lighting.sunElevation, 8.0f);
  EXPECT_GT(app.navigation.speed, 0.1f);
  // The scene's frame is an image of the render size that shows the room, not a plain fill.
  app.renderer->saveImage(dir / "frame.png", false);
  const platform::DecodedImage image = platform::decodeImageFile(dir / "frame.png");
  EXPECT_EQ(image.width, 640u);
  EXPECT_EQ(image.height, 360u);
  // Counts the pixels that differ from the first one, as a measure of how much the image varies.
  std::size_t unlikeFirst = 0;
  for (std::size_t i = 0; i + 4 <= image.pixels.size(); i += 4) {
    // Three of the four bytes of a pixel are compared, so a difference in the fourth alone does
    // not count.
    if (!std::equal(image.pixels.begin() + static_cast<std::ptrdiff_t>(i),
                    image.pixels.begin() + static_cast<std::ptrdiff_t>(i + 3), image.pixels.begin())) {
      ++unlikeFirst;
    }
  }
  // The size over 4 is the number of pixels, 640 * 360 = 230400, and a tenth of that is 23040:
  // more pixels than this must differ from the first.
  EXPECT_GT(unlikeFirst, image.pixels.size() / 4 / 10);
  // Its cloudy mood covers half the sky with clouds whose shadow dims the sun (bit 1: no window kept
  // open in the clouds over the scene).
  app.selectMood(2);
  EXPECT_EQ(app.lighting.cloudsEnabled, 1.0f);
  EXPECT_EQ(app.lighting.cloudCoverage, 0.5f);
  // The number holds two bits at once: 3 is bit 0 and bit 1 together.
  EXPECT_EQ(app.lighting.cloudShadows, 3.0f);
}

}  // namespace

}  // namespace scene_ready_test
