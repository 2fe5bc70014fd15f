// The character controller on small worlds: steps, walls at any speed, slopes, ledges, jumping,
// crouching, falling out of the world, the invisible floor and time steps that must change nothing.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "navigation/walk_character.h"
#include "support/collision_world_builder.h"

namespace walk_character_test {

namespace {

using walk::Character;
using walk::CollisionWorld;
using walk::MoveInput;
using walk::StepStats;
using walk::Vec3;
using walk_test::MeshInput;

constexpr float kFrame = 1.0f / 60.0f;

// A mesh built from quads (a, b, c, d in order around the edge).
struct Shapes {
  // Grows with each call and is handed over only by world(), so one chained expression can
  // describe a whole scene.
  MeshInput mesh;

  Shapes& quad(Vec3 a, Vec3 b, Vec3 c, Vec3 d) {
    // Indices count from the first vertex of the whole mesh, so the base is read before the
    // corners are appended. A second quad starts at 4 and gives the triangles 4, 5, 6 and 4, 6, 7,
    // which share the diagonal from a to c.
    const auto base = static_cast<std::uint32_t>(mesh.vertices.size());
    mesh.vertices.insert(mesh.vertices.end(), {a, b, c, d});
    mesh.indices.insert(mesh.indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
    return *this;
  }
  Shapes& floor(float x0, float y0, float x1, float y1, float z) {
    return quad({x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z});
  }
  // An axis-aligned box as its six faces.
  Shapes& box(Vec3 lo, Vec3 hi) {
    // The lower and upper faces are wound the same way, so winding does not tell the inside of a
    // box from its outside.
    floor(lo.x, lo.y, hi.x, hi.y, lo.z);
    floor(lo.x, lo.y, hi.x, hi.y, hi.z);
    quad({lo.x, lo.y, lo.z}, {hi.x, lo.y, lo.z}, {hi.x, lo.y, hi.z}, {lo.x, lo.y, hi.z});
    quad({lo.x, hi.y, lo.z}, {hi.x, hi.y, lo.z}, {hi.x, hi.y, hi.z}, {lo.x, hi.y, hi.z});
    quad({lo.x, lo.y, lo.z}, {lo.x, hi.y, lo.z}, {lo.x, hi.y, hi.z}, {lo.x, lo.y, hi.z});
    return quad({hi.x, lo.y, lo.z}, {hi.x, hi.y, lo.z}, {hi.x, hi.y, hi.z}, {hi.x, lo.y, hi.z});
  }
  // The mesh is placed once, with a default transform, so the coordinates given to quad, floor and
  // box are the ones the tests compare positions with.
  CollisionWorld world() const { return walk_test::buildTestWorld({mesh}, {{walk::Affine{}, 0}}); }
};

Character standingAt(const CollisionWorld& world, Vec3 feetAbove) {
  Character c;
  // placeOnFloor takes the height of the eye, so the eye height is added to the wanted feet
  // position. The check is non-fatal because gtest's ASSERT macros cannot be used in a function
  // that returns a value.
  EXPECT_TRUE(walk::placeOnFloor(c, world, feetAbove + Vec3{0.0f, 0.0f, c.eyeHeight}));
  return c;
}

// The last two flags are jump and crouch, both released here.
MoveInput walking(float x, float y, float speed) { return {x, y, speed, false, false}; }

// Steps the walker for the seconds, calling the check after every frame.
void run(Character& c, const CollisionWorld& world, const MoveInput& input, float seconds, float dt = kFrame,
         const std::function<void(const Character&, const StepStats&)>& check = {}) {
  // dt must be above zero or the loop never ends. Time is summed in floats, so rounding can add a
  // frame; the tests therefore check ranges rather than an exact distance walked.
  for (float t = 0.0f; t < seconds; t += dt) {
    // Fresh for every frame, so a check that wants to know whether something ever happened has to
    // accumulate it itself.
    StepStats stats;
    walk::stepCharacter(c, world, input, dt, &stats);
    if (check) check(c, stats);
  }
}

TEST(WalkCharacter, TimeStepsWithoutTimeChangeNothing) {
  const CollisionWorld world = Shapes().floor(-10, -10, 10, 10, 0).world();
  for (const float dt : {0.0f, -0.1f, std::numeric_limits<float>::quiet_NaN()}) {
    Character c = standingAt(world, {0, 0, 0});
    // A moving walker with walking input: a step that was wrongly taken would show in the position
    // or the velocity.
    c.velocity = {1.0f, 0.0f, 0.0f};
    const Character before = c;
    StepStats stats;
    // A marker value: finding 7 afterwards shows that the statistics are left untouched too, not
    // reset to 0.
    stats.subSteps = 7;
    walk::stepCharacter(c, world, walking(1, 0, 3), dt, &stats);
    EXPECT_EQ(c.position, before.position) << dt;
    EXPECT_EQ(c.velocity, before.velocity) << dt;
    EXPECT_EQ(c.eyeOffset, before.eyeOffset) << dt;
    EXPECT_EQ(stats.subSteps, 7u) << dt;
  }
}

TEST(WalkCharacter, SubStepsFollowTimeAndDistance) {
  const CollisionWorld world = Shapes().floor(-1000, -1000, 1000, 1000, 0).world();
  struct Case {
    float dt, velocity, speed;
    std::uint64_t subSteps;
  };
  // At rest, 0.25 s takes 4 sub-steps and 0.5 s takes no more, so longer frames are cut short. At
  // speed 10 the same 0.25 s covers 2.5 units and needs 5; at 500 it covers 125 units and the
  // count stops at 64.
  for (const Case& k : {Case{kFrame, 0, 0, 1}, Case{0.25f, 0, 0, 4}, Case{0.5f, 0, 0, 4}, Case{0.25f, 10, 10, 5},
                        Case{0.25f, 500, 500, 64}}) {
    Character c = standingAt(world, {0, 0, 0});
    // Starts at the speed the input asks for, so the distance does not depend on how fast the
    // walker accelerates.
    c.velocity = {k.velocity, 0.0f, 0.0f};
    StepStats stats;
    walk::stepCharacter(c, world, walking(k.speed > 0 ? 1.0f : 0.0f, 0, k.speed), k.dt, &stats);
    EXPECT_EQ(stats.subSteps, k.subSteps) << k.dt << " " << k.velocity;
  }
}

TEST(WalkCharacter, ClimbsALowStepAndStopsAtAHighOne) {
  // The two heights lie on either side of the 0.35 limit. The box reaches to x = 6 and the walk
  // covers at most about 4.5 units, so a walker that climbs is still on top at the end.
  for (const float rise : {0.30f, 0.40f}) {
    const CollisionWorld world = Shapes().floor(-5, -5, 10, 5, 0).box({2, -5, 0}, {6, 5, rise}).world();
    Character c = standingAt(world, {0, 0, 0});
    float lastEye = c.position[2] + c.eyeOffset, largestEyeRise = 0.0f;
    bool steppedUp = false;
    run(c, world, walking(1, 0, 1.5f), 3.0f, kFrame, [&](const Character& w, const StepStats& s) {
      // The position is at the feet and jumps by the whole rise when stepping up. The eye offset
      // has to take up that jump and then recover, which is why the sum is tracked frame by frame.
      const float eye = w.position[2] + w.eyeOffset;
      largestEyeRise = std::max(largestEyeRise, eye - lastEye);
      lastEye = eye;
      steppedUp = steppedUp || s.steppedUp;
      EXPECT_TRUE(w.grounded);
    });
    if (rise < 0.35f) {
      EXPECT_TRUE(steppedUp);
      EXPECT_GT(c.position[0], 3.0f);
      EXPECT_NEAR(c.position[2], rise, 0.01f);
      EXPECT_LT(largestEyeRise, 0.06f) << "the eye rises smoothly";
      EXPECT_NEAR(c.eyeOffset, c.eyeHeight, 1e-3f);
    } else {
      EXPECT_FALSE(steppedUp);
      EXPECT_LT(c.position[0], 2.0f - c.radius + 0.01f);
      EXPECT_NEAR(c.position[2], 0.0f, 0.01f);
      EXPECT_NEAR(c.velocity[0], 0.0f, 1e-4f) << "the velocity into the step is removed";
    }
  }
}

TEST(WalkCharacter, NeverPassesThroughAWall) {
  const float wallX = 2.0f;
  for (const bool thick : {false, true}) {
    Shapes shapes;
    // Large enough for the fastest slide: at speed 500 and 30 degrees the walker can move 250
    // units per second along the wall, 750 in the 3 seconds.
    shapes.floor(-1000, -1000, 1000, 1000, 0);
    if (thick) {
      shapes.box({wallX, -1000, 0}, {wallX + 0.05f, 1000, 3});
    } else {
      shapes.quad({wallX, -1000, 0}, {wallX, 1000, 0}, {wallX, 1000, 3}, {wallX, -1000, 3});
    }
    const CollisionWorld world = shapes.world();
    // At 500 one 1/60 s frame covers over 8 units, and even 64 sub-steps of a 0.25 s frame are
    // nearly 2 units each. Both far exceed the 0.05 wall, so testing only the end points of a move
    // would miss it.
    for (const float speed : {1.0f, 10.0f, 100.0f, 500.0f}) {
      for (const float dt : {kFrame, 0.25f}) {
        for (const float degrees : {0.0f, 30.0f}) {
          Character c = standingAt(world, {0, 0, 0});
          const float a = degrees * 3.14159265f / 180.0f;
          bool crossed = false;
          run(c, world, walking(std::cos(a), std::sin(a), speed), 3.0f, dt,
              [&](const Character& w, const StepStats&) { crossed = crossed || w.position[0] > wallX - c.radius + 0.01f; });
          const std::string where = (thick ? "box wall " : "thin wall ") + std::to_string(speed) + " " +
                                    std::to_string(dt) + " " + std::to_string(degrees);
          EXPECT_FALSE(crossed) << where;
          EXPECT_GT(c.position[0], wallX - c.radius - 0.05f) << where << ": reaches the wall";
          if (degrees > 0.0f) {
            EXPECT_GT(c.position[1], 0.5f) << where << ": slides along the wall";
          }
        }
      }
    }
  }
}

TEST(WalkCharacter, WalksUpGentleSlopesOnly) {
  for (const float degrees : {45.0f, 55.0f}) {
    // The ramp is 4 units long, so it rises 4.0 at 45 degrees and about 5.7 at 55. Two seconds at
    // speed 2 end before its top at x = 5.
    const float rise = std::tan(degrees * 3.14159265f / 180.0f) * 4.0f;
    const CollisionWorld world =
        Shapes().floor(-5, -5, 1, 5, 0).quad({1, -5, 0}, {5, -5, rise}, {5, 5, rise}, {1, 5, 0}).world();
    Character c = standingAt(world, {0, 0, 0});
    run(c, world, walking(1, 0, 2.0f), 2.0f);
    if (degrees < 50.0f) {
      EXPECT_GT(c.position[2], 0.5f);
      EXPECT_TRUE(c.grounded);
    } else {
      // Leaves room for one step up of about 0.35 onto the foot of the ramp, but not for climbing
      // on from there.
      EXPECT_LT(c.position[2], 0.36f);
      EXPECT_LT(c.position[0], 1.5f);
    }
  }
}

TEST(WalkCharacter, SnapsDownShallowLedgesAndFallsFromDeepOnes) {
  for (const float drop : {0.30f, 1.0f}) {
    // The floors meet at x = 2 with no riser between them. Both walks end on the lower floor; only
    // the frames in between tell a snap from a fall.
    const CollisionWorld world = Shapes().floor(-5, -5, 2, 5, 0).floor(2, -5, 10, 5, -drop).world();
    Character c = standingAt(world, {0, 0, 0});
    bool alwaysGrounded = true;
    run(c, world, walking(1, 0, 2.0f), 2.5f, kFrame,
        [&](const Character& w, const StepStats&) { alwaysGrounded = alwaysGrounded && w.grounded; });
    EXPECT_EQ(alwaysGrounded, drop < 0.35f) << drop;
    EXPECT_TRUE(c.grounded) << drop;
    EXPECT_NEAR(c.position[2], -drop, 0.01f) << drop;
  }
}

TEST(WalkCharacter, JumpPeaksAtTheBallisticHeightAndLands) {
  const CollisionWorld world = Shapes().floor(-10, -10, 10, 10, 0).world();
  Character c = standingAt(world, {0, 0, 0});
  const float start = c.position[2];
  // The same sub-stepped flight: one sub-step per frame at these speeds.
  float v = c.jumpSpeed, z = 0.0f, expectedPeak = 0.0f;
  while (v > 0.0f) {
    // The velocity is reduced before it moves the walker, so the peak stays below the ideal v * v
    // / (2 * g): 25 rising frames give 0.864 instead of 0.899.
    v -= c.gravity * kFrame;
    z += v * kFrame;
    expectedPeak = std::max(expectedPeak, z);
  }
  EXPECT_NEAR(expectedPeak, 0.864f, 0.005f);
  EXPECT_LT(expectedPeak, 4.2f * 4.2f / (2.0f * 9.81f));
  MoveInput jump{0, 0, 0, true, false};
  // Jump is pressed for this frame only. The run below uses empty input, so the peak belongs to a
  // single jump, and its 1.5 s outlast the flight of about 0.86 s.
  walk::stepCharacter(c, world, jump, kFrame, nullptr);
  float peak = c.position[2] - start;
  bool landed = false;
  run(c, world, MoveInput{}, 1.5f, kFrame, [&](const Character& w, const StepStats& s) {
    peak = std::max(peak, w.position[2] - start);
    landed = landed || s.landed;
  });
  EXPECT_NEAR(peak, expectedPeak, 0.01f);
  EXPECT_TRUE(landed);
  EXPECT_TRUE(c.grounded);
  EXPECT_NEAR(c.position[2], start, 0.005f);
}

TEST(WalkCharacter, StaysCrouchedUnderALowCeilingUntilThereIsRoom) {
  const CollisionWorld world = Shapes().floor(-5, -5, 10, 5, 0).box({2, -5, 1.3f}, {4, 5, 1.5f}).world();
  Character c = standingAt(world, {0, 0, 0});
  run(c, world, MoveInput{1, 0, 1.5f, false, true}, 4.0f);  // crouch and walk under the ceiling
  // Fatal checks, because the rest means nothing unless the walker is now below the box. Being
  // between 2.2 and 3.8 after 4 s also shows that crouching slows it: the full 1.5 would have
  // covered 6 units.
  ASSERT_TRUE(c.crouched);
  ASSERT_GT(c.position[0], 2.2f);
  ASSERT_LT(c.position[0], 3.8f);
  run(c, world, MoveInput{}, 0.5f);  // crouch released under the ceiling
  EXPECT_TRUE(c.crouched);
  EXPECT_LT(c.eyeOffset, c.crouchEyeHeight + 0.01f);
  run(c, world, walking(1, 0, 1.5f), 3.0f);
  EXPECT_GT(c.position[0], 4.3f);
  EXPECT_FALSE(c.crouched);
  EXPECT_NEAR(c.eyeOffset, c.eyeHeight, 0.01f);
}

TEST(WalkCharacter, FallingThroughAGapRestoresTheLastGroundedPlace) {
  const CollisionWorld world = Shapes().floor(-2, -2, 2, 2, 0).world();
  Character c = standingAt(world, {0, 0, 0});
  bool restored = false;
  float furthest = 0.0f;
  run(c, world, walking(1, 0, 2.0f), 3.0f, kFrame, [&](const Character& w, const StepStats& s) {
    furthest = std::max(furthest, w.position[0]);
    // Only the first restore is examined. The input keeps pushing outwards, so the walker may
    // leave the floor again before the run ends.
    if (s.restored && !restored) {
      restored = true;
      EXPECT_EQ(w.velocity, (Vector3f{0.0f, 0.0f, 0.0f}));
      EXPECT_EQ(w.position, w.lastGroundedPosition);
      EXPECT_TRUE(w.grounded);
      EXPECT_GT(w.position[2], -w.radius) << "at most rolled over the edge";
    }
  });
  EXPECT_TRUE(restored);
  EXPECT_LT(furthest, 3.0f) << "restored soon after leaving the floor";
  EXPECT_GT(c.position[2], -0.5f);
}

TEST(WalkCharacter, PlacesOnTheFloorBelowOrOnAnInvisibleOne) {
  const CollisionWorld world = Shapes().floor(-10, -10, 10, 10, 0).world();
  Character c;
  ASSERT_TRUE(walk::placeOnFloor(c, world, {1, 1, 2}));
  // The feet rest a small gap of 0.002 above the surface, not exactly on it.
  EXPECT_NEAR(c.position[2], 0.002f, 1e-4f);
  EXPECT_EQ(c.eyeOffset, c.eyeHeight);
  // A virtual floor height that is not finite means that real ground was found and no invisible
  // floor is in use.
  EXPECT_FALSE(std::isfinite(c.virtualFloorZ));

  // Far above the only floor: the walker keeps the camera's height and walks level.
  ASSERT_TRUE(walk::placeOnFloor(c, world, {0, 0, 600}));
  ASSERT_NEAR(c.virtualFloorZ, 600.0f - c.eyeHeight, 1e-3f);
  const float height = c.position[2];
  bool restored = false;
  run(c, world, walking(1, 0.5f, 3.0f), 3.0f, kFrame, [&](const Character& w, const StepStats& s) {
    restored = restored || s.restored;
    EXPECT_NEAR(w.position[2], height, 0.01f);
  });
  EXPECT_FALSE(restored);
  EXPECT_GT(c.position[0], 5.0f);

  EXPECT_FALSE(walk::placeOnFloor(c, CollisionWorld{}, {0, 0, 0})) << "a world without bounds";
}

// A walker put below a shelf, a table top or a ceiling lower than its head, or made taller than the
// room while walking, must not be squeezed through it, up onto it or down through the floor: it
// crouches where a crouched walker fits, and it stands up again once it has walked out from under it.
TEST(WalkCharacter, NeverSqueezedThroughALowCeiling) {
  struct Case {
    float bottom, thickness, placedEyeHeight, eyeHeight;
  };
  // The first four start with a ceiling lower than the standing eye. In the last, the walker is
  // placed at 1.65 under 2.5 and only then grows to 2.6, so the conflict arises after placement.
  for (const Case& k : {Case{1.2f, 0.03f, 1.65f, 1.65f}, Case{1.2f, 0.15f, 1.65f, 1.65f}, Case{2.8f, 0.15f, 3.0f, 3.0f},
                        Case{2.5f, 0.03f, 2.6f, 2.6f}, Case{2.5f, 0.03f, 1.65f, 2.6f}}) {
    const CollisionWorld world =
        Shapes().box({-5, -5, -0.15f}, {5, 5, 0}).box({-1, -1, k.bottom}, {1, 1, k.bottom + k.thickness}).world();
    const std::string where = std::to_string(k.bottom) + " " + std::to_string(k.thickness) + " " +
                              std::to_string(k.placedEyeHeight) + " " + std::to_string(k.eyeHeight);
    Character c;
    c.eyeHeight = k.placedEyeHeight;
    ASSERT_TRUE(walk::placeOnFloor(c, world, {0, 0, k.bottom - 0.1f})) << where;
    c.eyeHeight = k.eyeHeight;
    float lowest = c.position[2], highest = c.position[2];
    const auto track = [&](const Character& w, const StepStats&) {
      lowest = std::min(lowest, w.position[2]);
      highest = std::max(highest, w.position[2]);
    };
    // Holding jump for the whole second presses the walker against the ceiling, the likeliest way
    // to push it through.
    run(c, world, MoveInput{0, 0, 0, true, false}, 1.0f, kFrame, track);
    EXPECT_TRUE(c.crouched) << where;
    run(c, world, walking(1, 0, 1.5f), 4.0f, kFrame, track);
    EXPECT_GT(lowest, -0.01f) << where;
    // The highest point is that of the feet, so staying below the underside rules out being lifted
    // onto the shelf.
    EXPECT_LT(highest, k.bottom) << where;
    EXPECT_GT(c.position[0], 1.5f) << where << ": walks out from under it";
    EXPECT_FALSE(c.crouched) << where;
  }
}

}  // namespace

}  // namespace walk_character_test
