#pragma once

// The scene's ray-tracing structures as one part of the renderer.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/d3d12/d3d12.h"
#include "scene/face_cutouts.h"

// Owns the scene's ray-tracing structures and their bookkeeping:
// - the bottom levels, one per mesh, with each mesh's opaque flag and the scene's cut-out answers, and
//   the batch of a bottom-level build in flight (its scratch buffers, its builds and its scratch and
//   result bytes, the meshes waiting for compaction, the compacted-size buffers and the byte totals);
// - which bottom levels are evicted from video memory, the build's keep marks, and whether the
//   residency wants a refresh after the next present;
// - the static top level (the instances but the dynamic ones, made updatable for the live scene, with
//   its descriptor buffer, its update scratch and the instances waiting for a patch) and the dynamic
//   top level (the dynamic instances and their descriptors, its descriptor buffer, scratch and inputs);
// - the instances adaptive culling leaves out of the static top level.
// The renderer makes the buffers and records the GPU work, and hands the part what it made.
//
// Threads: the thread that owns the renderer (the load thread while the scene is built, then the
// thread that draws); no locks.
//
// Guarantees: a batch holds at most kBatchBuilds builds, one scratch buffer per build; closing a batch
// releases its scratch and zeroes its counts; the compaction list names only builds of the current
// batch and stays empty without compaction; the compacted-size buffers exist only between the start
// of a build with compaction and its end. The dynamic instances stay sorted, one descriptor each; the
// static patch list names only static instances and is empty until the static top level is updatable;
// the evicted count and bytes are those of the flagged bottom levels.
class AccelerationScenes {
 public:
  using InstanceDesc = D3D12_RAYTRACING_INSTANCE_DESC;
  using Inputs = D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS;

  static constexpr std::uint64_t kBatchBytes = 0x10000000;  // 256 MiB of scratch or results per batch
  static constexpr std::uint32_t kBatchBuilds = 64;         // also the slots of the compacted-size buffer

  // --- Bottom levels -------------------------------------------------------------------------------
  // A new bottom-level build, with or without compaction: no batch, no totals, no size buffers.
  void beginBottomLevel(bool compaction);
  // The compacted-size buffer (8 bytes a slot) and its readback, made for a build with compaction.
  void takeCompactionBuffers(ComPtr<ID3D12Resource> sizes, ComPtr<ID3D12Resource> readback);
  // The build is done: drops the compacted-size buffers.
  void endBottomLevel();

  bool compaction() const { return compaction_; }
  bool batchOpen() const { return batchBuilds_ > 0; }
  // True when a build of that much scratch would take the open batch over kBatchBytes.
  bool batchOverflows(std::uint64_t scratchBytes) const {
    return batchBuilds_ > 0 && pendingScratch_ + scratchBytes > kBatchBytes;
  }
  // Where the next build writes its compacted size, from the start of the size buffer.
  std::uint64_t nextSizeOffset() const { return 8 * compactionList_.size(); }
  // One build of the mesh was recorded with this scratch; true when the batch is full and must be
  // closed.
  bool addBuild(std::uint32_t mesh, ComPtr<ID3D12Resource> scratch, std::uint64_t scratchBytes,
                std::uint64_t resultBytes);
  // The batch was submitted and has finished: releases its scratch and zeroes its counts.
  void closeBatch();
  // The meshes of the batch waiting for compaction, in build order (slot k is entry k).
  const std::vector<std::uint32_t>& compactionList() const { return compactionList_; }
  // The waiting meshes are compacted (or kept), holding that many bytes now.
  void compactionDone(std::uint64_t bytesAfter);

  ID3D12Resource* compactedSizes() const { return compactedSizes_.Get(); }
  ID3D12Resource* compactedSizesReadback() const { return compactedSizesReadback_.Get(); }
  const std::vector<ComPtr<ID3D12Resource>>& scratchBuffers() const { return scratchList_; }
  std::uint64_t bytesBeforeCompaction() const { return bytesBeforeCompaction_; }
  std::uint64_t bytesAfterCompaction() const { return bytesAfterCompaction_; }

