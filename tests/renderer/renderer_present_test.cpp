// The renderer's swap chain on the viewport window and its present: composition by default with the
// window's size as a scale transform, a window swap chain on request, the composition variants, and
// the output image reaching the window's present sink.

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <mutex>
#include <vector>

#include "renderer/presentation_setup.h"
#include "platform/files.h"
#include "platform/log_line.h"
#include "platform/d3d12/present_sink.h"
#include "platform/ui_application.h"
#include "platform/ui_window.h"
#include "renderer/renderer.h"
#include "scene/asset.h"
#include "support/cpu_renderer.h"
#include "support/materials_writer.h"
#include "support/olr_writer.h"
#include "support/scene_extras_writer.h"
#include "support/frame_request_edit.h"

namespace renderer_present_test {

namespace {

namespace ui = platform::ui;
namespace cd = platform::cpu_device;

// Gives each test a 640 by 360 window whose presents are recorded by a sink. The mutex guards the
// recorded members, as presents may complete on another thread: a test calls waitForPresents, then
// takes the lock to read. It must release the lock before the next present, or the sink would
// block on it.
class RendererPresent : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::ensureApplication();
    window_ = ui::createWindow(events_, {ui::WindowKind::topLevel, nullptr, "", {0, 0, 640, 360}, false});
    cd::setPresentSink(window_, [this](const cd::PresentedFrame& f) {
      std::lock_guard lock(mutex_);
      frames_.push_back(f);
      // The pixels are copied during the callback. The tests take sizes, transforms and flags from
      // the stored frames, but colours only from these copies.
      std::memcpy(&firstPixel_, f.pixels, 4);
      lastPixels_.clear();
      // Rows are copied one at a time because rowPitch may exceed the visible bytes. A row 48
      // pixels wide gives 192 bytes, and any padding after them is dropped.
      for (std::uint32_t y = 0; y < f.height; ++y) {
        lastPixels_.insert(lastPixels_.end(), f.pixels + std::size_t{y} * f.rowPitch,
                           f.pixels + std::size_t{y} * f.rowPitch + std::size_t{f.width} * 4);
      }
    });
    // This default outlives the test, so TearDown sets it back to 0. The environment variable
    // takes precedence over it, as the window mode test shows.
    setDefaultPresentMode(1);
  }
  // The sink goes first, since its lambda holds this fixture. The variables are cleared here as
  // well because a failed ASSERT leaves the test body early and would pass them on to the next
  // test.
  void TearDown() override {
    cd::setPresentSink(window_, {});
    ui::destroyWindow(window_);
    unsetenv("HALVANE_PRESENT_MODE");
    unsetenv("HALVANE_PRESENT_VARIANT");
    setDefaultPresentMode(0);
  }

  ui::WindowEvents events_;
  ui::WindowHandle window_ = nullptr;
  std::mutex mutex_;
  std::vector<cd::PresentedFrame> frames_;
  std::uint32_t firstPixel_ = 0;
  std::vector<std::uint8_t> lastPixels_;  // the last presented frame, red, green, blue, alpha, packed
};

// A renderer of a one-triangle scene on the window.
std::unique_ptr<Renderer> sceneRenderer(void* window, std::uint32_t width, std::uint32_t height) {
  const std::filesystem::path folder = std::filesystem::path(std::getenv("TMPDIR")) / "present_scene";
  std::filesystem::create_directories(folder);
  platform::writeFileAtomically(folder / "scene.olr", testsupport::buildOlr(testsupport::singleTriangleScene()));
  platform::writeFileAtomically(folder / "materials.bin", testsupport::buildMaterials(testsupport::MaterialsSpec{}));
  for (const auto& [name, bytes] : testsupport::requiredSceneCompanions(testsupport::MaterialsSpec{}))
    platform::writeFileAtomically(folder / name, bytes);
  const Asset asset(folder / "scene.olr");
  // The window is handed to the constructor, so callers draw and present without calling
  // createSwapChain themselves.
  return std::make_unique<Renderer>(window, asset, test_support::builtKernelPath(), width, height);
}

// Compares each pixel's three colour bytes with the first pixel's and ignores alpha. An empty or
// one-pixel image counts as one colour. It guards against a comparison that passes only because
// both pictures are blank.
bool oneColour(const std::vector<std::uint8_t>& rgba) {
  for (std::size_t i = 4; i < rgba.size(); i += 4) {
    if (std::memcmp(&rgba[i], &rgba[0], 3) != 0) return false;
  }
  return true;
}

