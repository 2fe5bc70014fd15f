// The saved-view and walk actions as the dispatcher carries them out: views join the camera strip,
// are renamed, deleted (leaving the camera path) and exported; walk mode waits for the collision world.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatcher_fixture.h"
#include "documents/saved_views.h"
#include "navigation/walk_world.h"
#include "platform/ui_file_dialog.h"
#include "support/collision_world_builder.h"

namespace view_actions_test {

namespace {

using dispatcher_test::action;
using dispatcher_test::ShownScene;
using namespace player;

// Cameras present now belong to the project; those added later are the user's views. The count has
// to be taken before the first save, because it is the border: with three project cameras, indices
// 0 to 2 cannot be renamed or deleted and views start at 3.
struct ViewScene : ShownScene {
  ViewScene() {
    app->playerFeatures.saveCamera = true;
    app->projectCameraCount = app->project.cameras.size();
  }
};

TEST(ViewActions, SaveRenameAndDelete) {
  ViewScene scene;
  scene.app->camera().azimuth = 0.75f;
  // Far outside the range a view may hold; the saved view gets 170 instead.
  scene.app->lighting.fieldOfView = 200.0f;
  // Differs from the project's camera "Lobby" in case alone, which still counts as the same name,
  // so the view gets a number.
  scene.dispatch(action(kActionSaveView, 0, 0, -1, "lobby"));
  // Without a name the view gets a numbered one. The number starts at 1 although this is the
  // second view, since the first had a name of its own.
  scene.dispatch(action(kActionSaveView));
  ASSERT_EQ(scene.app->project.cameras.size(), 5u);
  EXPECT_EQ(scene.app->project.cameras[3].name, "lobby (2)") << "unique among all cameras";
  EXPECT_EQ(scene.app->project.cameras[3].group, "My views");
  EXPECT_EQ(scene.app->project.cameras[3].fieldOfView, 170.0f);
  EXPECT_FLOAT_EQ(scene.app->project.cameras[3].view.azimuth, 0.75f);
  EXPECT_EQ(scene.app->project.cameras[4].name, "My view 1");
  ASSERT_EQ(scene.app->uiState.stripItems.size(), 5u);
  EXPECT_EQ(scene.app->uiState.stripItems[4].name, "My view 1");
  EXPECT_EQ(scene.app->uiState.currentStrip, 4);
  EXPECT_EQ(scene.app->uiState.statusLine, "Saved \xE2\x80\x9CMy view 1\xE2\x80\x9D. Right-click it in the strip to rename it.");
  EXPECT_EQ(scene.app->stripCameras[4], 4);

  // The spaces at the end are trimmed before the name is stored and logged.
  EXPECT_EQ(scene.dispatch(action(kActionRenameView, 0, 0, 4, "Terrace   ")), "PLAYER VIEW RENAME index=4 name=Terrace\n");
  EXPECT_EQ(scene.app->uiState.stripItems[4].name, "Terrace");
  // The view itself is left out of the search for equal names, or this would become "Terrace (2)".
  EXPECT_EQ(scene.dispatch(action(kActionRenameView, 0, 0, 4, "Terrace")), "PLAYER VIEW RENAME index=4 name=Terrace\n")
      << "keeping one's own name";
  EXPECT_EQ(scene.dispatch(action(kActionRenameView, 0, 0, 0, "Hall")), "") << "project cameras are not views";
  EXPECT_EQ(scene.app->project.cameras[0].name, "Lobby");

  // Deleting a view takes its stop out of the camera path and moves later positions up.
  scene.app->uiState.pathCameras = {4, 3, 1, 4};
  // Camera 4 is on the path twice, before and after the stop to be deleted, and each stop has its
  // own duration, so a slip between the two lists would show.
  scene.app->uiState.pathSeconds = {1.0f, 2.0f, 3.0f, 4.0f};
  scene.app->uiState.currentStrip = 4;
  EXPECT_EQ(scene.dispatch(action(kActionDeleteView, 0, 0, 3)), "PLAYER VIEW DELETE index=3 name=lobby (2)\n");
  EXPECT_EQ(scene.app->uiState.statusLine, "Deleted \xE2\x80\x9Clobby (2)\xE2\x80\x9D");
  EXPECT_EQ(scene.app->project.cameras.size(), 4u);
  EXPECT_EQ(scene.app->uiState.stripItems.size(), 4u);
  // Strip positions and camera indices are renumbered together; a mapping left as it was would
  // still point to camera 4, past the end of the four.
  EXPECT_EQ(scene.app->stripCameras, (std::vector<std::int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(scene.app->uiState.stripItems[3].name, "Terrace");
  EXPECT_EQ(scene.app->uiState.currentStrip, 3);
  // The stop at camera 3 goes together with its 2 seconds, both stops at 4 become 3, and camera 1
  // lies below the deleted index and stays.
  EXPECT_EQ(scene.app->uiState.pathCameras, (std::vector<std::int32_t>{3, 1, 3}));
  EXPECT_EQ(scene.app->uiState.pathSeconds, (std::vector<float>{1.0f, 3.0f, 4.0f}));
  // Index 1 is a project camera, so nothing is removed and the count stays at four.
  scene.dispatch(action(kActionDeleteView, 0, 0, 1));
  EXPECT_EQ(scene.app->project.cameras.size(), 4u);
}

TEST(ViewActions, NoViewsAreSavedInA360View) {
  ViewScene scene;
  scene.app->panoramaViewing = true;
  scene.dispatch(action(kActionSaveView, 0, 0, -1, "Round"));
  // The three project cameras are all there is: the refusal comes before a view is added, even
  // with a name given.
  EXPECT_EQ(scene.app->project.cameras.size(), 3u);
  EXPECT_EQ(scene.app->uiState.statusLine, "Views cannot be saved in a 360 view");
}

TEST(ViewActions, ExportWritesTheSavedViews) {
  ViewScene scene;
  // The test does not make the folder "out" itself, so a successful export has to create it.
  const std::filesystem::path file = scene.folder / "out" / "mine.hviews";
  // With no views the export is refused before a file is touched, which the next check confirms.
  scene.dispatch(action(kActionExportViews, 0, 0, -1, file.string()));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(scene.app->uiState.statusLine, "Save a view first (C), then export your views");

  scene.dispatch(action(kActionSaveView, 0, 0, -1, "Corner"));
  EXPECT_EQ(scene.dispatch(action(kActionExportViews, 0, 0, -1, file.string())),
            "PLAYER VIEWS EXPORT file=" + file.string() + " count=1\n");
  EXPECT_EQ(scene.app->uiState.statusLine, "Exported 1 views to mine.hviews. Send this file to the studio.");
  // Reading the file back with the document reader checks its content, and not just that something
  // was written.
  const SavedViewsFile read = readSavedViewsFile(file);
  ASSERT_EQ(read.views.size(), 1u);
  EXPECT_EQ(read.views[0].name, "Corner");
  EXPECT_EQ(read.title, scene.app->uiState.title);

  // A relative path names a file in the session folder.
  scene.dispatch(action(kActionExportViews, 0, 0, -1, "copy.hviews"));
  EXPECT_EQ(readSavedViewsFile(scene.app->sessionFolder / "copy.hviews").views.size(), 1u);

  // A path below a regular file cannot be written: the failure is shown, the run goes on.
  const std::string log = scene.dispatch(
      action(kActionExportViews, 0, 0, -1, (file / "below" / "x.hviews").string()));
  // Just the beginning is compared, since the rest is the cause of the failure and its wording may
  // vary with the system.
  EXPECT_EQ(log.rfind("PLAYER VIEWS EXPORT failed: ", 0), 0u) << log;
  EXPECT_EQ(scene.app->uiState.statusLine.rfind("The views could not be exported: ", 0), 0u);
}

TEST(ViewActions, ExportAsksForTheFileWithoutAPath) {
  ViewScene scene;
  // Holds characters that Windows does not allow in file names, to see what the suggested name
  // makes of them.
  scene.app->uiState.title = "Villa <North>: \"A/B\" | 2?*";
  scene.dispatch(action(kActionSaveView, 0, 0, -1, "Corner"));
  const std::filesystem::path chosen = scene.folder / "exports" / "villa";
  std::filesystem::create_directories(chosen.parent_path());

  // Cancelled: nothing is written or remembered; then a file is chosen (".hviews" added).
  platform::ui::scriptSaveFileAnswers({""});
  // An empty path with the source "ui" opens the save dialog. The scripted answers stand in for
  // the user, an empty one meaning that the dialog was cancelled.
  EXPECT_EQ(scene.dispatch(action(kActionExportViews, 0, 0, -1, "", "ui")).find("PLAYER VIEWS EXPORT"), std::string::npos);
  EXPECT_EQ(scene.setting("lastViewsFolder"), "<unset>");
  platform::ui::scriptSaveFileAnswers({chosen});
  scene.dispatch(action(kActionExportViews, 0, 0, -1, "", "ui"));
  const std::vector<platform::ui::SaveFileRequest> asked = platform::ui::endSaveFileScript();
  // Two dialogs have been asked for by now, but setting new answers began a new record, so it
  // holds just the second request.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Export my views");
  ASSERT_EQ(asked[0].filters.size(), 1u);
  EXPECT_EQ(asked[0].filters[0].label, "Halvane saved views (*.hviews)");
  EXPECT_EQ(asked[0].filters[0].patterns, "*.hviews");
  EXPECT_EQ(asked[0].defaultExtension, "hviews");
  // Nine forbidden characters each become one underscore and the spaces stay: the ">" and ":"
  // after North give the two underscores in a row.
  EXPECT_EQ(asked[0].initialName, "Villa _North__ _A_B_ _ 2__ views.hviews");
  // The flags are a bit set, so this one is tested alone and others may be set beside it.
  EXPECT_NE(asked[0].flags & platform::ui::kOfnOverwritePrompt, 0u);
  EXPECT_EQ(readSavedViewsFile(scene.folder / "exports" / "villa.hviews").views.size(), 1u);
  EXPECT_EQ(scene.setting("lastViewsFolder"), chosen.parent_path().string());

  // The next export starts in that folder.
  platform::ui::scriptSaveFileAnswers({""});
  // Cancelled again, because the folder the dialog was asked to open in is all that matters here.
  scene.dispatch(action(kActionExportViews, 0, 0, -1, "", "ui"));
  const std::vector<platform::ui::SaveFileRequest> again = platform::ui::endSaveFileScript();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].initialFolder, chosen.parent_path());
}

TEST(ViewActions, WalkWaitsForTheCollisionWorld) {
  ShownScene scene;
  // The index 1 asks for walking outright, while the action without an index, used below, toggles.
  // With neither a world nor a job building one, there is nothing to wait for.
  scene.dispatch(action(kActionWalk, 0, 0, 1));
  EXPECT_FALSE(scene.app->navigation.walkPending);
  EXPECT_EQ(scene.app->uiState.statusLine, "Walk mode is not available for this scene");

  // A job without a finished world stands for a build in progress. Nothing completes it here, so
  // the request stays pending until it is withdrawn.
  scene.app->walkWorldJob = std::make_shared<walk::WorldJob>();
  EXPECT_EQ(scene.dispatch(action(kActionWalk)), "PLAYER WALK pending (collision world still building)\n");
  EXPECT_TRUE(scene.app->navigation.walkPending);
  // The interface shows walk mode while it is still pending, so the next toggle has to read the
  // request and not the actual mode.
  EXPECT_TRUE(scene.app->uiState.walkMode);
  // The toggle asks for flying while walking is pending.
  scene.dispatch(action(kActionWalk));
  EXPECT_FALSE(scene.app->navigation.walkPending);
  EXPECT_FALSE(scene.app->uiState.walkMode);
  EXPECT_EQ(scene.app->uiState.statusLine, "Fly mode");
}

TEST(ViewActions, WalkStandsOnTheFloorLevelsAStrongPitchAndWalksAlongTheView) {
  // The two pitches lie on either side of the 15 degrees above which starting to walk levels the
  // view.
  for (const float degrees : {20.0f, 10.0f}) {
    ShownScene scene;
    // A square floor of 100 x 100 at height 0, made of two triangles and placed once without a
    // transform, so heights below can be compared with the floor directly.
    const walk_test::MeshInput floor{{{-50, -50, 0}, {50, -50, 0}, {50, 50, 0}, {-50, 50, 0}}, {0, 1, 2, 0, 2, 3}};
    NavigationCamera& nav = scene.app->navigation;
    // The finished world is set directly, so walking begins within the dispatch and is not left
    // pending.
    nav.world = std::make_shared<walk::CollisionWorld>(walk_test::buildTestWorld({floor}, {{walk::Affine{}, 0}}));
    nav.camera.focus = {0.0f, 0.0f, 2.0f};
    nav.camera.distance = 3.0f;
    nav.camera.azimuth = 0.3f;
    nav.camera.elevation = -degrees * 3.14159265f / 180.0f;
    nav.camera.explicitVectors = false;
    // The pitch and the eye are copied first, because starting to walk changes the camera in
    // place.
    const float elevation = nav.camera.elevation;
    const Vector3f eye = cameraEye(nav.camera);

    const std::string out = scene.dispatch(action(kActionWalk, 0, 0, 1));
    EXPECT_NE(out.find("PLAYER WALK on feet="), std::string::npos) << out;
    EXPECT_NE(out.find(" eye_height=1.65 camera_height=0 source="), std::string::npos) << out;
    // Compares two truth values: the line must appear at 20 degrees and must be absent at 10.
    EXPECT_EQ(out.find("PLAYER WALK level pitch") != std::string::npos, degrees > 15.0f) << out;
    EXPECT_FLOAT_EQ(nav.camera.elevation, degrees > 15.0f ? 0.0f : elevation);
    EXPECT_TRUE(nav.walkMode);
    EXPECT_TRUE(scene.app->uiState.walkMode);
    EXPECT_EQ(scene.app->uiState.statusLine, "Walk mode: eye height 1.65 m. Space jump, Q crouch, C back to flying.");
    const Vector3f placed = cameraEye(nav.camera);
    // The eye may move up or down but not sideways. Levelling about the focus instead would shift
    // it: at a distance of 3 and 20 degrees, by 3 - 3 * cos(20) = 0.18.
    EXPECT_NEAR(placed[0], eye[0], 1e-4f);
    EXPECT_NEAR(placed[1], eye[1], 1e-4f);
    // The feet rest 0.002 above the floor, so the eye is at 1.652.
    EXPECT_NEAR(placed[2], 0.002f + 1.65f, 1e-3f) << "the eye at eye height above the floor";

    // A second of walking forward moves along the view's azimuth, the eye staying at eye height.
    for (int frame = 0; frame < 60; ++frame) {
      // The movement has to be given again before each step, since a step without it lets the
      // walker come to rest, as the last loop shows.
      nav.move(0.0f, 1.0f, 0.0f, 1.0f / 60.0f);
      nav.stepWalk(1.0f / 60.0f);
    }
    const Vector3f walked = cameraEye(nav.camera);
    // The view's direction on the floor is (-sin, cos) of the azimuth. Projecting the distance
    // covered onto it leaves out sideways drift, so walking in a wrong direction does not pass.
    const float along = -(walked[0] - placed[0]) * std::sin(0.3f) + (walked[1] - placed[1]) * std::cos(0.3f);
    EXPECT_GT(along, 1.0f);
    EXPECT_NEAR(walked[2], placed[2], 1e-3f);
    EXPECT_GT(nav.walkStats.subSteps, 0u);

    // Standing still, no step is taken.
    for (int frame = 0; frame < 120; ++frame) nav.stepWalk(1.0f / 60.0f);
    EXPECT_TRUE(nav.character.settled);
    // The count covers the latest call alone: it was above zero while walking, and a settled
    // walker costs no collision steps.
    EXPECT_EQ(nav.walkStats.subSteps, 0u);
  }
}

}  // namespace

}  // namespace view_actions_test
