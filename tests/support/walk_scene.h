#pragma once

// Scene arrays as the walk collision-world build reads them (positions, indices, exclusion bytes,
// mesh ranges, reduced instances), put together mesh by mesh, for tests and benchmarks.

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "navigation/walk_world.h"
#include "support/collision_world_builder.h"  // translation

namespace walk_test {

struct WalkScene {
  std::vector<Float3> positions;
  std::vector<std::uint32_t> indices;
  std::vector<std::uint8_t> excluded;  // one byte per triangle, or shorter
  std::vector<MeshRange> meshes;
  std::vector<walk::WorldInstance> instances;

  // A mesh of the vertices and triangles (three mesh-local indices each); returns its index.
  std::uint32_t addMesh(const std::vector<Float3>& vertices, const std::vector<std::uint32_t>& triangles) {
    MeshRange range{static_cast<std::uint32_t>(positions.size()), static_cast<std::uint32_t>(indices.size() / 3),
                    static_cast<std::uint32_t>(vertices.size()), static_cast<std::uint32_t>(triangles.size() / 3)};
    positions.insert(positions.end(), vertices.begin(), vertices.end());
    indices.insert(indices.end(), triangles.begin(), triangles.end());
    meshes.push_back(range);
    return static_cast<std::uint32_t>(meshes.size() - 1);
  }

  // An axis-aligned box from lo to hi as 12 triangles.
  std::uint32_t addBox(Float3 lo, Float3 hi) {
    std::vector<Float3> v;
    for (int k = 0; k < 8; ++k) v.push_back({k & 1 ? hi.x : lo.x, k & 2 ? hi.y : lo.y, k & 4 ? hi.z : lo.z});
    return addMesh(v, {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                       2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5});
  }

  // A horizontal square from (x0, y0) to (x1, y1) at height z as two triangles.
  std::uint32_t addQuad(float x0, float y0, float x1, float y1, float z) {
    return addMesh({{x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}}, {0, 1, 2, 0, 2, 3});
  }

  // count separate small triangles laid out in rows of 150 at 1 cm spacing, in the xy plane, or
  // standing in the xz plane when upright: a mesh of many triangles and a low density.
  std::uint32_t addTriangleField(std::uint32_t count, bool upright = false) {
    std::vector<Float3> v;
    std::vector<std::uint32_t> t;
    v.reserve(3 * std::size_t{count});
    t.reserve(3 * std::size_t{count});
    for (std::uint32_t k = 0; k < count; ++k) {
      const float a = static_cast<float>(k % 150) * 0.01f, b = static_cast<float>(k / 150) * 0.01f;
      const auto at = [&](float da, float db) { return upright ? Float3{a + da, 0.0f, b + db} : Float3{a + da, b + db, 0.0f}; };
      const auto first = static_cast<std::uint32_t>(v.size());
      v.push_back(at(0.0f, 0.0f));
      v.push_back(at(0.005f, 0.0f));
      v.push_back(at(0.0f, 0.005f));
      t.insert(t.end(), {first, first + 1, first + 2});
    }
    return addMesh(v, t);
  }

  void place(std::uint32_t mesh, const walk::Affine& transform) { instances.push_back({transform, mesh}); }

  walk::SceneSpans spans() const { return {positions, indices, excluded, meshes, instances}; }

  // The world thread's input: the arrays, face records (four words per triangle; where the scene
  // excludes the triangle, a textured face of layer 1, which has no texture, with a face colour whose
  // alpha cuts; other bits in the other words) and instance records.
  std::shared_ptr<walk::Owned> toOwned() const {
    auto owned = std::make_shared<walk::Owned>();
    owned->positions.assign(positions.begin(), positions.end());
    owned->indices.assign(indices.begin(), indices.end());
    owned->meshRanges = meshes;
    owned->triangleRecords.assign(4 * (indices.size() / 3), 0x12345u);
    owned->faceColours.assign(indices.size() / 3, 0xFF808080u);
    owned->cutouts = FaceCutouts({LayerAlpha::opaque, LayerAlpha::faceColour});
    for (std::size_t t = 0; t < excluded.size(); ++t) {
      if (!excluded[t]) continue;
      owned->triangleRecords[4 * t + 3] = kFaceTexturedBit | 1u;
      owned->faceColours[t] = 0x10808080u;
    }
    for (const walk::WorldInstance& instance : instances) {
      owned->instanceRecords.push_back(makeInstanceRecord(instance.mesh, instance.transform.m));
    }
    return owned;
  }
};

// Waits for the detached world thread to finish the job (at most two minutes); true when it did.
inline bool waitForWorld(const walk::WorldJob& job) {
  for (int k = 0; k < 24000 && !job.done.load(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return job.done.load();
}

}  // namespace walk_test
