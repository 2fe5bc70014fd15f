#pragma once

// The scene's bounds: one box per mesh over its vertices, and the world box of all instances with the
// total of instanced triangles, worked out in chunks of 65,536 instances.

#include <array>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <vector>

struct Float3;
struct MeshRange;
struct InstanceRecord;

// An axis-aligned box; empty (minimum above maximum) until a point is added.
struct SceneBox {
  std::array<float, 3> minimum{FLT_MAX, FLT_MAX, FLT_MAX};
  std::array<float, 3> maximum{-FLT_MAX, -FLT_MAX, -FLT_MAX};
  bool empty() const { return minimum[0] > maximum[0]; }
  // Minimum at most maximum on every axis (a NaN makes the box invalid).
  bool valid() const {
    return minimum[0] <= maximum[0] && minimum[1] <= maximum[1] && minimum[2] <= maximum[2];
  }
  void add(float x, float y, float z);
  void unite(const SceneBox& other);
};

inline constexpr std::size_t kBoundsChunkInstances = 65536;

// The box of each mesh over [first vertex, first vertex + vertex count), cut at the end of the
// positions; in parallel over the meshes.
std::vector<SceneBox> computeMeshBoxes(const std::vector<MeshRange>& meshes, const Float3* positions,
                                       std::size_t positionCount);

// The box enclosing the box under a 3 x 4 row-major affine transform, from the box's midpoint and
// half-extents; empty when the box is invalid on any axis.
SceneBox transformBounds(const float* transform, const SceneBox& box);

struct InstanceBounds {
  SceneBox box;
  std::uint64_t triangles = 0;  // instanced triangles
};

// Every instance whose mesh index (the low 24 bits of its id word) is below the mesh count adds its
// mesh's triangles, and its transformed mesh box when that is not empty; chunks of 65,536 instances
// in parallel, merged in order.
InstanceBounds computeInstanceBounds(const InstanceRecord* instances, std::size_t instanceCount,
                                     const std::vector<MeshRange>& meshes, const std::vector<SceneBox>& meshBoxes);

// The box's diagonal when the box is not empty and the diagonal is finite and above 0.01; else 0.
float usableDiagonal(const SceneBox& box);
