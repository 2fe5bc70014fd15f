/*
 * Checks how a timeline of camera shots becomes a view and lens at a given time, and how named
 * views become a timeline. The tests build small timelines from orbit views that differ mainly in
 * azimuth, evaluate them at chosen seconds and compare the result with the shots. Holds, cuts,
 * recorded paths and moving transitions are covered, as is the joining of transitions into one
 * flow. A built flow is kept between evaluations, which the tests observe through the running
 * count of timelineFlowBuilds.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "animation/timeline_camera.h"

namespace timeline_camera_test {

namespace {

ShotView orbitView(float azimuth, float distance = 10.0f, float fieldOfView = 45.0f) {
  ShotView view;
  view.azimuth = azimuth;
  view.elevation = 0.2f;
  view.distance = distance;
  view.focus = {0.0f, 0.0f, 1.0f};
  view.fieldOfView = fieldOfView;
  return view;
}

// The hold is how long the shot stands, and the duration is how long the transition to the next
// shot takes after it. With the defaults, shots therefore start at 0, 3, 6 and so on.
TimelineShot shot(const std::string& name, float azimuth, double duration = 3.0, double hold = 0.0) {
  TimelineShot s;
  s.name = name;
  s.view = orbitView(azimuth);
  s.duration = duration;
  s.hold = hold;
  return s;
}

Timeline timelineOf(std::vector<TimelineShot> shots) {
  Timeline t;
  t.shots = std::move(shots);
  return t;
}

// Compares where the cameras stand instead of their fields, because a transition gives explicit
// vectors while the shots here are orbit views, and the two would never be equal as structs.
void expectSameEye(const ShotView& a, const ShotView& b, double tolerance) {
  const ShotVectors va = shotViewVectors(a);
  const ShotVectors vb = shotViewVectors(b);
  EXPECT_NEAR(va.eye.x, vb.eye.x, tolerance);
  EXPECT_NEAR(va.eye.y, vb.eye.y, tolerance);
  EXPECT_NEAR(va.eye.z, vb.eye.z, tolerance);
}

TEST(TimelineCamera, NoShotsGiveTheDefaultView) {
  const Timeline empty;
  for (double t : {-1.0, 0.0, 7.5}) {
    const TimelineCamera camera = evaluateTimelineCamera(empty, t);
    EXPECT_EQ(camera.view, ShotView{});
    EXPECT_EQ(camera.view.fieldOfView, 45.0f);
    EXPECT_EQ(camera.lens, ShotLens{});
  }
  EXPECT_EQ(timelineDurationSeconds(empty), 0.0);
}

TEST(TimelineCamera, AHoldShowsTheShotThenTheTransitionMoves) {
  // The length is 2 s of hold plus 3 s of transition. The last shot's own duration leads nowhere
  // and does not count.
  const Timeline t = timelineOf({shot("A", 0.0f, 3.0, 2.0), shot("B", 1.0f)});
  EXPECT_EQ(timelineDurationSeconds(t), 5.0);
  for (double at : {0.0, 1.0, 1.999}) EXPECT_EQ(evaluateTimelineCamera(t, at).view, t.shots[0].view) << at;
  expectSameEye(evaluateTimelineCamera(t, 2.0).view, t.shots[0].view, 1e-4);
  const ShotView moving = evaluateTimelineCamera(t, 3.5).view;
  EXPECT_TRUE(moving.explicitVectors);
  EXPECT_GT(moving.azimuth, 0.05f);
  EXPECT_LT(moving.azimuth, 0.95f);
  EXPECT_EQ(evaluateTimelineCamera(t, 5.0).view, t.shots[1].view);
  EXPECT_EQ(evaluateTimelineCamera(t, 9.0).view, t.shots[1].view) << "after the end the last shot stays";
}

TEST(TimelineCamera, ACutStaysThenJumps) {
  Timeline t = timelineOf({shot("A", 0.0f), shot("B", 1.0f)});
  // A cut still waits out the shot's duration, so the jump comes at 3 s and not at once.
  t.shots[0].cut = true;
  EXPECT_EQ(evaluateTimelineCamera(t, 2.9).view, t.shots[0].view);
  EXPECT_EQ(evaluateTimelineCamera(t, 3.0).view, t.shots[1].view);
  t.shots[0].cut = false;
  // At 1e-8 the time lies inside this tiny transition, yet the view equals the shot's own exactly,
  // without the explicit vectors a flow would give.
  t.shots[0].duration = 1e-7;
  EXPECT_EQ(evaluateTimelineCamera(t, 1e-8).view, t.shots[0].view) << "a zero-length transition is a cut";
}

TEST(TimelineCamera, PassThroughShotsJoinOneFlow) {
  // Shot B has no hold, no cut and automatic easing, so the camera passes through it. Both
  // transitions then report the same flow, shots 0 to 2.
  Timeline t = timelineOf({shot("A", 0.0f), shot("B", 0.5f), shot("C", 1.0f)});
  EXPECT_TRUE(shotIsPassThrough(t, 1));
  EXPECT_EQ(flowShotRange(t, 0), (std::pair<std::size_t, std::size_t>{0, 2}));
  EXPECT_EQ(flowShotRange(t, 1), (std::pair<std::size_t, std::size_t>{0, 2}));
  // The count belongs to no single timeline and keeps growing, so only differences between two
  // readings mean anything.
  std::uint64_t builds = timelineFlowBuilds();
  (void)evaluateTimelineCamera(t, 1.0);
  (void)evaluateTimelineCamera(t, 4.0);
  EXPECT_EQ(timelineFlowBuilds() - builds, 1u) << "one flow from the first shot's end to the third shot's start";
  // The joined flow does not stop at the middle shot.
  const ShotView before = evaluateTimelineCamera(t, 2.9).view;
  const ShotView after = evaluateTimelineCamera(t, 3.1).view;
  // Shot B starts at 3 s, in the middle of these 0.2 s. A camera that came to rest there would
  // hardly turn in that time.
  EXPECT_GT(after.azimuth - before.azimuth, 0.02f);

  // An easing of its own makes B an end point, so the flow splits there.
  t.shots[1].ease = ShotEase::slowStart;
  EXPECT_FALSE(shotIsPassThrough(t, 1));
  EXPECT_EQ(flowShotRange(t, 0), (std::pair<std::size_t, std::size_t>{0, 1}));
  EXPECT_EQ(flowShotRange(t, 1), (std::pair<std::size_t, std::size_t>{1, 2}));
  builds = timelineFlowBuilds();
  (void)evaluateTimelineCamera(t, 1.0);
  (void)evaluateTimelineCamera(t, 4.0);
  EXPECT_EQ(timelineFlowBuilds() - builds, 2u) << "split into two flows";
}

TEST(TimelineCamera, TheFlowIsReusedUntilAShotChanges) {
  Timeline t = timelineOf({shot("A", 0.0f), shot("B", 1.0f)});
  (void)evaluateTimelineCamera(t, 1.0);
  // Read after the first evaluation, which has built the flow the loop is expected to reuse.
  std::uint64_t builds = timelineFlowBuilds();
  for (double at = 0.5; at < 3.0; at += 0.5) (void)evaluateTimelineCamera(t, at);
  EXPECT_EQ(timelineFlowBuilds(), builds) << "the same timeline reuses its flow";
  // The name does not move the camera, but any difference found in the comparison makes the flow
  // stale.
  t.shots[1].name = "B2";
  (void)evaluateTimelineCamera(t, 1.0);
  EXPECT_EQ(timelineFlowBuilds(), builds + 1) << "a name takes part in the comparison";
  t.startFrame = 3;
  (void)evaluateTimelineCamera(t, 1.0);
  EXPECT_EQ(timelineFlowBuilds(), builds + 2) << "so does the start time";
}

TEST(TimelineCamera, AShotPathPlaysBeforeTheHoldGoesOn) {
  Timeline t = timelineOf({shot("Walk", 0.0f, 3.0, 1.0), shot("B", 1.0f)});
  for (int i = 0; i < 40; ++i) {
    ShotPathFrame frame;
    frame.eye = {static_cast<float>(i), 0.0f, 1.7f};
    frame.forward = {0.0f, 1.0f, 0.0f};
    frame.up = {0.0f, 0.0f, 1.0f};
    frame.fieldOfView = 50.0f;
    t.shots[0].path.push_back(frame);
  }
  const std::vector<ShotTime> times = shotTimes(t);
  EXPECT_NEAR(times[0].end - times[0].start, 1.3 + 1.0, 1e-12) << "40 frames at 30 fps play for 1.3 s, then the hold";
  // The path's 1.3 s, the hold of 1 s and the transition of 3 s add up to 5.3 s.
  EXPECT_NEAR(times[1].start, 5.3, 1e-12);
  const ShotView halfway = evaluateTimelineCamera(t, 0.65).view;
  EXPECT_TRUE(halfway.explicitVectors);
  // 0.65 s at 30 frames a second is frame 19.5, so the eye is blended halfway between x = 19 and x
  // = 20.
  EXPECT_NEAR(halfway.eye[0], 19.5f, 1e-4);
  EXPECT_EQ(halfway.fieldOfView, 50.0f);
  const ShotView held = evaluateTimelineCamera(t, 2.0).view;
  EXPECT_NEAR(held.eye[0], 39.0f, 1e-4) << "the rest of the hold stays on the last frame";
  // The focus lies along forward at the view's distance: y = 0 + 10 * 1.
  EXPECT_NEAR(held.focus[1], 10.0f, 1e-4) << "the orbit fields follow the vectors";
}

TEST(TimelineCamera, ShotsWithoutALensTakeTheNearestOne) {
  Timeline t = timelineOf({shot("A", 0.0f), shot("B", 0.5f), shot("C", 1.0f), shot("D", 1.5f)});
  t.shots[0].lens = {true, 5.0f, 2.0f, 0.0f, 0.0f};
  t.shots[2].lens = {true, 20.0f, 11.0f, 0.5f, 0.0f};
  // Shot B is one step from both A and C, which have lenses. Shot D takes C's.
  EXPECT_EQ(nearestShotLens(t, 1).dofFocusDistance, 5.0f) << "the earlier one wins a tie";
  EXPECT_EQ(nearestShotLens(t, 3).dofFocusDistance, 20.0f);
  EXPECT_EQ(evaluateTimelineCamera(t, 9.0).lens.dofFStop, 11.0f);
  EXPECT_EQ(evaluateTimelineCamera(t, 0.0).lens, t.shots[0].lens);
  const ShotLens moving = evaluateTimelineCamera(t, 1.5).lens;
  EXPECT_TRUE(moving.enabled);
  EXPECT_NEAR(moving.dofFocusDistance, 5.0f, 1e-3) << "shots A and B share A's lens";
  EXPECT_FALSE(evaluateTimelineCamera(timelineOf({shot("A", 0.0f), shot("B", 1.0f)}), 1.0).lens.enabled);
}

TEST(TimelineCamera, FlowInputEasing) {
  Timeline t = timelineOf({shot("A", 0.0f), shot("B", 0.5f), shot("C", 1.0f)});
  struct Case {
    ShotSpeed speed;
    ShotEase firstEase;
    std::uint8_t easing;
    bool easeIn;
    bool easeOut;
  };
  // The easing of the flow's first shot overrides the general speed at that end alone: constant
  // with slowStart eases in but not out, and eased with linear eases out but not in.
  for (const Case& c : std::vector<Case>{{ShotSpeed::easeAtShots, ShotEase::automatic, 2, false, false},
                                         {ShotSpeed::constant, ShotEase::automatic, 0, false, false},
                                         {ShotSpeed::eased, ShotEase::automatic, 1, true, true},
                                         {ShotSpeed::constant, ShotEase::slowStart, 1, true, false},
                                         {ShotSpeed::eased, ShotEase::linear, 1, false, true}}) {
    t.shotSettings.speed = c.speed;
    t.shots[0].ease = c.firstEase;
    const CameraFlowInput input = cameraFlowInput(t, 0, 2, false);
    EXPECT_EQ(input.settings.easing, c.easing);
    EXPECT_EQ(input.settings.easeIn, c.easeIn);
    EXPECT_EQ(input.settings.easeOut, c.easeOut);
    EXPECT_EQ(input.times, (std::vector<double>{0.0, 3.0, 6.0}));
    EXPECT_TRUE(input.keys[0].channels.empty());
  }
}

TEST(TimelineCamera, ViewVectorsOfOrbitAndExplicitViews) {
  ShotView view = orbitView(0.0f, 10.0f);
  view.elevation = 0.0f;
  ShotVectors v = shotViewVectors(view);
  // With no azimuth or elevation the camera stands 10 units from the focus towards negative y, at
  // the focus height of 1.
  EXPECT_NEAR(v.eye.y, -10.0, 1e-6);
  EXPECT_NEAR(v.eye.z, 1.0, 1e-6);
  EXPECT_NEAR(v.up.z, 1.0, 1e-9);
  view.roll = 0.5f;
  v = shotViewVectors(view);
  EXPECT_NEAR(v.up.z, std::cos(0.5), 1e-7);
  // Explicit vectors round trip through the orbit derivation.
  ShotView eye;
  eye.explicitVectors = true;
  eye.eye = {1.0f, 2.0f, 3.0f};
  eye.forward = {0.0f, 2.0f, 0.0f};
  eye.distance = 4.0f;
  v = shotViewVectors(eye);
  // Forward has length 2 and must be normalised first: 2 + 4 * 1 = 6, where the raw vector would
  // give 10.
  EXPECT_NEAR(v.target.y, 6.0, 1e-9);
}

TEST(PathTimeline, FramesAndEndFrame) {
  std::vector<NamedShotView> views = {{"Hall", orbitView(0.0f)}, {"Stair", orbitView(1.0f)}};
  const Timeline two = timelineFromCameraViews(views, {3.0, 3.0}, 30.0);
  // Two shots have one transition between them, so the end is 3 s * 30 = 90 and the second
  // duration adds nothing.
  EXPECT_EQ(two.endFrame, 90);
  EXPECT_FALSE(two.loop);
  EXPECT_FALSE(two.shotSettings.evenSpeed);
  EXPECT_EQ(two.shots[1].duration, 3.0);
  // Halves round to even.
  EXPECT_EQ(framesAtRate(2.5, 1.0), 2.0);
  EXPECT_EQ(framesAtRate(3.5, 1.0), 4.0);
  EXPECT_EQ(framesAtRate(0.5, 1.0), 0.0);
  // Together with the halves above, this tells rounding from cutting off the fraction.
  EXPECT_EQ(framesAtRate(2.6, 1.0), 3.0);
  Timeline one = timelineFromCameraViews({views[0]}, {}, 30.0);
  EXPECT_EQ(one.endFrame, 1) << "at least one frame after the start";
  Timeline none = timelineFromCameraViews({}, {}, 30.0);
  EXPECT_EQ(none.endFrame, 150) << "without shots the end frame stays";
}

}  // namespace

}  // namespace timeline_camera_test
