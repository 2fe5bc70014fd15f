// The plain camera motions of the navigation record: orbit, look, pan, wheel zoom and the fly move.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "navigation/navigation_camera.h"
#include "navigation/view_test_support.h"

namespace navigation_camera_test {

namespace {

using view_test::dot;
using view_test::minus;
using view_test::pixelOf;

Vector3f eyeOf(const CameraState& c) { return cameraEye(c); }

// The tolerance is absolute and applies to each coordinate, so a tolerance of 0 demands equal
// values.
void expectVector(const Vector3f& actual, const Vector3f& expected, float tolerance = 1e-4f) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "coordinate " << i;
}

// The start pose of most tests. It looks along +Y from (0, -10, 0) with +X to the right and +Z up,
// so expected positions can be worked out by hand.
NavigationCamera level() {
  NavigationCamera n;
  n.camera.azimuth = 0.0f;
  n.camera.elevation = 0.0f;
  n.camera.distance = 10.0f;
  n.camera.focus = {0.0f, 0.0f, 0.0f};
  return n;
}

// A pixel turns the camera by 0.006 radians: 100 to the right gives -0.6 and 50 down gives +0.3.
TEST(NavigationCamera, OrbitTurnsAboutTheFocusAndHoldsThePitch) {
  NavigationCamera n = level();
  n.orbit(100.0f, 50.0f);
  EXPECT_FLOAT_EQ(n.camera.azimuth, -0.6f);
  EXPECT_FLOAT_EQ(n.camera.elevation, 0.3f);
  EXPECT_EQ(n.camera.focus, (Vector3f{0.0f, 0.0f, 0.0f}));
  // 1000 pixels would add 6 radians; the pitch stops at 1.45, short of the vertical at about
  // 1.571.
  n.orbit(0.0f, 1000.0f);
  EXPECT_FLOAT_EQ(n.camera.elevation, 1.45f);
  n.orbit(0.0f, -10000.0f);
  EXPECT_FLOAT_EQ(n.camera.elevation, -1.45f);
}

// A look turns by 0.004 radians per pixel about the eye, so the focus has to move to keep the eye
// in place.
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
  // At the look rate 100 pixels take -0.8 to -1.2; the orbit rate would give -1.4.
  n.orbit(100.0f, 0.0f);
  EXPECT_FLOAT_EQ(n.camera.azimuth, -1.2f);
}

TEST(NavigationCamera, PanMovesOnePixelOfTheFocusDistance) {
  NavigationCamera n = level();
  // Half of 90 degrees has a tangent of 1, which keeps the pixel size a round number.
  n.fieldOfView = 90.0f;
  n.renderWidth = 200;
  n.pan(10.0f, 20.0f);
  // One pixel is 2 * 10 * tan(45 degrees) / 200 = 0.1 units; right is +X and up +Z at azimuth 0.
  EXPECT_NEAR(n.camera.focus[0], -1.0f, 1e-5);
  EXPECT_NEAR(n.camera.focus[1], 0.0f, 1e-5);
  EXPECT_NEAR(n.camera.focus[2], 2.0f, 1e-5);
  n.renderWidth = 0;
  // Even a drag of nothing would give NaN if it were multiplied by a pixel size divided by zero.
  n.pan(0.0f, 0.0f);
  EXPECT_TRUE(std::isfinite(n.camera.focus[0])) << "a width of 0 counts as 1";
  n.pan(-1.0f, 0.0f);
  EXPECT_NEAR(n.camera.focus[0], -1.0f + 20.0f, 1e-4) << "one pixel of a width of 1 is the whole view";
  // Undoes the pixel above, so the focus is back at -1 and the walk mode pan that follows must
  // leave it there.
  n.pan(1.0f, 0.0f);
  n.walkMode = true;
  n.pan(10.0f, 0.0f);
  EXPECT_NEAR(n.camera.focus[0], -1.0f, 1e-5);
}

