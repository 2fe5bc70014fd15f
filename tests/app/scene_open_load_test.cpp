// The scene open request from the manifest on: cover and logo, the GPU check, the graphics-memory
// question and the load thread it starts, on packages generated under the test's home.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "renderer/event_log.h"
#include "app/log_files_util.h"
#include "app/player_app.h"
#include "documents/project_stage.h"
#include "gpu/adapter_selection.h"
#include "navigation/walk_world.h"
#include "platform/d3d12/cpu_device_test.h"
#include "platform/imaging.h"
#include "platform/ui_message_box.h"
#include "support/scene_package_writer.h"

namespace scene_open_load_test {

namespace {

namespace fs = std::filesystem;
using player::LaunchOptions;
using player::PlayerApp;
using player::PlayerSettingsFile;
using testsupport::ScenePackageSpec;

// One adapter with the given graphics memory, chosen afresh.
void useAdapter(std::uint64_t vramMb) {
  // Starting from the default adapter keeps the fields not set here, such as the driver version
  // and feature level, at values the first test can compare as text.
  platform::cpu_device::AdapterSpec spec = platform::cpu_device::defaultAdapter();
  spec.name = u"Test GPU";
  // The parameter is 64 bits wide, so the shift from megabytes to bytes holds: 6144 becomes
  // 6442450944, which would not fit in 32 bits.
  spec.dedicatedVideoMemory = vramMb << 20;
  platform::cpu_device::setAdaptersForTesting({spec});
  // The list must be replaced before the earlier choice is dropped, so that the next choice is
  // made from the new list.
  gpu::resetAdapterChoiceForTesting();
}

// With an empty list the GPU check finds nothing to choose, which is how a failed check is brought
// about.
void useNoAdapter() {
  platform::cpu_device::setAdaptersForTesting({});
  gpu::resetAdapterChoiceForTesting();
}

// Encodes a 2x2 image in memory for use as a cover. The first pixel is opaque red, so a test can
// tell the channel order of the decoded picture from its first bytes.
std::string pngBytes() {
  const std::uint8_t pixels[2 * 2 * 4] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 128};
  platform::ImageView view;
  view.width = 2;
  view.height = 2;
  view.pixels = pixels;
  return platform::encodeImage(view);
}

// What one request left behind outside the app: its standard output, its event lines and the boxes
// it showed. The load result itself stays in the app's loadJob.
struct RequestRun {
  std::string out;
  std::vector<std::string> events;
  std::vector<platform::ui::ShownMessageBox> boxes;
};

// The adapter list, the adapter choice and the working directory belong to the whole process, so
// the fixture puts them back after each test. An app holds a pointer to events_ and must not
// outlive the fixture; the tests keep it as a local for that reason.
class SceneOpenLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = log_files_test::freshFolder();
    start_ = fs::current_path();
  }
  void TearDown() override {
    fs::current_path(start_);
    // The adapters come back before the choice is reset, so that a later test cannot choose from
    // this one's list.
    platform::cpu_device::restoreAdapters();
    gpu::resetAdapterChoiceForTesting();
  }

  fs::path writePackage(const testsupport::ManifestBuilder& manifest, const std::string& name = "package") {
    const fs::path folder = dir_ / name;
    // Tests that loop write several packages under the same name; clearing the folder keeps files
    // of the previous one out of the next.
    fs::remove_all(folder);
    manifest.writeFolder(folder);
    return folder;
  }

  // A plain scene package whose manifest asks for this much graphics memory.
  fs::path writePackageNeeding(int minVramMb) {
    testsupport::ManifestBuilder manifest = testsupport::scenePackageManifest(ScenePackageSpec{});
    // setRaw takes JSON text, so the number goes in as part of a complete object.
    manifest.setRaw("requirements", "{\"minVramMb\":" + std::to_string(minVramMb) + "}");
    return writePackage(manifest);
  }

  std::unique_ptr<PlayerApp> makeApp(bool hidden) {
    LaunchOptions o;
    o.hidden = hidden;
    o.cacheFolder = dir_ / "cache";
    return std::make_unique<PlayerApp>(o, PlayerSettingsFile{fs::path(), false}, &events_, dir_);
  }

  // Runs the request with the box answers given and waits for its load thread.
  RequestRun request(PlayerApp& app, const fs::path& path, bool reload, std::vector<int> answers = {}) {
    const fs::path eventsFile = dir_ / "events.jsonl";
    // Removing the old file first means the events returned belong to this request alone, even
    // when one app makes several.
    fs::remove(eventsFile);
    events_.open(eventsFile, "test");
    // The answers must be in place before startLoad, because the question is asked inside that
    // call.
    platform::ui::scriptMessageBoxAnswers(std::move(answers));
    testing::internal::CaptureStdout();
    app.startLoad(path, reload);
    // A refused or failed request starts no thread, and joining one that was never started would
    // throw. After the join the job's fields can be read without a race, and the thread's output
    // is still inside the capture.
    if (app.loadThread.joinable()) app.loadThread.join();
    RequestRun run;
    run.out = testing::internal::GetCapturedStdout();
    run.boxes = platform::ui::endMessageBoxScript();
    // The log is closed before its file is read back, so that the lines written are in it.
    events_.close();
    run.events = log_files_test::splitLines(log_files_test::readBytes(eventsFile));
    fs::current_path(start_);
    return run;
  }

  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  fs::path dir_;
  fs::path start_;
  player::EventLog events_;
};

