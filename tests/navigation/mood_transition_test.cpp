// Lighting transitions: the blends of the lighting record, the light overrides and the material
// overrides at an eased value, the easing curves, and the per-frame step of the application on a
// manual clock.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>

#include "app/dispatcher_fixture.h"
#include "navigation/mood_transition.h"
#include "platform/clock.h"
#include "support/stdout_capture.h"

namespace mood_transition_test {

namespace {

using namespace std::chrono_literals;

// Fields not set here keep the defaults of LightOverride, and the blends below build on them: an
// entry that is missing on one side is blended against a default multiplier of 1 and a white tint.
LightOverride light(std::int32_t id, float multiplier, bool enabled = true) {
  LightOverride o;
  o.id = id;
  o.multiplier = multiplier;
  o.enabled = enabled;
  return o;
}

// The search resumes one character after each hit, so overlapping matches count too. Used to prove
// that a log line was printed exactly once, which a plain find cannot show.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(MoodTransition, BlendsFollowTheirFieldKinds) {
  struct Case {
    const char* what;
    std::function<float(float)> valueAt;  // the blended value at the eased value e
    float e;
    float expected;
  };
  // Builds a function of e that sets one field on two otherwise default records, blends the whole
  // records and reads the same field back. The inner lambda must capture by value, because it runs
  // from the case table after these parameters are gone.
  const auto settingsBlend = [](float LightingSettings::*field, float from, float to) {
    return [=](float e) {
      LightingSettings a, b;
      a.*field = from;
      b.*field = to;
      return lerpLightingFields(a, b, e).*field;
    };
  };
  // The difference from 350 to 10 is taken as +20, not -340. The blend does not wrap its result,
  // so three quarters of the way reads 365 and not 5.
  const auto sunAzimuth = settingsBlend(&LightingSettings::sunAzimuth, 350.0f, 10.0f);
  // A start of 0 has no ratio to the target, so a geometric blend would never leave 0. The linear
  // one gives 0.25 x 2 = 0.5.
  const auto environment0 = settingsBlend(&LightingSettings::environmentIntensity, 0.0f, 2.0f);
  // Both ends are positive, so half-way is sqrt(0.5 x 2) = 1, where a linear blend would give
  // 1.25.
  const auto environmentHalf = settingsBlend(&LightingSettings::environmentIntensity, 0.5f, 2.0f);
  const auto skyMode = settingsBlend(&LightingSettings::skyMode, 0.0f, 1.0f);
  const auto exposure = settingsBlend(&LightingSettings::exposure, -1.0f, 1.0f);
  const auto fieldOfView = settingsBlend(&LightingSettings::fieldOfView, 30.0f, 90.0f);
  // With no target entry the light heads for multiplier 1: 3 + (1 - 3) x 0.5 = 2. Taking element 0
  // relies on the blend keeping a light that exists only at the start in its list while e is below
  // 1.
  const auto removedLight = [](float e) { return blendLightOverrides({light(0x10001, 3.0f)}, {}, e)[0].multiplier; };
  // A disabled target counts as brightness 0 during the blend, so 3 falls to 1.5 half-way although
  // both entries store the multiplier 3.
  const auto disabledLight = [](float e) {
    return blendLightOverrides({light(0x10001, 3.0f)}, {light(0x10001, 3.0f, false)}, e)[0].multiplier;
  };
  // The cases call one function type whatever is blended, so a further kind of field needs only a
  // lambda and its rows.
  const std::vector<Case> cases = {
      // The short way round: 350 -> 360 (= 0) -> 370 (= 10).
      {"sunAzimuth a quarter", sunAzimuth, 0.25f, 355.0f},
      {"sunAzimuth half", sunAzimuth, 0.5f, 360.0f},
      {"sunAzimuth three quarters", sunAzimuth, 0.75f, 365.0f},
      {"environmentIntensity from 0 is linear", environment0, 0.25f, 0.5f},
      {"environmentIntensity from 0.5 is geometric", environmentHalf, 0.5f, 1.0f},
      {"exposure is linear", exposure, 0.75f, 0.5f},
      {"a switch field keeps the start below 0.5", skyMode, 0.499f, 0.0f},
      {"a switch field takes the target at 0.5", skyMode, 0.5f, 1.0f},
      {"a field outside the groups takes the target at once", fieldOfView, 0.0f, 90.0f},
      {"the start at e = 0", exposure, 0.0f, -1.0f},
      {"a removed light fades to the default multiplier", removedLight, 0.5f, 2.0f},
      {"a disabled light fades to 0", disabledLight, 0.5f, 1.5f},
      {"at the end the disabled target entry itself", disabledLight, 1.0f, 3.0f},
  };
  for (const Case& c : cases) EXPECT_NEAR(c.valueAt(c.e), c.expected, 1e-4f) << c.what;

