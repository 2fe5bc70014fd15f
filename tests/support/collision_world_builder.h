#pragma once

// Small walk collision worlds for tests and benchmarks: meshes of triangles placed by instances,
// with their hierarchies, and optional floor cells. Every triangle given is kept, so that tests can
// put degenerate or broken ones in on purpose.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "navigation/collision_world.h"

namespace walk_test {

struct MeshInput {
  std::vector<walk::Vec3> vertices;
  std::vector<std::uint32_t> indices;  // three per triangle
};

struct InstanceInput {
  walk::Affine transform;
  std::uint32_t mesh = 0;
};

struct CellInput {
  std::int32_t x = 0, y = 0;
  walk::FloorCell cell;
};

// Instance j of the list is scene instance j; the visibility bytes cover sceneInstances entries (at
// least one per instance), all 1.
inline walk::CollisionWorld buildTestWorld(const std::vector<MeshInput>& meshes,
                                           const std::vector<InstanceInput>& instances,
                                           std::uint32_t sceneInstances = 0, float cellSize = 0.0f,
                                           const std::vector<CellInput>& cells = {}) {
  walk::CollisionWorld world;
  for (const MeshInput& input : meshes) {
    walk::MeshShape mesh;
    mesh.vertices = input.vertices;
    std::vector<walk::Box> boxes(input.indices.size() / 3);
    for (std::size_t t = 0; t < boxes.size(); ++t) {
      for (int c = 0; c < 3; ++c) boxes[t].grow(input.vertices[input.indices[3 * t + c]]);
    }
    std::vector<std::uint32_t> order;
    walk::buildMeshBvh(boxes, order, mesh.nodes, 8, 8);
    for (const std::uint32_t t : order) {
      for (int c = 0; c < 3; ++c) mesh.indices.push_back(input.indices[3 * t + c]);
    }
    if (!mesh.nodes.empty()) mesh.bounds = mesh.nodes[0].box;
    world.meshes.push_back(std::move(mesh));
  }
  std::vector<walk::Box> boxes;
  for (std::size_t j = 0; j < instances.size(); ++j) {
    walk::InstanceShape shape;
    shape.transform = instances[j].transform;
    if (!walk::invertAffine(shape.transform, shape.inverse)) throw std::invalid_argument("singular transform");
    shape.mesh = instances[j].mesh;
    shape.sceneInstance = static_cast<std::uint32_t>(j);
    boxes.push_back(walk::transformBox(shape.transform, world.meshes[shape.mesh].bounds));
    world.instances.push_back(shape);
  }
  walk::buildMeshBvh(boxes, world.instanceOrder, world.instanceNodes, 2, 4);
  if (!world.instanceNodes.empty()) world.bounds = world.instanceNodes[0].box;
  world.visibility.assign(std::max<std::size_t>(sceneInstances, instances.size()), 1);
  world.cellSize = cellSize;
  for (const CellInput& c : cells) world.floorCells[walk::floorCellKey(c.x, c.y)] = c.cell;
  return world;
}

// A translation.
inline walk::Affine translation(float x, float y, float z) {
  walk::Affine a;
  a.m[3] = x;
  a.m[7] = y;
  a.m[11] = z;
  return a;
}

}  // namespace walk_test
