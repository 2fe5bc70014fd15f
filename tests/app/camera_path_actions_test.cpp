// The video panel's actions on the camera path: adding, removing, moving and timing stops, the
// preview and the panel, with the path's limits.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "animation/video_export_state.h"
#include "app/dispatcher_fixture.h"

namespace camera_path_actions_test {

namespace {

using dispatcher_test::action;
using dispatcher_test::ShownScene;
using namespace player;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A shown scene whose package allows the video panel.
struct VideoScene : ShownScene {
  // The four names take strip positions 0 to 3: Lobby 0, Garden 1, Roof 2, Cellar 3. Later
  // expectations depend on this order, and on the fixture giving position 2 the azimuth 0.2 and
  // position 3 the azimuth 0.3.
  VideoScene() : ShownScene({"Lobby", "Garden", "Roof", "Cellar"}) { app->playerFeatures.video = true; }

  // Writes the two parallel lists straight into the state, past the dispatcher: nothing is logged,
  // limited or checked. Tests can so plant values an action would refuse or clamp, but must keep
  // both lists the same length themselves.
  void setPath(std::vector<std::int32_t> stops, std::vector<float> seconds) {
    app->uiState.pathCameras = std::move(stops);
    app->uiState.pathSeconds = std::move(seconds);
  }
  // The amount carries the strip position of the camera and y the place in the path; the default
  // of -1 appends.
  InputAction add(std::int32_t position, float y = -1.0f) { return action(kActionVideoAdd, 0.0f, y, position); }
};

// The place is cut to a whole index, so 1.7 inserts before index 1 and gives 0, 3, 1, 2. A place
// past the end, such as 5 in a path of three, appends, as a negative one does.
TEST(CameraPathActions, AddByPositionOrNameAtAPlace) {
  struct Case {
    float y;
    std::vector<std::int32_t> path;
  };
  // A path of three stops 0, 1, 2; stop 3 is added with the place y.
  const std::vector<Case> cases = {
      {1.7f, {0, 3, 1, 2}}, {0.0f, {3, 0, 1, 2}}, {3.0f, {0, 1, 2, 3}}, {5.0f, {0, 1, 2, 3}}, {-1.0f, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    VideoScene scene;
    scene.setPath({0, 1, 2}, {1.0f, 2.0f, 4.0f});
    const std::string log = scene.dispatch(scene.add(3, c.y));
    EXPECT_EQ(scene.app->uiState.pathCameras, c.path) << c.y;
    ASSERT_EQ(scene.app->uiState.pathSeconds.size(), 4u);
    // The new stop's index differs per case, so it is looked up in the expected path. Its 3
    // seconds must be inserted at that same index, or the durations would slip against the
    // cameras.
    for (std::size_t i = 0; i < 4; ++i) {
      if (c.path[i] == 3) {
        EXPECT_EQ(scene.app->uiState.pathSeconds[i], 3.0f) << c.y;
      }
    }
    EXPECT_TRUE(scene.app->uiState.videoPanelOpen);
    EXPECT_TRUE(contains(log, "PLAYER VIDEO PATH add cameras=4 ")) << log;
  }

  VideoScene scene;
  // With position -1 the name picks the camera. The total is 0 seconds because a single stop has
  // no transition yet, and the last stop is printed without a duration.
  const std::string log = scene.dispatch(action(kActionVideoAdd, 0.0f, -1.0f, -1, "Roof"));
  EXPECT_EQ(scene.app->uiState.pathCameras, (std::vector<std::int32_t>{2}));
  EXPECT_EQ(log, "PLAYER VIDEO PATH add cameras=1 seconds=0 path=Roof\n");
  // Four adds that must change nothing: an unknown name, a name in the wrong case, position 4 (one
  // past the last camera) and -1 without a name.
  scene.dispatch(action(kActionVideoAdd, 0.0f, -1.0f, -1, "Attic"));
  scene.dispatch(action(kActionVideoAdd, 0.0f, -1.0f, -1, "roof"));
  scene.dispatch(scene.add(4));
  scene.dispatch(scene.add(-1));
  EXPECT_EQ(scene.app->uiState.pathCameras.size(), 1u) << "unknown names and positions are ignored";
  // Roof is no longer the last stop, so its default 3 seconds now count and are printed; Lobby,
  // now last, shows none.
  EXPECT_EQ(scene.dispatch(scene.add(0)), "PLAYER VIDEO PATH add cameras=2 seconds=3 path=Roof(3s),Lobby\n");

  // Names match exactly, and the last strip entry of that name wins.
  VideoScene twins;
  // The second Lobby lands at position 4, behind the four original cameras, so a search that
  // stopped at the first match would give 0 here.
  twins.addCamera("Lobby");
  twins.dispatch(action(kActionVideoAdd, 0.0f, -1.0f, -1, "Lobby"));
  EXPECT_EQ(twins.app->uiState.pathCameras, (std::vector<std::int32_t>{4}));
}

TEST(CameraPathActions, APathHoldsAtMost32Stops) {
  VideoScene scene;
  // The remainder keeps every position valid and repeats each camera eight times: the same camera
  // may stand in a path more than once.
  for (int i = 0; i < 32; ++i) scene.dispatch(scene.add(i % 4));
  ASSERT_EQ(scene.app->uiState.pathCameras.size(), 32u);
  // The 33rd add writes no log line and leaves both lists alone; the panel message is the only
  // sign of the refusal.
  EXPECT_EQ(scene.dispatch(scene.add(1)), "");
  EXPECT_EQ(scene.app->uiState.pathCameras.size(), 32u);
  EXPECT_EQ(scene.app->uiState.pathSeconds.size(), 32u);
  EXPECT_EQ(scene.app->uiState.videoMessage, "A camera path holds up to 32 cameras.");
}

TEST(CameraPathActions, RemoveMoveAndClear) {
  VideoScene scene;
  scene.setPath({0, 1, 2}, {1.0f, 2.0f, 4.0f});
  // Three edits without effect: the first stop moved forward past the edge, a move with direction
  // 0, and a removal at index 3 of a three-stop path.
  scene.dispatch(action(kActionVideoMove, -1.0f, 0.0f, 0));
  scene.dispatch(action(kActionVideoMove, 0.0f, 0.0f, 2));
  scene.dispatch(action(kActionVideoRemove, 0.0f, 0.0f, 3));
  EXPECT_EQ(scene.app->uiState.pathCameras, (std::vector<std::int32_t>{0, 1, 2})) << "edges and bad indices";

  // The stop moves; the durations stay at their places.
  EXPECT_EQ(scene.dispatch(action(kActionVideoMove, 1.0f, 0.0f, 0)),
            "PLAYER VIDEO PATH move cameras=3 seconds=3 path=Garden(1s),Lobby(2s),Roof\n");
  EXPECT_EQ(scene.app->uiState.pathCameras, (std::vector<std::int32_t>{1, 0, 2}));
  EXPECT_EQ(scene.app->uiState.pathSeconds, (std::vector<float>{1.0f, 2.0f, 4.0f}));
  // Only the sign of the amount matters: -0.5 still moves the stop one full place, where rounding
  // toward zero would leave it standing.
  scene.dispatch(action(kActionVideoMove, -0.5f, 0.0f, 2));
  EXPECT_EQ(scene.app->uiState.pathCameras, (std::vector<std::int32_t>{1, 2, 0}));

  // Unlike a move, a removal takes the duration at that index along: 1, 2, 4 becomes 1, 4.
  scene.dispatch(action(kActionVideoRemove, 0.0f, 0.0f, 1));
  EXPECT_EQ(scene.app->uiState.pathCameras, (std::vector<std::int32_t>{1, 0}));
  EXPECT_EQ(scene.app->uiState.pathSeconds, (std::vector<float>{1.0f, 4.0f}));

  EXPECT_EQ(scene.dispatch(action(kActionVideoClear)), "PLAYER VIDEO PATH clear cameras=0 seconds=0 path=\n");
  EXPECT_TRUE(scene.app->uiState.pathCameras.empty());
  EXPECT_TRUE(scene.app->uiState.pathSeconds.empty());
  // Clearing an empty path is still logged, unlike the ignored edits, which write nothing.
  EXPECT_EQ(scene.dispatch(action(kActionVideoClear)), "PLAYER VIDEO PATH clear cameras=0 seconds=0 path=\n");
}

TEST(CameraPathActions, DurationsAreHeldTo05To30Seconds) {
  struct Case {
    float x;
    float stored;
  };
  // Values outside the range are pulled to the nearer end rather than refused, negative ones
  // included. 7.25 has an exact binary form, so it can be compared for equality.
  for (const Case& c : std::vector<Case>{{0.2f, 0.5f}, {45.0f, 30.0f}, {7.25f, 7.25f}, {-3.0f, 0.5f}}) {
    VideoScene scene;
    scene.setPath({0, 1}, {3.0f, 3.0f});
    scene.dispatch(action(kActionVideoDuration, c.x, 0.0f, 0));
    EXPECT_EQ(scene.app->uiState.pathSeconds[0], c.stored) << c.x;
    EXPECT_EQ(scene.app->uiState.pathSeconds[1], 3.0f);
  }
  VideoScene scene;
  scene.setPath({0, 1}, {3.0f, 3.0f});
  // Index 2 is one past the last stop, so the action is dropped without a log line.
  EXPECT_EQ(scene.dispatch(action(kActionVideoDuration, 5.0f, 0.0f, 2)), "");
  // A stop's seconds are those of the transition to the next stop: the last one's count for nothing.
  EXPECT_EQ(scene.dispatch(action(kActionVideoDuration, 5.0f, 0.0f, 0)),
            "PLAYER VIDEO PATH time cameras=2 seconds=5 path=Lobby(5s),Garden\n");
  // The total is 3 + 2.5 = 5.5 seconds; the third stop's 3 seconds stay stored but are not added.
  scene.setPath({0, 1, 2}, {3.0f, 3.0f, 3.0f});
  EXPECT_EQ(scene.dispatch(action(kActionVideoDuration, 2.5f, 0.0f, 1)),
            "PLAYER VIDEO PATH time cameras=3 seconds=5.5 path=Lobby(3s),Garden(2.5s),Roof\n");
}

TEST(CameraPathActions, Preview) {
  VideoScene scene;
  scene.setPath({2}, {3.0f});
  // Amount 1 asks for a start and 0 for a stop; without an amount, as below, the action toggles.
  // One stop has nowhere to move to, so the start is refused with a message.
  scene.dispatch(action(kActionVideoPlay, 0.0f, 0.0f, 1));
  EXPECT_FALSE(scene.app->previewPlaying);
  EXPECT_EQ(scene.app->uiState.videoMessage, "Add at least two cameras to the path.");

  // Only the first stop's 4 seconds make up the playing time, though the timeline holds a shot for
  // each of the two stops.
  scene.setPath({2, 0}, {4.0f, 3.0f});
  const std::string log = scene.dispatch(action(kActionVideoPlay));
  EXPECT_TRUE(scene.app->previewPlaying);
  EXPECT_TRUE(scene.app->uiState.previewShown);
  EXPECT_TRUE(scene.app->uiState.videoMessage.empty());
  EXPECT_EQ(scene.app->uiState.currentStrip, 2) << "the first stop's camera is selected";
  EXPECT_EQ(scene.app->previewTimeline.shots.size(), 2u);
  EXPECT_TRUE(contains(log, "PLAYER VIDEO PLAY seconds=4\n")) << log;

  // Amount 1 while playing starts again from the beginning.
  scene.app->previewSeconds = 2.0;
  scene.dispatch(action(kActionVideoPlay, 0.0f, 0.0f, 1));
  EXPECT_TRUE(scene.app->previewPlaying);
  EXPECT_EQ(scene.app->previewSeconds, 0.0);

  // The playing time is set by hand, so the logged end time does not depend on a clock.
  scene.app->previewSeconds = 1.25;
  EXPECT_EQ(scene.dispatch(action(kActionVideoPlay)), "PLAYER VIDEO PLAY END at=1.25 reason=stop\n");
  EXPECT_FALSE(scene.app->previewPlaying);
  EXPECT_FALSE(scene.app->uiState.previewShown);
  EXPECT_EQ(scene.dispatch(action(kActionVideoPlay, 0.0f, 0.0f, 0)), "") << "stopping a stopped preview";

  // Any change of the path ends it.
  scene.dispatch(action(kActionVideoPlay, 0.0f, 0.0f, 1));
  // The edited stop is the last one, whose seconds do not count, and the preview ends all the
  // same. Searching backwards from position 0 makes this a prefix test: the end of the preview
  // must be logged before the path change.
  scene.app->previewSeconds = 0.5;
  EXPECT_EQ(scene.dispatch(action(kActionVideoDuration, 2.0f, 0.0f, 1)).rfind(
                "PLAYER VIDEO PLAY END at=0.5 reason=path changed\nPLAYER VIDEO PATH time ", 0),
            0u);
}

// The preview moves the camera along the path and ends with it.
TEST(CameraPathActions, PreviewPlaysToTheEndOfThePath) {
  // The transition from stop 0 to stop 2 lasts 4 seconds. Different fields of view at its ends let
  // the test see that the lens is blended along with the direction.
  VideoScene scene;
  scene.app->project.cameras[0].fieldOfView = 40.0f;
  scene.app->project.cameras[2].fieldOfView = 60.0f;
  scene.setPath({0, 2}, {4.0f, 3.0f});
  scene.dispatch(action(kActionVideoPlay, 0.0f, 0.0f, 1));
  // The camera eases out of the first view, moves through the middle and eases into the last.
  float azimuth = 0.0f;
  float fieldOfView = 40.0f;
  // Seven half-second steps reach 3.5 seconds, still short of the end at 4. The strict comparisons
  // require each step to advance both values without reaching the last view; an eighth step would
  // end the preview.
  for (int step = 1; step <= 7; ++step) {
    scene.app->stepPathPlayback(0.5);
    EXPECT_GT(scene.app->camera().azimuth, azimuth) << step;
    EXPECT_LT(scene.app->camera().azimuth, 0.2f) << step;
    EXPECT_GT(scene.app->lighting.fieldOfView, fieldOfView) << step;
    EXPECT_LT(scene.app->lighting.fieldOfView, 60.0f) << step;
    azimuth = scene.app->camera().azimuth;
    fieldOfView = scene.app->lighting.fieldOfView;
  }
  EXPECT_TRUE(scene.app->previewPlaying);
  // The step is called directly rather than through dispatch, so its output has to be captured
  // here.
  testsupport::StdoutCapture capture;
  // The playing time goes from 3.5 to 4.5, past the end at 4. The log reports the overshot time,
  // while the camera stops exactly at the last view.
  scene.app->stepPathPlayback(1.0);
  EXPECT_EQ(capture.text(), "PLAYER VIDEO PLAY END at=4.5 reason=end\n");
  EXPECT_FALSE(scene.app->previewPlaying);
  EXPECT_FLOAT_EQ(scene.app->camera().azimuth, 0.2f);
  EXPECT_FLOAT_EQ(scene.app->lighting.fieldOfView, 60.0f);
  scene.app->stepPathPlayback(1.0);
  EXPECT_EQ(scene.app->previewSeconds, 4.5) << "a stopped preview stands still";
}

// While an export runs, the path step places the camera of the export's frame: frame n at n / fps,
// the last at the end time; it leaves the camera alone while the frame's samples accumulate.
TEST(CameraPathActions, TheExportPlacesTheCameraOfItsFrame) {
  VideoScene scene;
  scene.setPath({0, 2}, {3.0f, 3.0f});
  // The mere presence of this state switches the path step from preview to export. It is filled by
  // hand, so the test chooses the frame and the wait itself.
  scene.app->videoExport = std::make_unique<VideoExportState>();
  VideoExportState& exportState = *scene.app->videoExport;
  exportState.timeline = scene.app->buildCameraPathTimeline();
  // Both ends of the path are drawn: 3 seconds at 30 frames per second give frames 0 to 90, which
  // is 91.
  ASSERT_EQ(scene.app->pathFrameCount(exportState.timeline), 91);
  exportState.frame = 45;
  // The camera's time comes from the frame number, 45 / 30 = 1.5 seconds; the elapsed 0.04 plays
  // no part, so the video does not depend on drawing speed.
  scene.app->stepPathPlayback(0.04);
  const ShotView middle = evaluateTimelineCamera(exportState.timeline, 1.5).view;
  EXPECT_EQ(scene.app->camera().azimuth, middle.azimuth);
  EXPECT_EQ(scene.app->camera().eye, middle.eye);
  exportState.frame = 90;
  // While waits is above 0 the camera must not move, even though the frame number is already 90;
  // otherwise samples of different views would mix in one picture.
  exportState.waits = 3;
  scene.app->stepPathPlayback(0.04);
  EXPECT_EQ(scene.app->camera().azimuth, middle.azimuth) << "waiting for samples, the camera stays";
  exportState.waits = 0;
  scene.app->stepPathPlayback(0.04);
  EXPECT_EQ(scene.app->camera().azimuth, 0.2f) << "the last frame shows the last camera";
  EXPECT_FALSE(scene.app->previewPlaying);
}

TEST(CameraPathActions, ClosingThePanelEndsThePreviewFirst) {
  VideoScene scene;
  scene.setPath({0, 1}, {3.0f, 3.0f});
  EXPECT_EQ(scene.dispatch(action(kActionVideo)), "PLAYER VIDEO PANEL open\n");
  scene.dispatch(action(kActionVideoPlay, 0.0f, 0.0f, 1));
  scene.app->previewSeconds = 2.0;
  // The preview's end must be logged before the panel's closing, and it reports the time reached
  // at that moment.
  EXPECT_EQ(scene.dispatch(action(kActionVideo, 0.0f, 0.0f, 0)),
            "PLAYER VIDEO PLAY END at=2 reason=closed\nPLAYER VIDEO PANEL closed\n");
  EXPECT_FALSE(scene.app->uiState.videoPanelOpen);
  EXPECT_FALSE(scene.app->previewPlaying);
}

TEST(CameraPathActions, PanelAddPlayAndExportNeedAShownScene) {
  VideoScene scene;
  // The path set next has two valid stops, so the mode alone can be the reason for the refusals
  // below.
  scene.app->uiState.mode = kUiModeLoading;
  scene.setPath({0, 1}, {3.0f, 3.0f});
  EXPECT_EQ(scene.dispatch(action(kActionVideo, 0.0f, 0.0f, 1)), "");
  EXPECT_EQ(scene.dispatch(scene.add(2)), "");
  EXPECT_EQ(scene.dispatch(action(kActionVideoPlay, 0.0f, 0.0f, 1)), "");
  EXPECT_FALSE(scene.app->uiState.videoPanelOpen);
  EXPECT_FALSE(scene.app->previewPlaying);
  // The list edits work in every mode.
  scene.dispatch(action(kActionVideoRemove, 0.0f, 0.0f, 0));
  // This also proves the refused add left the path alone: had it been taken, camera 2 would follow
  // camera 1 here.
  EXPECT_EQ(scene.app->uiState.pathCameras, (std::vector<std::int32_t>{1}));
}

TEST(CameraPathActions, ExportNeedsTwoStops) {
  VideoScene scene;
  scene.setPath({0}, {3.0f});
  scene.dispatch(action(kActionVideoExport, 64.0f, 0.0f, -1, "path.mp4"));
  EXPECT_EQ(scene.app->uiState.videoMessage, "Add at least two cameras to the path.");
  EXPECT_FALSE(scene.app->videoExport);

  scene.setPath({0, 1}, {3.0f, 3.0f});
  // No step runs between the start of the preview and the export, so the preview ends at 0. Both
  // drive the same camera, and the export ends the preview first.
  scene.dispatch(action(kActionVideoPlay, 0.0f, 0.0f, 1));
  EXPECT_TRUE(contains(scene.dispatch(action(kActionVideoExport, 64.0f, 0.0f, -1, "path.mp4")),
                       "PLAYER VIDEO PLAY END at=0 reason=export\n"));
}

TEST(CameraPathActions, TimelineOfThePath) {
  VideoScene scene;
  // Position 7 has no camera, so its stop drops out together with its 9 seconds. The 0.2 and 45
  // bypassed the action's limits, which shows that building the timeline applies the range of 0.5
  // to 30 again.
  scene.setPath({1, 7, 3, 0}, {0.2f, 9.0f, 45.0f, 6.0f});
  const Timeline timeline = scene.app->buildCameraPathTimeline();
  ASSERT_EQ(timeline.shots.size(), 3u) << "a stop without a strip position is left out";
  EXPECT_EQ(timeline.shots[0].name, "Garden");
  EXPECT_EQ(timeline.shots[1].name, "Cellar");
  EXPECT_EQ(timeline.shots[0].duration, 0.5);
  EXPECT_EQ(timeline.shots[1].duration, 30.0);
  // 0.5 + 30 = 30.5 seconds, without the last stop's 6; at 30 frames per second that is frame 915.
  EXPECT_DOUBLE_EQ(timelineDurationSeconds(timeline), 30.5);
  EXPECT_EQ(timeline.endFrame, 915);
  EXPECT_FLOAT_EQ(timeline.shots[1].view.azimuth, 0.3f);
  EXPECT_TRUE(contains(scene.dispatch(action(kActionVideoClear)), "clear"));

  // Two cameras of 3 seconds: the path ends at 3 s, frame 90.
  scene.setPath({0, 1}, {3.0f, 3.0f});
  const Timeline two = scene.app->buildCameraPathTimeline();
  EXPECT_EQ(timelineDurationSeconds(two), 3.0);
  EXPECT_EQ(two.endFrame, 90);
  EXPECT_EQ(scene.app->pathFrameCount(two), 91);
  scene.setPath({0}, {3.0f});
  // The count is 0 rather than the single frame that the rule of last frame plus one would give.
  EXPECT_EQ(scene.app->pathFrameCount(scene.app->buildCameraPathTimeline()), 0) << "one camera does not move";
  EXPECT_EQ(timelineDurationSeconds(Timeline{}), 0.0);
}

}  // namespace

}  // namespace camera_path_actions_test
