/*
 * Turns an asset's instances into ray-tracing descriptors and answers questions about where they
 * lie. takeScene copies the stored records with the mesh number still in the instance id, and
 * linkBottomLevels then moves that number to instanceMeshes_ and puts the instance's own index in
 * its place, so the two run in that order and once per scene. Later edits write into descs_, while
 * current and instanceBounds prefer a dynamic descriptor from AccelerationScenes when there is
 * one. instanceBounds joins descriptors, mesh indices and mesh boxes by position, so the parallel
 * vectors must keep the same order.
 */
#include "renderer/scene_instances.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "renderer/acceleration_scenes.h"
#include "renderer/live_scene.h"
#include "scene/asset.h"

void SceneInstances::takeScene(const Asset& asset) {
  descs_.resize(asset.instances.size());
  static_assert(sizeof(InstanceRecord) == sizeof(InstanceDesc));
  // The records are copied as raw bytes, which the size check above permits; an empty scene skips
  // the call because memcpy must not be given null pointers.
  if (!descs_.empty()) std::memcpy(descs_.data(), asset.instances.data(), asset.instances.size() * sizeof(InstanceDesc));
  meshCount_ = static_cast<std::uint32_t>(asset.meshes.size());
  faceColours_ = asset.faceColours.size();
  vertexCount_ = static_cast<std::uint32_t>(asset.positions.size());
  materialCount_ = static_cast<std::uint32_t>(asset.layerRecords.size());

  meshBoxes_ = computeMeshBoxes(asset.meshes, asset.positions.data(), asset.positions.size());
  const InstanceBounds bounds =
      computeInstanceBounds(asset.instances.data(), asset.instances.size(), asset.meshes, meshBoxes_);
  instanceBoxes_.assign(asset.instances.size(), SceneBox{});
  for (std::size_t i = 0; i < asset.instances.size(); ++i) {
    // The mesh number sits in the low 24 bits and the mask in the high 8, so 0x01000005 names mesh
    // 5. A number past the mesh boxes leaves the instance with its default box.
    const std::uint32_t mesh = asset.instances[i].instanceIdAndMask & 0xFFFFFFu;
    if (mesh < meshBoxes_.size()) instanceBoxes_[i] = transformBounds(asset.instances[i].transform, meshBoxes_[mesh]);
  }
  instancedTriangles_ = bounds.triangles;
  const float diagonal = usableDiagonal(bounds.box);
  // Without a usable box, both the diagonal and the bounds keep their earlier values, so the two
  // stay a matching pair.
  if (diagonal > 0.0f) {
    sceneBoundsDiagonal_ = diagonal;
    sceneBounds_ = bounds.box;
  }

  flags_.assign(asset.instances.size(), 0);
  instanceMeshes_.assign(asset.instances.size(), 0);
}

void SceneInstances::linkBottomLevels(const AccelerationScenes& scenes) {
  for (std::size_t i = 0; i < descs_.size(); ++i) {
    InstanceDesc& desc = descs_[i];
    // The id must be read before it is overwritten below. For instance 5 of mesh 2 the id goes
    // from 2 to 5 and instanceMeshes_[5] becomes 2; a second run would take 5 for the mesh.
    const std::uint32_t mesh = desc.InstanceID;
    instanceMeshes_[i] = mesh;
    ID3D12Resource* blas = scenes.bottomLevel(mesh);
    // A zero address makes the instance inactive for ray tracing.
    desc.AccelerationStructure = blas ? blas->GetGPUVirtualAddress() : 0;
    desc.InstanceID = static_cast<UINT>(i) & 0xFFFFFFu;
  }
}

void SceneInstances::clearForStream(std::uint32_t materials) {
  descs_.clear();
  instanceMeshes_.clear();
  flags_.clear();
  instanceBoxes_.clear();
  instancedTriangles_ = 0;
  meshCount_ = 0;
  vertexCount_ = 0;
  materialCount_ = materials;
}

void SceneInstances::addInstance(const InstanceDesc& desc, std::uint32_t mesh) {
  descs_.push_back(desc);
  // No flag byte is added; flags(instance) gives 0 for an instance past the flags until clearFlags
  // makes room.
  instanceMeshes_.push_back(mesh);
}

void SceneInstances::setTransform(std::size_t instance, const InstanceDesc& placed) {
  std::memcpy(descs_[instance].Transform, placed.Transform, sizeof(placed.Transform));
}