TEST_F(RendererPresent, CompositionFollowsTheWindowSizeAndShowsTheOutputImage) {
  Renderer renderer(320, 180);
  renderer.createSwapChain(window_);
  EXPECT_TRUE(renderer.presenter().composed());
  EXPECT_TRUE(renderer.presenter().compositionVisual());
  EXPECT_EQ(renderer.presenter().variant(), 3);
  // The window is 640 by 360 and the image 320 by 180, so both factors are 2.
  EXPECT_FLOAT_EQ(renderer.presenter().scale()[0], 2.0f);
  EXPECT_FLOAT_EQ(renderer.presenter().scale()[1], 2.0f);
  EXPECT_NE(renderer.presenter().frameLatencyHandle(), nullptr);

  renderer.presentFrame("Present");
  renderer.waitForPresents();
  std::lock_guard lock(mutex_);
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_TRUE(frames_[0].composed);
  // The presented buffer keeps the image's own width; the enlargement is in the transform alone.
  EXPECT_EQ(frames_[0].width, 320u);
  EXPECT_FLOAT_EQ(frames_[0].transform._11, 2.0f);
  EXPECT_EQ(frames_[0].alphaMode, DXGI_ALPHA_MODE_PREMULTIPLIED);
  // The output image's first pixel, red, green, blue and alpha in memory order.
  std::uint32_t expected = 0;
  std::memcpy(&expected, renderer.outputImage().data(), 4);
  EXPECT_EQ(firstPixel_, expected);
}

TEST_F(RendererPresent, WindowModeAndVariantsFromTheEnvironment) {
  // Set before the renderer is built. The block then ends both the lock and this renderer before
  // the next ones use the same window.
  setenv("HALVANE_PRESENT_MODE", "window", 1);
  {
    Renderer renderer(320, 180);
    renderer.createSwapChain(window_);
    EXPECT_FALSE(renderer.presenter().composed());
    EXPECT_FALSE(renderer.presenter().compositionDevice());
    renderer.presentFrame("Present");
    renderer.waitForPresents();
    std::lock_guard lock(mutex_);
    ASSERT_EQ(frames_.size(), 1u);
    EXPECT_FALSE(frames_[0].composed);
  }
  // The variants belong to composition, so the window mode has to be off again.
  unsetenv("HALVANE_PRESENT_MODE");
  struct Case {
    const char* value;
    std::int32_t variant;
  };
  // Names are matched with their case: "Clip" is not recognised and falls back to 3, the variant
  // used when the variable is unset.
  for (const Case& c : {Case{"ignore", 0}, Case{"opacity", 1}, Case{"clip", 2}, Case{"premul", 3}, Case{"Clip", 3}}) {
    setenv("HALVANE_PRESENT_VARIANT", c.value, 1);
    Renderer renderer(320, 180);
    renderer.createSwapChain(window_);
    EXPECT_EQ(renderer.presenter().variant(), c.variant) << c.value;
  }
}

TEST_F(RendererPresent, AFramesBackBufferIsItsOutputImage) {
  setenv("HALVANE_PRESENT_ALPHA_CHECK", "1", 1);
  std::vector<std::string> log;
  platform::setLogSinkForTesting([&](const std::string& line) { log.push_back(line); });
  {
    // The renderer's block ends before the log sink is removed, so lines written during its
    // destruction still have a live vector to go to.
    std::unique_ptr<Renderer> renderer = sceneRenderer(window_, 48, 32);
    LightingSettings lighting;
    CameraState camera;
    for (int frame = 0; frame < 3; ++frame) {
      // The camera turns by 0.3 a frame, giving 0, 0.3 and 0.6, so that a buffer left from an
      // earlier frame can be told from the current one.
      camera.azimuth = 0.3f * static_cast<float>(frame);
      renderer->draw(camera, {0, 0, 0}, lighting);
      renderer->waitForPresents();
      const std::vector<std::uint8_t> bgra = renderer->readImagePixels();
      // Held for one pass of the loop only, so the sink is free again when the next frame
      // presents.
      std::lock_guard lock(mutex_);
      ASSERT_EQ(frames_.size(), static_cast<std::size_t>(frame + 1));
      ASSERT_EQ(lastPixels_.size(), bgra.size());
      for (std::size_t i = 0; i < bgra.size(); i += 4) {
        // The presented frame has red first and the read-back blue first, hence the crossed
        // indices. Alpha is left out here and covered by the log line below.
        ASSERT_EQ(lastPixels_[i], bgra[i + 2]) << "pixel " << i / 4 << " of frame " << frame;
        ASSERT_EQ(lastPixels_[i + 1], bgra[i + 1]);
        ASSERT_EQ(lastPixels_[i + 2], bgra[i]);
      }
      EXPECT_FALSE(oneColour(lastPixels_)) << "frame " << frame;
    }
    EXPECT_EQ(renderer->presenter().presents(), 3u);
  }
  platform::setLogSinkForTesting({});
  unsetenv("HALVANE_PRESENT_ALPHA_CHECK");
  // Every present checks the back buffer it is about to overwrite: the first two were never written,
  // the third holds the first frame, which is opaque.
  std::vector<std::string> alpha;
  for (const std::string& line : log) {
    if (line.rfind("PRESENT ALPHA ", 0) == 0) alpha.push_back(line);
  }
  ASSERT_EQ(alpha.size(), 3u);
  EXPECT_EQ(alpha[2], "PRESENT ALPHA min=255 below255=0 what=Present composed=1 hq=0 idle=0");
}

