// Camera selection on a small project: the camera's scene states (its own names, else its group's),
// the camera and group environment overrides and their restore, transitions, the 360 view, the strip
// position and the log lines.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/dispatcher_fixture.h"
#include "navigation/camera_states.h"
#include "platform/clock.h"
#include "support/stdout_capture.h"

namespace camera_selection_test {

namespace {

using namespace std::chrono_literals;

SceneState state(const std::string& name, float exposure, std::uint32_t parts = kEnvironmentPart | kLightsPart | kPostPart) {
  SceneState s;
  s.name = name;
  s.lighting.exposure = exposure;
  s.lighting.sunAzimuth = 90.0f;
  s.environment = (parts & kEnvironmentPart) != 0;
  s.lightsPart = (parts & kLightsPart) != 0;
  s.post = (parts & kPostPart) != 0;
  s.objectsPart = (parts & kObjectsPart) != 0;
  s.materialsPart = (parts & kMaterialsPart) != 0;
  return s;
}

class CameraSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setClockForTesting(&clock_);
    player::PlayerApp& a = app();
    SceneState day = state("Day", 1.0f);
    LightOverride lamp;
    lamp.id = 0x10001;
    lamp.multiplier = 2.0f;
    day.lights = {lamp};
    SceneState layout = state("Layout", 5.0f, kObjectsPart);
    layout.hiddenObjects = {"Sofa"};
    SceneState paint = state("Paint", 5.0f, kMaterialsPart);
    paint.materials.resize(1);
    paint.materials[0].layer = 4;
    a.project.sceneStates = {day, state("Night", -3.0f), layout, state("dusk", -1.0f), state("Dusk", -2.0f), paint};
    CameraGroup inside;
    inside.name = "Inside";
    inside.lightingState = "Night";
    a.project.cameraGroups = {inside};
  }
  void TearDown() override { platform::setClockForTesting(nullptr); }

  player::PlayerApp& app() { return *scene_.app; }

  // A project camera; returns its index.
  std::int32_t add(CameraBookmark camera) {
    app().project.cameras.push_back(camera);
    app().projectCameraCount = app().project.cameras.size();
    return static_cast<std::int32_t>(app().project.cameras.size() - 1);
  }

  // Selects the camera and draws a frame soon after and one when any transition has run out;
  // returns the log lines.
  std::string select(std::int32_t index) {
    testsupport::StdoutCapture capture;
    app().selectCamera(index, "script");
    clock_.advance(100ms);
    app().finishMoodTransition();
    clock_.advance(11s);
    app().finishMoodTransition();
    return capture.text();
  }

  platform::ManualClock clock_;
  dispatcher_test::ShownScene scene_{{}};
};

CameraBookmark camera(const std::string& name, const std::string& sceneState = {}, const std::string& group = {}) {
  CameraBookmark c;
  c.name = name;
  c.sceneState = sceneState;
  c.group = group;
  c.fieldOfView = 60.0f;
  return c;
}

TEST_F(CameraSelection, StatesComeFromTheCameraAndItsGroup) {
  struct Case {
    const char* what;
    CameraBookmark camera;
    CameraStateNames names;
    float exposure;
  };
  const std::vector<Case> cases = {
      {"a sceneState covering the lighting wins over the group's lightingState", camera("A", "Day", "Inside"),
       {"Day", "", "", ""}, 1.0f},
      {"a sceneState of the layout only leaves the group's lightingState", camera("B", "Layout", "Inside"),
       {"Layout", "Night", "", ""}, -3.0f},
      {"group names ignore case", camera("C", "", "INSIDE"), {"", "Night", "", ""}, -3.0f},
      {"state names are exact: lower case", camera("D", "dusk"), {"dusk", "", "", ""}, -1.0f},
      {"state names are exact: upper case", camera("E", "Dusk"), {"Dusk", "", "", ""}, -2.0f},
      {"a name that matches no state is skipped", camera("F", "DUSK"), {"DUSK", "", "", ""}, 0.0f},
      {"an unknown group counts as none", camera("G", "", "Outside"), {"", "", "", ""}, 0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveCameraStateNames(c.camera, app().project.cameraGroups, app().project.sceneStates), c.names)
        << c.what;
    app().lighting = LightingSettings{};
    select(add(c.camera));
    EXPECT_EQ(app().lighting.exposure, c.exposure) << c.what;
  }
}

