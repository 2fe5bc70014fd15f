#pragma once

// The box queries of the walk character on the collision world. The character is a vertical column
// of equal spheres above its base point; a query works in coordinates relative to an origin near the
// character, and an optional virtual floor (a horizontal plane) holds it where the scene has none.

#include <cstdint>
#include <limits>
#include <vector>

#include "navigation/collision_world.h"
#include "navigation/walk_sweep.h"

namespace walk {

struct WorldQuery;

// The visitors of the five box queries: each holds pointers to its caller's values and is called for
// every triangle the query reaches (in query coordinates); true stops the query.

// Stops at the first triangle closer than radius - 0.005 to one of the column's sphere centres.
struct CapsuleOverlapVisitor {
  const WorldQuery* query;
  Vec3 base;
  float radius;
  bool operator()(const QueryTriangle& triangle) const;
};

// The nearest crossing at a parameter t > 0 below *nearest: sets *nearest, *hit and *normal (the
// triangle's unit normal facing against the ray).
struct RayVisitor {
  Vec3 direction;
  Vec3 origin;
  float* nearest;
  bool* hit;
  Vec3* normal;
  bool operator()(const QueryTriangle& triangle) const;
};

// One sphere of the radius centred at the query origin, swept along the motion.
struct SphereSweepVisitor {
  float radius;
  Vec3 motion;
  SweepHit* hit;
  bool operator()(const QueryTriangle& triangle) const;
};

// The column's spheres swept from the start base point along the motion.
struct SphereColumnSweepVisitor {
  const WorldQuery* query;
  Vec3 start;
  Vec3 motion;
  float radius;
  SweepHit* hit;
  bool operator()(const QueryTriangle& triangle) const;
};

// The deepest overlap of the column's spheres with a triangle: *deepest (start it at 0) and the vector
// that pushes the sphere out by that depth and 2 mm more.
struct PenetrationVisitor {
  const WorldQuery* query;
  Vec3 base;
  float radius;
  float* deepest;
  Vec3* pushOut;
  bool operator()(const QueryTriangle& triangle) const;
};

// The context of one caller's step: every box below is in query coordinates (world minus origin).
struct WorldQuery {
  const CollisionWorld* world = nullptr;
  Vec3 origin;
  float virtualFloorZ = std::numeric_limits<float>::quiet_NaN();  // world height; not finite: none
  std::vector<float> sphereOffsets;  // heights of the sphere centres above the base point
  std::uint64_t sweeps = 0;
  std::uint64_t triangleTests = 0;

  // Each returns true only when its visitor stopped the query.
  bool overlapsCapsule(const Box& box, const CapsuleOverlapVisitor& visitor);
  bool castRayInBox(const Box& box, const RayVisitor& visitor);
  bool sweepSphere(const Box& box, const SphereSweepVisitor& visitor);
  bool sweepSpheres(const Box& box, const SphereColumnSweepVisitor& visitor);
  bool deepestPenetration(const Box& box, const PenetrationVisitor& visitor);

 private:
  template <typename Visitor>
  bool visitBox(const Box& box, const Visitor& visitor);
};

// Frees the query's sphere offsets, the only memory a query owns.
void releaseQueryBuffer(WorldQuery& query);

// Sphere heights above the base for a capsule of the radius and height: from radius to height - radius,
// at most one radius apart, at least two entries.
void sampleCapsuleHeights(float radius, float height, std::vector<float>& offsets);

// The earliest impact of the capsule (its spheres at the query's offsets, refilled here) moving from
// the start base point along the motion; hit is reset first and returned.
SweepHit sweepCapsule(float radius, SweepHit& hit, WorldQuery& query, Vec3 start, Vec3 motion, float height);

}  // namespace walk
