// Mood selection on a small project: every mood starts again from the published lighting, overrides
// and hidden objects; scene-state moods and preset moods on top; the camera's own values kept; a
// transition from what was shown; the log lines.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/dispatcher_fixture.h"
#include "navigation/camera_states.h"
#include "platform/clock.h"
#include "support/stdout_capture.h"

namespace moods_test {

namespace {

using namespace std::chrono_literals;

// Sets up an application as it stands after loading a project. The published values and the
// current ones start equal except for the field of view, and each mood source uses values of its
// own, so a test can tell from a number which source it came from.
class Moods : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setClockForTesting(&clock_);
    player::PlayerApp& a = app();
    LightingSettings published;
    published.exposure = 2.0f;
    published.sunAzimuth = 30.0f;
    published.sunElevation = 40.0f;
    published.physicalSunSky = 1.0f;
    published.localLightGain = 3.0f;
    LightOverride lamp;
    lamp.id = 0x10001;
    lamp.multiplier = 2.0f;
    MaterialOverride paint;
    paint.layer = 1;
    // These published copies are what every selection starts from; the current values further down
    // are what a selection overwrites.
    a.publishedLighting = published;
    a.publishedLightOverrides = {lamp};
    a.publishedMaterialOverrides = {paint};
    a.publishedHiddenObjects = {"Tree"};
    a.lighting = published;
    // Differs from the published record on purpose: a mood that copied the whole published
    // lighting would lose the 33.
    a.lighting.fieldOfView = 33.0f;  // the camera's own
    a.lightOverrides = a.publishedLightOverrides;
    a.materialOverrides = a.publishedMaterialOverrides;
    a.hiddenObjects = a.publishedHiddenObjects;
    // With a geographic location a preset looks for a time of day instead of using its fixed
    // direction.
    a.project.sunLocation.geolocation = true;

    SceneState dusk;
    dusk.name = "Dusk";
    dusk.lighting.exposure = -1.0f;
    dusk.lighting.sunElevation = 4.0f;
    dusk.lighting.localLightGain = 0.5f;
    // Each flag lets the state replace one part of the look. Dusk lists no lights, so with its
    // lights part set the published lamp must disappear.
    dusk.environment = dusk.post = dusk.lightsPart = dusk.objectsPart = dusk.materialsPart = true;
    dusk.hiddenObjects = {"Sofa"};
    dusk.materials.resize(1);
    dusk.materials[0].layer = 7;
    a.project.sceneStates = {dusk};

    a.openedPackage.emplace();
    // Each entry gives the mood's name, its kind and the name of the state or preset it refers to.
    // Two of them refer to names that do not exist.
    a.openedPackage->manifest.moods = {{"Evening", "sceneState", "Dusk"},
                                       {"Lost", "sceneState", "Nowhere"},
                                       {"Sun down", "lightingPreset", "sunSET"},
                                       {"Odd", "lightingPreset", "Twilight"}};
    // The list has one entry more than the manifest: index 0 is the published look, so mood 1 is
    // the manifest's entry 0.
    a.uiState.moodNames = {"As published", "Evening", "Lost", "Sun down", "Odd"};
    a.uiState.currentMood = 0;  // as after a load
  }
  void TearDown() override { platform::setClockForTesting(nullptr); }

  player::PlayerApp& app() { return *scene_.app; }

  // Selects the mood and returns the log lines.
  std::string select(std::int32_t index) {
    // A new capture for each call, so the returned text holds the lines of this selection alone.
    testsupport::StdoutCapture capture;
    app().selectMood(index);
    return capture.text();
  }

  // Lets any running transition end.
  void settle() {
    // 11 s is longer than the 10 s limit on a transition, so one step is enough. The clock alone
    // ends nothing; the frame step does.
    clock_.advance(11s);
    app().finishMoodTransition();
  }

  platform::ManualClock clock_;
  dispatcher_test::ShownScene scene_{{}};
};