// A notch scales the distance by 0.88. Two notches from 0.21 give 0.163, held to 0.2; two out from
// 190 give 245, held to 200. A camera already at 300 is not pulled in by zooming out, and 5000
// zoomed in gives 4400, held to 4000.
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
  // Speed 2 for half a second is one unit, all of it along +Y despite the pitch.
  n.move(0.0f, 1.0f, 0.0f, 0.5f);
  EXPECT_NEAR(n.camera.focus[0], 0.0f, 1e-5);
  EXPECT_NEAR(n.camera.focus[1], 1.0f, 1e-5);
  EXPECT_NEAR(n.camera.focus[2], 0.0f, 1e-5);

  NavigationCamera d = level();
  // The input (1, 1) has length 1.41 and is shortened to 1, so the path is the default speed of 3
  // and not 4.24.
  d.move(1.0f, 1.0f, 0.0f, 1.0f);
  EXPECT_NEAR(std::hypot(d.camera.focus[0], d.camera.focus[1]), 3.0f, 1e-4);

  NavigationCamera slow = level();
  slow.move(0.0f, 0.0f, 0.5f, 1.0f);
  EXPECT_NEAR(slow.camera.focus[2], 1.5f, 1e-5) << "an input shorter than 1 moves proportionally";
  // An input this small counts as none. Otherwise it would add 0.00003, more than the tolerance
  // allows.
  slow.move(0.0f, 0.0f, 0.00001f, 1.0f);
  EXPECT_NEAR(slow.camera.focus[2], 1.5f, 1e-6);
}

TEST(NavigationCamera, FlyLookingStraightDownStillMovesLevelAtFullSpeed) {
  NavigationCamera n = level();
  // At the pitch limit only cos(1.45), about 0.12, of the view direction is horizontal. The
  // forward direction has to be brought back to full length, or flying would nearly stop.
  n.camera.elevation = 1.45f;
  n.camera.roll = 0.7f;  // the sideways direction ignores the roll
  n.move(1.0f, 1.0f, 0.0f, 1.0f);
  EXPECT_NEAR(n.camera.focus[2], 0.0f, 1e-5f);
  EXPECT_NEAR(std::hypot(n.camera.focus[0], n.camera.focus[1]), 3.0f, 1e-4f);
  // Forward and sideways share the 3 units equally, about 2.12 each.
  EXPECT_NEAR(n.camera.focus[0], 3.0f / std::sqrt(2.0f), 1e-4f);
}

// In walk mode a move leaves the camera alone and adds to a record: directions and times are
// summed over the calls, so 0.5 + 0.25 = 0.75 and 1 - 1 = 0.
TEST(NavigationCamera, FlyInWalkModeGathersWalkInput) {
  NavigationCamera n = level();
  n.walkMode = true;
  const CameraState before = n.camera;
  n.move(0.5f, 1.0f, 0.0f, 0.1f);
  n.move(0.25f, -1.0f, 0.6f, 0.2f);
  EXPECT_EQ(n.camera, before);
  EXPECT_FLOAT_EQ(n.walkInput.moveX, 0.75f);
  EXPECT_FLOAT_EQ(n.walkInput.moveY, 0.0f);
  EXPECT_FLOAT_EQ(n.walkInput.moveTime, 0.3f);
  // The upward input of 0.6 in the second call is enough to ask for a jump, though the first call
  // had none.
  EXPECT_TRUE(n.walkInput.jump);
  EXPECT_FALSE(n.walkInput.crouch);
  n.move(0.0f, 0.0f, -0.5f, 0.0f);
  EXPECT_FALSE(n.walkInput.crouch) << "only below -0.5";
  n.move(0.0f, 0.0f, -0.6f, 0.0f);
  EXPECT_TRUE(n.walkInput.crouch);
}

TEST(NavigationCamera, AFullOrbitReturnsToTheStart) {
  NavigationCamera n = level();
  n.camera.elevation = 0.3f;
  n.camera.focus = {2.0f, -1.0f, 0.5f};
  const Vector3f start = eyeOf(n.camera);
  // 2 pi / 0.006 pixels, dragged in 100 moves.
  const float pixels = 2.0f * 3.14159265f / 0.006f;
  // A full turn is about 1047 pixels, so each move drags about 10.5. The eye is compared with a
  // looser tolerance because rounding adds up over the moves.
  for (int i = 0; i < 100; ++i) n.orbit(pixels / 100.0f, 0.0f);
  expectVector(eyeOf(n.camera), start, 1e-3f);
  EXPECT_NEAR(n.camera.azimuth, -2.0f * 3.14159265f, 1e-3f) << "azimuth is never wrapped";
  // Exact, because an orbit does not touch the focus.
  expectVector(n.camera.focus, {2.0f, -1.0f, 0.5f}, 0.0f);

  // A full turn about another point brings the eye and the view back too.
  NavigationCamera a = level();
  const Vector3f eye = eyeOf(a.camera);
  // Unlike the drags, this motion takes its angles in radians. Eye and focus both travel around
  // the point, so both have to come back.
  for (int i = 0; i < 64; ++i) a.orbitAround({3.0f, 4.0f, -1.0f}, 2.0f * 3.14159265f / 64.0f, 0.0f);
  expectVector(eyeOf(a.camera), eye, 1e-3f);
  expectVector(a.camera.focus, {0.0f, 0.0f, 0.0f}, 1e-3f);
}

