// The plain camera motions of the navigation record: orbit, look, pan, wheel zoom and the fly move.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "navigation/navigation_camera.h"

namespace {

Vector3f eyeOf(const CameraState& c) {
  const CameraBasis b = cameraBasisFromAngles(c.azimuth, c.elevation, c.roll);
  return {c.focus[0] + c.distance * b.back[0], c.focus[1] + c.distance * b.back[1], c.focus[2] + c.distance * b.back[2]};
}

NavigationCamera level() {
  NavigationCamera n;
  n.camera.azimuth = 0.0f;
  n.camera.elevation = 0.0f;
  n.camera.distance = 10.0f;
  n.camera.focus = {0.0f, 0.0f, 0.0f};
  return n;
}

TEST(NavigationCamera, OrbitTurnsAboutTheFocusAndHoldsThePitch) {
  NavigationCamera n = level();
  n.orbit(100.0f, 50.0f);
  EXPECT_FLOAT_EQ(n.camera.azimuth, -0.6f);
  EXPECT_FLOAT_EQ(n.camera.elevation, 0.3f);
  EXPECT_EQ(n.camera.focus, (Vector3f{0.0f, 0.0f, 0.0f}));
  n.orbit(0.0f, 1000.0f);
  EXPECT_FLOAT_EQ(n.camera.elevation, 1.45f);
  n.orbit(0.0f, -10000.0f);
  EXPECT_FLOAT_EQ(n.camera.elevation, -1.45f);
}

TEST(NavigationCamera, LookKeepsTheEye) {
  NavigationCamera n = level();
  n.camera.focus = {3.0f, 4.0f, 5.0f};
  const Vector3f eye = eyeOf(n.camera);
  n.look(200.0f, -100.0f);
  EXPECT_FLOAT_EQ(n.camera.azimuth, -0.8f);
  EXPECT_FLOAT_EQ(n.camera.elevation, -0.4f);
  const Vector3f after = eyeOf(n.camera);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(after[i], eye[i], 1e-4) << i;
  // In walk mode an orbit is a look.
  n.walkMode = true;
  n.orbit(100.0f, 0.0f);
  EXPECT_FLOAT_EQ(n.camera.azimuth, -1.2f);
}

TEST(NavigationCamera, PanMovesOnePixelOfTheFocusDistance) {
  NavigationCamera n = level();
  n.fieldOfView = 90.0f;
  n.renderWidth = 200;
  n.pan(10.0f, 20.0f);
  // One pixel is 2 * 10 * tan(45 degrees) / 200 = 0.1 units; right is +X and up +Z at azimuth 0.
  EXPECT_NEAR(n.camera.focus[0], -1.0f, 1e-5);
  EXPECT_NEAR(n.camera.focus[1], 0.0f, 1e-5);
  EXPECT_NEAR(n.camera.focus[2], 2.0f, 1e-5);
  n.renderWidth = 0;
  n.pan(0.0f, 0.0f);
  EXPECT_TRUE(std::isfinite(n.camera.focus[0])) << "a width of 0 counts as 1";
  n.walkMode = true;
  n.pan(10.0f, 0.0f);
  EXPECT_NEAR(n.camera.focus[0], -1.0f, 1e-5);
}

TEST(NavigationCamera, WheelZoom) {
  struct Case {
    float distance;
    float notches;
    float expected;
  };
  const std::vector<Case> cases = {
      {10.0f, 1.0f, 8.8f}, {10.0f, -1.0f, 10.0f / 0.88f}, {0.21f, 2.0f, 0.2f},
      {190.0f, -2.0f, 200.0f}, {300.0f, -1.0f, 300.0f}, {5000.0f, 1.0f, 4000.0f},
  };
  for (const Case& c : cases) {
    NavigationCamera n = level();
    n.camera.distance = c.distance;
    n.zoomWheel(c.notches);
    EXPECT_NEAR(n.camera.distance, c.expected, 1e-3) << c.distance << " " << c.notches;
  }
}

TEST(NavigationCamera, FlyMoveStaysLevelAndIsNotFasterDiagonally) {
  NavigationCamera n = level();
  n.camera.elevation = 0.8f;  // looking down: forward still moves level
  n.speed = 2.0f;
  n.move(0.0f, 1.0f, 0.0f, 0.5f);
  EXPECT_NEAR(n.camera.focus[0], 0.0f, 1e-5);
  EXPECT_NEAR(n.camera.focus[1], 1.0f, 1e-5);
  EXPECT_NEAR(n.camera.focus[2], 0.0f, 1e-5);

  NavigationCamera d = level();
  d.move(1.0f, 1.0f, 0.0f, 1.0f);
  EXPECT_NEAR(std::hypot(d.camera.focus[0], d.camera.focus[1]), 3.0f, 1e-4);

  NavigationCamera slow = level();
  slow.move(0.0f, 0.0f, 0.5f, 1.0f);
  EXPECT_NEAR(slow.camera.focus[2], 1.5f, 1e-5) << "an input shorter than 1 moves proportionally";
  slow.move(0.0f, 0.0f, 0.00001f, 1.0f);
  EXPECT_NEAR(slow.camera.focus[2], 1.5f, 1e-6);
}

}  // namespace