TEST_F(CameraSelection, StatePartsReachTheLightsObjectsAndMaterials) {
  CameraBookmark c = camera("All", "Day");
  c.layoutState = "Layout";
  c.materialsState = "Paint";
  const CameraStateNames names = resolveCameraStateNames(c, {}, app().project.sceneStates);
  const std::vector<SceneStateMatch> matches = matchSceneStates(names, app().project.sceneStates);
  EXPECT_EQ(matches, (std::vector<SceneStateMatch>{{0, 7, 0}, {2, 8, 2}, {5, 16, 3}}));

  app().hiddenObjects = {"Table"};
  select(add(c));
  EXPECT_EQ(app().lighting.exposure, 1.0f);  // the layout and paint states take no lighting
  EXPECT_EQ(app().hiddenObjects, std::vector<std::string>{"Sofa"});
  ASSERT_EQ(app().lightOverrides.size(), 1u);
  EXPECT_EQ(app().renderer->lights.lightOverrides(), app().lightOverrides);
  ASSERT_EQ(app().materialOverrides.size(), 1u);
  EXPECT_EQ(app().renderer->materialOverrides(), app().materialOverrides);
}

TEST_F(CameraSelection, CameraEnvironmentsApplyAndAreRestoredByTheNextCamera) {
  CameraBookmark own = camera("Own");
  CameraEnvironment environment;
  environment.lighting.sunIntensity = 5.0f;
  environment.lighting.sunElevation = 20.0f;
  environment.lighting.exposure = 9.0f;  // not an environment field: never taken
  own.viewOverrides.environment = environment;
  LightingSettings post;
  post.exposure = 2.0f;
  post.exposureMode = 1.0f;
  own.viewOverrides.post = post;
  own.depthOfField.hasDof = true;
  own.depthOfField.dofEnabled = 1.0f;
  const std::int32_t ownIndex = add(own);
  const std::int32_t plain = add(camera("Plain"));

  // A project camera's environment only with cameraEnvironments.
  app().project.cameraEnvironments = false;
  std::string out = select(ownIndex);
  EXPECT_EQ(app().lighting.sunIntensity, 1.0f);
  EXPECT_EQ(out.find("PLAYER TRANSITION"), std::string::npos) << out;

  app().project.cameraEnvironments = true;
  out = select(ownIndex);
  EXPECT_EQ(app().lighting.sunIntensity, 5.0f);
  EXPECT_EQ(app().lighting.exposure, 2.0f);
  EXPECT_EQ(app().lighting.exposureMode, 1.0f);
  EXPECT_NE(out.find("PLAYER TRANSITION seconds=0.5\n"), std::string::npos) << out;
  EXPECT_NE(out.find("PLAYER SUN camera azimuth=216.1 elevation=20 moved=0\n"), std::string::npos) << out;

  // The next camera restores the environment and look fields, not the rest.
  out = select(plain);
  EXPECT_EQ(app().lighting.sunIntensity, 1.0f);
  EXPECT_EQ(app().lighting.sunElevation, LightingSettings{}.sunElevation);
  EXPECT_EQ(app().lighting.exposure, 0.0f);
  EXPECT_EQ(app().lighting.exposureMode, 0.0f);
  EXPECT_EQ(app().lighting.dofEnabled, 1.0f);
  EXPECT_EQ(app().lighting.fieldOfView, 60.0f);
  EXPECT_NE(out.find("PLAYER TRANSITION"), std::string::npos) << out;

  // A camera without states or overrides after one without overrides: no transition, no sun line.
  out = select(plain);
  EXPECT_EQ(out.find("PLAYER TRANSITION"), std::string::npos) << out;
  EXPECT_EQ(out.find("PLAYER SUN"), std::string::npos) << out;

  // A saved view's environment applies even without cameraEnvironments, and its sun counts as moved.
  app().project.cameraEnvironments = false;
  own.name = "My view";
  app().project.cameras.push_back(own);
  out = select(static_cast<std::int32_t>(app().project.cameras.size() - 1));
  EXPECT_EQ(app().lighting.sunIntensity, 5.0f);
  EXPECT_NE(out.find("PLAYER SUN camera azimuth=216.1 elevation=20 moved=1\n"), std::string::npos) << out;
}

TEST_F(CameraSelection, TheSameCameraTwiceStartsNoSecondTransition) {
  const std::int32_t day = add(camera("Day camera", "Day"));
  std::string out = select(day);
  EXPECT_NE(out.find("PLAYER TRANSITION seconds=0.5\n"), std::string::npos) << out;
  EXPECT_NE(out.find("PLAYER TRANSITION DONE\n"), std::string::npos) << out;
  EXPECT_NE(out.find("PLAYER CAMERA index=0 name=Day camera source=script\n"), std::string::npos) << out;
  out = select(day);
  EXPECT_EQ(out.find("PLAYER TRANSITION"), std::string::npos) << out;
}