  // A fading light stays enabled until the end, where the target's own entry takes over.
  EXPECT_TRUE(blendLightOverrides({light(0x10001, 3.0f)}, {light(0x10001, 3.0f, false)}, 0.9f)[0].enabled);
  EXPECT_FALSE(blendLightOverrides({light(0x10001, 3.0f)}, {light(0x10001, 3.0f, false)}, 1.0f)[0].enabled);
}

TEST(MoodTransition, EasingCurves) {
  // "easeIn" reaches 0.5 at the cube root of 0.5, so a switch field turns there.
  EXPECT_LT(easeTransition(0.7936f, 2), 0.5f);
  // The cube root of 0.5 is about 0.7937, so these two inputs enclose the point where the cubic
  // curve crosses the threshold of the switch fields.
  EXPECT_GE(easeTransition(0.7938f, 2), 0.5f);
  // Curve 0 passes through the middle: half the time is half the way.
  EXPECT_FLOAT_EQ(easeTransition(0.5f, 0), 0.5f);
  // Curve 3 is the cubic one mirrored, fast first and slow at the end: 1 - (1 - 0.5)^3 = 0.875.
  EXPECT_FLOAT_EQ(easeTransition(0.5f, 3), 0.875f);
  EXPECT_FLOAT_EQ(easeTransition(0.3f, 1), 0.3f);
  // A progress that is not a number counts as finished, so the blend lands on the target instead
  // of spreading NaN into the lighting.
  EXPECT_FLOAT_EQ(easeTransition(NAN, 0), 1.0f);
  // Progress before the start is held at 0; the next line holds progress past the end at 1, there
  // with a curve number outside the four used above.
  EXPECT_FLOAT_EQ(easeTransition(-2.0f, 3), 0.0f);
  EXPECT_FLOAT_EQ(easeTransition(7.0f, 9), 1.0f);
  // A negative end has no geometric mean, so the blend falls back to the linear one: -1 + 4 x 0.5
  // = 1.
  EXPECT_FLOAT_EQ(lerpGeometric(-1.0f, 3.0f, 0.5f), 1.0f);
}

TEST(MoodTransition, OverrideListsPairByKeyAndBlendTheirValues) {
  // Lights: sorted by id; a light only at the start keeps its source text; tints per channel.
  LightOverride start = light(0x10005, 1.0f);
  // Only the start light has a source text, and its id is the higher one. The result therefore
  // shows both that the text survives the fade and that the list is ordered by id and not by side.
  start.source = "lamp";
  start.tint = 0x0000FF;
  LightOverride target = light(0x10002, 2.0f);
  target.tint = 0x00FF00;
  const std::vector<LightOverride> lights = blendLightOverrides({start}, {target}, 0.5f);
  // The two ids differ, so neither light pairs with the other and both must appear. The assertion
  // stops the test before the indexing below could run past the end.
  ASSERT_EQ(lights.size(), 2u);
  EXPECT_EQ(lights[0].id, 0x10002);
  // The light is new, so it rises from the default multiplier: 1 + (2 - 1) x 0.5 = 1.5.
  EXPECT_FLOAT_EQ(lights[0].multiplier, 1.5f);
  // Each byte is blended by itself: 255 to 0 is 127.5 half-way, which rounds to 0x80, while the
  // middle byte is 255 on both sides and stays. Blending the packed number as a whole would carry
  // between channels.
  EXPECT_EQ(lights[0].tint, 0x80FF80u);  // from white to green
  EXPECT_EQ(lights[1].source, "lamp");
  EXPECT_EQ(lights[1].tint, 0x8080FFu);  // from red to white

  // Materials: a colour on one side only switches at 0.5; on both sides it blends; the rest of the
  // entry comes from the side shown.
  MaterialOverride a;
  // The layer is the key that pairs a with b. Base colour and opacity are set on a alone and
  // emission on both, so one pair covers both the switching and the blending rule.
  a.layer = 7;
  a.baseColor = MaterialColour{1.0f, 0.0f, 0.0f};
  a.emission = MaterialColour{0.0f, 0.0f, 0.0f};
  a.emissionIntensity = 1.0f;
  a.opacity = 0.2f;
  MaterialOverride b;
  b.layer = 7;
  b.name = "Glass";
  b.emission = MaterialColour{1.0f, 1.0f, 1.0f};
  b.emissionIntensity = 4.0f;
  // 0.49 and 0.5 lie on either side of the switch point, where the fields that only a has must
  // disappear.
  const MaterialOverride before = blendMaterialOverrides({a}, {b}, 0.49f)[0];
  const MaterialOverride after = blendMaterialOverrides({a}, {b}, 0.5f)[0];
  ASSERT_TRUE(before.baseColor.has_value());
  EXPECT_FALSE(after.baseColor.has_value());
  EXPECT_EQ(before.opacity, 0.2f);
  EXPECT_FALSE(after.opacity.has_value());
  // The name comes from b already at 0.49, while the base colour and opacity are still those of a.
  EXPECT_EQ(before.name, "Glass");
  // Asserted and not just expected, because the next line dereferences the optional.
  ASSERT_TRUE(after.emission.has_value());
  EXPECT_FLOAT_EQ((*after.emission)[1], 0.5f);
  // The intensity blends geometrically, sqrt(1 x 4) = 2; a linear blend would give 2.5.
  EXPECT_FLOAT_EQ(*after.emissionIntensity, 2.0f);
  // A material only in the target starts from the default entry.
  const MaterialOverride added = blendMaterialOverrides({}, {b}, 0.25f)[0];
  // The entry is in the list with its key from the beginning, but at 0.25 its one-sided emission
  // has not yet switched on.
  EXPECT_EQ(added.layer, 7);
  EXPECT_FALSE(added.emission.has_value());
  EXPECT_FALSE(added.emissionIntensity.has_value());
}

// The application on a manual clock, with a transition of one second on the linear curve.
class TransitionFrames : public ::testing::Test {
 protected:
  // The manual clock replaces the real one, so time moves only when a test advances it and the
  // progress of every frame is exact.
  void SetUp() override {
    platform::setClockForTesting(&clock_);
    scene_.app->project.stateTransition = StateTransition{1.0f, 1};
  }
  // The platform holds a bare pointer to clock_, so it has to be cleared before the fixture's
  // members are destroyed.
  void TearDown() override { platform::setClockForTesting(nullptr); }

