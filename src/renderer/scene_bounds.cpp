/*
 * Works from the bottom up: vertices grow one box per mesh, each instance carries its mesh's box
 * into world space, and the union of those is the scene's box. The mesh boxes must come first and
 * from the same mesh list, since both are indexed by mesh number. Parallel work writes only its
 * own slot, so no lock is needed.
 */
#include "renderer/scene_bounds.h"

#include <algorithm>
#include <cmath>

#include "platform/checked_parallel.h"
#include "scene/scene_geometry.h"

void SceneBox::add(float x, float y, float z) {
  const float p[3] = {x, y, z};
  for (int a = 0; a < 3; ++a) {
    // With a NaN coordinate the comparison inside min and max fails and they return their first
    // argument, so the old bound stays.
    minimum[a] = std::min(minimum[a], p[a]);
    maximum[a] = std::max(maximum[a], p[a]);
  }
}

void SceneBox::unite(const SceneBox& other) {
  for (int a = 0; a < 3; ++a) {
    minimum[a] = std::min(minimum[a], other.minimum[a]);
    maximum[a] = std::max(maximum[a], other.maximum[a]);
  }
}

std::vector<SceneBox> computeMeshBoxes(const std::vector<MeshRange>& meshes, const Float3* positions,
                                       std::size_t positionCount) {
  std::vector<SceneBox> boxes(meshes.size());
  platform::parallelFor(std::size_t{0}, meshes.size(), [&](std::size_t m) {
    const std::uint64_t first = meshes[m].firstVertex;
    // With 100 positions, a mesh of 20 vertices from 90 covers 90 to 99; one that starts past the
    // end keeps its empty box.
    const std::uint64_t end = std::min<std::uint64_t>(first + meshes[m].vertexCount, positionCount);
    for (std::uint64_t v = first; v < end; ++v) boxes[m].add(positions[v].x, positions[v].y, positions[v].z);
  });
  return boxes;
}

SceneBox transformBounds(const float* m, const SceneBox& box) {
  SceneBox out;
  for (int a = 0; a < 3; ++a) {
    // Negated so that a NaN bound also returns the empty box; empty() looks at x alone.
    if (!(box.minimum[a] <= box.maximum[a])) return out;
  }
  float mid[3], half[3];
  for (int a = 0; a < 3; ++a) {
    mid[a] = (box.maximum[a] + box.minimum[a]) * 0.5f;
    half[a] = (box.maximum[a] - box.minimum[a]) * 0.5f;
  }
  for (int row = 0; row < 3; ++row) {
    const float* r = m + row * 4;
    const float centre = ((r[1] * mid[1] + r[0] * mid[0]) + r[2] * mid[2]) + r[3];
    // Absolute values keep a mirrored axis from giving a negative extent: row (0, -1, 0, 5) with y
    // from 2 to 4 has centre 2 and extent 1, so 1 to 3.
    const float extent = (std::fabs(r[0]) * half[0] + std::fabs(r[1]) * half[1]) + std::fabs(r[2]) * half[2];
    out.minimum[row] = centre - extent;
    out.maximum[row] = extent + centre;
  }
  return out;
}

InstanceBounds computeInstanceBounds(const InstanceRecord* instances, std::size_t instanceCount,
                                     const std::vector<MeshRange>& meshes, const std::vector<SceneBox>& meshBoxes) {
  const std::size_t chunkCount = (instanceCount + kBoundsChunkInstances - 1) / kBoundsChunkInstances;
  std::vector<InstanceBounds> chunks(chunkCount);
  platform::parallelFor(std::size_t{0}, chunkCount, [&](std::size_t c) {
    InstanceBounds& chunk = chunks[c];
    const std::size_t end = std::min(instanceCount, (c + 1) * kBoundsChunkInstances);
    for (std::size_t i = c * kBoundsChunkInstances; i < end; ++i) {
      const std::uint32_t mesh = instances[i].instanceIdAndMask & 0xFFFFFFu;
      if (mesh >= meshes.size()) continue;
      // Counted before the box test, so a mesh with an empty box still adds its triangles.
      chunk.triangles += meshes[mesh].triangleCount;
      if (mesh < meshBoxes.size() && !meshBoxes[mesh].empty())
        chunk.box.unite(transformBounds(instances[i].transform, meshBoxes[mesh]));
    }
  });
  InstanceBounds total;
  for (const InstanceBounds& chunk : chunks) {
    total.triangles += chunk.triangles;
    total.box.unite(chunk.box);
  }
  return total;
}

float usableDiagonal(const SceneBox& box) {
  if (box.empty()) return 0.0f;
  // Doubles hold the difference of two extreme floats, which could overflow to infinity in float.
  const double dx = double{box.maximum[0]} - box.minimum[0];
  const double dy = double{box.maximum[1]} - box.minimum[1];
  const double dz = double{box.maximum[2]} - box.minimum[2];
  const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
  const float diagonal = static_cast<float>(d);
  return std::isfinite(diagonal) && d > 0.01 ? diagonal : 0.0f;
}
