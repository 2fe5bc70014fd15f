#pragma once

// The scene's instances as the renderer built them, and the state of the edits made while it is shown.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/d3d12/d3d12.h"
#include "renderer/scene_bounds.h"

struct Asset;
struct LiveSceneState;
class AccelerationScenes;

// Owns the instances of the built scene and what the renderer keeps about them:
// - one ray-tracing descriptor per instance (its transform, mask, bottom level and own index), the mesh
//   of every instance and its flags (bit 0: shadow glass, bit 1: emitters), the reference instance the
//   world offset moves;
// - the scene's counts (meshes, face colours, vertices, material records, instanced triangles) and its
//   boxes (one per mesh and per instance, the scene bounds and their diagonal);
// - the live scene state (live_scene.h) once captured, the length of a material extension block, the
//   layers of every mesh, whether visibility changed since the unused-texture report and that report's
//   last figures.
//
// Threads: the thread that owns the renderer (the load thread while the scene is built, then the
// thread that draws); no locks.
//
// Guarantees: the flags and the mesh indices never outnumber the descriptors after the build; the scene
// bounds and diagonal change only together and only for a usable box (the diagonal stays 0 for an
// empty scene); the cached layers per mesh follow the live state's mesh table.
class SceneInstances {
 public:
  using InstanceDesc = D3D12_RAYTRACING_INSTANCE_DESC;
  using Range = std::pair<std::uint32_t, std::uint32_t>;  // the first instance and the number of instances

  // --- The build -----------------------------------------------------------------------------------
  // The instance the scene geometry header names (the one the world offset moves).
  void setReferenceInstance(std::uint32_t instance) { referenceInstance_ = instance; }
  std::uint32_t referenceInstance() const { return referenceInstance_; }
  // The build's timing starts at now; the last timing mark of the build, which each timing line moves
  // (see the renderer's sceneBuildTimingMark).
  void startBuildTiming(std::chrono::steady_clock::time_point now) { buildMark_ = now; }
  std::chrono::steady_clock::time_point& buildTimingMark() { return buildMark_; }
  // The mesh of every instance, as the geometry upload stages it.
  void setInstanceMeshes(std::vector<std::uint32_t> meshes) { instanceMeshes_ = std::move(meshes); }
  // The asset's instances as stored (the mesh in the id) and the scene's counts; the mesh boxes, the
  // instance boxes and the instanced triangles, and the scene bounds and diagonal when the instances'
  // box is usable; no flags, and mesh 0 for every instance until linkBottomLevels.
  void takeScene(const Asset& asset);
  // Every descriptor takes its mesh's bottom level and the instance's own index as its id; the mesh
  // moves to the instance's mesh index.
  void linkBottomLevels(const AccelerationScenes& scenes);
  // A streamed scene: no instance, no mesh, no vertex, the given material records.
  void clearForStream(std::uint32_t materials);
  // Replaces every descriptor (a scene placed anew; the mesh indices and flags stay).
  void replaceDescs(std::vector<InstanceDesc> descs) { descs_ = std::move(descs); }
  // Adds an instance of the mesh.
  void addInstance(const InstanceDesc& desc, std::uint32_t mesh);

  // --- Descriptors ---------------------------------------------------------------------------------
  std::size_t count() const { return descs_.size(); }
  const std::vector<InstanceDesc>& descs() const { return descs_; }
  // The descriptor of the instance; throws std::out_of_range past the instances.
  const InstanceDesc& desc(std::uint32_t instance) const { return descs_.at(instance); }
  // The descriptor as traced now: the dynamic one when the instance is dynamic.
  InstanceDesc current(std::uint32_t instance, const AccelerationScenes& scenes) const;
  // The descriptor as the static top level holds it: mask 0 when the instance is dynamic, no bottom
  // level and mask 0 when it is hidden.
  InstanceDesc staticDesc(std::uint32_t instance, const AccelerationScenes& scenes) const;
  std::uint8_t mask(std::size_t instance) const { return static_cast<std::uint8_t>(descs_[instance].InstanceMask); }
  void setMask(std::size_t instance, std::uint8_t mask) { descs_[instance].InstanceMask = mask; }
  // The instance placed by another transform (the rest of its descriptor stays).
  void setTransform(std::size_t instance, const InstanceDesc& placed);
  // The instance's translation taken from a descriptor.
  void setTranslation(std::size_t instance, const InstanceDesc& placed);
  void setBottomLevel(std::size_t instance, D3D12_GPU_VIRTUAL_ADDRESS address) {
    descs_[instance].AccelerationStructure = address;
  }
  // Room for that many more descriptors without reallocation.
  void reserveSpare(std::size_t spare) { descs_.reserve(descs_.size() + spare); }

