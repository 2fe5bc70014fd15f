#include "renderer/scene_bounds.h"

#include <algorithm>
#include <cmath>
#include <execution>
#include <numeric>

#include "scene/scene_geometry.h"

void SceneBox::add(float x, float y, float z) {
  const float p[3] = {x, y, z};
  for (int a = 0; a < 3; ++a) {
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
  std::vector<std::size_t> order(meshes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::for_each(std::execution::par, order.begin(), order.end(), [&](std::size_t m) {
    const std::uint64_t first = meshes[m].firstVertex;
    const std::uint64_t end = std::min<std::uint64_t>(first + meshes[m].vertexCount, positionCount);
    for (std::uint64_t v = first; v < end; ++v) boxes[m].add(positions[v].x, positions[v].y, positions[v].z);
  });
  return boxes;
}

SceneBox transformedBox(const SceneBox& box, const float* m) {
  SceneBox out;
  if (box.empty()) return out;
  for (int corner = 0; corner < 8; ++corner) {
    const float x = (corner & 1) ? box.maximum[0] : box.minimum[0];
    const float y = (corner & 2) ? box.maximum[1] : box.minimum[1];
    const float z = (corner & 4) ? box.maximum[2] : box.minimum[2];
    out.add(m[0] * x + m[1] * y + m[2] * z + m[3], m[4] * x + m[5] * y + m[6] * z + m[7],
            m[8] * x + m[9] * y + m[10] * z + m[11]);
  }
  return out;
}

InstanceBounds computeInstanceBounds(const InstanceRecord* instances, std::size_t instanceCount,
                                     const std::vector<MeshRange>& meshes, const std::vector<SceneBox>& meshBoxes) {
  const std::size_t chunkCount = (instanceCount + kBoundsChunkInstances - 1) / kBoundsChunkInstances;
  std::vector<InstanceBounds> chunks(chunkCount);
  std::vector<std::size_t> order(chunkCount);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::for_each(std::execution::par, order.begin(), order.end(), [&](std::size_t c) {
    InstanceBounds& chunk = chunks[c];
    const std::size_t end = std::min(instanceCount, (c + 1) * kBoundsChunkInstances);
    for (std::size_t i = c * kBoundsChunkInstances; i < end; ++i) {
      const std::uint32_t mesh = instances[i].instanceIdAndMask & 0xFFFFFFu;
      if (mesh >= meshes.size()) continue;
      chunk.triangles += meshes[mesh].triangleCount;
      if (mesh < meshBoxes.size() && !meshBoxes[mesh].empty())
        chunk.box.unite(transformedBox(meshBoxes[mesh], instances[i].transform));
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
  const double dx = double{box.maximum[0]} - box.minimum[0];
  const double dy = double{box.maximum[1]} - box.minimum[1];
  const double dz = double{box.maximum[2]} - box.minimum[2];
  const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
  const float diagonal = static_cast<float>(d);
  return std::isfinite(diagonal) && d > 0.01 ? diagonal : 0.0f;
}
