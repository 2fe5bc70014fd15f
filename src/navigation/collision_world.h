#pragma once

// The walk collision world: a CPU copy of the scene's collidable triangles (one hierarchy per mesh,
// the instances with their transforms and a hierarchy over them, a visibility byte per scene instance)
// and square floor cells that stand in for small scatter objects. Rays and box queries read it; the
// hidden-objects step switches instances off and on. Metres, world frame, Z up.

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "navigation/walk_bvh.h"
#include "navigation/walk_math.h"

namespace walk {

// A 3x4 row-major affine transform: each row holds three rotation-scale terms and its translation.
struct Affine {
  float m[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
};

inline Vec3 transformPoint(const Affine& a, Vec3 p) {
  const float* m = a.m;
  return {m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
          m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
}
inline Vec3 transformVector(const Affine& a, Vec3 v) {
  const float* m = a.m;
  return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[4] * v.x + m[5] * v.y + m[6] * v.z,
          m[8] * v.x + m[9] * v.y + m[10] * v.z};
}

// The inverse from the cofactors of the 3x3 part; false (and the result untouched) when the
// determinant is not finite or its magnitude is 1e-18 or less.
bool invertAffine(const Affine& transform, Affine& inverse);

// The box around the transformed box: the transformed centre, and per world axis the absolute values
// of that row of the 3x3 part applied to the half extents.
Box transformBox(const Affine& transform, const Box& box);

struct MeshShape {
  std::vector<Vec3> vertices;
  std::vector<std::uint32_t> indices;  // three per triangle, in the hierarchy's primitive order
  std::vector<BvhNode> nodes;          // empty when the mesh has no collidable triangle in use
  Box bounds;                          // the root's box, or empty
};

struct InstanceShape {
  Affine transform;
  Affine inverse;
  std::uint32_t mesh = 0;
  std::uint32_t sceneInstance = 0;  // position among the scene's instance records
};

struct FloorCell {
  float top = 0.0f;  // world z
  std::uint32_t instance = 0;
};

// The map key of floor cell (x, y): x in the high 32 bits, y in the low ones.
inline std::uint64_t floorCellKey(std::int32_t x, std::int32_t y) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(x)) << 32) | static_cast<std::uint32_t>(y);
}

// The floor-cell columns x0 to x1 and rows y0 to y1 that the world rectangle from lo to hi touches,
// for cells of size s.
struct CellRange {
  std::int32_t x0 = 0, x1 = -1, y0 = 0, y1 = -1;
};
// False (and the range untouched) when there are more than limit cells, or when a coordinate lies
// outside the 32-bit cell range (it holds no cell).
bool cellRange(float loX, float hiX, float loY, float hiY, float s, double limit, CellRange& range);

struct RayHit {
  bool hit = false;
  float distance = 0.0f;        // the maximum distance until something is hit
  Vec3 normal{0.0f, 0.0f, 1.0f};  // facing against the ray
  std::int32_t instance = -1;   // scene instance index
};

// A triangle handed to a box query's visitor, with its box, in query coordinates (world minus the
// query's origin).
struct QueryTriangle {
  Vec3 p0, p1, p2;
  Box box;
};

// The two triangles of a horizontal square from (x0, y0) to (x1, y1) at height z, as box queries hand
// over floor cells and the virtual floor: (x0, y0), (x1, y0), (x1, y1), then (x0, y0), (x1, y1), (x0, y1).
inline std::array<QueryTriangle, 2> squareTriangles(float x0, float y0, float x1, float y1, float z) {
  const Box square{{x0, y0, z}, {x1, y1, z}};
  return {{{{x0, y0, z}, {x1, y0, z}, {x1, y1, z}, square}, {{x0, y0, z}, {x1, y1, z}, {x0, y1, z}, square}}};
}

// Called for each triangle of a box query; true stops the query.
using TriangleVisitor = bool (*)(void* context, const QueryTriangle& triangle);

// The Moller-Trumbore ray parameter of the triangle's plane crossing, or NaN when the ray misses the
// triangle or runs parallel to it (|det| < 1e-20). Any parameter, negative too, is returned.
float rayTriangleDistance(Vec3 origin, Vec3 direction, Vec3 p0, Vec3 p1, Vec3 p2);

struct CollisionWorld {
  std::vector<MeshShape> meshes;  // one per scene mesh
  std::vector<InstanceShape> instances;
  std::vector<BvhNode> instanceNodes;
  std::vector<std::uint32_t> instanceOrder;  // the instance hierarchy's primitives: indices into instances
  std::vector<std::uint8_t> visibility;      // one byte per scene instance, 1 = collides
  Box bounds;

  double buildSeconds = 0.0;
  std::uint64_t meshCount = 0;
  std::uint64_t triangleCount = 0;
  std::uint64_t instanceCount = 0;
  std::uint64_t droppedInstances = 0;
  std::uint64_t scatterSkipped = 0;
  std::uint64_t excludedTriangles = 0;
  std::uint64_t nodeCount = 0;
  std::uint64_t byteEstimate = 0;
  std::uint64_t floorCellCount = 0;
  std::uint64_t instancedTriangles = 0;

  float cellSize = 0.0f;  // 0: no floor cells
  std::unordered_map<std::uint64_t, FloorCell> floorCells;

  // The nearest hit along origin + direction * t for t up to the maximum distance (world units when
  // the direction has length 1). Instances switched off and their floor cells are passed.
  RayHit raycast(Vec3 origin, Vec3 direction, float maxDistance) const;
  // The floor-cell part of raycast: the hit so far, updated with a nearer floor cell.
  RayHit walkGrid(Vec3 origin, Vec3 direction, RayHit hit) const;

  void showAllInstances();
  // Sets the bytes of scene instances first to first + count - 1, clipped to the scene's instances.
  void setInstanceVisibility(std::uint32_t first, std::uint32_t count, std::uint8_t value);

  // Hands every collidable triangle near the box (query coordinates, relative to origin) to the
  // visitor, counting each in triangleTests; true when the visitor stopped the traversal.
  bool forEachTriangleInBox(const Box& queryBox, Vec3 origin, std::uint64_t& triangleTests,
                            TriangleVisitor visit, void* context) const;
  // The floor-cell part of forEachTriangleInBox, for the box in world coordinates.
  bool forEachFloorTriangleInBox(const Box& worldBox, Vec3 origin, std::uint64_t& triangleTests,
                                 TriangleVisitor visit, void* context) const;

  // Instances without a visibility byte collide.
  bool instanceVisible(std::uint32_t sceneInstance) const {
    return sceneInstance >= visibility.size() || visibility[sceneInstance] != 0;
  }
};

}  // namespace walk
