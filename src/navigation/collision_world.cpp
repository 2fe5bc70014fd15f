/*
 * Answers ray and box queries against mesh instances and a grid of flat floor cells. Both kinds
 * take the grid first, then walk a hierarchy of instances in world space and, inside each instance
 * reached, a hierarchy of triangles in the mesh's own space, entered through the stored inverse
 * transform. A ray carries one hit whose distance shrinks as nearer surfaces turn up, which prunes
 * the rest of the walk. A box query passes triangles to a callback until it returns true.
 * Instances marked as not visible are skipped by both.
 */
#include "navigation/collision_world.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace walk {

// Divides the cofactors by the determinant, in double to limit rounding. The matrix has three rows
// of four, the fourth column being the translation. All input is read before the first write, so
// inverse may be the same object as transform.
bool invertAffine(const Affine& transform, Affine& inverse) {
  const float* m = transform.m;
  const double a = m[0], b = m[1], c = m[2], d = m[4], e = m[5], f = m[6], g = m[8], h = m[9], i = m[10];
  const double c00 = e * i - f * h, c01 = f * g - d * i, c02 = d * h - e * g;
  const double determinant = a * c00 + b * c01 + c * c02;
  // A flattened or non-finite transform is refused and inverse stays untouched. The limit is
  // absolute: a uniform scale of 1e-5 has determinant 1e-15 and passes, while 1e-7 gives 1e-21 and
  // fails.
  if (!std::isfinite(determinant) || std::abs(determinant) <= 1e-18) return false;
  const double s = 1.0 / determinant;
  const double r[9] = {c00 * s, (c * h - b * i) * s, (b * f - c * e) * s,
                       c01 * s, (a * i - c * g) * s, (c * d - a * f) * s,
                       c02 * s, (b * g - a * h) * s, (a * e - b * d) * s};
  const double t[3] = {m[3], m[7], m[11]};
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) inverse.m[row * 4 + column] = static_cast<float>(r[row * 3 + column]);
    // The inverse translation is the old one sent through the inverted 3x3 part and negated: scale
    // 2 with a shift of 6 becomes scale 0.5 with a shift of -3.
    inverse.m[row * 4 + 3] =
        static_cast<float>(-(r[row * 3] * t[0] + r[row * 3 + 1] * t[1] + r[row * 3 + 2] * t[2]));
  }
  return true;
}

Box transformBox(const Affine& transform, const Box& box) {
  const Vec3 centre = transformPoint(transform, (box.min + box.max) * 0.5f);
  const Vec3 half = (box.max - box.min) * 0.5f;
  const float* m = transform.m;
  // Absolute matrix entries give the tightest axis-aligned box around the eight transformed
  // corners without computing them. A square of half size 1 turned by 45 degrees gets a half size
  // of about 1.414.
  const Vec3 extent{std::abs(m[0]) * half.x + std::abs(m[1]) * half.y + std::abs(m[2]) * half.z,
                    std::abs(m[4]) * half.x + std::abs(m[5]) * half.y + std::abs(m[6]) * half.z,
                    std::abs(m[8]) * half.x + std::abs(m[9]) * half.y + std::abs(m[10]) * half.z};
  return {centre - extent, centre + extent};
}

// The Möller-Trumbore test, hitting both sides of the triangle. The result counts in lengths of
// direction and may be negative, so callers check its range. A miss is NaN, which fails every
// ordered comparison; callers must therefore write their tests so that a failed comparison means
// no hit.
float rayTriangleDistance(Vec3 origin, Vec3 direction, Vec3 p0, Vec3 p1, Vec3 p2) {
  constexpr float kMiss = std::numeric_limits<float>::quiet_NaN();
  const Vec3 e1 = p1 - p0, e2 = p2 - p0;
  const Vec3 p = cross(direction, e2);
  const float det = dot(e1, p);
  if (!(std::abs(det) >= 1e-20f)) return kMiss;
  const Vec3 s = origin - p0;
  const float u = dot(s, p) / det;
  if (!(u >= 0.0f && u <= 1.0f)) return kMiss;
  const Vec3 q = cross(s, e1);
  const float v = dot(direction, q) / det;
  if (!(v >= 0.0f && u + v <= 1.0f)) return kMiss;
  return dot(e2, q) / det;
}

