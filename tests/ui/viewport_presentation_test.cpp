// The renderer's swap chain on the player window's viewport: the viewport is the letterboxed (or
// pillarboxed) rectangle of the layout, so the scale transform of a 1280 x 720 output is the same on
// both axes however the window is shaped around it.

#include <gtest/gtest.h>

#include <memory>

#include "app/local_input_source.h"
#include "app/ui_state.h"
#include "renderer/presentation_setup.h"
#include "platform/ui_application.h"
#include "platform/ui_graphics.h"
#include "platform/ui_window.h"
#include "renderer/renderer.h"
#include "ui/player_window.h"

namespace viewport_presentation_test {

namespace {

namespace ui = platform::ui;

TEST(ViewportPresentation, TheTransformFillsTheLetterboxedViewport) {
  ui::setHiddenRun(true);
  ui::ensureApplication();
  ui::FixedTextMeasurer measurer;
  ui::setTextMeasurerForTesting(&measurer);
  setDefaultPresentMode(1);
  struct Case {
    int width, height;  // the main window's client area, a 44-pixel top bar included
    int viewportWidth, viewportHeight;
  };
  for (const Case& c : {Case{1920, 1124, 1920, 1080}, Case{1920, 1324, 1920, 1080}, Case{2400, 1124, 1920, 1080},
                        Case{960, 584, 960, 540}}) {
    player::UiState state;
    player::LocalInputSource input;
    state.mode = player::kUiModeScene;
    state.displayWidth = 1280;
    state.displayHeight = 720;
    player::PlayerWindow window(state, input, true);
    window.setUiScaleForTesting(1.0f);
    ui::moveWindow(window.handle(), {0, 0, c.width, c.height});
    window.layout();
    ASSERT_EQ(window.viewportRect.width(), c.viewportWidth) << c.width << "x" << c.height;
    ASSERT_EQ(window.viewportRect.height(), c.viewportHeight) << c.width << "x" << c.height;

    Renderer renderer(1280, 720);
    renderer.createSwapChain(window.viewportHandle());
    const float scale = static_cast<float>(c.viewportWidth) / 1280.0f;
    EXPECT_FLOAT_EQ(renderer.presenter().scale()[0], scale) << c.width << "x" << c.height;
    EXPECT_FLOAT_EQ(renderer.presenter().scale()[1], scale) << c.width << "x" << c.height;
  }
  setDefaultPresentMode(0);
  ui::setTextMeasurerForTesting(nullptr);
}

}  // namespace

}  // namespace viewport_presentation_test