void SceneInstances::setTranslation(std::size_t instance, const InstanceDesc& placed) {
  // Each row of the 3x4 transform holds its translation in the fourth column, so rotation and
  // scale stay untouched.
  for (int row = 0; row < 3; ++row) descs_[instance].Transform[row][3] = placed.Transform[row][3];
}

void SceneInstances::clearFlags(std::size_t instances) {
  std::fill(flags_.begin(), flags_.end(), std::uint8_t{0});
  if (flags_.size() < instances) flags_.resize(instances, 0);
}

SceneInstances::InstanceDesc SceneInstances::current(std::uint32_t instance, const AccelerationScenes& scenes) const {
  if (const InstanceDesc* d = scenes.dynamicDesc(instance)) return *d;
  return descs_.at(instance);
}

SceneInstances::InstanceDesc SceneInstances::staticDesc(std::uint32_t instance, const AccelerationScenes& scenes) const {
  return scenes.staticDesc(descs_.at(instance), instance);
}

bool SceneInstances::instanceBounds(const std::vector<Range>& ranges, bool visibleOnly, const AccelerationScenes& scenes,
                                    std::array<float, 3>& minimum, std::array<float, 3>& maximum) const {
  // 1.
  std::array<float, 3> lo{3.4028235e38f, 3.4028235e38f, 3.4028235e38f};
  std::array<float, 3> hi{-3.4028235e38f, -3.4028235e38f, -3.4028235e38f};
  // Comparisons with NaN are false, so a box with a NaN corner counts as unordered, as does the
  // inverted start box while nothing has been added to it.
  const auto ordered = [](const std::array<float, 3>& a, const std::array<float, 3>& b) {
    return b[0] >= a[0] && b[1] >= a[1] && b[2] >= a[2];
  };
  // 2.
  const std::uint64_t limit = std::min<std::uint64_t>(instanceMeshes_.size(), descs_.size());
  for (const Range& range : ranges) {
    // The sum is made in 64 bits so that a range near the top of the 32-bit numbers cannot wrap to
    // a small end.
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{range.first} + range.second, limit);
    for (std::uint64_t i = range.first; i < end; ++i) {
      const InstanceDesc d = current(static_cast<std::uint32_t>(i), scenes);
      if (visibleOnly && descs_[i].InstanceMask == 0) continue;
      const std::uint32_t mesh = instanceMeshes_[i];
      if (mesh >= meshBoxes_.size()) continue;
      const SceneBox& box = meshBoxes_[mesh];
      if (!ordered(box.minimum, box.maximum)) continue;
      const float* t = &d.Transform[0][0];
      std::array<float, 3> boxLo, boxHi;
      for (int a = 0; a < 3; ++a) {
        // The box is moved as a centre and a half size, with absolute matrix values for the half
        // size so that mirroring and rotation keep it ordered. A side from 0 to 2 scaled by -3 and
        // moved by 10 gets centre 7 and extent 3, so it spans 4 to 10.
        float centre = t[4 * a + 3];
        float extent = 0.0f;
        for (int k = 0; k < 3; ++k) {
          const float c = 0.5f * (box.minimum[k] + box.maximum[k]);
          const float e = 0.5f * (box.maximum[k] - box.minimum[k]);
          centre += t[4 * a + k] * c;
          extent += std::fabs(t[4 * a + k]) * e;
        }
        boxLo[a] = centre - extent;
        boxHi[a] = centre + extent;
      }
      if (!ordered(boxLo, boxHi)) continue;
      for (int a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], boxLo[a]);
        hi[a] = std::max(hi[a], boxHi[a]);
      }
    }
  }
  // 3.
  if (!ordered(lo, hi)) return false;
  minimum = lo;
  maximum = hi;
  return true;
}

const std::vector<std::vector<std::uint32_t>>& SceneInstances::layersPerMesh() {
  // Only the size of the mesh table is compared, so an edit that keeps the number of meshes keeps
  // the cached layers too.
  if (live_ && layersPerMesh_.size() != live_->liveMeshTable.size()) layersPerMesh_ = ::layersPerMesh(live_.get());
  return layersPerMesh_;
}

bool SceneInstances::newUnusedFigures(std::uint32_t unusedLayers, std::uint64_t hiddenGeometryBytes) {
  // Both stored figures start at 0, so a first report of 0 and 0 counts as nothing new.
  if (unusedLayers == lastUnusedLayerCount_ && hiddenGeometryBytes == lastHiddenGeometryBytes_) return false;
  lastUnusedLayerCount_ = unusedLayers;
  lastHiddenGeometryBytes_ = hiddenGeometryBytes;
  return true;
}