TEST_F(CameraSelection, PanoramaModesAndStripPositions) {
  struct Case {
    float mode;
    bool panorama;
  };
  for (const Case c : {Case{0.4f, false}, Case{0.5f, true}, Case{7.0f, true}, Case{-0.4f, false}}) {
    CameraBookmark cam = camera("Pano");
    cam.hasLens = true;
    cam.lens.panoramaMode = c.mode;
    app().panoramaFieldOfView = 50.0f;
    select(add(cam));
    EXPECT_EQ(app().panoramaViewing, c.panorama) << c.mode;
    EXPECT_EQ(app().lighting.panoramaMode, c.mode) << c.mode;
    EXPECT_EQ(app().panoramaFieldOfView, c.panorama ? 80.0f : 50.0f) << c.mode;
  }

  // The strip's selected item is the last position that shows the camera.
  const std::int32_t shown = add(camera("Shown"));
  app().stripCameras = {shown, 0, shown, 1};
  select(shown);
  EXPECT_EQ(app().uiState.currentStrip, 2);
  select(add(camera("Not in the strip")));
  EXPECT_EQ(app().uiState.currentStrip, -1);

  // Outside the list nothing happens.
  EXPECT_EQ(select(-1), "");
  EXPECT_EQ(select(static_cast<std::int32_t>(app().project.cameras.size())), "");
}

// After a 360 camera, a camera without lens values takes the panorama and stereo fields the project
// publishes (its other lens fields stay), so it is an ordinary view again; a camera with lens values
// brings its own.
TEST_F(CameraSelection, ACameraWithoutLensValuesLeavesThe360ViewOfTheCameraBefore) {
  CameraBookmark pano = camera("Pano");
  pano.hasLens = true;
  pano.lens.panoramaMode = 1.0f;
  pano.lens.stereoLayout = 1.0f;
  pano.lens.stereoEyeDistance = 0.065f;
  pano.lens.clipNear = 0.5f;
  CameraBookmark lensed = camera("Tilted");
  lensed.hasLens = true;
  lensed.lens.lensShiftY = 0.2f;
  const std::int32_t p = add(pano), plain = add(camera("Entrance")), tilted = add(lensed);
  struct Step {
    std::int32_t camera;
    float publishedMode;
    bool panorama;
    float panoramaMode, stereoLayout, stereoEyeDistance, clipNear, lensShiftY;
  };
  const Step steps[] = {
      {p, 0.0f, true, 1.0f, 1.0f, 0.065f, 0.5f, 0.0f},
      {plain, 0.0f, false, 0.0f, 0.0f, 0.0f, 0.5f, 0.0f},  // only the panorama and stereo fields go back
      {tilted, 0.0f, false, 0.0f, 0.0f, 0.0f, 0.0f, 0.2f},
      {p, 0.0f, true, 1.0f, 1.0f, 0.065f, 0.5f, 0.0f},
      {tilted, 0.0f, false, 0.0f, 0.0f, 0.0f, 0.0f, 0.2f},  // its own lens ends the 360 view too
      {plain, 2.0f, true, 2.0f, 0.0f, 0.0f, 0.0f, 0.2f},    // a project published as a 360 view stays one
  };
  for (const Step& s : steps) {
    const std::string name = app().project.cameras[static_cast<std::size_t>(s.camera)].name;
    SCOPED_TRACE(name);
    app().publishedLighting.panoramaMode = s.publishedMode;
    const std::string out = select(s.camera);
    EXPECT_NE(out.find("PLAYER CAMERA index=" + std::to_string(s.camera) + " name=" + name), std::string::npos);
    EXPECT_EQ(app().panoramaViewing, s.panorama);
    EXPECT_EQ(app().lighting.panoramaMode, s.panoramaMode);
    EXPECT_EQ(app().lighting.stereoLayout, s.stereoLayout);
    EXPECT_EQ(app().lighting.stereoEyeDistance, s.stereoEyeDistance);
    EXPECT_EQ(app().lighting.clipNear, s.clipNear);
    EXPECT_EQ(app().lighting.lensShiftY, s.lensShiftY);
  }
}

TEST_F(CameraSelection, TheHomeCameraHasTheExactPrefix) {
  add(camera("[home] Lobby"));
  EXPECT_EQ(app().findHomeCamera(), -1);
  add(camera("[Home]"));
  EXPECT_EQ(app().findHomeCamera(), 1);
}

}  // namespace

}  // namespace camera_selection_test