TEST_F(Moods, MoodZeroBringsBackThePublishedLookThroughATransition) {
  const std::string evening = select(1);
  EXPECT_NE(evening.find("PLAYER MOOD index=1 name=Evening exposure=-1 exposure_mode=0\n"), std::string::npos)
      << evening;
  EXPECT_EQ(app().lighting.exposure, -1.0f);
  EXPECT_EQ(app().lighting.localLightGain, 0.5f);
  EXPECT_TRUE(app().lightOverrides.empty());
  ASSERT_EQ(app().materialOverrides.size(), 1u);
  EXPECT_EQ(app().materialOverrides[0].layer, 7);
  EXPECT_EQ(app().hiddenObjects, std::vector<std::string>{"Sofa"});
  // The sun baseline moves with the mood, here to the elevation of Dusk.
  EXPECT_EQ(app().sunBaselineElevation, 4.0f);
  // Without this the next selection would start from a blend, and the start exposure checked below
  // would not be exactly -1.
  settle();

  // Set by hand so that the selection has something to clear.
  app().cameraLightingSaved = true;
  const std::string published = select(0);
  EXPECT_NE(published.find("PLAYER MOOD index=0 name=As published exposure=2"), std::string::npos) << published;
  // The fixture sets no transition of its own, so the default of half a second applies.
  EXPECT_NE(published.find("PLAYER TRANSITION seconds=0.5\n"), std::string::npos) << published;
  EXPECT_TRUE(app().transition.active);
  EXPECT_EQ(app().transition.from.settings.exposure, -1.0f);  // from what was shown
  EXPECT_FALSE(app().cameraLightingSaved);
  // The expected record is the published one with a single exception, the camera's field of view.
  LightingSettings expected = app().publishedLighting;
  expected.fieldOfView = 33.0f;
  EXPECT_EQ(app().lighting, expected);
  EXPECT_EQ(app().lightOverrides, app().publishedLightOverrides);
  // Right after the selection the renderer already holds the target lists; blended ones arrive
  // with the next frame step.
  EXPECT_EQ(app().renderer->lights.lightOverrides(), app().publishedLightOverrides);
  EXPECT_EQ(app().materialOverrides, app().publishedMaterialOverrides);
  EXPECT_EQ(app().renderer->materialOverrides(), app().publishedMaterialOverrides);
  EXPECT_EQ(app().hiddenObjects, std::vector<std::string>{"Tree"});
  EXPECT_EQ(app().uiState.currentMood, 0);
  // Half-way the frame shows neither end.
  clock_.advance(250ms);
  const LightingSettings halfWay = app().finishMoodTransition();
  EXPECT_GT(halfWay.exposure, -1.0f);
  EXPECT_LT(halfWay.exposure, 2.0f);
}

TEST_F(Moods, AMissingStateOrPresetShowsThePublishedLighting) {
  // Evening comes first so that falling back to the published look is a visible change and not
  // merely a lack of one.
  select(1);
  settle();
  const std::string lost = select(2);
  EXPECT_NE(lost.find("PLAYER mood Lost: scene state not found in the project\n"), std::string::npos) << lost;
  // The selection still counts: it is logged, becomes the current mood and runs a transition from
  // -1 to 2.
  EXPECT_NE(lost.find("PLAYER MOOD index=2 name=Lost exposure=2"), std::string::npos) << lost;
  EXPECT_TRUE(app().transition.active);
  EXPECT_EQ(app().lighting.exposure, 2.0f);
  EXPECT_EQ(app().hiddenObjects, std::vector<std::string>{"Tree"});
  EXPECT_EQ(app().uiState.currentMood, 2);

  settle();
  select(1);
  const std::string odd = select(4);  // a preset name that no preset has: nothing logged
  EXPECT_EQ(odd.find("not found"), std::string::npos) << odd;
  EXPECT_EQ(app().lighting.exposure, 2.0f);
  EXPECT_EQ(app().lighting.sunAzimuth, 30.0f);
}

TEST_F(Moods, APresetMoodUsesACopyOfTheProjectsLocation) {
  const SunLocation location = app().project.sunLocation;
  select(3);  // "sunSET" names the Sunset preset
  EXPECT_EQ(app().project.sunLocation, location);
  // The time is searched for an elevation of 5 degrees, so the result comes close to it but need
  // not be exact.
  EXPECT_NEAR(app().lighting.sunElevation, 5.0f, 0.3f);
  EXPECT_EQ(app().lighting.temperature, 3800.0f);
  EXPECT_EQ(app().lighting.exposure, 2.0f);  // the look stays published
  EXPECT_EQ(app().lighting.fieldOfView, 33.0f);
  // The baseline must follow the sun that the preset placed, not the published one at 30.
  EXPECT_EQ(app().sunBaselineAzimuth, app().lighting.sunAzimuth);
  EXPECT_TRUE(app().transition.active);

  // Without the location the preset's own direction: fmod(90 - 285 + 720, 360).
  app().project.sunLocation.geolocation = false;
  // Selecting the current mood again applies it again, so the changed location takes effect.
  select(3);
  EXPECT_EQ(app().lighting.sunAzimuth, 165.0f);
  EXPECT_EQ(app().lighting.sunElevation, 5.0f);
}

TEST_F(Moods, NothingWithoutAPackageOrOutsideTheList) {
  // The names run from 0 to 4, so these are the first index on either side of the list.
  for (const std::int32_t index : {-1, 5}) {
    EXPECT_EQ(select(index), "");
    EXPECT_EQ(app().uiState.currentMood, 0);
  }
  // The names stay in place, so index 1 is still within the list and only the absent package can
  // stop the selection.
  app().openedPackage.reset();
  EXPECT_EQ(select(1), "");
  EXPECT_EQ(app().lighting.exposure, 2.0f);
  EXPECT_EQ(app().uiState.currentMood, 0);
}

}  // namespace

}  // namespace moods_test