TEST(NavigationCamera, TheHorizonStaysLevelUnderLook) {
  NavigationCamera n = level();
  n.camera.focus = {1.0f, 2.0f, 3.0f};
  // The drags add up on one camera, so the horizon is tested at several headings and pitches.
  for (const auto& [dx, dy] : std::vector<std::pair<float, float>>{{37, 12}, {-200, 90}, {15, -400}, {333, 5}}) {
    n.look(dx, dy);
    const CameraBasis b = cameraBasisFromAngles(n.camera.azimuth, n.camera.elevation, n.camera.roll);
    // With no roll the right vector lies in the horizontal plane, so its height is exactly 0 and
    // not merely small.
    EXPECT_EQ(b.right[2], 0.0f) << dx << " " << dy;
    EXPECT_GT(b.up[2], 0.0f);
  }
  // A rolled camera keeps its roll: the horizon keeps its tilt.
  n.camera.roll = 0.2f;
  n.look(50.0f, 50.0f);
  EXPECT_EQ(n.camera.roll, 0.2f);
}

TEST(NavigationCamera, PitchLimitsHold) {
  struct Case {
    const char* motion;
    float dy;
    float expected;
  };
  const std::vector<Case> cases = {{"orbit", 1e6f, 1.45f},  {"orbit", -1e6f, -1.45f},  {"look", 1e6f, 1.45f},
                                   {"look", -1e6f, -1.45f}, {"around", 1e3f, 1.45f},   {"around", -1e3f, -1.45f},
                                   {"walk", 1e6f, 1.45f}};
  for (const Case& c : cases) {
    NavigationCamera n = level();
    // Compared as a string, because == on two character pointers would compare addresses.
    const std::string motion = c.motion;
    if (motion == "orbit") n.orbit(0.0f, c.dy);
    if (motion == "look") n.look(0.0f, c.dy);
    // The amount is in radians here, so 1000 is already far beyond the limit.
    if (motion == "around") n.orbitAround({1.0f, 1.0f, 1.0f}, 0.0f, c.dy);
    if (motion == "walk") {
      n.walkMode = true;
      n.orbit(0.0f, c.dy);
    }
    // Compared exactly: the pitch is set to the limit itself.
    EXPECT_EQ(n.camera.elevation, c.expected) << c.motion << " " << c.dy;
  }
}

TEST(NavigationCamera, OrbitAroundTurnsTheEyeRigidlyWithTheView) {
  NavigationCamera n = level();
  n.camera.azimuth = 0.4f;
  n.camera.elevation = 0.2f;
  n.camera.roll = 0.3f;
  n.camera.focus = {1.0f, 2.0f, 0.5f};
  // Away from the focus and off the view axis, so a plain orbit about the focus would fail the
  // checks below.
  const Vector3f pivot{4.0f, 6.0f, -1.0f};
  const ViewFrame before = makeViewFrame(n.camera, 60.0f, 320, 200);
  const std::array<float, 2> seen = pixelOf(before, pivot);
  n.orbitAround(pivot, 0.5f, -0.3f);
  EXPECT_FLOAT_EQ(n.camera.azimuth, 0.9f);
  EXPECT_FLOAT_EQ(n.camera.elevation, -0.1f);
  EXPECT_EQ(n.camera.roll, 0.3f);
  EXPECT_EQ(n.camera.distance, 10.0f);
  const ViewFrame after = makeViewFrame(n.camera, 60.0f, 320, 200);
  const Vector3f a = minus(before.eye, pivot), b = minus(after.eye, pivot);
  // Squared distances from eye to pivot: a rigid turn keeps the radius.
  EXPECT_NEAR(dot(a, a), dot(b, b), 1e-3f);
  const std::array<float, 2> still = pixelOf(after, pivot);
  EXPECT_NEAR(still[0], seen[0], 1e-2f) << "the pivot stays where it was on screen";
  EXPECT_NEAR(still[1], seen[1], 1e-2f);

  // About the eye itself it is a look.
  NavigationCamera turned = level(), looked = level();
  // The angles are those of the look below, 30 and 20 pixels at 0.004 radians. With the eye as
  // pivot only the focus can move.
  turned.orbitAround(eyeOf(turned.camera), -0.004f * 30.0f, 0.004f * 20.0f);
  looked.look(30.0f, 20.0f);
  expectVector(turned.camera.focus, looked.camera.focus);
  EXPECT_FLOAT_EQ(turned.camera.azimuth, looked.camera.azimuth);
  EXPECT_FLOAT_EQ(turned.camera.elevation, looked.camera.elevation);
}

