#pragma once

// The two exact tests of one sphere against one triangle that every collision of the walk character
// reduces to: the closest point of a triangle, and the earliest impact of a moving sphere.

#include <cstdint>

#include "navigation/walk_math.h"

namespace walk {

// The earliest impact found so far over any number of sweeps. The caller prepares it, as a rule with
// hit false and time of impact 1; a sweep only replaces it with an earlier time (or, while it holds
// no hit, an equal one).
struct SweepHit {
  bool hit = false;
  float timeOfImpact = 1.0f;        // fraction of the motion, in [0, 1]
  Vec3 normal{0.0f, 0.0f, 1.0f};    // unit, from the obstacle towards the sphere
  Vec3 contactPoint{};              // the point of the sphere's surface that touches
};

// The point of triangle p0 p1 p2 closest to the point, by its Voronoi regions.
Vec3 closestPointOnTriangle(Vec3 point, Vec3 p0, Vec3 p1, Vec3 p2);

// Sweeps the sphere of the radius from start to start + motion against triangle p0 p1 p2 and records
// an impact in the hit by the rule above. A sphere that starts touching the triangle hits it at time
// 0 when it moves into it, and not at all when it moves away. Zero-area triangles are never hit.
void sweepSphereTriangle(Vec3 start, float radius, Vec3 motion, Vec3 p0, Vec3 p1, Vec3 p2, SweepHit& hit);

}  // namespace walk
