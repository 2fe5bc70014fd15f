/*
 * Checks the conversion between camera JSON and the camera state, which can be held as an orbit
 * around a focus or as explicit eye, forward and up vectors. Reading explicit vectors also works
 * out the matching orbit. Writing first brings the state into a canonical form, repairing what it
 * can and refusing the rest, so reader and writer treat the same out-of-range value differently.
 * The last tests cover depth of field, film width and lens settings, whose rules follow the same
 * pattern.
 */
#include "documents/camera_state.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "document_test_support.h"
#include "documents/camera_json.h"

namespace camera_state_test {

namespace {

using doctest::failureOf;
using doctest::parse;
using doctest::runtime;
using platform::Json;

void expectVector(const Vector3f& actual, const Vector3f& expected, float tolerance = 1e-5f) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "coordinate " << i;
}

TEST(CameraStateRead, ExplicitVectorsBecomeAnOrbit) {
  // No distance is given, so explicit vectors take 10, not the 11.59 of a default orbit. The focus
  // is eye + forward * distance, here (0,0,0) + 10 * (0,1,0).
  CameraState s = readCameraState(parse(R"({"eye":[0,0,0],"forward":[0,1,0],"up":[0,0,1]})"));
  EXPECT_TRUE(s.explicitVectors);
  EXPECT_EQ(s.distance, 10.0f);
  EXPECT_EQ(s.azimuth, 0.0f);
  EXPECT_EQ(s.elevation, 0.0f);
  EXPECT_EQ(s.roll, 0.0f);
  expectVector(s.focus, {0, 10, 0});

  CameraState down = readCameraState(parse(R"({"eye":[1,2,3],"forward":[0,0,-1],"up":[1,0,0],"distance":4})"));
  // Looking straight down would be an elevation of about 1.5708, which is clamped to 1.45. Only
  // the orbit angle is limited: the eye and forward vectors checked below stay as given, and the
  // focus follows them, (1,2,3) + 4 * (0,0,-1) = (1,2,-1).
  EXPECT_FLOAT_EQ(down.elevation, 1.45f);
  EXPECT_FLOAT_EQ(down.azimuth, -1.5707964f);  // from the right vector (0, -1, 0)
  EXPECT_EQ(down.distance, 4.0f);
  expectVector(down.eye, {1, 2, 3});
  expectVector(down.forward, {0, 0, -1});
  expectVector(down.focus, {1, 2, -1});
}

TEST(CameraStateRead, DefaultsAndRefusals) {
  CameraState defaults = readCameraState(parse("{}"));
  EXPECT_EQ(defaults, CameraState());

  const std::string wrongType = doctest::jsonError(platform::kJsonIllegalMethodCall);
  const std::string missing = doctest::jsonError(platform::kJsonValueNotFound);
  // Eye and forward without up fail as a missing value. A forward of length 1e-7 counts as zero.
  // The azimuth 100000.0002 would round to exactly 100000 as a 32-bit float, whose steps there are
  // about 0.008, so that row tells a check on the parsed double from one on the narrowed float.
  struct Case {
    const char* json;
    std::string failure;
  } cases[] = {
      {R"({"focus":[1,2]})", runtime("Camera focus must have three coordinates")},
      {R"({"focus":[1,"2",3]})", wrongType},
      {R"({"focus":{"x":1}})", wrongType},
      {R"({"focus":[1,2,1000001]})", runtime("Invalid camera focus")},
      {R"({"eye":[0,0,0],"forward":[0,1,0]})", missing},
      {R"({"eye":[0,0],"forward":[0,1,0],"up":[0,0,1]})", runtime("Explicit camera vectors need three coordinates")},
      {R"({"eye":[0,0,2e6],"forward":[0,1,0],"up":[0,0,1]})", runtime("Invalid explicit camera")},
      {R"({"eye":[0,0,0],"forward":[0,1,0],"up":[0,2,0]})",
       runtime("Explicit camera forward/up must be non-zero and not parallel")},
      {R"({"eye":[0,0,0],"forward":[0,1e-7,0],"up":[0,0,1]})",
       runtime("Explicit camera forward/up must be non-zero and not parallel")},
      {R"({"azimuth":100000.0002})", runtime("Project contains an invalid numeric value")},
      {R"({"elevation":1.46})", runtime("Project contains an invalid numeric value")},
      {R"({"distance":0.5})", runtime("Project contains an invalid numeric value")},
      {R"({"roll":3.1417})", runtime("Project contains an invalid numeric value")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(failureOf([&] { readCameraState(parse(c.json)); }), c.failure);
  }
}

TEST(CameraStateWrite, CanonicalForms) {
  // Elevation beyond the limit: rebuilt as an explicit state with the clamped elevation.
  CameraState steep;
  // The reader refuses an elevation of 1.46, but the writer repairs 1.5 instead of failing, so the
  // saved text stays readable.
  steep.elevation = 1.5f;
  Json steepJson = writeCameraState(steep);
  EXPECT_FLOAT_EQ(static_cast<float>(platform::getNumber(steepJson, "elevation")), 1.45f);
  for (const char* key : {"eye", "forward", "up"}) EXPECT_TRUE(platform::hasKey(steepJson, key)) << key;

  // Distance 0: an orbit state cannot be saved, a valid explicit one can.
  CameraState zero;
  zero.distance = 0.0f;
  EXPECT_EQ(failureOf([&] { writeCameraState(zero); }), runtime("Cannot save invalid camera"));
  // Forward and up keep their defaults, which are valid. The distance of 0 is replaced by 10, and
  // the focus (1,11,1) is the eye moved 10 along the default forward, +Y.
  zero.explicitVectors = true;
  zero.eye = {1, 1, 1};
  Json explicitJson = writeCameraState(zero);
  EXPECT_EQ(platform::getNumber(explicitJson, "distance"), 10.0);
  EXPECT_EQ(platform::serializeJson(platform::getArray(explicitJson, "focus")), "[1,11,1]");

  // An azimuth of 200 radians lies within the bound of 100000 and is kept as it is.
  CameraState turned;
  turned.azimuth = 200.0f;
  Json turnedJson = writeCameraState(turned);
  EXPECT_EQ(platform::getNumber(turnedJson, "azimuth"), 200.0);
  EXPECT_FALSE(platform::hasKey(turnedJson, "eye"));

  // Beyond the bound it is reduced and worked out again from the vectors, pointing the same way.
  CameraState far;
  far.azimuth = 200000.0f;
  far.elevation = 0.2f;
  std::optional<CameraState> canonical = canonicalCameraState(far);
  ASSERT_TRUE(canonical.has_value());
  EXPECT_TRUE(canonical->explicitVectors);
  EXPECT_LE(std::fabs(canonical->azimuth), 3.1415927f);
  // Sine and cosine are compared because equal directions may differ by a full turn. The expected
  // angle must be reduced with the same 32-bit 2 pi: its error of about 1.7e-7 over 31830 turns
  // adds up to some 0.0056 radians, far more than the tolerance, so sin(200000) itself would not
  // match.
  EXPECT_NEAR(std::sin(canonical->azimuth), std::sin(std::fmod(200000.0f, 6.2831855f)), 1e-4);
  EXPECT_NEAR(std::cos(canonical->azimuth), std::cos(std::fmod(200000.0f, 6.2831855f)), 1e-4);
  EXPECT_NEAR(canonical->elevation, 0.2f, 1e-5);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  CameraState broken;
  broken.azimuth = nan;
  // The same NaN has two outcomes: canonicalCameraState returns no value, while writeCameraState
  // throws. Callers that want to skip a bad camera need the first.
  EXPECT_FALSE(canonicalCameraState(broken).has_value());
  EXPECT_EQ(failureOf([&] { writeCameraState(broken); }), runtime("Cannot save invalid camera"));
  // Invalid explicit vectors are dropped and the orbit is used.
  CameraState badVectors;
  badVectors.explicitVectors = true;
  badVectors.forward = {0, 0, 0};
  std::optional<CameraState> orbit = canonicalCameraState(badVectors);
  ASSERT_TRUE(orbit.has_value());
  EXPECT_FALSE(orbit->explicitVectors);
}

TEST(CameraStateWrite, RoundTripKeepsTheState) {
  // These values are exact binary fractions, so the text is short and the state read back can be
  // compared with plain equality.
  CameraState s;
  s.azimuth = -2.5f;
  s.elevation = -0.75f;
  s.distance = 42.125f;
  s.focus = {1.5f, -2.25f, 1000.0f};
  s.roll = 0.125f;
  Json written = writeCameraState(s);
  EXPECT_EQ(platform::serializeJson(written),
            R"({"azimuth":-2.5,"elevation":-0.75,"distance":42.125,"roll":0.125,"focus":[1.5,-2.25,1000]})");
  EXPECT_EQ(readCameraState(written), s);
}

TEST(CameraExtras, DepthOfFieldAndFilmWidth) {
  CameraBookmark b;
  // The mere presence of the dof object sets hasDof; members it lacks take their defaults. Film
  // width sits outside that object and leaves hasDof false.
  readCameraExtras(parse(R"({"dof":{"dofEnabled":0.5}})"), b);
  EXPECT_TRUE(b.depthOfField.hasDof);
  EXPECT_EQ(b.depthOfField.dofEnabled, 1.0f);
  EXPECT_EQ(b.depthOfField.dofFStop, 8.0f);
  EXPECT_EQ(b.depthOfField.dofFocusDistance, 10.0f);

  CameraBookmark film;
  readCameraExtras(parse(R"({"filmWidth":36})"), film);
  EXPECT_FALSE(film.depthOfField.hasDof);
  EXPECT_EQ(film.depthOfField.filmWidth, 36.0f);
  EXPECT_EQ(failureOf([] {
              CameraBookmark x;
              readCameraExtras(parse(R"({"filmWidth":1001})"), x);
            }),
            runtime("Project contains an invalid numeric value"));

  struct Case {
    void (*change)(CameraDepthOfField&);
    std::string failure;
  } cases[] = {
      {[](CameraDepthOfField& d) { d.dofFStop = 0.4f; }, runtime("Cannot save invalid camera depth of field")},
      {[](CameraDepthOfField& d) { d.dofRotation = std::numeric_limits<float>::quiet_NaN(); },
       runtime("Cannot save invalid camera depth of field")},
      {[](CameraDepthOfField& d) { d.dofBlades = 16.00001f; }, runtime("Cannot save invalid camera depth of field")},
      {[](CameraDepthOfField& d) { d.hasDof = false, d.dofFStop = 0.0f, d.filmWidth = 1000.5f; },
       runtime("Cannot save invalid camera film width")},
      {[](CameraDepthOfField& d) { d.hasDof = false, d.filmWidth = std::numeric_limits<float>::quiet_NaN(); }, ""},
  };
  for (const auto& c : cases) {
    CameraBookmark x;
    // Set before the change, so that a row can switch it off again. Without hasDof the lens values
    // are not checked: an f-stop of 0 passes and the film width is what fails. A NaN film width is
    // accepted.
    x.depthOfField.hasDof = true;
    c.change(x.depthOfField);
    Json out = platform::jsonObject();
    EXPECT_EQ(failureOf([&] { writeCameraDepthOfField(out, x); }), c.failure);
  }

  LightingSettings settings;
  CameraDepthOfField dof;
  dof.dofEnabled = 1.0f, dof.dofFStop = 2.8f, dof.dofFocusDistance = 3.0f, dof.dofBlades = 6.0f, dof.dofRotation = 15.0f;
  applyCameraLens(dof, settings);
  EXPECT_EQ(settings.dofFStop, 2.8f);
  EXPECT_EQ(settings.dofBlades, 6.0f);
  EXPECT_EQ(settings.dofRotation, 15.0f);
}

TEST(CameraLensJson, ReadAndWrite) {
  CameraLens lens = readCameraLens(parse(R"({"lensShiftY":0.5,"panoramaMode":1.4,"stereoLayout":1.5,"horizontalTilt":-3})"));
  EXPECT_EQ(lens.lensShiftY, 0.5f);
  // Modes are rounded to the nearest whole number, so 1.4 becomes 1 and the layout's 1.5 becomes
  // 2.
  EXPECT_EQ(lens.panoramaMode, 1.0f);
  EXPECT_EQ(lens.stereoLayout, 2.0f);
  EXPECT_EQ(lens.horizontalTilt, -3.0f);
  Json written = writeCameraLens(lens);
  EXPECT_EQ(platform::getNumber(written, "stereoLayout"), 2.0);
  EXPECT_EQ(readCameraLens(written), lens);
  CameraLens flat;
  flat.stereoEyeDistance = 0.064f;
  // With panorama mode and stereo layout at their defaults the eye distance is not written, so its
  // value is lost on saving.
  EXPECT_FALSE(platform::hasKey(writeCameraLens(flat), "stereoEyeDistance"));
  flat.physicalIso = 500000.0f;
  EXPECT_EQ(failureOf([&] { writeCameraLens(flat); }), runtime("Cannot save invalid camera lens"));
}

}  // namespace

}  // namespace camera_state_test