TEST(NavigationCamera, PannedPointsFollowTheCursor) {
  // A point at the pan's depth moves on screen by exactly the dragged pixels.
  struct Case {
    float dx, dy, depth;
  };
  for (const Case& c : std::vector<Case>{{12.0f, -7.0f, 25.0f}, {-40.0f, 3.0f, 2.0f}, {5.0f, 5.0f, 0.01f}}) {
    NavigationCamera n = level();
    n.camera.azimuth = 0.3f;
    n.camera.elevation = 0.25f;
    n.camera.roll = 0.1f;
    const ViewFrame before = makeViewFrame(n.camera, 70.0f, 400, 300);
    // The test point has to lie at the depth that the pan really uses, so the third case places it
    // at 0.05 and not at 0.01.
    const float depth = std::max(c.depth, 0.05f);  // nearer depths count as 0.05
    Vector3f p;
    const Ray r = cursorRay(before, 100.0f, 80.0f);
    // Depth is measured along the view axis. Dividing by the cosine between ray and axis turns it
    // into a length along the ray; without that, a point off the centre would lie too near.
    for (int i = 0; i < 3; ++i) p[i] = r.origin[i] + r.direction[i] * depth / dot(r.direction, before.forward);
    n.panAtDepth(c.dx, c.dy, c.depth, before.tanHalfFov, before.width);
    const std::array<float, 2> moved = pixelOf(makeViewFrame(n.camera, 70.0f, 400, 300), p);
    // For the first case the point goes from (100, 80) to (112, 73).
    EXPECT_NEAR(moved[0], 100.0f + c.dx, 1e-2f) << c.depth;
    EXPECT_NEAR(moved[1], 80.0f + c.dy, 1e-2f) << c.depth;
  }

  // The plain pan does the same at the focus distance with the navigation's lens and width.
  NavigationCamera n = level();
  n.fieldOfView = 50.0f;
  // Must equal the width of the frames used for measuring, since the pan takes its pixel size from
  // here.
  n.renderWidth = 640;
  const ViewFrame before = makeViewFrame(n.camera, 50.0f, 640, 360);
  n.pan(-30.0f, 14.0f);
  // The focus started at the origin, so projecting that fixed point through the new camera shows
  // how far the picture moved.
  const std::array<float, 2> focus = pixelOf(makeViewFrame(n.camera, 50.0f, 640, 360), {0.0f, 0.0f, 0.0f});
  const std::array<float, 2> centre = pixelOf(before, {0.0f, 0.0f, 0.0f});
  EXPECT_NEAR(focus[0], centre[0] - 30.0f, 1e-2f);
  EXPECT_NEAR(focus[1], centre[1] + 14.0f, 1e-2f);
}

TEST(NavigationCamera, MoveEyeToTranslatesTheCamera) {
  NavigationCamera n = level();
  n.camera.elevation = 0.6f;
  n.moveEyeTo({5.0f, 5.0f, 5.0f});
  expectVector(eyeOf(n.camera), {5.0f, 5.0f, 5.0f});
  // Pitch and distance stay, so the focus has moved by the same vector as the eye.
  EXPECT_EQ(n.camera.elevation, 0.6f);
  EXPECT_EQ(n.camera.distance, 10.0f);
  // Set so that the comparison below also catches a move that shifts nothing but clears the flag.
  n.camera.explicitVectors = true;
  const CameraState before = n.camera;
  n.moveEyeTo({5.0f + 3e-7f, 5.0f, 5.0f});
  EXPECT_EQ(n.camera, before) << "a shift below 1e-6 changes nothing";
}

TEST(NavigationCamera, EveryMotionTakesTheCameraFromItsOrbit) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because none of the lambdas captures anything.
    void (*motion)(NavigationCamera&);
    bool moves;
  };
  const std::vector<Case> cases = {
      {"orbit", [](NavigationCamera& n) { n.orbit(3.0f, 1.0f); }, true},
      {"look", [](NavigationCamera& n) { n.look(3.0f, 1.0f); }, true},
      {"pan", [](NavigationCamera& n) { n.pan(3.0f, 1.0f); }, true},
      {"zoom", [](NavigationCamera& n) { n.zoomWheel(1.0f); }, true},
      {"fly", [](NavigationCamera& n) { n.move(0.0f, 1.0f, 0.0f, 0.1f); }, true},
      {"around", [](NavigationCamera& n) { n.orbitAround({1.0f, 2.0f, 3.0f}, 0.1f, 0.1f); }, true},
      {"pan at depth", [](NavigationCamera& n) { n.panAtDepth(3.0f, 1.0f, 4.0f, 0.5f, 100); }, true},
      {"eye", [](NavigationCamera& n) { n.moveEyeTo({1.0f, 1.0f, 1.0f}); }, true},
      {"no fly", [](NavigationCamera& n) { n.move(0.0f, 0.0f, 0.0f, 1.0f); }, false},
      {"walk pan", [](NavigationCamera& n) { n.walkMode = true; n.pan(3.0f, 1.0f); }, false},
  };
  for (const Case& c : cases) {
    NavigationCamera n = level();
    // The flag starts set, and a motion that changes the camera must clear it. A fly without input
    // and a pan in walk mode do nothing and must leave it set.
    n.camera.explicitVectors = true;
    c.motion(n);
    EXPECT_EQ(n.camera.explicitVectors, !c.moves) << c.name;
  }
}

}  // namespace

