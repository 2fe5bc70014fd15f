// The closest point of a triangle and the sphere sweep: known answers, the record's acceptance rule,
// and random cases checked against distances computed another way.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "navigation/walk_sweep.h"

namespace walk_sweep_test {

namespace {

using walk::SweepHit;
using walk::Vec3;

// The three components are compared separately, so a failure shows which axis is off. Each may
// differ by the tolerance, 1e-5 unless the caller passes another.
void expectNear(Vec3 actual, Vec3 expected, float tolerance = 1e-5f) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
}

// Distance from a point to a triangle in double precision: to the plane when the foot lies inside,
// else to the nearest of the three edges.
double segmentDistance(const double p[3], const double a[3], const double b[3]) {
  // The foot of the perpendicular lies at a + t * ab, with t the projection of ap on ab over the
  // squared length. Clamping t to 0..1 turns feet beyond an end into that end, and a segment of
  // zero length takes t = 0, which gives the plain distance to a instead of a division by zero.
  double ab[3], ap[3];
  double abab = 0, abap = 0;
  for (int i = 0; i < 3; ++i) {
    ab[i] = b[i] - a[i];
    ap[i] = p[i] - a[i];
    abab += ab[i] * ab[i];
    abap += ab[i] * ap[i];
  }
  const double t = abab > 0 ? std::clamp(abap / abab, 0.0, 1.0) : 0.0;
  double d2 = 0;
  for (int i = 0; i < 3; ++i) d2 += (ap[i] - t * ab[i]) * (ap[i] - t * ab[i]);
  return std::sqrt(d2);
}

// An independent reference for the code under test, built from the plane and the three edges
// instead of from vertex, edge and face regions. The triangle must have an area: with collinear
// corners nn is 0 and the height is no number.
double triangleDistance(Vec3 point, Vec3 v0, Vec3 v1, Vec3 v2) {
  const double p[3] = {point.x, point.y, point.z};
  const double a[3] = {v0.x, v0.y, v0.z}, b[3] = {v1.x, v1.y, v1.z}, c[3] = {v2.x, v2.y, v2.z};
  const double e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
  const double nn = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
  // The normal is not normalised, so height counts in lengths of n. For corners (0,0,0), (2,0,0),
  // (0,2,0) n is (0,0,4) and nn is 16; a point at z = 3 gets height 12 / 16 = 0.75, its foot drops
  // by 0.75 * 4 = 3 to the plane, and the distance returned is 0.75 * sqrt(16) = 3.
  const double height = ((p[0] - a[0]) * n[0] + (p[1] - a[1]) * n[1] + (p[2] - a[2]) * n[2]) / nn;
  const double foot[3] = {p[0] - height * n[0], p[1] - height * n[1], p[2] - height * n[2]};
  // Inside when the foot is on the inner side of all three edges.
  const double* corners[3] = {a, b, c};
  bool inside = true;
  for (int k = 0; k < 3; ++k) {
    const double* s = corners[k];
    const double* e = corners[(k + 1) % 3];
    const double edge[3] = {e[0] - s[0], e[1] - s[1], e[2] - s[2]};
    const double to[3] = {foot[0] - s[0], foot[1] - s[1], foot[2] - s[2]};
    const double side[3] = {edge[1] * to[2] - edge[2] * to[1], edge[2] * to[0] - edge[0] * to[2],
                            edge[0] * to[1] - edge[1] * to[0]};
    // n comes from the same corner order as the edges, so the sign test holds for either winding.
    // A foot exactly on an edge counts as inside, where the plane distance and the edge distance
    // agree.
    if (side[0] * n[0] + side[1] * n[1] + side[2] * n[2] < 0) inside = false;
  }
  if (inside) return std::abs(height) * std::sqrt(nn);
  return std::min({segmentDistance(p, a, b), segmentDistance(p, b, c), segmentDistance(p, c, a)});
}

struct Triangle {
  Vec3 p0, p1, p2;
};

// Draws again until the cross product is longer than 0.05, an area above 0.025. Thinner triangles
// would make the division by nn in triangleDistance, and so the reference itself, unreliable.
Triangle randomTriangle(std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (;;) {
    const Triangle t{{u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}};
    if (walk::length(walk::cross(t.p1 - t.p0, t.p2 - t.p0)) > 0.05f) return t;
  }
}

// The seed is fixed, so a failing index names the same triangle and point on the next run with the
// same library.
TEST(ClosestPointOnTriangle, MatchesTheDistanceComputedAnotherWay) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  for (int i = 0; i < 5000; ++i) {
    const Triangle t = randomTriangle(rng);
    const Vec3 point{u(rng), u(rng), u(rng)};
    const Vec3 closest = walk::closestPointOnTriangle(point, t.p0, t.p1, t.p2);
    // Both checks are needed: the first alone would accept a point at the right distance but off
    // the triangle, the second alone any point of the triangle. Together they leave one answer,
    // since a triangle is convex and has a single closest point.
    EXPECT_NEAR(walk::length(point - closest), triangleDistance(point, t.p0, t.p1, t.p2), 1e-5) << i;
    EXPECT_NEAR(triangleDistance(closest, t.p0, t.p1, t.p2), 0.0, 1e-5) << i;
  }
  // The regions in turn: a vertex, an edge and the face of a right triangle.
  const Vec3 a{0, 0, 0}, b{2, 0, 0}, c{0, 2, 0};
  expectNear(walk::closestPointOnTriangle({-1, -1, 3}, a, b, c), a);
  expectNear(walk::closestPointOnTriangle({3, -1, 0}, a, b, c), b);
  expectNear(walk::closestPointOnTriangle({1, -1, 1}, a, b, c), {1, 0, 0});
  // The point lies beyond the slanted edge from b to c, whose line is x + y = 2, so its foot is
  // the edge's middle (1, 1, 0).
  expectNear(walk::closestPointOnTriangle({2, 2, 0}, a, b, c), {1, 1, 0});
  expectNear(walk::closestPointOnTriangle({0.5f, 0.5f, -4}, a, b, c), {0.5f, 0.5f, 0});
}