TEST_F(SceneOpenLoad, AHiddenRunLoadsWithoutAskingAndWritesTheMemoryWarning) {
  useAdapter(6144);
  ScenePackageSpec spec;
  // The logo file exists but cannot be decoded, which tests bad content and not a missing file.
  spec.packageFiles = {{"cover.png", pngBytes()}, {"logo.png", "not an image"}};
  testsupport::ManifestBuilder manifest = testsupport::scenePackageManifest(spec);
  // The value is JSON text, so the file name carries its own quotes. The 8192 MB asked for exceeds
  // the adapter's 6144, which calls for the warning.
  manifest.setRaw("requirements", R"({"minVramMb":8192})").setRaw("cover", "\"cover.png\"");
  manifest.setRaw("logo", R"({"file":"logo.png","corner":"top-left","opacity":0.5})");
  const fs::path package = writePackage(manifest);

  std::unique_ptr<PlayerApp> app = makeApp(true);
  const RequestRun run = request(*app, package, false);
  EXPECT_TRUE(run.boxes.empty());
  EXPECT_TRUE(has(run.out, "PLAYER GPU adapter=\"Test GPU\" vram_mb=6144 driver=1.0.0.0 feature_level=0xc200 "
                           "dxr=11 sm=0x65\n"))
      << run.out;
  EXPECT_TRUE(has(run.out, "PREPARE VERSION stale stamped=0 stages=geometry v0 -> 1, materials v0 -> 3, environment v0 -> 1\n")) << run.out;
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_TRUE(has(run.events[0], "\"event\":\"vram_warning\",\"required_mb\":8192,\"adapter_mb\":6144}")) << run.events[0];
  EXPECT_FALSE(app->gpuCheckPending);

  // The title, the cover and the logo placement; a logo that is not an image is left out.
  EXPECT_EQ(app->uiState.title, "Load test");
  ASSERT_TRUE(app->uiState.coverImage);
  EXPECT_EQ(app->uiState.coverImage->width, 2u);
  // Red is 255, 0, 0 in the source, so in BGRA order byte 0 is blue with 0 and byte 2 is red with
  // 255. Swapped channels would reverse the two.
  EXPECT_EQ(app->uiState.coverImage->bgra[0], 0u);
  EXPECT_EQ(app->uiState.coverImage->bgra[2], 255u);
  EXPECT_FALSE(app->uiState.logoImage);
  EXPECT_EQ(app->uiState.logo.corner, "top-left");
  EXPECT_FLOAT_EQ(app->uiState.logo.opacity, 0.5f);

  // The load reached its end with everything the hand-over takes.
  ASSERT_TRUE(app->loadJob);
  EXPECT_TRUE(app->loadJob->done.load());
  ASSERT_FALSE(app->loadJob->error);
  ASSERT_TRUE(app->loadJob->renderer);
  EXPECT_EQ(app->loadJob->renderer->instanceCount(), 1u);
  ASSERT_TRUE(app->loadJob->package);
  EXPECT_EQ(app->loadJob->package->contentFolder, package);
  EXPECT_TRUE(app->loadJob->walkJob);
  // The mode is still loading because request only joins the thread; nothing here calls
  // onSceneReady, which does the hand-over.
  EXPECT_EQ(app->uiState.mode, player::kUiModeLoading);
}

TEST_F(SceneOpenLoad, AnInteractiveRunAsksOncePerLoad) {
  useAdapter(6144);
  const fs::path package = writePackageNeeding(8192);
  std::unique_ptr<PlayerApp> app = makeApp(false);

  RequestRun run = request(*app, package, false, {platform::ui::kIdNo});
  ASSERT_EQ(run.boxes.size(), 1u);
  EXPECT_EQ(run.boxes[0].text,
            "This project needs about 8192 MB of graphics memory; \"Test GPU\" has 6144 MB.\n\nHalvane Player will "
            "reduce texture resolution to fit, but it may run slowly or fail. Open it anyway?");
  EXPECT_EQ(run.boxes[0].caption, "Halvane Player");
  EXPECT_EQ(run.boxes[0].type, platform::ui::kMbYesNo | platform::ui::kMbIconWarning);
  EXPECT_EQ(run.events.size(), 1u);  // the warning comes before the question
  EXPECT_EQ(app->uiState.mode, player::kUiModeStartPage);
  EXPECT_FALSE(app->loadJob);
  // Refusing the question leaves the check pending although an adapter was found, so the next
  // request checks again.
  EXPECT_TRUE(app->gpuCheckPending);

  run = request(*app, package, false, {platform::ui::kIdYes});
  EXPECT_EQ(run.boxes.size(), 1u);
  ASSERT_TRUE(app->loadJob);
  EXPECT_FALSE(app->loadJob->error);
  EXPECT_FALSE(app->gpuCheckPending);

  // The check is not made again; the question is asked again for the next load.
  app->loadJob.reset();
  run = request(*app, package, false, {platform::ui::kIdNo});
  // The accepted load cleared gpuCheckPending, so no adapter line is printed this time.
  EXPECT_FALSE(has(run.out, "PLAYER GPU"));
  EXPECT_EQ(run.boxes.size(), 1u);
}

