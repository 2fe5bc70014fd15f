/*
 * Tests a ray, a sphere or a column of spheres against the triangles near a box. The WorldQuery
 * methods all go through visitBox, which hands the visitor the collision world's triangles and
 * then those of the virtual floor; visitors write results through their caller's pointers. The
 * column visitors read sphereOffsets from the query, so it must be filled beforehand, as
 * sweepCapsule does. Only the overlap visitor ends a query early, since the others look for a
 * nearest or deepest result.
 */
#include "navigation/collision_queries.h"

#include <algorithm>
#include <cmath>

namespace walk {

namespace {
namespace collision_queries_local {

Vec3 sphereCentre(Vec3 base, float offset) { return {base.x, base.y, base.z + offset}; }

}  // namespace collision_queries_local
}  // namespace

bool CapsuleOverlapVisitor::operator()(const QueryTriangle& triangle) const {
  // The 5 mm of slack lets a capsule that just touches a surface count as free: at radius 0.3 a
  // triangle must come closer than 0.295.
  const float inner = radius - 0.005f;
  for (const float offset : query->sphereOffsets) {
    const Vec3 centre = collision_queries_local::sphereCentre(base, offset);
    const Vec3 gap = centre - closestPointOnTriangle(centre, triangle.p0, triangle.p1, triangle.p2);
    if (dot(gap, gap) < inner * inner) return true;
  }
  return false;
}

bool RayVisitor::operator()(const QueryTriangle& triangle) const {
  const float t = rayTriangleDistance(origin, direction, triangle.p0, triangle.p1, triangle.p2);
  // The negated form also rejects the NaN that rayTriangleDistance returns for a miss. The caller
  // sets *nearest to its maximum distance first.
  if (!(t > 0.0f && t < *nearest)) return false;
  *nearest = t;
  *hit = true;
  Vec3 n = normalizedOrZero(cross(triangle.p1 - triangle.p0, triangle.p2 - triangle.p0));
  if (dot(n, direction) > 0.0f) n = -n;
  *normal = n;
  return false;
}

bool SphereSweepVisitor::operator()(const QueryTriangle& triangle) const {
  sweepSphereTriangle({}, radius, motion, triangle.p0, triangle.p1, triangle.p2, *hit);
  return false;
}

bool SphereColumnSweepVisitor::operator()(const QueryTriangle& triangle) const {
  for (const float offset : query->sphereOffsets) {
    const Vec3 from = collision_queries_local::sphereCentre(start, offset), to = from + motion;
    // The query's box spans the whole column, so this tighter box drops triangles out of this
    // sphere's reach.
    const Box swept{{std::min(from.x, to.x) - radius, std::min(from.y, to.y) - radius, std::min(from.z, to.z) - radius},
                    {std::max(from.x, to.x) + radius, std::max(from.y, to.y) + radius, std::max(from.z, to.z) + radius}};
    if (!overlaps(swept, triangle.box)) continue;
    sweepSphereTriangle(from, radius, motion, triangle.p0, triangle.p1, triangle.p2, *hit);
  }
  return false;
}

bool PenetrationVisitor::operator()(const QueryTriangle& triangle) const {
  for (const float offset : query->sphereOffsets) {
    const Vec3 centre = collision_queries_local::sphereCentre(base, offset);
    const Vec3 closest = closestPointOnTriangle(centre, triangle.p0, triangle.p1, triangle.p2);
    const float distance = length(centre - closest);
    const float depth = radius - distance;
    if (!(depth > *deepest)) continue;
    *deepest = depth;
    // A centre lying on the triangle gives no direction, so the triangle's normal replaces it. At
    // radius 0.3 and distance 0.25 the depth is 0.05 and the push 0.052.
    const Vec3 n = distance > 1e-6f ? (centre - closest) / distance
                                    : normalizedOrZero(cross(triangle.p1 - triangle.p0, triangle.p2 - triangle.p0));
    *pushOut = n * (depth + 0.002f);
  }
  return false;
}

template <typename Visitor>
bool WorldQuery::visitBox(const Box& box, const Visitor& visitor) {
  const TriangleVisitor visit = [](void* context, const QueryTriangle& triangle) {
    return (*static_cast<const Visitor*>(context))(triangle);
  };
  // The visitor travels as the context pointer, and the lambda casts it back to const, so it is
  // never modified.
  void* context = const_cast<Visitor*>(&visitor);
  if (world && world->forEachTriangleInBox(box, origin, triangleTests, visit, context)) return true;
  // The floor is a world height but the box is relative: with origin.z 10, a box from -0.5 to 2
  // accepts floors from 9.5 to 12.
  if (!std::isfinite(virtualFloorZ) || !(virtualFloorZ >= box.min.z + origin.z && virtualFloorZ <= box.max.z + origin.z)) {
    return false;
  }
  // The virtual floor: a square one metre wider than the box on every side.
  const float z = virtualFloorZ - origin.z;
  const float x0 = box.min.x - 1.0f, x1 = box.max.x + 1.0f, y0 = box.min.y - 1.0f, y1 = box.max.y + 1.0f;
  for (const QueryTriangle& triangle : squareTriangles(x0, y0, x1, y1, z)) {
    ++triangleTests;
    if (visitor(triangle)) return true;
  }
  return false;
}

bool WorldQuery::overlapsCapsule(const Box& box, const CapsuleOverlapVisitor& visitor) {
  return visitBox(box, visitor);
}
bool WorldQuery::castRayInBox(const Box& box, const RayVisitor& visitor) { return visitBox(box, visitor); }
bool WorldQuery::sweepSphere(const Box& box, const SphereSweepVisitor& visitor) { return visitBox(box, visitor); }
bool WorldQuery::sweepSpheres(const Box& box, const SphereColumnSweepVisitor& visitor) {
  return visitBox(box, visitor);
}
bool WorldQuery::deepestPenetration(const Box& box, const PenetrationVisitor& visitor) {
  return visitBox(box, visitor);
}

// Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
void releaseQueryBuffer(WorldQuery& query) { std::vector<float>().swap(query.sphereOffsets); }

void sampleCapsuleHeights(float radius, float height, std::vector<float>& offsets) {
  const float span = std::max(height - 2.0f * radius, 0.0f);
  // A radius that leaves the step count undefined (zero, negative, not a number) gives the two ends.
  const float steps = std::ceil(span / radius);
  // The range is checked before the cast, because converting a float that does not fit an int is
  // undefined.
  const int k = steps >= 0.0f && steps < 2147483647.0f ? static_cast<int>(steps) : 0;
  const int n = std::max(k + 1, 2);
  offsets.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    // Radius 0.25 and height 1.75 give span 1.25 and k = 5, hence six centres from 0.25 to 1.5.
    // With k = 1 the two centres are the ends of the span.
    offsets[i] = k >= 2 ? radius + static_cast<float>(i) * span / static_cast<float>(k)
                        : radius + static_cast<float>(i) * span;
  }
}

SweepHit sweepCapsule(float radius, SweepHit& hit, WorldQuery& query, Vec3 start, Vec3 motion, float height) {
  ++query.sweeps;
  // The offsets must be refilled before the sweep, as the visitor reads them through the query.
  sampleCapsuleHeights(radius, height, query.sphereOffsets);
  const Vec3 end = start + motion;
  const Box box{{std::min(start.x, end.x) - radius, std::min(start.y, end.y) - radius, std::min(start.z, end.z)},
                {std::max(start.x, end.x) + radius, std::max(start.y, end.y) + radius, std::max(start.z, end.z) + height}};
  hit = SweepHit{};
  query.sweepSpheres(box, {&query, start, motion, radius, &hit});
  return hit;
}

}  // namespace walk
