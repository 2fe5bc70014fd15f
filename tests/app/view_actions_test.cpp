// The saved-view and walk actions as the dispatcher carries them out: views join the camera strip,
// are renamed, deleted (leaving the camera path) and exported; walk mode waits for the collision world.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/dispatcher_fixture.h"
#include "documents/saved_views.h"
#include "navigation/walk_world.h"

namespace {

using dispatcher_test::action;
using dispatcher_test::ShownScene;
using namespace player;

struct ViewScene : ShownScene {
  ViewScene() { app->playerFeatures.saveCamera = true; }
};

TEST(ViewActions, SaveRenameAndDelete) {
  ViewScene scene;
  scene.app->camera().azimuth = 0.75f;
  scene.app->lighting.fieldOfView = 200.0f;
  scene.dispatch(action(kActionSaveView, 0, 0, -1, "lobby"));
  scene.dispatch(action(kActionSaveView));
  ASSERT_EQ(scene.app->project.cameras.size(), 5u);
  EXPECT_EQ(scene.app->project.cameras[3].name, "lobby (2)") << "unique among all cameras";
  EXPECT_EQ(scene.app->project.cameras[3].group, "My views");
  EXPECT_EQ(scene.app->project.cameras[3].fieldOfView, 170.0f);
  EXPECT_FLOAT_EQ(scene.app->project.cameras[3].view.azimuth, 0.75f);
  EXPECT_EQ(scene.app->project.cameras[4].name, "View");
  ASSERT_EQ(scene.app->uiState.stripItems.size(), 5u);
  EXPECT_EQ(scene.app->uiState.stripItems[4].name, "View");
  EXPECT_EQ(scene.app->stripCameras[4], 4);

  EXPECT_EQ(scene.dispatch(action(kActionRenameView, 0, 0, 4, "Terrace   ")), "PLAYER VIEW RENAME index=4 name=Terrace\n");
  EXPECT_EQ(scene.app->uiState.stripItems[4].name, "Terrace");
  EXPECT_EQ(scene.dispatch(action(kActionRenameView, 0, 0, 4, "Terrace")), "PLAYER VIEW RENAME index=4 name=Terrace\n")
      << "keeping one's own name";
  EXPECT_EQ(scene.dispatch(action(kActionRenameView, 0, 0, 0, "Hall")), "") << "project cameras are not views";
  EXPECT_EQ(scene.app->project.cameras[0].name, "Lobby");

  // Deleting a view takes its stop out of the camera path and moves later positions up.
  scene.app->uiState.pathCameras = {4, 3, 1, 4};
  scene.app->uiState.pathSeconds = {1.0f, 2.0f, 3.0f, 4.0f};
  scene.app->uiState.currentStrip = 4;
  scene.dispatch(action(kActionDeleteView, 0, 0, 3));
  EXPECT_EQ(scene.app->project.cameras.size(), 4u);
  EXPECT_EQ(scene.app->uiState.stripItems.size(), 4u);
  EXPECT_EQ(scene.app->stripCameras, (std::vector<std::int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(scene.app->uiState.stripItems[3].name, "Terrace");
  EXPECT_EQ(scene.app->uiState.currentStrip, 3);
  EXPECT_EQ(scene.app->uiState.pathCameras, (std::vector<std::int32_t>{3, 1, 3}));
  EXPECT_EQ(scene.app->uiState.pathSeconds, (std::vector<float>{1.0f, 3.0f, 4.0f}));
  scene.dispatch(action(kActionDeleteView, 0, 0, 1));
  EXPECT_EQ(scene.app->project.cameras.size(), 4u);
}

TEST(ViewActions, NoViewsAreSavedInA360View) {
  ViewScene scene;
  scene.app->panoramaViewing = true;
  scene.dispatch(action(kActionSaveView, 0, 0, -1, "Round"));
  EXPECT_EQ(scene.app->project.cameras.size(), 3u);
  EXPECT_EQ(scene.app->uiState.noticeText, "Views cannot be saved in a 360 view");
}

TEST(ViewActions, ExportWritesTheSavedViews) {
  ViewScene scene;
  const std::filesystem::path file = scene.folder / "out" / "mine.hviews";
  scene.dispatch(action(kActionExportViews, 0, 0, -1, file.string()));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(scene.app->uiState.noticeText, "Save a view first (C), then export your views");

  scene.dispatch(action(kActionSaveView, 0, 0, -1, "Corner"));
  scene.dispatch(action(kActionExportViews, 0, 0, -1, file.string()));
  const SavedViewsFile read = readSavedViewsFile(file);
  ASSERT_EQ(read.views.size(), 1u);
  EXPECT_EQ(read.views[0].name, "Corner");

  // A path below a regular file cannot be written: the failure is shown, the run goes on.
  const std::string log = scene.dispatch(
      action(kActionExportViews, 0, 0, -1, (file / "below" / "x.hviews").string()));
  EXPECT_EQ(log.rfind("PLAYER VIEWS EXPORT failed: ", 0), 0u) << log;
  EXPECT_EQ(scene.app->uiState.noticeText.rfind("The views could not be exported: ", 0), 0u);
}

TEST(ViewActions, WalkWaitsForTheCollisionWorld) {
  ShownScene scene;
  scene.dispatch(action(kActionWalk, 0, 0, 1));
  EXPECT_FALSE(scene.app->navigation.walkPending);
  EXPECT_EQ(scene.app->uiState.noticeText, "Walk mode is not available for this scene");

  scene.app->walkWorldJob = std::make_shared<walk::WorldJob>();
  EXPECT_EQ(scene.dispatch(action(kActionWalk)), "PLAYER WALK pending (collision world still building)\n");
  EXPECT_TRUE(scene.app->navigation.walkPending);
  EXPECT_TRUE(scene.app->uiState.walkMode);
  // The toggle asks for flying while walking is pending.
  scene.dispatch(action(kActionWalk));
  EXPECT_FALSE(scene.app->navigation.walkPending);
  EXPECT_FALSE(scene.app->uiState.walkMode);
  EXPECT_EQ(scene.app->uiState.noticeText, "Fly mode");
}

}  // namespace
