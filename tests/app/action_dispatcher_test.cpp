// The action dispatcher: its gates (package features, a running export, the camera-path preview,
// the first free navigation) and the handlers of the kinds other than the camera path.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "animation/video_export_state.h"
#include "app/dispatcher_fixture.h"
#include "platform/clock.h"
#include "platform/ui_message_box.h"

namespace action_dispatcher_test {

namespace {

using dispatcher_test::action;
using dispatcher_test::ShownScene;
using namespace player;

// Sends single actions through a ShownScene and compares the log text that dispatch returns with
// the application state it leaves behind. A test first puts the state a gate looks at straight
// into scene.app, such as the feature flags, a videoExport, previewPlaying or the interface mode,
// then dispatches and reads the same object back. Loops over cases build a new scene for each
// case, so one action's effects cannot hide or cause another's. Scenes start with the optional
// features off, which is why tests of such a kind switch its flag on before they dispatch.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every kind that needs a package feature is refused with one log line while the feature is off,
// and changes nothing; with all features on the same actions go through.
TEST(ActionDispatcher, FeatureGate) {
  // One refused action. The amount and text are chosen per kind, while x = 50 and y = 30 are the
  // same for all of them.
  struct Case {
    std::int32_t kind;
    std::int32_t amount;
    std::string text;
  };
  const std::vector<Case> cases = {
      {kActionSaveView, -1, "Mine"},  {kActionRenameView, 3, "New"}, {kActionDeleteView, 3, ""},
      {kActionExportViews, -1, ""},   {kActionFocalLength, -1, ""},  {kActionVerticalCorrection, 1, ""},
      {kActionVideo, 1, ""},          {kActionVideoAdd, 0, ""},      {kActionVideoRemove, 0, ""},
      {kActionVideoMove, 0, ""},      {kActionVideoDuration, 0, ""}, {kActionVideoClear, -1, ""},
      {kActionVideoPlay, 1, ""},      {kActionVideoExport, -1, ""},  {kActionVideoCancel, -1, ""},
      {kActionSun, 0, ""},
  };
  for (const Case& c : cases) {
    ShownScene scene;
    // A path of two cameras gives the path kinds something to add to, remove from or clear, so the
    // size check below would notice an edit that got past the gate.
    scene.app->uiState.pathCameras = {0, 1};
    scene.app->uiState.pathSeconds = {3.0f, 3.0f};
    scene.app->lighting.lensShiftX = 0.25f;
    const LightingSettings before = scene.app->lighting;
    const std::string log = scene.dispatch(action(c.kind, 50.0f, 30.0f, c.amount, c.text));
    // Full equality, not a search, so a handler that ran after the refusal and logged a line of
    // its own would fail here too.
    EXPECT_EQ(log, std::string("PLAYER FEATURE OFF ") + inputActionName(c.kind) + "\n") << c.kind;
    // The action carries x = 50, which as a focal length would turn the starting 45 degrees into
    // about 39.6, so an unchanged field of view means the handler did not run.
    EXPECT_EQ(scene.app->lighting.fieldOfView, before.fieldOfView) << c.kind;
    EXPECT_EQ(scene.app->lighting.sunAzimuth, before.sunAzimuth) << c.kind;
    EXPECT_EQ(scene.app->lighting.autoVertical, before.autoVertical) << c.kind;
    EXPECT_EQ(scene.app->project.cameras.size(), 3u) << c.kind;
    EXPECT_EQ(scene.app->uiState.pathCameras.size(), 2u) << c.kind;
    EXPECT_FALSE(scene.app->uiState.videoPanelOpen) << c.kind;
  }

  ShownScene scene;
  scene.app->playerFeatures = PlayerFeatures{true, true, true, true, true};
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means the
  // log starts with this prefix. The values after it are left to the FocalLength test.
  EXPECT_EQ(scene.dispatch(action(kActionFocalLength, 50.0f)).rfind("PLAYER FOCAL mm=", 0), 0u);
  EXPECT_EQ(scene.dispatch(action(kActionVideo, 0, 0, 1)), "PLAYER VIDEO PANEL open\n");
}

// Video-cancel is one of the kinds the export gate lets through, but the feature gate still
// applies to it. With the feature off the export must survive the action; with it on, the same
// action ends the export and empties the pointer.
TEST(ActionDispatcher, VideoCancelIsRefusedWithoutTheVideoFeatureEvenDuringAnExport) {
  ShownScene scene;
  // A default-constructed state is enough, because the gates treat a non-null videoExport as a
  // running export. No frames need to be rendered.
  scene.app->videoExport = std::make_unique<VideoExportState>();
  EXPECT_EQ(scene.dispatch(action(kActionVideoCancel)), "PLAYER FEATURE OFF video-cancel\n");
  EXPECT_TRUE(scene.app->videoExport);

  scene.app->playerFeatures.video = true;
  scene.dispatch(action(kActionVideoCancel));
  EXPECT_FALSE(scene.app->videoExport);
}

// While an export runs only full screen, help, strip, video-cancel and quit go on; navigation stops
// silently and every other kind shows the panel message.
TEST(ActionDispatcher, ExportGate) {
  // The three escaped bytes are the UTF-8 form of the ellipsis character. The space after them
  // also ends the last hex escape, which would otherwise take in any hex digit that followed.
  const std::string message = "Exporting video\xE2\x80\xA6 Cancel the export to change the view.";
  // The range takes in -1 and 36, which KindsOutsideTheTableDoNothing treats as unknown kinds. The
  // gate judges them by number alone: -1 stops silently like navigation, while 36 gets the
  // message.
  for (std::int32_t kind = -1; kind <= 36; ++kind) {
    ShownScene scene;
    scene.app->playerFeatures = PlayerFeatures{true, true, true, true, true};
    scene.app->videoExport = std::make_unique<VideoExportState>();
    const CameraState camera = scene.app->camera();
    const float speed = scene.app->navigation.speedFactor;
    // Open gets a path so that slipping past the gate would show up as a filled pendingOpen,
    // checked below.
    scene.dispatch(action(kind, 2.0f, 1.0f, 1, kind == kActionOpen ? "elsewhere.halvane" : ""));
    const bool passes = kind == kActionFullscreen || kind == kActionHelp || kind == kActionStrip ||
                        kind == kActionVideoCancel || kind == kActionQuit;
    if (passes) {
      // Cancelling and quitting end the export with their reason in the message line.
      const std::string reason = kind == kActionVideoCancel ? "Video export canceled. Nothing was saved."
                                 : kind == kActionQuit       ? "Halvane Player closed during the export."
                                                             : "";
      EXPECT_EQ(scene.app->uiState.videoMessage, reason) << kind;
      continue;
    }
    // The comparison relies on the numeric order of the kinds: those up to and including
    // kActionFly are the navigation that stops silently. A new kind inserted before kActionFly
    // would fall into the silent group.
    EXPECT_EQ(scene.app->uiState.videoMessage, kind > kActionFly ? message : std::string()) << kind;
    EXPECT_EQ(scene.app->camera(), camera) << kind;
    EXPECT_EQ(scene.app->navigation.speedFactor, speed) << kind;
    EXPECT_TRUE(scene.app->pendingOpen.empty()) << kind;
    EXPECT_TRUE(scene.app->running) << kind;
    EXPECT_TRUE(scene.app->videoExport) << kind;
  }

  // The loop checks only the message of the kinds that pass. Here strip and help are seen to take
  // effect while the export is present, and with the optional features left off.
  ShownScene scene;
  scene.app->videoExport = std::make_unique<VideoExportState>();
  scene.dispatch(action(kActionStrip, 0, 0, 0));
  scene.dispatch(action(kActionHelp, 0, 0, 1));
  EXPECT_FALSE(scene.app->uiState.stripVisible);
  EXPECT_TRUE(scene.app->uiState.helpVisible);
}

// Navigation ends a playing preview with the reason "navigation" and then goes on; other kinds leave
// it playing.
TEST(ActionDispatcher, PreviewGate) {
  for (std::int32_t kind = 0; kind <= kActionQuit; ++kind) {
    ShownScene scene;
    scene.app->playerFeatures = PlayerFeatures{true, true, true, true, true};
    scene.app->previewPlaying = true;
    scene.app->uiState.previewShown = true;
    // This time comes back as at=1.5 in the expected log line, so the end of the preview has to be
    // logged with the position it had reached.
    scene.app->previewSeconds = 1.5;
    const std::string log = scene.dispatch(action(kind, 1.0f, 1.0f, 1));
    // Besides the kinds up to kActionFly, five later ones change the view and so count as
    // navigation: home, camera, step-camera, walk and focal length.
    const bool ends = kind <= kActionFly || kind == kActionHome || kind == kActionCamera ||
                      kind == kActionStepCamera || kind == kActionWalk || kind == kActionFocalLength;
    EXPECT_EQ(contains(log, "PLAYER VIDEO PLAY END at=1.5 reason=navigation\n"), ends) << kind << log;
    // (Path edits end the preview on their own account.)
    if (kind < kActionVideo || kind == kActionSun) {
      // Kinds from kActionVideo on, except the sun, are left out here because they may stop the
      // preview for a reason other than navigation. For the rest, playing must stop exactly when
      // the navigation reason was logged.
      EXPECT_EQ(scene.app->previewPlaying, !ends) << kind;
    }
  }

  ShownScene scene;
  scene.app->previewPlaying = true;
  scene.dispatch(action(kActionOrbit, 10.0f, 0.0f));
  EXPECT_NE(scene.app->camera(), CameraState{}) << "the orbit still moves the camera";
}

// A camera selected from the project keeps its lens shift until the first free navigation.
TEST(ActionDispatcher, FirstFreeNavigationRemovesTheLensShift) {
  // The field frees says whether the action counts as free navigation and so must drop the lens
  // shift.
  struct Case {
    std::int32_t kind;
    std::int32_t amount;
    bool frees;
  };
  // Walk is listed with three amounts. 1 switches it on and -1 toggles it on from its off state,
  // and both free the view; 0 switches it off and leaves the shift alone. Pan and dolly keep the
  // shift as well.
  const std::vector<Case> cases = {
      {kActionOrbit, -1, true}, {kActionLook, -1, true},  {kActionFly, -1, true},  {kActionWalk, 1, true},
      {kActionWalk, -1, true},  {kActionWalk, 0, false},  {kActionPan, -1, false}, {kActionDolly, -1, false},
  };
  for (const Case& c : cases) {
    ShownScene scene;
    // Selecting a camera clears freeViewStarted, which arms the one-time removal. The shift is set
    // afterwards, so it stands for the one the selected camera would have brought.
    scene.dispatch(action(kActionCamera, 0, 0, 1));
    ASSERT_FALSE(scene.app->freeViewStarted);
    scene.app->lighting.lensShiftX = 0.25f;
    scene.app->lighting.lensShiftY = -0.5f;
    const std::string log = scene.dispatch(action(c.kind, 1.0f, 1.0f, c.amount));
    EXPECT_EQ(scene.app->freeViewStarted, c.frees) << c.kind;
    // 0.25 and -0.5 are exact in binary floating point, so they print in this short form and the
    // text can be compared as it stands.
    EXPECT_EQ(contains(log, std::string("PLAYER FREE VIEW lens_shift=0.25,-0.5 -> 0 reason=") +
                                inputActionName(c.kind) + "\n"),
              c.frees)
        << log;
    EXPECT_EQ(scene.app->lighting.lensShiftX, c.frees ? 0.0f : 0.25f) << c.kind;
    EXPECT_EQ(scene.app->lighting.lensShiftY, c.frees ? 0.0f : -0.5f) << c.kind;
  }

  // Neither during an export nor on a hidden scene; and only once per camera selection.
  ShownScene scene;
  // The flag is cleared by hand, so the orbit under kUiModeLoading has something to set. It must
  // stay false, because an action refused for a hidden scene must not use up the first navigation.
  scene.app->freeViewStarted = false;
  scene.app->lighting.lensShiftX = 0.25f;
  scene.app->uiState.mode = kUiModeLoading;
  scene.dispatch(action(kActionOrbit, 1.0f, 1.0f));
  EXPECT_FALSE(scene.app->freeViewStarted);
  scene.app->uiState.mode = kUiModeScene;
  scene.dispatch(action(kActionOrbit, 1.0f, 1.0f));
  EXPECT_TRUE(scene.app->freeViewStarted);
  // A shift put in after the view was freed stays, since freeViewStarted is already true. The
  // empty log and the unchanged 0.25 show that the removal does not run a second time.
  scene.app->lighting.lensShiftX = 0.25f;
  EXPECT_EQ(scene.dispatch(action(kActionOrbit, 1.0f, 1.0f)), "");
  EXPECT_EQ(scene.app->lighting.lensShiftX, 0.25f);
}

// The line describes the state before the orbit is applied: it reports explicit=1, although an
// orbit clears explicitVectors, as NavigationMovesTheCameraOfTheNextFrame checks. An orbit of zero
// distance is enough to write it.
TEST(ActionDispatcher, NavigationLogOfOrbits) {
  ShownScene scene;
  scene.app->navigation.navigationLog = true;
  // These two give the aspect in the line, 1280 / 720 = 1.77778.
  scene.app->renderWidth = 1280;
  scene.app->renderHeight = 720;
  scene.app->lighting.lensShiftX = 0.5f;
  scene.app->camera().roll = 0.25f;
  scene.app->camera().elevation = 0.5f;
  scene.app->camera().explicitVectors = true;
  const std::string log = scene.dispatch(action(kActionOrbit, 0.0f, 0.0f));
  EXPECT_EQ(log.rfind("PLAYER NAV ORBIT fov=45 aspect=1.77778 render=0x0 shift=0.5,0 auto_vertical=0 roll=0.25 "
                      "elevation=0.5 explicit=1\n",
                      0),
            0u)
      << log;
  scene.app->navigation.navigationLog = false;
  EXPECT_FALSE(contains(scene.dispatch(action(kActionOrbit, 0.0f, 0.0f)), "PLAYER NAV"));
}

// The wheel in walk mode sets the walking speed by 1.25 per notch, within 0.001..1000, and persists it.
TEST(ActionDispatcher, WheelInWalkModeChangesTheSpeed) {
  ShownScene scene;
  scene.app->navigation.walkMode = true;
  const float distance = scene.app->camera().distance;
  // Two notches multiply the speed by 1.25 * 1.25 = 1.5625, starting from 1. The distance compared
  // below must not move, because in walk mode the wheel no longer dollies.
  scene.dispatch(action(kActionDolly, 2.0f));
  EXPECT_FLOAT_EQ(scene.app->navigation.speedFactor, 1.5625f);
  EXPECT_EQ(scene.app->camera().distance, distance);
  EXPECT_EQ(scene.setting(setting::kNavigationSpeedFactor), "1.5625");

  // One notch up would give 1250, which is held at 1000. The setting receives the limited value,
  // not the computed one.
  scene.app->navigation.speedFactor = 1000.0f;
  scene.dispatch(action(kActionDolly, 1.0f));
  EXPECT_EQ(scene.app->navigation.speedFactor, 1000.0f);
  EXPECT_EQ(scene.setting(setting::kNavigationSpeedFactor), "1000");

  // One notch down would give 0.001 / 1.25 = 0.0008, which is held at 0.001. Exact equality works
  // because limiting returns the bound itself.
  scene.app->navigation.speedFactor = 0.001f;
  scene.dispatch(action(kActionDolly, -1.0f));
  EXPECT_EQ(scene.app->navigation.speedFactor, 0.001f);
  EXPECT_EQ(scene.setting(setting::kNavigationSpeedFactor), "0.001");
}

// In a 360 view the wheel changes panoramaFieldOfView and leaves the camera alone. Positive
// notches narrow the field down to 30 and negative ones widen it up to 110; the jumps of 20 and
// -30 notches are large enough to run into both limits.
TEST(ActionDispatcher, WheelInA360ViewNarrowsTheLookAroundField) {
  ShownScene scene;
  scene.app->panoramaViewing = true;
  const CameraState camera = scene.app->camera();
  scene.dispatch(action(kActionDolly, 2.0f));
  EXPECT_EQ(scene.app->panoramaFieldOfView, 70.0f);
  scene.dispatch(action(kActionDolly, 20.0f));
  EXPECT_EQ(scene.app->panoramaFieldOfView, 30.0f);
  scene.dispatch(action(kActionDolly, -30.0f));
  EXPECT_EQ(scene.app->panoramaFieldOfView, 110.0f);
  EXPECT_EQ(scene.app->camera(), camera);

  // Pan and fly do nothing there; orbit turns the view about the eye.
  scene.dispatch(action(kActionPan, 30.0f, 10.0f));
  EXPECT_EQ(scene.app->camera(), camera);
  scene.dispatch(action(kActionOrbit, 30.0f, 0.0f));
  // 30 units turn the azimuth by 30 * 0.004 = 0.12. That is the rate look has in an ordinary view,
  // where an orbit turns by 0.006 per unit.
  EXPECT_FLOAT_EQ(scene.app->camera().azimuth, camera.azimuth - 30.0f * 0.004f);
}

// Orbit, look, pan and fly move the camera the next frame draws, and from then on the camera is taken
// from its orbit even when it came with explicit vectors.
TEST(ActionDispatcher, NavigationMovesTheCameraOfTheNextFrame) {
  // Besides the changes of the angles, focusMoves tells whether the action shifts the focus point.
  // Orbit turns around the focus and leaves it in place; look, pan and fly carry it along.
  struct Case {
    std::int32_t kind;
    float x, y;
    float azimuth, elevation;  // the changes of the angles
    bool focusMoves;
  };
  // The angles follow from fixed rates per unit: orbit 100 * 0.006 = 0.6 and 50 * 0.006 = 0.3,
  // look 100 * 0.004 = 0.4 and 50 * 0.004 = 0.2. A positive x lowers the azimuth and a positive y
  // raises the elevation.
  const std::vector<Case> cases = {
      {kActionOrbit, 100.0f, 50.0f, -0.6f, 0.3f, false},
      {kActionLook, 100.0f, 50.0f, -0.4f, 0.2f, true},
      {kActionPan, 100.0f, 50.0f, 0.0f, 0.0f, true},
      {kActionFly, 0.0f, 1.0f, 0.0f, 0.0f, true},
  };
  for (const Case& c : cases) {
    ShownScene scene;
    // This is a reference, so it shows the camera after the dispatch, while before is a copy taken
    // once the starting values are set. Making it a copy as well would compare the old state with
    // itself.
    CameraState& camera = scene.app->camera();
    camera.azimuth = 0.5f;
    camera.elevation = 0.1f;
    camera.explicitVectors = true;
    const CameraState before = camera;
    player::InputAction a = action(c.kind, c.x, c.y);
    a.w = 0.5f;  // the fly's seconds
    scene.dispatch(a);
    EXPECT_FALSE(camera.explicitVectors) << c.kind;
    EXPECT_NEAR(camera.azimuth - before.azimuth, c.azimuth, 1e-6f) << c.kind;
    EXPECT_NEAR(camera.elevation - before.elevation, c.elevation, 1e-6f) << c.kind;
    EXPECT_EQ(camera.focus != before.focus, c.focusMoves) << c.kind;
  }

  // In walk mode a fly action is walk input for the next walk step; the camera waits for that step.
  ShownScene scene;
  scene.app->navigation.walkMode = true;
  const CameraState before = scene.app->camera();
  player::InputAction fly = action(kActionFly, 0.5f, 1.0f);
  // For a fly action w carries the seconds, which must arrive unchanged as moveTime; y arrives as
  // moveY.
  fly.w = 0.25f;
  scene.dispatch(fly);
  EXPECT_EQ(scene.app->camera(), before);
  EXPECT_FLOAT_EQ(scene.app->navigation.walkInput.moveY, 1.0f);
  EXPECT_FLOAT_EQ(scene.app->navigation.walkInput.moveTime, 0.25f);
}

// An amount of -1 sets a focal length in millimetres, and 1 is a drag that changes the field of
// view directly. Either way the result is kept between 15 and 100 degrees.
TEST(ActionDispatcher, FocalLength) {
  struct Case {
    float x;
    std::int32_t amount;
    float fov;
  };
  // Set values follow 2 * atan(18 / mm): 18 mm gives 90 degrees and 50 mm gives 39.5978. 0.5 mm
  // would give about 177 and is held at 100; 1000 mm would give about 2 and is held at 15. Drags
  // start from 45 and add 0.15 per unit: 100 gives 60, while -1000 would give -105 and ends at 15.
  const std::vector<Case> cases = {
      {0.5f, -1, 100.0f},       {50.0f, -1, 39.5978f}, {18.0f, -1, 90.0f},
      {1000.0f, -1, 15.0f},     {100.0f, 1, 60.0f},    {-1000.0f, 1, 15.0f},
  };
  for (const Case& c : cases) {
    ShownScene scene;
    scene.app->playerFeatures.focalLength = true;
    const std::string log = scene.dispatch(action(kActionFocalLength, c.x, 0.0f, c.amount));
    EXPECT_NEAR(scene.app->lighting.fieldOfView, c.fov, 1e-3) << c.x;
    // A drag is logged only with the navigation log on.
    EXPECT_EQ(log.rfind("PLAYER FOCAL mm=", 0) == 0, c.amount != 1) << log;
  }

  ShownScene scene;
  scene.app->playerFeatures.focalLength = true;
  EXPECT_EQ(scene.dispatch(action(kActionFocalLength, 18.0f)), "PLAYER FOCAL mm=18 fov=90\n");
  // A cameraProjection of 1 makes the camera parallel. The field of view then has to keep the 90
  // degrees from the line before instead of taking the 39.6 of a 50 mm lens.
  scene.app->lighting.cameraProjection = 1.0f;
  scene.dispatch(action(kActionFocalLength, 50.0f));
  EXPECT_EQ(scene.app->lighting.fieldOfView, 90.0f) << "not for a parallel camera";
}

TEST(ActionDispatcher, CameraSelection) {
  // Two names differ only in case, which shows that names are compared without regard to case and
  // that the search does not end at the first match.
  ShownScene scene({"Lobby", "lobby", "Garden"});
  scene.dispatch(action(kActionCamera, 0, 0, -1, "LOBBY"));
  EXPECT_EQ(scene.app->uiState.currentStrip, 1) << "both match; the second stays selected";

  scene.dispatch(action(kActionCamera, 0, 0, 2));
  EXPECT_EQ(scene.app->uiState.currentStrip, 2);
  // With three cameras the valid indices are 0 to 2, so 3 is the first one out of range.
  scene.dispatch(action(kActionCamera, 0, 0, 3));
  scene.dispatch(action(kActionCamera, 0, 0, -1, "Nowhere"));
  EXPECT_EQ(scene.app->uiState.currentStrip, 2) << "an index or name that matches nothing is ignored";

  // Stepping wraps around; without a current camera +1 gives the first and -1 the last.
  scene.dispatch(action(kActionStepCamera, 0, 0, 1));
  EXPECT_EQ(scene.app->uiState.currentStrip, 0);
  scene.dispatch(action(kActionStepCamera, 0, 0, -1));
  EXPECT_EQ(scene.app->uiState.currentStrip, 2);
  // -1 means that no camera is current. Stepping back from it needs a case of its own: plain
  // wrapping would give (-1 - 1 + 3) % 3 = 1, the middle camera, instead of the last.
  scene.app->uiState.currentStrip = -1;
  scene.dispatch(action(kActionStepCamera, 0, 0, 1));
  EXPECT_EQ(scene.app->uiState.currentStrip, 0);
  scene.app->uiState.currentStrip = -1;
  scene.dispatch(action(kActionStepCamera, 0, 0, -1));
  EXPECT_EQ(scene.app->uiState.currentStrip, 2);

  // Without a shown scene nothing is selected.
  scene.app->uiState.mode = kUiModeError;
  // Index 0 is valid and differs from the current 2, so only the mode can be what stops the
  // selection.
  scene.dispatch(action(kActionCamera, 0, 0, 0));
  EXPECT_EQ(scene.app->uiState.currentStrip, 2);
}

// Home prefers a camera whose name is marked with [Home] and falls back to project.camera when
// there is none. The fallback clears explicitVectors, so the view is taken from the orbit values.
TEST(ActionDispatcher, HomeWithoutAHomeCameraTakesTheProjectCamera) {
  ShownScene scene;
  scene.app->project.camera.azimuth = 1.0f;
  scene.app->project.camera.explicitVectors = true;
  scene.dispatch(action(kActionHome));
  EXPECT_EQ(scene.app->camera().azimuth, 1.0f);
  EXPECT_FALSE(scene.app->camera().explicitVectors);

  ShownScene withHome({"Lobby", "[Home] Entrance"});
  withHome.dispatch(action(kActionHome));
  EXPECT_EQ(withHome.app->uiState.currentStrip, 1);
}

TEST(ActionDispatcher, MoodsByNameOrIndex) {
  ShownScene scene;
  scene.app->openedPackage.emplace();
  // Moods from the manifest count from 1, because index 0 is the published lighting. Evening is
  // therefore 1 and Night 2, and the lookup by name ignores case.
  scene.app->openedPackage->manifest.moods = {{"Evening", "sceneState", "Evening"}, {"Night", "sceneState", "Night"}};
  // A mood is applied on top of the published lighting, so this exposure must turn up in
  // app->lighting once Night is chosen.
  scene.app->publishedLighting.exposure = 2.0f;
  EXPECT_TRUE(contains(scene.dispatch(action(kActionMood, 0, 0, -1, "night")), "PLAYER MOOD index=2 name=Night"));
  EXPECT_EQ(scene.app->uiState.currentMood, 2);
  EXPECT_EQ(scene.app->lighting.exposure, 2.0f);
  scene.dispatch(action(kActionMood, 0, 0, 1));
  EXPECT_EQ(scene.app->uiState.currentMood, 1);
  // An unknown name and an index past the two moods are both dropped without a log line, and
  // Evening stays current.
  EXPECT_EQ(scene.dispatch(action(kActionMood, 0, 0, -1, "Dawn")), "");
  EXPECT_EQ(scene.dispatch(action(kActionMood, 0, 0, 3)), "");
  EXPECT_EQ(scene.app->uiState.currentMood, 1);

  // The mood widget takes the width of its new label.
  scene.app->window = std::make_unique<PlayerWindow>(scene.app->uiState, scene.app->localInput, true);
  // Gives the width of the mood widget's hit region, or -1 if the window has no such region.
  auto moodWidth = [&] {
    for (const player::HitRegion& region : scene.app->window->regions) {
      if (region.id == player::kHitMood) return region.rect.width();
    }
    return -1;
  };
  const int evening = moodWidth();
  scene.dispatch(action(kActionMood, 0, 0, 0));
  const int published = moodWidth();
  EXPECT_GT(published, evening) << "\"Published\" is longer than \"Evening\"";
  // Laying out once more must not change the width, which shows that the mood action had already
  // refreshed the layout by itself.
  scene.app->window->layout();
  EXPECT_EQ(moodWidth(), published);
}

TEST(ActionDispatcher, Sun) {
  // The amount selects how x and y are used. 0 sets both angles, 1 is a drag, 2 adds degrees and 3
  // returns to the baseline. The field logged tells whether a line with the source is expected: a
  // drag writes none, and added degrees are logged for a script but not for the ui.
  struct Case {
    float x;
    float y;
    std::int32_t amount;
    const char* source;
    float azimuth;
    float elevation;
    bool logged;
  };
  // NaN in one coordinate means that this angle is kept. The azimuth wraps into a full turn, so
  // -30 becomes 330 and 400 becomes 40, while the elevation is held within 1 to 89. A drag of 10,
  // 20 takes 10 * 0.3 = 3 off the azimuth and 20 * 0.15 = 3 off the elevation, giving 213.1 and
  // 50.7.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The lighting's sun starts at 216.1, 53.7; the baseline is 10, 20.
  const std::vector<Case> cases = {
      {-30.0f, 40.0f, 0, "script", 330.0f, 40.0f, true},
      {100.0f, 95.0f, 0, "script", 100.0f, 89.0f, true},
      {400.0f, -5.0f, 0, "local", 40.0f, 1.0f, true},
      {nan, 30.0f, 0, "script", 216.1f, 30.0f, true},
      {100.0f, nan, 0, "script", 100.0f, 53.7f, true},
      {10.0f, 20.0f, 1, "local", 213.1f, 50.7f, false},
      {15.0f, 0.0f, 2, "script", 231.1f, 53.7f, true},
      {15.0f, 0.0f, 2, "ui", 231.1f, 53.7f, false},
      {0.0f, 0.0f, 3, "script", 10.0f, 20.0f, true},
  };
  for (const Case& c : cases) {
    ShownScene scene;
    scene.app->playerFeatures.moveSun = true;
    scene.app->openedPackage.emplace();
    scene.app->sunBaselineAzimuth = 10.0f;
    scene.app->sunBaselineElevation = 20.0f;
    const std::string log = scene.dispatch(action(kActionSun, c.x, c.y, c.amount, "", c.source));
    EXPECT_NEAR(scene.app->lighting.sunAzimuth, c.azimuth, 1e-3) << c.x << " " << c.amount;
    EXPECT_NEAR(scene.app->lighting.sunElevation, c.elevation, 1e-3) << c.y << " " << c.amount;
    EXPECT_TRUE(scene.app->sunSettling);
    EXPECT_EQ(contains(log, std::string(" source=") + c.source + "\n"), c.logged) << log;
  }

  ShownScene scene;
  scene.app->playerFeatures.moveSun = true;
  scene.app->openedPackage.emplace();
  EXPECT_EQ(scene.dispatch(action(kActionSun, -30.0f, 95.0f, 0)), "PLAYER SUN azimuth=330 elevation=89 source=script\n");
  // The flag is cleared by hand so that the next check can tell whether a repeat of the same
  // position sets it again.
  scene.app->sunSettling = false;
  EXPECT_EQ(scene.dispatch(action(kActionSun, 330.0f, 89.0f, 0)), "") << "no change, nothing happens";
  EXPECT_FALSE(scene.app->sunSettling);
  // 4 is not one of the known amounts, so the action is ignored.
  EXPECT_EQ(scene.dispatch(action(kActionSun, 10.0f, 10.0f, 4)), "");
  // A sun that does not shine cannot be moved.
  scene.app->lighting.sunIntensity = 0.0f;
  scene.dispatch(action(kActionSun, 10.0f, 10.0f, 0));
  EXPECT_EQ(scene.app->lighting.sunAzimuth, 330.0f);
}

// The switches share one rule for the amount: negative toggles, 1 switches on and other values
// switch off. The action helper's default amount is negative, so a call without one is a toggle,
// and the order of the calls matters because each builds on the state before it.
TEST(ActionDispatcher, SwitchesOfTheWindowAndTheView) {
  ShownScene scene;
  scene.app->window = std::make_unique<PlayerWindow>(scene.app->uiState, scene.app->localInput, true);
  scene.app->playerFeatures.verticalCorrection = true;

  scene.dispatch(action(kActionStrip));
  EXPECT_FALSE(scene.app->uiState.stripVisible);
  scene.dispatch(action(kActionStrip, 0, 0, 1));
  EXPECT_TRUE(scene.app->uiState.stripVisible);
  scene.dispatch(action(kActionStrip, 0, 0, 2));
  EXPECT_FALSE(scene.app->uiState.stripVisible) << "any amount but 1 and negatives switches off";

  scene.dispatch(action(kActionHelp));
  EXPECT_TRUE(scene.app->uiState.helpVisible);
  scene.dispatch(action(kActionHelp, 0, 0, 0));
  EXPECT_FALSE(scene.app->uiState.helpVisible);

  scene.dispatch(action(kActionFullscreen, 0, 0, 1));
  EXPECT_TRUE(scene.app->uiState.fullscreen);
  scene.dispatch(action(kActionFullscreen));
  EXPECT_FALSE(scene.app->uiState.fullscreen);

  EXPECT_EQ(scene.dispatch(action(kActionVerticalCorrection)), "PLAYER VERTICAL on\n");
  EXPECT_EQ(scene.app->lighting.autoVertical, 1.0f);
  EXPECT_EQ(scene.app->uiState.statusLine, "Vertical correction on: verticals stay vertical");
  // The hold time must lie in the future, so that the message has time to be seen before the
  // status line is used for something else.
  EXPECT_GT(scene.app->statusHoldUntil, platform::steadyNow());
  EXPECT_EQ(scene.dispatch(action(kActionVerticalCorrection)), "PLAYER VERTICAL off\n");
  EXPECT_EQ(scene.app->uiState.statusLine, "Vertical correction off");

  scene.app->panoramaViewing = true;
  scene.dispatch(action(kActionWalk, 0, 0, 1));
  EXPECT_EQ(scene.app->uiState.statusLine, "Walk mode is not available in a 360 view");
  // The request is refused outright and not kept as pending, so walk mode cannot start later on
  // its own.
  EXPECT_FALSE(scene.app->navigation.walkPending);
}

TEST(ActionDispatcher, EyeHeightIsClampedAndPersisted) {
  ShownScene scene;
  EXPECT_EQ(scene.dispatch(action(kActionEyeHeight, 1.8f)), "PLAYER WALK eye_height=1.8\n");
  EXPECT_EQ(scene.setting(setting::kWalkEyeHeight), "1.8");
  scene.dispatch(action(kActionEyeHeight, 5.0f));
  EXPECT_EQ(scene.app->navigation.character.eyeHeight, 3.0f);
  scene.dispatch(action(kActionEyeHeight, 0.1234f));
  EXPECT_EQ(scene.app->navigation.character.eyeHeight, 0.3f);
  EXPECT_EQ(scene.setting(setting::kWalkEyeHeight), "0.3");
}

// A quality change goes to player.ini and the log; a resolution equal to the current one does
// nothing at all.
TEST(ActionDispatcher, QualityPersistsAndTheSameResolutionDoesNothing) {
  ShownScene scene;
  EXPECT_TRUE(contains(scene.dispatch(action(kActionQuality, 0, 0, 2)), "PLAYER QUALITY quality\n"));
  EXPECT_EQ(scene.app->quality, 2);
  EXPECT_EQ(scene.setting(setting::kQuality), "quality");
  scene.dispatch(action(kActionQuality, 0, 0, 0));
  EXPECT_EQ(scene.setting(setting::kQuality), "performance");

  scene.app->renderWidth = 1280;
  scene.app->renderHeight = 720;
  EXPECT_EQ(scene.dispatch(action(kActionResolution, 1280.0f, 720.0f)), "");
  // The setting is still absent, so the handler returned before it saved anything and did not
  // merely write the same value again.
  EXPECT_EQ(scene.setting(setting::kResolution), "<unset>");
}

// The dispatch only records the path in pendingOpen. The package is not opened inside the handler,
// so the current scene is not replaced while an action is still being worked on.
TEST(ActionDispatcher, OpenWithAPathWaitsForTheNextTurn) {
  ShownScene scene;
  scene.dispatch(action(kActionOpen, 0, 0, -1, "/somewhere/else.halvane"));
  EXPECT_EQ(scene.app->pendingOpen, "/somewhere/else.halvane");
  EXPECT_TRUE(scene.app->running);
}

TEST(ActionDispatcher, ScreenshotOfTheShownImage) {
  ShownScene scene;
  scene.app->renderer = std::make_unique<Renderer>(32u, 18u);
  // The test does not create the shots folder itself; saving has to cope with a target folder that
  // may not exist yet.
  const std::filesystem::path file = scene.folder / "shots" / "one.png";
  const std::string log = scene.dispatch(action(kActionScreenshot, 0, 0, -1, file.string()));
  EXPECT_TRUE(std::filesystem::is_regular_file(file)) << log;
  // The status line shows the file name alone, without its folder.
  EXPECT_EQ(scene.app->uiState.statusLine, "Screenshot saved: one.png");

  // Without a renderer nothing is written.
  scene.app->renderer.reset();
  const std::filesystem::path none = scene.folder / "shots" / "two.png";
  scene.dispatch(action(kActionScreenshot, 0, 0, -1, none.string()));
  EXPECT_FALSE(std::filesystem::exists(none));
}

TEST(ActionDispatcher, QuitAndTheExportPrompt) {
  {
    ShownScene scene;
    // With no export running, a local quit goes through at once and no answer has to be scripted.
    scene.dispatch(action(kActionQuit, 0, 0, -1, "", "local"));
    EXPECT_FALSE(scene.app->running);
  }
  {
    // The user keeps exporting: the action is dropped.
    ShownScene scene;
    scene.app->videoExport = std::make_unique<VideoExportState>();
    // The answer must be in place before the dispatch, because a local quit during an export asks
    // the user within that call. Answer 2 is the choice to keep exporting.
    platform::ui::scriptMessageBoxAnswers({2});
    scene.dispatch(action(kActionQuit, 0, 0, -1, "", "local"));
    platform::ui::endMessageBoxScript();
    EXPECT_TRUE(scene.app->running);
    EXPECT_TRUE(scene.app->videoExport);
  }
  {
    // A script's quit never asks; the export is cancelled and the run ends.
    ShownScene scene;
    scene.app->videoExport = std::make_unique<VideoExportState>();
    platform::ui::scriptMessageBoxAnswers({});
    // The action helper's default source is script, which is what makes this quit skip the
    // question that a local one asks.
    scene.dispatch(action(kActionQuit));
    EXPECT_TRUE(platform::ui::endMessageBoxScript().empty());
    EXPECT_FALSE(scene.app->running);
    EXPECT_FALSE(scene.app->videoExport);
  }
}

TEST(ActionDispatcher, KindsOutsideTheTableDoNothing) {
  for (std::int32_t kind : {-1, 36, 1000}) {
    ShownScene scene;
    const CameraState camera = scene.app->camera();
    EXPECT_EQ(scene.dispatch(action(kind, 5.0f, 5.0f, 1, "x")), "") << kind;
    EXPECT_TRUE(scene.app->running);
    EXPECT_EQ(scene.app->camera(), camera);
    // Unknown numbers fall back to the name quit, so the name cannot be used to recognise a real
    // quit. The check of running above shows that the dispatcher does not act on that fallback.
    EXPECT_STREQ(inputActionName(kind), "quit");
  }
}

TEST(ActionDispatcher, SceneOnlyKindsWaitForAShownScene) {
  for (std::int32_t mode : {kUiModeStartPage, kUiModeLoading, kUiModeError}) {
    ShownScene scene;
    scene.app->uiState.mode = mode;
    const CameraState camera = scene.app->camera();
    // These kinds share one scene because none of them may change it; a single comparison after
    // the loop covers them all.
    for (std::int32_t kind : {kActionOrbit, kActionPan, kActionDolly, kActionLook, kActionFly, kActionHome}) {
      scene.dispatch(action(kind, 40.0f, 30.0f, 1));
    }
    EXPECT_EQ(scene.app->camera(), camera) << mode;
    // Kinds without that mark work in every mode.
    scene.dispatch(action(kActionSpeed, 2.0f));
    EXPECT_EQ(scene.app->navigation.speedFactor, 2.0f) << mode;
  }
  // A scene mode without a renderer is no shown scene either.
  ShownScene scene;
  // The mode still says scene here, so this isolates the second condition: a shown scene needs
  // both the scene mode and a renderer.
  scene.app->renderer.reset();
  const CameraState camera = scene.app->camera();
  scene.dispatch(action(kActionOrbit, 40.0f, 30.0f));
  EXPECT_EQ(scene.app->camera(), camera);
}

}  // namespace

}  // namespace action_dispatcher_test