// Each case hands the sweep a record and compares the whole record afterwards, so the cases that
// expect no hit also prove that nothing was written. Times are fractions of the motion, not
// distances.
TEST(SweepSphereTriangle, KnownAnswers) {
  const Triangle floor{{-10, -10, 0}, {10, -10, 0}, {0, 10, 0}};
  const Triangle corner{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}};
  const Triangle line{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  const SweepHit fresh;
  // The normal and contact point held here fit no contact in the table, so an overwritten record
  // shows even when the new time is also 0.4.
  SweepHit heldAt04;
  heldAt04.hit = true;
  heldAt04.timeOfImpact = 0.4f;
  heldAt04.normal = {1, 0, 0};
  heldAt04.contactPoint = {9, 9, 9};
  struct Case {
    std::string name;
    Triangle triangle;
    Vec3 start;
    float radius;
    Vec3 motion;
    SweepHit before;
    SweepHit expected;
  };
  // Falling from 1.5 with radius 0.5 leaves 1 m of the 4 m motion, so 0.25. At the edge, height
  // 0.3 leaves sqrt(0.25 - 0.09) = 0.4 sideways, so contact comes after 0.6 of 1 m. At the vertex
  // the centre stops 0.4 short, at x = 2.4, after 1.6 of 2 m. An embedded start counts only when
  // moving in, at time 0, with the contact point one radius below the centre and so off the face.
  // An equal time does not replace a held hit, but an empty record accepts time 1.
  const std::vector<Case> cases = {
      {"falls one metre onto the face", floor, {0, 0, 1.5f}, 0.5f, {0, 0, -4}, fresh, {true, 0.25f, {0, 0, 1}, {0, 0, 0}}},
      {"rises onto the face from below", floor, {0, 0, -1.5f}, 0.5f, {0, 0, 4}, fresh, {true, 0.25f, {0, 0, -1}, {0, 0, 0}}},
      {"rests on the face", floor, {0, 0, 0.5f}, 0.5f, {0, 0, 0}, fresh, fresh},
      {"slides along the face", floor, {0, 0, 0.5f}, 0.5f, {3, 1, 0}, fresh, fresh},
      {"embedded, moving in", floor, {0, 0, 0.3f}, 0.5f, {0, 0, -1}, fresh, {true, 0.0f, {0, 0, 1}, {0, 0, -0.2f}}},
      {"embedded, moving out", floor, {0, 0, 0.3f}, 0.5f, {0, 0, 1}, fresh, fresh},
      {"embedded, moving sideways", floor, {0, 0, 0.3f}, 0.5f, {1, 0, 0}, fresh, fresh},
      {"grazes an edge", corner, {1, -1, 0.3f}, 0.5f, {0, 1, 0}, fresh, {true, 0.6f, {0, -0.8f, 0.6f}, {1, 0, 0}}},
      {"hits a vertex", corner, {4, -0.3f, 0}, 0.5f, {-2, 0, 0}, fresh, {true, 0.8f, {0.8f, -0.6f, 0}, {2, 0, 0}}},
      {"zero-area triangle", line, {1, 0, 1}, 0.5f, {0, 0, -2}, fresh, fresh},
      {"a hit at 0.4 stays", floor, {0, 0, 1.5f}, 0.5f, {0, 0, -2.5f}, heldAt04, heldAt04},
      {"an empty record takes an impact at 1", floor, {0, 0, 1.5f}, 0.5f, {0, 0, -1}, fresh,
       {true, 1.0f, {0, 0, 1}, {0, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sweep reads and updates the record it is given, so it works on a copy and the table
    // stays as written.
    SweepHit hit = c.before;
    walk::sweepSphereTriangle(c.start, c.radius, c.motion, c.triangle.p0, c.triangle.p1, c.triangle.p2, hit);
    EXPECT_EQ(hit.hit, c.expected.hit);
    EXPECT_NEAR(hit.timeOfImpact, c.expected.timeOfImpact, 1e-6f);
    expectNear(hit.normal, c.expected.normal);
    expectNear(hit.contactPoint, c.expected.contactPoint);
  }
}

// Comparisons with a NaN are false, so a rejection written the wrong way round would let such a
// triangle through as a hit. Each corner is broken in turn, and each time on another axis.
TEST(SweepSphereTriangle, TrianglesThatAreNotNumbersAreNeverHit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Vec3 broken[] = {{nan, 0, 0}, {0, nan, 0}, {0, 0, nan}};
  for (int corner = 0; corner < 3; ++corner) {
    Vec3 v[3] = {{-5, -5, 0}, {5, -5, 0}, {0, 5, 0}};
    v[corner] = broken[corner];
    // With radius 0.5 the first start is clear of the plane and the second already overlaps it, so
    // both the moving contact and the embedded start are tried.
    for (const float startZ : {1.5f, 0.2f}) {
      SweepHit hit;
      walk::sweepSphereTriangle({0, 0, startZ}, 0.5f, {0, 0, -3}, v[0], v[1], v[2], hit);
      EXPECT_FALSE(hit.hit);
    }
    const Vec3 closest = walk::closestPointOnTriangle({0, 0, 0.2f}, v[0], v[1], v[2]);
    // Written as a negated "less than" on purpose: a NaN distance passes, as does one that is out
    // of reach. EXPECT_GE would fail on the NaN.
    EXPECT_FALSE(walk::length(closest - Vec3{0, 0, 0.2f}) < 0.5f);
  }
}

// At the reported time the sphere touches the triangle and was never closer before; a miss never
// comes closer than the radius.
TEST(SweepSphereTriangle, RandomSweepsTouchAtTheReportedTimeAndNeverPassThrough) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f), radius(0.05f, 0.5f), motion(-3.0f, 3.0f);
  int hits = 0, misses = 0;
  for (int i = 0; i < 3000; ++i) {
    const Triangle t = randomTriangle(rng);
    const float r = radius(rng);
    Vec3 start{u(rng), u(rng), u(rng)};
    // Starts that touch or nearly touch are left out, because an embedded start may report time 0
    // or no hit at all, and the distance checks below would not hold for it. They count neither as
    // hits nor as misses.
    if (triangleDistance(start, t.p0, t.p1, t.p2) < r + 1e-3) continue;
    // Every other motion aims near the triangle's centre and goes on past it.
    const Vec3 aim = (t.p0 + t.p1 + t.p2) * (1.0f / 3.0f) + Vec3{u(rng), u(rng), u(rng)} * 0.2f;
    // Purely random motions rarely meet a small triangle. The aimed ones pass within 0.4 per axis
    // of the centroid and run half as far again, so that the contact falls well inside the motion.
    const Vec3 m = i % 2 == 0 ? (aim - start) * 1.5f : Vec3{motion(rng), motion(rng), motion(rng)};
    SweepHit hit;
    walk::sweepSphereTriangle(start, r, m, t.p0, t.p1, t.p2, hit);
    const float end = hit.hit ? hit.timeOfImpact : 1.0f;
    // Samples the path at 200 times from 0 up to, but not including, the end. The end itself is
    // checked below: against the radius exactly for a hit, and as a lower bound for a miss.
    for (int k = 0; k < 200; ++k) {
      const float time = end * static_cast<float>(k) / 200.0f;
      ASSERT_GE(triangleDistance(start + m * time, t.p0, t.p1, t.p2), r - 1e-4) << "case " << i << " at " << time;
    }
    if (!hit.hit) {
      ASSERT_GE(triangleDistance(start + m, t.p0, t.p1, t.p2), r - 1e-4) << "case " << i;
      ++misses;
      continue;
    }
    ++hits;
    const Vec3 centre = start + m * hit.timeOfImpact;
    ASSERT_NEAR(triangleDistance(centre, t.p0, t.p1, t.p2), r, 1e-4) << "case " << i;
    ASSERT_NEAR(walk::length(hit.normal), 1.0f, 1e-4f) << "case " << i;
    ASSERT_NEAR(triangleDistance(hit.contactPoint, t.p0, t.p1, t.p2), 0.0, 1e-4) << "case " << i;
  }
  // Keeps the test from passing emptily: were nearly all cases hits, or nearly all misses, one
  // half of the checks would hardly run.
  EXPECT_GT(hits, 300);
  EXPECT_GT(misses, 300);
}

}  // namespace

}  // namespace walk_sweep_test
