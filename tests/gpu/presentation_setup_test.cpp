// The renderer's swap-chain set-up on its viewport window: the scale transform that maps the output
// onto the client area (each axis on its own), the commits of repeated resizes, the refresh of the
// composition content, the switches read at creation and a missing composition library.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "renderer/presentation_setup.h"
#include "platform/d3d12/cpu_device_test.h"
#include "platform/d3d12/present_sink.h"
#include "platform/system_libraries.h"
#include "platform/ui_application.h"
#include "platform/ui_window.h"
#include "renderer/renderer.h"

namespace presentation_setup_test {

namespace {

namespace ui = platform::ui;
namespace cd = platform::cpu_device;

class PresentationSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::setHiddenRun(true);
    ui::ensureApplication();
    setDefaultPresentMode(1);
  }
  void TearDown() override {
    if (window_) {
      cd::setPresentSink(window_, {});
      ui::destroyWindow(window_);
    }
    for (const char* name : {"HALVANE_PRESENT_MODE", "HALVANE_PRESENT_STATS", "HALVANE_PRESENT_ALPHA_CHECK",
                             "HALVANE_PRESENT_VARIANT"}) {
      unsetenv(name);
    }
    platform::setLibraryMissingForTesting("dcomp.dll", false);
    setDefaultPresentMode(0);
  }
  void makeWindow(int width, int height) {
    ui::WindowOptions options;
    options.bounds = {0, 0, width, height};
    window_ = ui::createWindow(events_, options);
    ASSERT_TRUE(window_);
  }

  ui::WindowEvents events_;
  ui::WindowHandle window_ = nullptr;
};

TEST_F(PresentationSetup, TheTransformScalesEachAxisFromTheOutputToTheClientArea) {
  struct Case {
    int clientWidth, clientHeight;
    std::uint32_t outputWidth, outputHeight;
    float x, y;
  };
  for (const Case& c : {Case{1920, 1080, 1280, 720, 1.5f, 1.5f}, Case{1920, 720, 1280, 720, 1.5f, 1.0f},
                        Case{640, 960, 1280, 480, 0.5f, 2.0f}}) {
    makeWindow(c.clientWidth, c.clientHeight);
    std::vector<cd::PresentedFrame> frames;
    std::mutex mutex;
    cd::setPresentSink(window_, [&](const cd::PresentedFrame& f) {
      std::lock_guard lock(mutex);
      frames.push_back(f);
    });
    {
      Renderer renderer(c.outputWidth, c.outputHeight);
      renderer.createSwapChain(window_);
      EXPECT_FLOAT_EQ(renderer.presenter().scale()[0], c.x) << c.clientWidth << "x" << c.clientHeight;
      EXPECT_FLOAT_EQ(renderer.presenter().scale()[1], c.y) << c.clientWidth << "x" << c.clientHeight;
      // The buffers keep the output size; the window shows them through the committed transform.
      DXGI_SWAP_CHAIN_DESC1 desc{};
      renderer.presenter().swapChain()->GetDesc1(&desc);
      EXPECT_EQ(desc.Width, c.outputWidth);
      renderer.presentFrame("Present");
    }
    {
      std::lock_guard lock(mutex);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_TRUE(frames[0].composed);
      EXPECT_FLOAT_EQ(frames[0].transform._11 * static_cast<float>(c.outputWidth), static_cast<float>(c.clientWidth));
      EXPECT_FLOAT_EQ(frames[0].transform._22 * static_cast<float>(c.outputHeight), static_cast<float>(c.clientHeight));
      EXPECT_EQ(frames[0].interpolation, DCOMPOSITION_BITMAP_INTERPOLATION_MODE_LINEAR);
    }
    cd::setPresentSink(window_, {});
    ui::destroyWindow(window_);
    window_ = nullptr;
  }
}