  // --- Meshes and flags ----------------------------------------------------------------------------
  const std::vector<std::uint32_t>& instanceMeshes() const { return instanceMeshes_; }
  const std::vector<std::uint8_t>& flags() const { return flags_; }
  std::uint8_t flags(std::size_t instance) const { return instance < flags_.size() ? flags_[instance] : 0; }
  // Every flag cleared, at least one per instance of the count.
  void clearFlags(std::size_t instances);
  // Adds flag bits to the instance (ignored past the flags).
  void addFlags(std::size_t instance, std::uint8_t bits) {
    if (instance < flags_.size()) flags_[instance] |= bits;
  }

  // --- Counts and bounds ---------------------------------------------------------------------------
  std::uint32_t meshCount() const { return meshCount_; }
  // Scenes without a mesh list of their own (tests, tools) give the mesh count here.
  void setMeshCount(std::uint32_t meshes) { meshCount_ = meshes; }
  std::uint64_t faceColourCount() const { return faceColours_; }
  std::uint32_t vertexCount() const { return vertexCount_; }
  std::uint32_t materialCount() const { return materialCount_; }
  std::uint64_t instancedTriangles() const { return instancedTriangles_; }
  std::uint32_t boxedInstanceCount() const { return static_cast<std::uint32_t>(instanceBoxes_.size()); }
  const std::vector<SceneBox>& meshBoxes() const { return meshBoxes_; }
  // The mesh's box replaced (an emptied mesh keeps an empty box).
  void replaceMeshBox(std::size_t mesh, const SceneBox& box) { meshBoxes_.at(mesh) = box; }
  const SceneBox& sceneBounds() const { return sceneBounds_; }
  // The diagonal of the scene's bounds in world units (0 for an empty scene).
  float boundsDiagonal() const { return sceneBoundsDiagonal_; }
  // The world box of the instances of the ranges; false when none of them has geometry. Instances
  // whose mask is 0 do not count when visibleOnly is set.
  // Transforms are those of the descriptors as traced now.
  bool instanceBounds(const std::vector<Range>& ranges, bool visibleOnly, const AccelerationScenes& scenes,
                      std::array<float, 3>& minimum, std::array<float, 3>& maximum) const;

  // --- Live edits ----------------------------------------------------------------------------------
  // The live scene state captured, with the words of one material extension block (0: 52).
  void takeLive(std::shared_ptr<LiveSceneState> live) { live_ = std::move(live); }
  void setExtensionLength(std::uint64_t words) { extensionLength_ = words; }
  std::uint32_t extensionBlockWords() const {
    return extensionLength_ != 0 ? static_cast<std::uint32_t>(extensionLength_) : 52;
  }
  LiveSceneState* live() { return live_.get(); }
  const LiveSceneState* live() const { return live_.get(); }
  // The ascending layers with faces in each mesh of the live state, worked out again when its mesh
  // table changed size.
  const std::vector<std::vector<std::uint32_t>>& layersPerMesh();
  // Visibility changed since the last unused-texture report.
  void visibilityChanged() { visibilityChanged_ = true; }
  bool visibilityChangePending() const { return visibilityChanged_; }
  void visibilityReported() { visibilityChanged_ = false; }
  // The figures of an unused-texture report: false when they equal the last ones (then nothing is
  // written), else they become the last ones.
  bool newUnusedFigures(std::uint32_t unusedLayers, std::uint64_t hiddenGeometryBytes);

 private:
  std::vector<InstanceDesc> descs_;          // one per instance
  std::vector<std::uint32_t> instanceMeshes_;  // the mesh of every instance
  std::vector<std::uint8_t> flags_;          // one byte per instance
  std::uint32_t referenceInstance_ = 0;
  std::chrono::steady_clock::time_point buildMark_{};
  std::uint32_t meshCount_ = 0;
  std::uint64_t faceColours_ = 0;
  std::uint32_t vertexCount_ = 0;
  std::uint32_t materialCount_ = 0;
  std::uint64_t instancedTriangles_ = 0;
  std::vector<SceneBox> meshBoxes_;
  std::vector<SceneBox> instanceBoxes_;
  SceneBox sceneBounds_;
  float sceneBoundsDiagonal_ = 0.0f;

  std::shared_ptr<LiveSceneState> live_;
  std::uint64_t extensionLength_ = 0;
  std::vector<std::vector<std::uint32_t>> layersPerMesh_;
  bool visibilityChanged_ = false;
  std::uint32_t lastUnusedLayerCount_ = 0;
  std::uint64_t lastHiddenGeometryBytes_ = 0;
};