// Idle frames keep the picture on screen and present nothing, but when the window changes size the kept
// picture is presented again, through the new transform: no stale picture at the old scale.
TEST_F(RendererPresent, ARestingPictureIsPresentedAgainWhenTheWindowChangesSize) {
  std::unique_ptr<Renderer> renderer = sceneRenderer(window_, 48, 32);
  renderer->setDenoiserEnabled(true);
  LightingSettings lighting;
  CameraState camera;
  // Repeated draws with the same camera and lighting bring the picture to rest. The rest of the
  // test depends on that state, so it is asserted, with the reason for leaving it as the message.
  for (int k = 0; k < 6; ++k) {
    renderer->idleImage().setIdleEnabled(true);
    renderer->draw(camera, {0, 0, 0}, lighting);
  }
  ASSERT_TRUE(renderer->idleImage().active()) << renderer->idleImage().leaveReason();
  renderer->waitForPresents();
  // Later checks are relative to this count, because the number of presents before the picture
  // rests does not matter.
  const std::uint64_t presents = renderer->presenter().presents();
  std::vector<std::uint8_t> shown;
  {
    std::lock_guard lock(mutex_);
    // A copy is needed, as the next present overwrites lastPixels_.
    shown = lastPixels_;
  }
  renderer->draw(camera, {0, 0, 0}, lighting);
  EXPECT_EQ(renderer->presenter().presents(), presents);  // resting: nothing new on screen

  // Only the width changes. The new scale is 960 / 48 = 20 across and stays 360 / 32 = 11.25 down.
  ui::moveWindow(window_, {0, 0, 960, 360});
  renderer->draw(camera, {0, 0, 0}, lighting);
  renderer->waitForPresents();
  ASSERT_EQ(renderer->presenter().presents(), presents + 1);
  {
    std::lock_guard lock(mutex_);
    EXPECT_FLOAT_EQ(frames_.back().transform._11, 20.0f);
    EXPECT_FLOAT_EQ(frames_.back().transform._22, 11.25f);
    // The bytes in the buffer are unchanged, as the stretching is done by the transform.
    EXPECT_EQ(lastPixels_, shown);  // the same picture
  }
  renderer->draw(camera, {0, 0, 0}, lighting);
  EXPECT_EQ(renderer->presenter().presents(), presents + 1);  // once per size
  EXPECT_TRUE(renderer->idleImage().active());
}

// The loop waits on the frame-latency handle once per present: a wait is due after each present
// (not twice in a row), never without a swap chain, and not while suppressed.
TEST_F(RendererPresent, TheLoopWaitsOnceForEachPresent) {
  Renderer renderer(32, 16);
  EXPECT_FALSE(renderer.presenter().takeLatencyWait());  // no swap chain, no handle
  renderer.createSwapChain(window_);
  struct Step {
    bool present, suppressed, due;
  };
  // A new swap chain owes one wait before any present, and taking it clears it. In the fifth step
  // a present is suppressed, so no wait is due, but the sixth step still gets it: suppression
  // postpones a wait and does not use it up. The last step finds nothing left.
  const Step steps[] = {{false, false, true}, {false, false, false}, {true, false, true}, {false, false, false},
                        {true, true, false},  {false, false, true},  {false, false, false}};
  int i = 0;
  for (const Step& step : steps) {
    // Present first, then set suppression, then ask: each expected value describes the state after
    // both.
    if (step.present) renderer.presentFrame("Present");
    renderer.presenter().suppressLatencyWait(step.suppressed);
    EXPECT_EQ(renderer.presenter().takeLatencyWait(), step.due) << "step " << i;
    ++i;
  }
  // The loop never waited for its presents, so they are finished here before the renderer goes.
  renderer.waitForPresents();
}