  // The scene's cut-out answers, kept for the rebuilds after edits.
  void keepFaceCutouts(const FaceCutouts& cutouts) { faceCutouts_ = cutouts; }
  const FaceCutouts& faceCutouts() const { return faceCutouts_; }
  // Releases every bottom level and the opaque flags (the next build, or a scene without meshes).
  void releaseBottomLevels();
  // The opaque flag of each mesh of the build (1: no face of the mesh is cut out).
  void setMeshOpaque(std::vector<std::uint8_t> opaque) { meshOpaque_ = std::move(opaque); }
  const std::vector<std::uint8_t>& meshOpaque() const { return meshOpaque_; }
  // The next mesh's structure (entry i belongs to mesh i).
  void addBottomLevel(ComPtr<ID3D12Resource> blas) { blasList_.push_back(std::move(blas)); }
  // Puts another structure in the mesh's place and gives the one it held back.
  ComPtr<ID3D12Resource> replaceBottomLevel(std::uint32_t mesh, ComPtr<ID3D12Resource> blas);
  const std::vector<ComPtr<ID3D12Resource>>& bottomLevels() const { return blasList_; }
  // The mesh's structure; null past the list or when the mesh has none.
  ID3D12Resource* bottomLevel(std::size_t mesh) const {
    return mesh < blasList_.size() ? blasList_[mesh].Get() : nullptr;
  }

  // --- Residency of the bottom levels --------------------------------------------------------------
  // The build's keep marks (one per mesh), honoured from now on: a marked structure is never evicted.
  void holdKeepMarks(std::vector<std::uint8_t> marks);
  // With culling (adaptive quality hiding inactive instances) and allowEviction, evicts the bottom
  // levels no visible instance uses; without allowEviction, makes those that are used again resident.
  // Without culling every evicted level is made resident again. Writes a "BLAS RESIDENCY" line when
  // something moved with culling on.
  void updateResidency(ID3D12Device* device, bool allowEviction, bool culling, std::span<const InstanceDesc> instances,
                       std::span<const std::uint32_t> instanceMeshes);
  bool evicted(std::size_t mesh) const { return mesh < blasEvicted_.size() && blasEvicted_[mesh] != 0; }
  const std::vector<std::uint8_t>& evictedFlags() const { return blasEvicted_; }
  std::uint32_t evictedCount() const { return evictedBlasCount_; }
  std::uint64_t evictedBytes() const { return evictedBlasBytes_; }
  // True once when the residency should be brought up to date; the request is cleared.
  bool takeResidencyRefresh();
  bool residencyRefreshDue() const { return blasResidencyRefresh_; }

  // --- Top levels ----------------------------------------------------------------------------------
  // The dynamic set at load: the reference instance alone, with its descriptor; its translation is the
  // base the world offset moves it from.
  void startDynamic(std::uint32_t referenceInstance, const InstanceDesc& reference);
  // Replaces the dynamic instances (sorted) and their descriptors, one each.
  void setDynamic(std::vector<std::uint32_t> instances, std::vector<InstanceDesc> descriptors);
  const std::vector<std::uint32_t>& dynamicInstances() const { return dynamicInstances_; }
  const std::vector<InstanceDesc>& dynamicDescs() const { return dynamicDescs_; }
  bool isDynamic(std::uint32_t instance) const;
  // The dynamic descriptor of the instance; null when it is not dynamic.
  const InstanceDesc* dynamicDesc(std::uint32_t instance) const;
  // Sets the mask of a dynamic instance's descriptor; true when it changed.
  bool setDynamicMask(std::uint32_t instance, std::uint8_t mask);
  // Points a dynamic instance's descriptor at another bottom level.
  void setDynamicBottomLevel(std::uint32_t instance, D3D12_GPU_VIRTUAL_ADDRESS address);
  // The reference instance moved to its base translation plus the offset: returns its descriptor so
  // placed (from the dynamic entry, or from the given one when it is not dynamic); a dynamic entry is
  // written to the descriptor buffer and the dynamic top level marked for its refit.
  InstanceDesc moveReference(std::uint32_t referenceInstance, InstanceDesc fallback,
                             const std::array<float, 3>& offset);
  const std::array<float, 3>& referenceBaseTranslation() const { return referenceBaseTranslation_; }
  // The descriptor as the static top level holds it: mask 0 when the instance is dynamic, no bottom
  // level and mask 0 when it is hidden.
  InstanceDesc staticDesc(InstanceDesc d, std::uint32_t instance) const;