namespace {
namespace collision_world_local {

// Walks a hierarchy from its root with a fixed stack: a node is entered when enter(box) holds; an
// interior node is not expanded while 126 or more nodes are waiting, so that the stack of 128 never
// overflows. visit(position) is called for each primitive position of an entered leaf; true stops
// the walk and is returned.
template <typename Enter, typename Visit>
bool traverse(const std::vector<BvhNode>& nodes, Enter&& enter, Visit&& visit) {
  if (nodes.empty()) return false;
  std::uint32_t stack[128];
  int waiting = 0;
  stack[waiting++] = 0;
  while (waiting > 0) {
    const BvhNode& node = nodes[stack[--waiting]];
    if (!enter(node.box)) continue;
    // A count of 0 marks an interior node, whose two children lie next to each other at first and
    // first + 1. In a leaf, first and count give the range of primitive positions.
    if (node.count == 0) {
      if (waiting < 126) {
        stack[waiting++] = node.first;
        stack[waiting++] = node.first + 1;  // the right child is visited first
      }
      continue;
    }
    for (std::uint32_t k = node.first; k < node.first + node.count; ++k) {
      if (visit(k)) return true;
    }
  }
  return false;
}

// Per axis 1 / d, or plus or minus 1e30 where |d| is 1e-20 or less.
Vec3 inverseDirection(Vec3 d) {
  const auto inverse = [](float v) { return std::abs(v) > 1e-20f ? 1.0f / v : (v < 0.0f ? -1e30f : 1e30f); };
  return {inverse(d.x), inverse(d.y), inverse(d.z)};
}

// The slab test of the box against the ray on [0, best].
bool rayEntersBox(const Box& box, Vec3 origin, Vec3 inverse, float best) {
  const float x0 = (box.min.x - origin.x) * inverse.x, x1 = (box.max.x - origin.x) * inverse.x;
  const float y0 = (box.min.y - origin.y) * inverse.y, y1 = (box.max.y - origin.y) * inverse.y;
  const float z0 = (box.min.z - origin.z) * inverse.z, z1 = (box.max.z - origin.z) * inverse.z;
  // Entry starts at 0 to drop boxes behind the origin, and exit at best to drop those beyond the
  // nearest hit. From x = 0 with direction 2, a box from 4 to 6 spans 2 to 3, so a best of 1.5
  // skips it.
  const float entry = std::max(std::max(std::min(x0, x1), std::min(y0, y1)), std::max(std::min(z0, z1), 0.0f));
  const float exit = std::min(std::min(std::max(x0, x1), std::max(y0, y1)), std::min(std::max(z0, z1), best));
  return !(entry > exit);
}

}  // namespace collision_world_local
}  // namespace

bool cellRange(float loX, float hiX, float loY, float hiY, float s, double limit, CellRange& range) {
  // Rounding down, not toward zero, keeps negative coordinates in their own cell: with s = 1, the
  // range -0.5 to 2.5 covers cells -1 to 2, both ends included.
  const double x0 = std::floor(loX / s), x1 = std::floor(hiX / s);
  const double y0 = std::floor(loY / s), y1 = std::floor(hiY / s);
  constexpr double kLow = std::numeric_limits<std::int32_t>::min(), kHigh = std::numeric_limits<std::int32_t>::max();
  // This must come before the casts below, which are undefined for values outside the integer
  // range. NaN fails it too.
  if (!(x0 >= kLow && x1 <= kHigh && y0 >= kLow && y1 <= kHigh)) return false;
  if ((x1 - x0 + 1) * (y1 - y0 + 1) > limit) return false;
  range = {static_cast<std::int32_t>(x0), static_cast<std::int32_t>(x1), static_cast<std::int32_t>(y0),
           static_cast<std::int32_t>(y1)};
  return true;
}