TEST_F(SceneOpenLoad, NoQuestionWithoutBothFigures) {
  // The cases are a package that states no need, an adapter that reports no memory, and a need of
  // 4096 that 6144 covers. The app is interactive, so a missing box comes from the figures and not
  // from hidden mode.
  for (const auto& [required, adapter] : std::vector<std::pair<int, int>>{{0, 6144}, {8192, 0}, {4096, 6144}}) {
    SCOPED_TRACE(std::to_string(required) + " on " + std::to_string(adapter));
    useAdapter(static_cast<std::uint64_t>(adapter));
    const fs::path package = writePackageNeeding(required);
    std::unique_ptr<PlayerApp> app = makeApp(false);
    const RequestRun run = request(*app, package, false);
    EXPECT_TRUE(run.boxes.empty());
    EXPECT_TRUE(run.events.empty());
    EXPECT_TRUE(app->loadJob);
  }
}

TEST_F(SceneOpenLoad, AFailedGpuCheckIsMadeAgainByTheNextRequest) {
  const fs::path package = writePackage(testsupport::scenePackageManifest(ScenePackageSpec{}));
  std::unique_ptr<PlayerApp> app = makeApp(true);
  useNoAdapter();
  RequestRun run = request(*app, package, false);
  EXPECT_TRUE(has(run.out, "PLAYER ERROR code=no-adapter This PC cannot run Halvane Player. | ")) << run.out;
  EXPECT_EQ(app->exitCode, 4);
  EXPECT_EQ(app->uiState.mode, player::kUiModeError);
  EXPECT_FALSE(app->loadJob);
  // The flag stays set after the failure, which lets the same app succeed below once an adapter is
  // present.
  EXPECT_TRUE(app->gpuCheckPending);

  useAdapter(4096);
  run = request(*app, package, false);
  EXPECT_TRUE(has(run.out, "PLAYER GPU adapter=\"Test GPU\" vram_mb=4096")) << run.out;
  EXPECT_TRUE(app->loadJob);
  EXPECT_FALSE(app->gpuCheckPending);
}

TEST_F(SceneOpenLoad, DamagedSceneDataAndProjectGiveStageErrors) {
  useAdapter(4096);
  ScenePackageSpec badScene;
  badScene.olr.magic = "OLRX";
  ScenePackageSpec badProject;
  // The project text breaks off after the camera key, so it is incomplete JSON.
  badProject.projectOverride = R"({"format":"MerrowStudio","version":2,"scene":"scene.olr","camera":)";
  for (const auto& [spec, prefix] :
       std::vector<std::pair<ScenePackageSpec, std::string>>{{badScene, "Scene data: "}, {badProject, "Project file: "}}) {
    SCOPED_TRACE(prefix);
    const fs::path package = writePackage(testsupport::scenePackageManifest(spec));
    std::unique_ptr<PlayerApp> app = makeApp(true);
    request(*app, package, false);
    // A job exists because the manifest is sound and the load thread was started; the damage is
    // reported through the job's error, not by startLoad.
    ASSERT_TRUE(app->loadJob);
    ASSERT_TRUE(app->loadJob->error);
    EXPECT_FALSE(app->loadJob->renderer);
    try {
      // The error is held as an exception pointer, so it has to be thrown again to see its type
      // and message.
      std::rethrow_exception(app->loadJob->error);
    } catch (const SceneDataError& e) {
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // the message begins with the prefix.
      EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST_F(SceneOpenLoad, AReloadSkipsManifestCheckAndQuestion) {
  useAdapter(6144);
  const fs::path package = writePackageNeeding(8192);
  std::unique_ptr<PlayerApp> app = makeApp(true);
  request(*app, package, false);
  ASSERT_TRUE(app->loadJob);
  ASSERT_FALSE(app->loadJob->error);
  // What the hand-over keeps for later reloads.
  app->openedPackage = app->loadJob->package;
  app->project = app->loadJob->project;
  app->loadJob.reset();

  // A size unlike the first load's shows that the reload takes the size from the app at that
  // moment.
  app->renderWidth = 640;
  app->renderHeight = 360;
  const RequestRun run = request(*app, package, true);
  EXPECT_FALSE(has(run.out, "PLAYER GPU"));
  // The package still asks for more memory than the adapter has, yet a reload writes no second
  // warning.
  EXPECT_TRUE(run.events.empty());
  ASSERT_TRUE(app->loadJob);
  ASSERT_FALSE(app->loadJob->error);
  // The first load carries a walk job; a reload makes none.
  EXPECT_FALSE(app->loadJob->walkJob);
  EXPECT_EQ(app->loadJob->renderer->width(), 640u);
  EXPECT_EQ(app->loadJob->package->contentFolder, package);
}

}  // namespace

}  // namespace scene_open_load_test