// Motions by absurd amounts, or with amounts that are not numbers, leave a camera of finite angles
// and distance, a focus within a million units and an azimuth within 100,000 radians: the pose that
// the renderer traces from next.
TEST(NavigationCamera, ExtremeMotionsLeaveAValidCamera) {
  struct Case {
    const char* name;
    void (*motion)(NavigationCamera&);
  };
  // 3e38 is close to the largest float, so nearly any product with it overflows to infinity. The
  // limits have to hold for such intermediate results too.
  const std::vector<Case> cases = {
      {"pan", [](NavigationCamera& n) { n.pan(3e38f, 3e38f); }},
      {"pan back", [](NavigationCamera& n) { n.pan(-3e38f, -3e38f); }},
      {"pan nan", [](NavigationCamera& n) { n.pan(std::nanf(""), 0.0f); }},
      {"zoom in", [](NavigationCamera& n) { n.zoomWheel(3e38f); }},
      {"zoom out", [](NavigationCamera& n) { n.zoomWheel(-3e38f); }},
      {"fly", [](NavigationCamera& n) { n.move(3e38f, 3e38f, 3e38f, 0.5f); }},
      {"fly long", [](NavigationCamera& n) { n.move(0.0f, 1.0f, 0.0f, 3e38f); }},
      {"orbit", [](NavigationCamera& n) { n.orbit(3e38f, -3e38f); }},
      {"look", [](NavigationCamera& n) { n.look(-3e38f, 3e38f); }},
      {"around", [](NavigationCamera& n) { n.orbitAround({1e30f, 0.0f, 0.0f}, 3e38f, 1.0f); }},
      {"pan at depth", [](NavigationCamera& n) { n.panAtDepth(3e38f, 1.0f, 3e38f, 0.5f, 100); }},
      {"eye", [](NavigationCamera& n) { n.moveEyeTo({3e38f, -3e38f, 1.0f}); }},
  };
  for (const Case& c : cases) {
    // Each count starts from a new camera, since a second motion begins from the extreme pose that
    // the first one left.
    for (int repeat = 1; repeat <= 3; ++repeat) {
      NavigationCamera n = level();
      for (int k = 0; k < repeat; ++k) c.motion(n);
      const CameraState& s = n.camera;
      EXPECT_TRUE(std::isfinite(s.azimuth) && std::fabs(s.azimuth) <= 100000.0f) << c.name << " " << s.azimuth;
      // A comparison with NaN is false, so this also fails for a pitch that is not a number.
      EXPECT_TRUE(std::fabs(s.elevation) <= 1.45f) << c.name;
      EXPECT_TRUE(std::isfinite(s.roll)) << c.name;
      // The same range that the wheel keeps to, here required after every motion.
      EXPECT_TRUE(s.distance >= 0.2f && s.distance <= 200.0f) << c.name << " " << s.distance;
      for (float f : s.focus) EXPECT_TRUE(std::fabs(f) <= 1e6f) << c.name << " " << f;
      // The eye is derived from angles, distance and focus, so it is tested as well as its parts.
      const Vector3f eye = eyeOf(s);
      EXPECT_TRUE(std::isfinite(eye[0]) && std::isfinite(eye[1]) && std::isfinite(eye[2])) << c.name;
    }
  }
  // A motion that would leave numbers that are not finite changes nothing.
  NavigationCamera n = level();
  n.camera.explicitVectors = true;
  const CameraState before = n.camera;
  // An infinite duration is refused as a whole. The comparison includes the flag set above, so the
  // refused move does not count as a motion either.
  n.move(0.0f, 1.0f, 0.0f, INFINITY);
  EXPECT_EQ(n.camera, before);
}

}  // namespace navigation_camera_test
