// The actions the window's menus queue, handed to the dispatcher as the main loop hands them: each
// choice changes what its menu says it changes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/dispatcher_fixture.h"
#include "ui/window_menus.h"

namespace window_menu_actions_test {

namespace {

using dispatcher_test::ShownScene;
using namespace player;

// The menu's action as the window queues it (source "ui").
InputAction fromUi(std::optional<InputAction> action) {
  EXPECT_TRUE(action.has_value());
  InputAction a = action.value_or(InputAction{});
  a.source = "ui";
  return a;
}

TEST(WindowMenuActions, WidgetChoicesReachTheScene) {
  ShownScene scene;
  scene.app->openedPackage.emplace();
  scene.app->openedPackage->manifest.moods = {{"Evening", "sceneState", "Evening"}, {"Night", "sceneState", "Night"}};
  scene.app->playerFeatures.focalLength = true;
  scene.dispatch(fromUi(widgetMenuAction(102, scene.app->uiState)));
  EXPECT_EQ(scene.app->uiState.currentMood, 2);
  scene.dispatch(fromUi(widgetMenuAction(405, scene.app->uiState)));  // 50 mm
  EXPECT_NEAR(scene.app->lighting.fieldOfView, 39.5978f, 1e-3);
}

TEST(WindowMenuActions, PathAndCameraChoicesEditThePath) {
  ShownScene scene({"Lobby", "Garden", "Roof", "Cellar"});
  scene.app->playerFeatures.video = true;
  UiState& ui = scene.app->uiState;
  scene.dispatch(fromUi(cameraMenuAction(kCameraMenuAddToPath, 2)));
  scene.dispatch(fromUi(cameraMenuAction(kCameraMenuAddToPath, 0)));
  scene.dispatch(fromUi(cameraMenuAction(kCameraMenuAddToPath, 3)));
  EXPECT_EQ(ui.pathCameras, (std::vector<std::int32_t>{2, 0, 3})) << "added at the end";

  scene.dispatch(fromUi(pathItemMenuAction(2, 0)));  // move right
  EXPECT_EQ(ui.pathCameras, (std::vector<std::int32_t>{0, 2, 3}));
  scene.dispatch(fromUi(pathItemMenuAction(1, 2)));  // move left
  EXPECT_EQ(ui.pathCameras, (std::vector<std::int32_t>{0, 3, 2}));
  scene.dispatch(fromUi(segmentTimeMenuAction(8, 1)));  // 10 s
  ASSERT_GE(ui.pathSeconds.size(), 2u);
  EXPECT_EQ(ui.pathSeconds[1], 10.0f);
  scene.dispatch(fromUi(pathItemMenuAction(3, 0)));  // remove
  EXPECT_EQ(ui.pathCameras, (std::vector<std::int32_t>{3, 2}));

  scene.dispatch(fromUi(cameraMenuAction(kCameraMenuGo, 1)));
  EXPECT_EQ(ui.currentStrip, 1);
}

}  // namespace

}  // namespace window_menu_actions_test