TEST_F(PresentationSetup, AResizeCommitsOnlyWhenTheSizeChanged) {
  makeWindow(640, 360);
  {
    Renderer renderer(320, 180);
    const std::uint64_t before = cd::compositionCommitCount();
    renderer.createSwapChain(window_);
    EXPECT_EQ(cd::compositionCommitCount(), before + 1);  // the first application commits
    renderer.resizeSwapChain();
    renderer.resizeSwapChain();
    EXPECT_EQ(cd::compositionCommitCount(), before + 1);

    // A later size change sets the transform; outside the clip variant only the first one commits.
    ui::moveWindow(window_, {0, 0, 960, 360});
    renderer.resizeSwapChain();
    EXPECT_FLOAT_EQ(renderer.presenter().scale()[0], 3.0f);
    EXPECT_FLOAT_EQ(renderer.presenter().scale()[1], 2.0f);
    EXPECT_EQ(cd::compositionCommitCount(), before + 1);
  }

  // The clip variant commits its inset clip once per size: at creation (960 x 360 still) and after
  // the next change.
  setenv("HALVANE_PRESENT_VARIANT", "clip", 1);
  Renderer renderer(320, 180);
  const std::uint64_t before = cd::compositionCommitCount();
  renderer.createSwapChain(window_);
  ASSERT_EQ(renderer.presenter().variant(), 2);
  EXPECT_EQ(cd::compositionCommitCount(), before + 1);
  ui::moveWindow(window_, {0, 0, 640, 360});
  renderer.resizeSwapChain();
  renderer.resizeSwapChain();
  EXPECT_EQ(cd::compositionCommitCount(), before + 2);

  // A refresh puts the content back (taken off first at level 2) and the frames still reach the window.
  renderer.refreshCompositionContent(1);
  EXPECT_EQ(cd::compositionCommitCount(), before + 3);
  renderer.refreshCompositionContent(2);
  EXPECT_EQ(cd::compositionCommitCount(), before + 5);
  int shown = 0;
  cd::setPresentSink(window_, [&](const cd::PresentedFrame& f) {
    if (f.composed && f.clipped && f.clip.left == 1.0f && f.clip.right == 639.0f) ++shown;
  });
  renderer.presentFrame("Present");
  // The present is shown on the present queue's turn: wait until the queue has passed it.
  renderer.presenter().markQueue(renderer.presentQueue.Get(), renderer.presentFence.Get());
  renderer.waitForPresents();
  EXPECT_EQ(shown, 1);
}

TEST_F(PresentationSetup, SwitchesReadAtCreation) {
  makeWindow(64, 32);
  struct Case {
    const char* stats;
    const char* alphaCheck;
    bool statsOn;
    std::int32_t period;
  };
  for (const Case& c : {Case{"1", "0", true, 0}, Case{"10", "-3", true, 0}, Case{"0", "7", false, 7},
                        Case{"yes", "x", false, 0}}) {
    setenv("HALVANE_PRESENT_STATS", c.stats, 1);
    setenv("HALVANE_PRESENT_ALPHA_CHECK", c.alphaCheck, 1);
    Renderer renderer(32, 16);
    renderer.createSwapChain(window_);
    EXPECT_EQ(renderer.presenter().statsOn(), c.statsOn) << c.stats;
    EXPECT_EQ(renderer.presenter().alphaCheckPeriod(), c.period) << c.alphaCheck;
  }
}

TEST_F(PresentationSetup, WindowModeHasNoCompositionAndAMissingLibraryIsAnError) {
  makeWindow(64, 32);
  {
    setenv("HALVANE_PRESENT_MODE", "window", 1);
    Renderer renderer(32, 16);
    renderer.createSwapChain(window_);
    EXPECT_FALSE(renderer.presenter().composed());
    EXPECT_FALSE(renderer.presenter().compositionTarget());
    const std::uint64_t before = cd::compositionCommitCount();
    renderer.resizeSwapChain();
    renderer.refreshCompositionContent(2);
    EXPECT_EQ(cd::compositionCommitCount(), before);
    EXPECT_FLOAT_EQ(renderer.presenter().scale()[0], 1.0f);
  }
  // Case matters: anything but the exact words takes the process default (composition here).
  setenv("HALVANE_PRESENT_MODE", "Window", 1);
  EXPECT_EQ(presentMode(), 1);
  platform::setLibraryMissingForTesting("dcomp.dll", true);
  Renderer renderer(32, 16);
  try {
    renderer.createSwapChain(window_);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "dcomp.dll unavailable");
  }
  EXPECT_FALSE(renderer.presenter().swapChain());
}

}  // namespace

}  // namespace presentation_setup_test