TEST_F(RendererPresent, TheSyncIntervalFollowsVsyncTearingAndHighQuality) {
  setenv("HALVANE_PRESENT_MODE", "window", 1);
  struct Case {
    bool highQuality, vsync;
    std::uint32_t interval;
  };
  // Vsync alone gives interval 1. A high-quality frame gives 0 even with vsync on, and so does
  // vsync off.
  for (const Case& c : {Case{false, true, 1}, Case{true, true, 0}, Case{false, false, 0}}) {
    Renderer renderer(32, 16);
    renderer.createSwapChain(window_);
    // The request is edited after the swap chain exists and before the present that reads it.
    test_support::editFrameRequest(renderer, [&](FrameRequest& q) {
      q.highQualityFrame = c.highQuality;
      q.vsync = c.vsync;
    });
    renderer.presentFrame("Present");
    renderer.waitForPresents();
    std::lock_guard lock(mutex_);
    ASSERT_FALSE(frames_.empty());
    // The frames of all cases pile up in one vector, so the last entry is the current one.
    EXPECT_EQ(frames_.back().syncInterval, c.interval);
    // Tearing needs more than interval 0: vsync must be off, the frame must not be high quality,
    // and the presenter must support it.
    EXPECT_EQ(frames_.back().flags, !c.vsync && !c.highQuality && renderer.presenter().tearingSupported() ? DXGI_PRESENT_ALLOW_TEARING : 0u);
  }
}

TEST_F(RendererPresent, StatisticsAfterSixtyPresentsAndTheStalePoseLine) {
  setenv("HALVANE_PRESENT_STATS", "1", 1);
  std::vector<std::string> log;
  platform::setLogSinkForTesting([&](const std::string& line) { log.push_back(line); });
  {
    Renderer renderer(32, 16);
    renderer.createSwapChain(window_);
    // The statistics line comes with the sixtieth present, so 59 must not produce it. Other lines
    // are allowed.
    for (int i = 0; i < 59; ++i) renderer.presentFrame("Present");
    EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const std::string& l) { return l.rfind("PRESENT STATS", 0) == 0; }));
    renderer.presentFrame("Present");
    ASSERT_FALSE(log.empty());
    // Only the start is compared, since the frame rate that follows depends on timing.
    EXPECT_EQ(log.back().rfind("PRESENT STATS mode=composition presents=60 fps=", 0), 0u) << log.back();
    // The camera moved on since the image: the stale line, then the present log once.
    FrameCameraState& cameras = renderer.frameCameraState();
    CameraState camera;
    // The first camera is noted and marked as presented, then a turned one is noted. That leaves
    // two changes against one presented, which the stale line reports as content=1 camera=2
    // behind=1.
    cameras.noteCamera(camera, {});
    cameras.notePresented();
    camera.azimuth += 1.0f;
    cameras.noteCamera(camera, {});
    ASSERT_EQ(cameras.cameraChangeCount(), 2u);
    ASSERT_EQ(cameras.presentedCameraCount(), 1u);
    // Cleared so that the indices below count from the next present's own lines.
    log.clear();
    renderer.presentFrame("Present");
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0].rfind("PRESENT STALE what=Present content=1 camera=2 behind=1 ", 0), 0u) << log[0];
    EXPECT_EQ(log[1].rfind("PRESENT LOG age_ms=", 0), 0u) << log[1];
    log.clear();
    renderer.presentFrame("Present");
    // The picture is still one camera behind, so the stale line repeats, while the present log is
    // not written again. This is present 62, too early for another statistics line.
    EXPECT_EQ(log.size(), 1u);  // the stale line alone
  }
  platform::setLogSinkForTesting({});
  unsetenv("HALVANE_PRESENT_STATS");
}

}  // namespace

}  // namespace renderer_present_test