  // A built static top level (not updatable).
  void takeStaticTopLevel(ComPtr<ID3D12Resource> tlas) { staticTlas_ = std::move(tlas); }
  // Lets the static top level go before a new one is made in its place.
  void dropStaticTopLevel() { staticTlas_.Reset(); }
  // A dynamic top level made for that many descriptors in the buffer, with its scratch and inputs.
  void takeDynamicTopLevel(ComPtr<ID3D12Resource> tlas, ComPtr<ID3D12Resource> scratch,
                           ComPtr<ID3D12Resource> descriptors, const Inputs& inputs);
  // Both top levels rebuilt from scratch: the dynamic one is up to date.
  void takeRebuiltTopLevels(ComPtr<ID3D12Resource> staticTlas, ComPtr<ID3D12Resource> dynamicTlas,
                            ComPtr<ID3D12Resource> dynamicScratch, ComPtr<ID3D12Resource> dynamicDescriptors,
                            const Inputs& dynamicInputs);
  // The static top level is now updatable over that many instances: no patch waits, and the dynamic
  // descriptors get a buffer of their own on the next write.
  void becomeUpdatable(std::uint32_t instances, ComPtr<ID3D12Resource> tlas, ComPtr<ID3D12Resource> descriptors,
                       ComPtr<ID3D12Resource> updateScratch, const Inputs& inputs);
  // Room for that many dynamic descriptors in a new buffer, top level and scratch.
  void growDynamic(std::uint32_t capacity, ComPtr<ID3D12Resource> tlas, ComPtr<ID3D12Resource> scratch,
                   ComPtr<ID3D12Resource> descriptors);
  // The dynamic descriptors were written to the buffer: the dynamic top level waits for its build.
  void dynamicWritten(const Inputs& inputs);
  // The dynamic top level was built or refitted.
  void dynamicBuilt() { dynamicTlasDirty_ = false; }
  // The hash of the hidden dynamic instances just written: a new set requests a residency refresh.
  void noteHiddenDynamicSet(std::uint64_t hash);

  ID3D12Resource* staticTopLevel() const { return staticTlas_.Get(); }
  ID3D12Resource* dynamicTopLevel() const { return dynamicTlas_.Get(); }
  ID3D12Resource* dynamicScratch() const { return dynamicTlasScratch_.Get(); }
  ID3D12Resource* dynamicDescBuffer() const { return dynamicDescBuffer_.Get(); }
  ID3D12Resource* staticDescBuffer() const { return staticDescBuffer_.Get(); }
  ID3D12Resource* staticUpdateScratch() const { return staticUpdateScratch_.Get(); }
  const Inputs& dynamicInputs() const { return dynamicInputs_; }
  const Inputs& staticInputs() const { return staticInputs_; }
  std::uint32_t dynamicCapacity() const { return dynamicDescCapacity_; }
  bool dynamicDirty() const { return dynamicTlasDirty_; }
  bool staticUpdatable() const { return staticTlasUpdatable_; }
  std::uint32_t staticInstanceCount() const { return staticInstanceCount_; }
  std::uint64_t hiddenSetHash() const { return hiddenSetHash_; }

