// The renderer's swap chain on the viewport window and its present: composition by default with the
// window's size as a scale transform, a window swap chain on request, the composition variants, and
// the output image reaching the window's present sink.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "gpu/presentation_setup.h"
#include "platform/d3d12/present_sink.h"
#include "platform/ui_application.h"
#include "platform/ui_window.h"
#include "renderer/renderer.h"

namespace {

namespace ui = platform::ui;
namespace cd = platform::cpu_device;

class RendererPresent : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::ensureApplication();
    window_ = ui::createWindow(events_, {ui::WindowKind::topLevel, nullptr, "", {0, 0, 640, 360}, false});
    cd::setPresentSink(window_, [this](const cd::PresentedFrame& f) {
      std::lock_guard lock(mutex_);
      frames_.push_back(f);
      std::memcpy(&firstPixel_, f.pixels, 4);
    });
    setDefaultPresentMode(1);
  }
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
};

TEST_F(RendererPresent, CompositionFollowsTheWindowSizeAndShowsTheOutputImage) {
  Renderer renderer(320, 180);
  renderer.createSwapChain(window_);
  EXPECT_TRUE(renderer.usesComposition);
  EXPECT_TRUE(renderer.compositionVisual);
  EXPECT_EQ(renderer.presentVariant, 3);
  EXPECT_FLOAT_EQ(renderer.presentScale[0], 2.0f);
  EXPECT_FLOAT_EQ(renderer.presentScale[1], 2.0f);
  EXPECT_NE(renderer.frameLatencyHandle, nullptr);

  renderer.presentFrame("Present");
  std::lock_guard lock(mutex_);
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_TRUE(frames_[0].composed);
  EXPECT_EQ(frames_[0].width, 320u);
  EXPECT_FLOAT_EQ(frames_[0].transform._11, 2.0f);
  EXPECT_EQ(frames_[0].alphaMode, DXGI_ALPHA_MODE_PREMULTIPLIED);
  // The output image's first pixel, red, green, blue and alpha in memory order.
  std::uint32_t expected = 0;
  std::memcpy(&expected, renderer.outputImage().data(), 4);
  EXPECT_EQ(firstPixel_, expected);
}

TEST_F(RendererPresent, WindowModeAndVariantsFromTheEnvironment) {
  setenv("HALVANE_PRESENT_MODE", "window", 1);
  {
    Renderer renderer(320, 180);
    renderer.createSwapChain(window_);
    EXPECT_FALSE(renderer.usesComposition);
    EXPECT_FALSE(renderer.compositionDevice);
    renderer.presentFrame("Present");
    std::lock_guard lock(mutex_);
    ASSERT_EQ(frames_.size(), 1u);
    EXPECT_FALSE(frames_[0].composed);
  }
  unsetenv("HALVANE_PRESENT_MODE");
  struct Case {
    const char* value;
    std::int32_t variant;
  };
  for (const Case& c : {Case{"ignore", 0}, Case{"opacity", 1}, Case{"clip", 2}, Case{"premul", 3}, Case{"Clip", 3}}) {
    setenv("HALVANE_PRESENT_VARIANT", c.value, 1);
    Renderer renderer(320, 180);
    renderer.createSwapChain(window_);
    EXPECT_EQ(renderer.presentVariant, c.variant) << c.value;
  }
}

}  // namespace
