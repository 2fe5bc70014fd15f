// The camera basis of the orbit angles, the view frame through a viewport and the view signature.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "documents/lighting_settings.h"
#include "documents/camera_basis.h"
#include "navigation/view_frame.h"
#include "navigation/view_test_support.h"

namespace camera_basis_test {

namespace {

constexpr float kPi = std::numbers::pi_v<float>;

void expectVector(const Vector3f& actual, const Vector3f& expected, float tolerance = 1e-5f) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "coordinate " << i;
}

using view_test::dot;
using view_test::pixelOf;

TEST(CameraBasis, OrbitConventionAndRoll) {
  CameraBasis level = cameraBasisFromAngles(0.0f, 0.0f, 0.0f);
  expectVector(level.back, {0, -1, 0});
  expectVector(level.forward, {0, 1, 0});
  expectVector(level.right, {1, 0, 0});
  expectVector(level.up, {0, 0, 1});

  float az = 0.7f, el = 0.3f;
  CameraBasis b = cameraBasisFromAngles(az, el, 0.0f);
  expectVector(b.back, {std::sin(az) * std::cos(el), -std::cos(az) * std::cos(el), std::sin(el)});
  CameraBasis rolled = cameraBasisFromAngles(az, el, 1.5707964f);
  expectVector(rolled.right, b.up);
  expectVector(rolled.up, {-b.right[0], -b.right[1], -b.right[2]});
}

TEST(CameraBasis, WorkedExamples) {
  struct Case {
    float azimuth, elevation, roll;
    Vector3f forward, right, up;
  };
  const float down = std::sin(0.5f), level = std::cos(0.5f);
  const std::vector<Case> cases = {
      // At a quarter turn the view looks along -X (counter-clockwise seen from above).
      {kPi / 2, 0.0f, 0.0f, {-1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
      {kPi, 0.0f, 0.0f, {0, -1, 0}, {-1, 0, 0}, {0, 0, 1}},
      // Positive elevation puts the eye above the focus: the view looks down, up leans forward.
      {0.0f, 0.5f, 0.0f, {0, level, -down}, {1, 0, 0}, {0, down, level}},
      // A roll of pi swaps the signs of right and up.
      {0.0f, 0.0f, kPi, {0, 1, 0}, {-1, 0, 0}, {0, 0, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.azimuth << " " << c.elevation << " " << c.roll);
    const CameraBasis b = cameraBasisFromAngles(c.azimuth, c.elevation, c.roll);
    expectVector(b.forward, c.forward);
    expectVector(b.back, {-c.forward[0], -c.forward[1], -c.forward[2]});
    expectVector(b.right, c.right);
    expectVector(b.up, c.up);
  }
}

TEST(CameraBasis, RollZeroIsExactAndTheBasisIsOrthonormal) {
  const CameraBasis unrolled = cameraBasisFromAngles(1.3f, -0.9f, 0.0f);
  const CameraBasis negativeZero = cameraBasisFromAngles(1.3f, -0.9f, -0.0f);
  EXPECT_EQ(unrolled.right, negativeZero.right);
  EXPECT_EQ(unrolled.up, negativeZero.up);
  EXPECT_FLOAT_EQ(unrolled.right[2], 0.0f) << "without roll the horizon is level";

  const CameraBasis b = cameraBasisFromAngles(-2.1f, 0.4f, 0.6f);
  for (const Vector3f* v : {&b.forward, &b.right, &b.up}) EXPECT_NEAR(dot(*v, *v), 1.0f, 1e-6f);
  EXPECT_NEAR(dot(b.forward, b.right), 0.0f, 1e-6f);
  EXPECT_NEAR(dot(b.forward, b.up), 0.0f, 1e-6f);
  EXPECT_NEAR(dot(b.right, b.up), 0.0f, 1e-6f);

  // A NaN roll is not 0: it turns right and up into NaN rather than being ignored.
  const CameraBasis nanRoll = cameraBasisFromAngles(0.0f, 0.0f, std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(std::isnan(nanRoll.right[0]));
  expectVector(nanRoll.forward, {0, 1, 0});
}

TEST(CameraBasis, EyeSitsBehindTheFocusAlongBack) {
  CameraState c;
  c.azimuth = kPi / 2;
  c.elevation = 0.0f;
  c.distance = 4.0f;
  c.focus = {1.0f, 2.0f, 3.0f};
  c.explicitVectors = true;  // the orbit places the eye even so
  c.eye = {100.0f, 100.0f, 100.0f};
  expectVector(cameraEye(c), {5.0f, 2.0f, 3.0f});
}

TEST(ViewFrame, CursorRaysThroughTheViewport) {
  CameraState c;
  c.azimuth = 0.0f;
  c.elevation = 0.0f;
  c.distance = 10.0f;
  c.focus = {0.0f, 0.0f, 0.0f};
  const ViewFrame f = makeViewFrame(c, 90.0f, 200, 100);
  expectVector(f.eye, {0, -10, 0});
  EXPECT_NEAR(f.tanHalfFov, 1.0f, 1e-6f);
  EXPECT_FLOAT_EQ(f.aspect, 2.0f);

  // The field of view is horizontal: the left edge of pixel 0 is 45 degrees to the left, and the
  // top edge is at tan = 1/2 (the aspect) upwards.
  const Ray edge = cursorRay(f, -0.5f, -0.5f);
  expectVector(edge.origin, f.eye);
  const float n = std::sqrt(1.0f + 1.0f + 0.25f);
  expectVector(edge.direction, {-1.0f / n, 1.0f / n, 0.5f / n});
  expectVector(cursorRay(f, 99.5f, 49.5f).direction, {0, 1, 0});

  // Any pixel's ray passes back through that pixel.
  const Ray r = cursorRay(f, 37.0f, 81.0f);
  const Vector3f p{r.origin[0] + 7.0f * r.direction[0], r.origin[1] + 7.0f * r.direction[1],
                   r.origin[2] + 7.0f * r.direction[2]};
  const std::array<float, 2> px = pixelOf(f, p);
  EXPECT_NEAR(px[0], 37.0f, 1e-3f);
  EXPECT_NEAR(px[1], 81.0f, 1e-3f);

  // Degenerate viewports and lenses are clamped.
  const ViewFrame empty = makeViewFrame(c, 500.0f, 0, -5);
  EXPECT_EQ(empty.width, 1);
  EXPECT_EQ(empty.height, 1);
  EXPECT_NEAR(empty.tanHalfFov, std::tan(85.0f * kPi / 180.0f), 1e-3f);
  EXPECT_NEAR(makeViewFrame(c, 0.0f, 1, 1).tanHalfFov, std::tan(0.5f * kPi / 180.0f), 1e-7f);

  // A frame whose directions vanish gives a zero direction, not NaN.
  ViewFrame flat = f;
  flat.forward = flat.right = flat.up = {0.0f, 0.0f, 0.0f};
  expectVector(cursorRay(flat, 3.0f, 3.0f).direction, {0, 0, 0}, 0.0f);
}

TEST(ViewSignature, ChangesWithEveryPartOfTheView) {
  CameraState c;
  const std::uint64_t base = viewSignature(c, 45.0f, 640, 480);
  EXPECT_EQ(viewSignature(c, 45.0f, 640, 480), base);

  std::vector<std::uint64_t> changed;
  changed.push_back(viewSignature(c, 45.0f, 641, 480));
  changed.push_back(viewSignature(c, 45.0f, 640, 481));
  changed.push_back(viewSignature(c, 45.5f, 640, 480));
  for (float CameraState::*field : {&CameraState::azimuth, &CameraState::elevation, &CameraState::roll,
                                    &CameraState::distance}) {
    CameraState d = c;
    d.*field += 0.25f;
    changed.push_back(viewSignature(d, 45.0f, 640, 480));
  }
  for (int i = 0; i < 3; ++i) {
    CameraState d = c;
    d.focus[i] += 0.25f;
    changed.push_back(viewSignature(d, 45.0f, 640, 480));
  }
  CameraState flagged = c;
  flagged.explicitVectors = true;
  changed.push_back(viewSignature(flagged, 45.0f, 640, 480));
  for (std::uint64_t s : changed) EXPECT_NE(s, base);

  // The explicit vectors themselves are not part of the view signature.
  CameraState vectors = c;
  vectors.eye = {9.0f, 9.0f, 9.0f};
  EXPECT_EQ(viewSignature(vectors, 45.0f, 640, 480), base);

  // FNV-1a over the little-endian bytes of the eleven floats, one byte at a time.
  CameraState zero;
  zero.azimuth = zero.elevation = zero.roll = zero.distance = 0.0f;
  zero.focus = {0.0f, 0.0f, 0.0f};
  std::uint64_t expected = 14695981039346656037ull;
  for (int i = 0; i < 11 * 4; ++i) expected *= 1099511628211ull;  // every byte is 0
  EXPECT_EQ(viewSignature(zero, 0.0f, 0, 0), expected);
}

TEST(PanoramicProjection, NearestWholeModeWithinZeroToFive) {
  const std::vector<std::pair<float, bool>> cases = {
      {0.0f, false}, {0.49f, false}, {0.5f, true},  {1.0f, true},
      {4.6f, true},  {9.0f, true},   {-0.5f, false}, {-3.0f, false},
      {std::numeric_limits<float>::quiet_NaN(), false},
  };
  for (const auto& [mode, panoramic] : cases) {
    LightingSettings lighting;
    lighting.panoramaMode = mode;
    EXPECT_EQ(isPanoramicProjection(lighting), panoramic) << mode;
  }
}

}  // namespace

}  // namespace camera_basis_test