  // --- Patches of the updatable static top level ---------------------------------------------------
  // The instance's static descriptor must be written again (ignored unless updatable and static).
  void markStaticDirty(std::uint32_t instance);
  // Every static descriptor must be written again.
  void patchAllStatic() { fullStaticPatch_ = true; }
  // Adaptive culling leaves the instance out of the static top level, or takes it back; a change
  // asks for a rebuild of the static top level.
  void setInstanceHidden(std::uint32_t instance, bool hidden);
  bool instanceHidden(std::size_t instance) const {
    return instance < hiddenInstanceFlags_.size() && hiddenInstanceFlags_[instance] != 0;
  }
  std::uint32_t hiddenInstanceCount() const;
  bool hiddenRebuildPending() const { return hiddenInstanceRebuild_; }
  bool fullStaticPatchPending() const { return fullStaticPatch_; }
  const std::vector<std::uint32_t>& dirtyStaticInstances() const { return dirtyStaticInstances_; }
  // What the next update of the static top level writes.
  struct StaticPatch {
    bool due = false;                      // updatable, with something to write or a rebuild to do
    bool all = false;                      // every static descriptor
    bool rebuild = false;                  // hidden instances changed: a full build instead of an update
    std::vector<std::uint32_t> instances;  // sorted, once each, below the static count (unless all)
  };
  // Takes the waiting patch: the dirty list, sorted and cut at the static count.
  StaticPatch takeStaticPatch(std::size_t patchAllAbove);
  // The patch was recorded; a rebuild counts and asks for a residency refresh.
  void staticPatched(bool rebuilt);
  std::uint32_t hiddenInstanceRebuilds() const { return hiddenInstanceRebuilds_; }

 private:
  bool compaction_ = false;  // compaction of the current build
  std::uint32_t batchBuilds_ = 0;
  std::uint64_t pendingScratch_ = 0;
  std::uint64_t pendingResult_ = 0;
  std::uint64_t bytesBeforeCompaction_ = 0;
  std::uint64_t bytesAfterCompaction_ = 0;
  std::vector<ComPtr<ID3D12Resource>> scratchList_;
  std::vector<std::uint32_t> compactionList_;
  ComPtr<ID3D12Resource> compactedSizes_;  // kBatchBuilds slots of 8 bytes
  ComPtr<ID3D12Resource> compactedSizesReadback_;

  std::vector<ComPtr<ID3D12Resource>> blasList_;  // entry i belongs to mesh i
  std::vector<std::uint8_t> meshOpaque_;          // 1: no face of the mesh is cut out
  FaceCutouts faceCutouts_;

  std::vector<std::uint8_t> blasEvicted_;  // one flag per entry of blasList_
  std::uint32_t evictedBlasCount_ = 0;
  std::uint64_t evictedBlasBytes_ = 0;
  std::vector<std::uint8_t> blasKeepMark_;
  bool keepMarkInForce_ = false;
  bool blasResidencyRefresh_ = false;
  std::uint64_t hiddenSetHash_ = 0;

  std::array<float, 3> referenceBaseTranslation_{};
  std::vector<std::uint32_t> dynamicInstances_;  // sorted
  std::vector<InstanceDesc> dynamicDescs_;
  ComPtr<ID3D12Resource> staticTlas_;
  ComPtr<ID3D12Resource> dynamicTlas_;
  ComPtr<ID3D12Resource> dynamicTlasScratch_;
  ComPtr<ID3D12Resource> dynamicDescBuffer_;
  Inputs dynamicInputs_{};
  std::uint32_t dynamicDescCapacity_ = 0;
  bool dynamicTlasDirty_ = false;
  bool staticTlasUpdatable_ = false;
  std::uint32_t staticInstanceCount_ = 0;
  ComPtr<ID3D12Resource> staticDescBuffer_;
  ComPtr<ID3D12Resource> staticUpdateScratch_;
  Inputs staticInputs_{};
  std::vector<std::uint32_t> dirtyStaticInstances_;
  bool fullStaticPatch_ = false;
  bool hiddenInstanceRebuild_ = false;
  std::vector<std::uint8_t> hiddenInstanceFlags_;  // one byte per instance, grown on need
  std::uint32_t hiddenInstanceRebuilds_ = 0;
};