RayHit CollisionWorld::walkGrid(Vec3 origin, Vec3 direction, RayHit hit) const {
  // A ray this close to horizontal is left out because the height test divides by direction.z.
  if (floorCells.empty() || !(cellSize > 0.0f) || !(std::abs(direction.z) >= 1e-12f)) return hit;
  const float s = cellSize;
  const Vec3 end = origin + direction * hit.distance;
  CellRange range;
  // The range is the whole rectangle around the ray's ground track. Beyond 4096 cells, more than
  // 64 by 64, the hit is returned as it came.
  if (!cellRange(std::min(origin.x, end.x), std::max(origin.x, end.x), std::min(origin.y, end.y),
                 std::max(origin.y, end.y), s, 4096, range)) {
    return hit;
  }
  // The 64-bit counters can step past the largest 32-bit cell number without overflow.
  for (std::int64_t x = range.x0; x <= range.x1; ++x) {
    for (std::int64_t y = range.y0; y <= range.y1; ++y) {
      const auto found = floorCells.find(floorCellKey(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)));
      if (found == floorCells.end() || !instanceVisible(found->second.instance)) continue;
      // Where the ray meets the plane of the cell's top: from height 2 with direction.z -1, a top
      // at 0.5 gives t = 1.5.
      const float t = (found->second.top - origin.z) / direction.z;
      if (!(t > 1e-6f && t < hit.distance)) continue;
      const Vec3 p = origin + direction * t;
      const float cellX = static_cast<float>(x) * s, cellY = static_cast<float>(y) * s;
      // Many cells of the rectangle are not under the ray, so the crossing point must lie within
      // this one.
      if (p.x < cellX || p.x > cellX + s || p.y < cellY || p.y > cellY + s) continue;
      hit.hit = true;
      hit.distance = t;
      hit.normal = {0.0f, 0.0f, direction.z > 0.0f ? -1.0f : 1.0f};
      hit.instance = static_cast<std::int32_t>(found->second.instance);
    }
  }
  return hit;
}

// Distances count in lengths of direction, so they are world lengths only for a unit vector.
// Without a hit, distance still holds maxDistance.
RayHit CollisionWorld::raycast(Vec3 origin, Vec3 direction, float maxDistance) const {
  RayHit hit;
  hit.distance = maxDistance;
  // The grid goes first because a floor hit shortens the distance that bounds both hierarchies.
  hit = walkGrid(origin, direction, hit);
  const Vec3 inverse = collision_world_local::inverseDirection(direction);
  collision_world_local::traverse(
      instanceNodes, [&](const Box& box) { return collision_world_local::rayEntersBox(box, origin, inverse, hit.distance); },
      [&](std::uint32_t position) {
        const InstanceShape& instance = instances[instanceOrder[position]];
        if (!instanceVisible(instance.sceneInstance)) return false;
        const MeshShape& mesh = meshes[instance.mesh];
        const Vec3 localOrigin = transformPoint(instance.inverse, origin);
        // The local direction must not be normalized: its length keeps t equal in both spaces.
        // Under scale 2 a unit direction becomes 0.5, and a surface at world distance 4 lies at
        // local 2, again t = 4. That is why hit.distance can bound the local walk.
        const Vec3 localDirection = transformVector(instance.inverse, direction);
        const Vec3 localInverse = collision_world_local::inverseDirection(localDirection);
        collision_world_local::traverse(
            mesh.nodes, [&](const Box& box) { return collision_world_local::rayEntersBox(box, localOrigin, localInverse, hit.distance); },
            [&](std::uint32_t k) {
              const std::uint32_t* corner = &mesh.indices[3 * static_cast<std::size_t>(k)];
              const Vec3 p0 = mesh.vertices[corner[0]], p1 = mesh.vertices[corner[1]], p2 = mesh.vertices[corner[2]];
              const float t = rayTriangleDistance(localOrigin, localDirection, p0, p1, p2);
              if (!(t > 1e-6f && t < hit.distance)) return false;
              // The normal goes to the world by the transpose of the inverse's 3x3 part.
              const Vec3 n = cross(p1 - p0, p2 - p0);
              const float* w = instance.inverse.m;
              // Under uneven scale the plain transform would tilt the normal off its surface. With
              // scale 2 along x, (1, 1, 0) has to become (0.5, 1, 0) before normalizing, not (2,
              // 1, 0).
              Vec3 normal = normalizedOrZero({w[0] * n.x + w[4] * n.y + w[8] * n.z, w[1] * n.x + w[5] * n.y + w[9] * n.z,
                                              w[2] * n.x + w[6] * n.y + w[10] * n.z});
              if (dot(normal, direction) > 0.0f) normal = -normal;
              hit.hit = true;
              hit.distance = t;
              hit.normal = normal;
              hit.instance = static_cast<std::int32_t>(instance.sceneInstance);
              // Returning false keeps the walk going, since a later triangle may be nearer.
              return false;
            });
        return false;
      });
  return hit;
}