  player::PlayerApp& app() { return *scene_.app; }

  // Declared before the scene, so it is destroyed after it and outlives the application that reads
  // the time.
  platform::ManualClock clock_;
  dispatcher_test::ShownScene scene_;
};

// Order matters here: take the shown state, write the target into the application, then start the
// transition with the old state. The target is never passed; it is whatever the application holds.
TEST_F(TransitionFrames, TheLightingMovesToTheTargetAndTheLastFrameHandsItOver) {
  const LightingState from = app().blendLightingSettings();
  app().lighting.exposure = 2.0f;
  // 40 degrees is less than half a turn, so the short way round leads upwards and the azimuth must
  // grow in every frame.
  app().lighting.sunAzimuth = from.settings.sunAzimuth + 40.0f;
  app().lightOverrides = {};
  MaterialOverride red;
  red.layer = 3;
  red.baseColor = MaterialColour{1.0f, 0.0f, 0.0f};
  app().materialOverrides = {red};
  LightingState start = from;
  // The light exists only at the start, so it fades from 3 towards 1 and is dropped at the end.
  start.lights = {light(0x10001, 3.0f)};
  testsupport::StdoutCapture capture;
  app().startMoodTransition(start);
  EXPECT_NE(capture.text().find("PLAYER TRANSITION seconds=1\n"), std::string::npos) << capture.text();

  float last = from.settings.exposure;
  float lastAzimuth = from.settings.sunAzimuth;
  // Nine steps of 100 ms reach 0.9 of the one second, so every frame lies strictly between the
  // ends. The light is then at 3 - 2 x 0.9 = 1.2, still above the default.
  for (int frame = 1; frame <= 9; ++frame) {
    clock_.advance(100ms);
    // This is the frame step: it returns the lighting to draw and hands the blended overrides to
    // the renderer, which is why the renderer is examined right after it.
    const LightingSettings shown = app().finishMoodTransition();
    EXPECT_GT(shown.exposure, last) << frame;
    EXPECT_LT(shown.exposure, 2.0f) << frame;
    EXPECT_GT(shown.sunAzimuth, lastAzimuth) << frame;
    last = shown.exposure;
    lastAzimuth = shown.sunAzimuth;
    EXPECT_TRUE(app().renderer->frameRequest().transientLighting);
    EXPECT_TRUE(app().renderer->frameRequest().lightingInteraction);
    ASSERT_EQ(app().renderer->lights.lightOverrides().size(), 1u);
    EXPECT_GT(app().renderer->lights.lightOverrides()[0].multiplier, 1.0f);
  }
  EXPECT_EQ(capture.text().find("PLAYER TRANSITION DONE"), std::string::npos);

  // The total is now 1.05 s. A frame rarely falls exactly on the end, so the last one has to give
  // the target itself and not a blend beyond it.
  clock_.advance(150ms);  // past the end
  const LightingSettings end = app().finishMoodTransition();
  EXPECT_EQ(end, app().lighting);
  EXPECT_FALSE(app().renderer->frameRequest().transientLighting);
  // The last frame still counts as an interaction because its lighting differs from the frame
  // before. Only the next step, with nothing left to change, clears the flag.
  EXPECT_TRUE(app().renderer->frameRequest().lightingInteraction);
  EXPECT_TRUE(app().renderer->lights.lightOverrides().empty());
  EXPECT_EQ(app().renderer->materialOverrides(), app().materialOverrides);

  clock_.advance(100ms);
  EXPECT_EQ(app().finishMoodTransition(), app().lighting);
  EXPECT_FALSE(app().renderer->frameRequest().lightingInteraction);
  // The end is reported once, although the step ran again after it.
  EXPECT_EQ(count(capture.text(), "PLAYER TRANSITION DONE\n"), 1u) << capture.text();
}

TEST_F(TransitionFrames, AChangeDuringATransitionStartsFromWhatIsShown) {
  const LightingState from = app().blendLightingSettings();
  app().lighting.exposure = from.settings.exposure + 2.0f;
  app().startMoodTransition(from);
  clock_.advance(500ms);
  // Reading the state in mid-transition gives the blend at the current time, here half of the +2,
  // without ending the transition.
  const LightingState shown = app().blendLightingSettings();
  EXPECT_NEAR(shown.settings.exposure, from.settings.exposure + 1.0f, 1e-4f);
  app().lighting.exposure = from.settings.exposure;
  // The old transition is replaced and the time starts again. Starting from the old target instead
  // would make the picture jump.
  app().startMoodTransition(shown);
  EXPECT_TRUE(app().transition.active);
  clock_.advance(500ms);
  // Half-way from +1 back to 0 is +0.5.
  EXPECT_NEAR(app().finishMoodTransition().exposure, from.settings.exposure + 0.5f, 1e-4f);
}

TEST_F(TransitionFrames, NoTimeOrNoDifferenceMeansNoTransition) {
  testsupport::StdoutCapture capture;
  // Start and target equal.
  app().startMoodTransition(app().blendLightingSettings());
  EXPECT_FALSE(app().transition.active);
  // A zero duration: the change is immediate.
  app().project.stateTransition = StateTransition{0.0f, 0};
  const LightingState from = app().blendLightingSettings();
  app().lighting.exposure = 3.0f;
  app().startMoodTransition(from);
  EXPECT_FALSE(app().transition.active);
  EXPECT_EQ(app().finishMoodTransition().exposure, 3.0f);
  // Neither attempt may print a start or an end line; the capture covers both.
  EXPECT_EQ(capture.text(), "");
  // Without a stateTransition object a transition lasts half a second; a longer one is held to 10 s.
  app().project.stateTransition.reset();
  app().lighting.exposure = 1.0f;
  app().startMoodTransition(from);
  // Progress is the elapsed time over the duration, 0.25 / 0.5, before any easing.
  EXPECT_NEAR(app().transitionProgress(app().transition.startSeconds + 0.25), 0.5, 1e-6);
  app().project.stateTransition = StateTransition{10.0f, 0};
  // Written straight into the running transition, so the limit must act when the progress is
  // computed: 5 / 10 = 0.5, where 25 s would give 0.2.
  app().transition.durationSeconds = 25.0f;
  EXPECT_NEAR(app().transitionProgress(app().transition.startSeconds + 5.0), 0.5, 1e-6);
}

}  // namespace

}  // namespace mood_transition_test