void CollisionWorld::showAllInstances() { std::fill(visibility.begin(), visibility.end(), std::uint8_t{1}); }

void CollisionWorld::setInstanceVisibility(std::uint32_t first, std::uint32_t count, std::uint8_t value) {
  // The sum is taken in 64 bits so that first + count cannot wrap, and entries past the end are
  // ignored.
  const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{first} + count, visibility.size());
  for (std::uint64_t i = first; i < end; ++i) visibility[i] = value;
}

bool CollisionWorld::forEachFloorTriangleInBox(const Box& worldBox, Vec3 origin, std::uint64_t& triangleTests,
                                               TriangleVisitor visit, void* context) const {
  if (floorCells.empty() || !(cellSize > 0.0f)) return false;
  const float s = cellSize;
  CellRange range;
  // False means only that the visitor did not stop the query; a box over more than 65536 cells
  // yields no floor triangles.
  if (!cellRange(worldBox.min.x, worldBox.max.x, worldBox.min.y, worldBox.max.y, s, 65536, range)) return false;
  for (std::int64_t x = range.x0; x <= range.x1; ++x) {
    for (std::int64_t y = range.y0; y <= range.y1; ++y) {
      const auto found = floorCells.find(floorCellKey(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)));
      if (found == floorCells.end()) continue;
      const FloorCell& cell = found->second;
      if (!(cell.top >= worldBox.min.z && cell.top <= worldBox.max.z) || !instanceVisible(cell.instance)) continue;
      const float z = cell.top - origin.z;
      // Neighbouring cells compute their shared edge by the same expression, so their squares meet
      // without a gap.
      const float x0 = static_cast<float>(x) * s - origin.x, x1 = static_cast<float>(x + 1) * s - origin.x;
      const float y0 = static_cast<float>(y) * s - origin.y, y1 = static_cast<float>(y + 1) * s - origin.y;
      for (const QueryTriangle& triangle : squareTriangles(x0, y0, x1, y1, z)) {
        ++triangleTests;
        if (visit(context, triangle)) return true;
      }
    }
  }
  return false;
}

bool CollisionWorld::forEachTriangleInBox(const Box& queryBox, Vec3 origin, std::uint64_t& triangleTests,
                                          TriangleVisitor visit, void* context) const {
  const Box worldBox{queryBox.min + origin, queryBox.max + origin};
  if (forEachFloorTriangleInBox(worldBox, origin, triangleTests, visit, context)) return true;
  return collision_world_local::traverse(
      instanceNodes, [&](const Box& box) { return overlaps(box, worldBox); },
      [&](std::uint32_t position) {
        const InstanceShape& instance = instances[instanceOrder[position]];
        if (!instanceVisible(instance.sceneInstance)) return false;
        const MeshShape& mesh = meshes[instance.mesh];
        // For a rotated instance this box is larger than the query, so it can let through
        // triangles that miss the query box.
        const Box localBox = transformBox(instance.inverse, worldBox);
        return collision_world_local::traverse(
            mesh.nodes, [&](const Box& box) { return overlaps(box, localBox); },
            [&](std::uint32_t k) {
              const std::uint32_t* corner = &mesh.indices[3 * static_cast<std::size_t>(k)];
              const Vec3 p0 = mesh.vertices[corner[0]], p1 = mesh.vertices[corner[1]], p2 = mesh.vertices[corner[2]];
              Box local;
              local.grow(p0);
              local.grow(p1);
              local.grow(p2);
              // Testing in mesh space first spares the three vertex transforms for triangles that
              // are clearly outside.
              if (!overlaps(local, localBox)) return false;
              QueryTriangle triangle{transformPoint(instance.transform, p0) - origin,
                                     transformPoint(instance.transform, p1) - origin,
                                     transformPoint(instance.transform, p2) - origin, {}};
              triangle.box.grow(triangle.p0);
              triangle.box.grow(triangle.p1);
              triangle.box.grow(triangle.p2);
              // This second test, in query coordinates, removes what the looser local box
              // admitted, so triangleTests counts only triangles handed to the visitor.
              if (!overlaps(triangle.box, queryBox)) return false;
              ++triangleTests;
              // A true from the visitor ends the mesh walk, and through its return value the
              // instance walk as well.
              return visit(context, triangle);
            });
      });
}

}  // namespace walk
