#pragma once

// The scene's ray-tracing structures as one part of the renderer.

#include <cstdint>
#include <vector>

#include "platform/d3d12/d3d12.h"

// Owns the bookkeeping of the bottom-level build: the batch in flight (its scratch buffers, its
// builds and its scratch and result bytes), the meshes of the batch waiting for compaction, the
// compacted-size buffers of the build and the byte totals before and after compaction. The renderer
// records the GPU work and tells the part what it recorded.
//
// Threads: the thread that owns the renderer (the load thread while the scene is built, then the
// thread that draws); no locks.
//
// Guarantees: a batch holds at most kBatchBuilds builds, one scratch buffer per build; closing a batch
// releases its scratch and zeroes its counts; the compaction list names only builds of the current
// batch and stays empty without compaction; the compacted-size buffers exist only between the start
// of a build with compaction and its end.
class AccelerationScenes {
 public:
  static constexpr std::uint64_t kBatchBytes = 0x10000000;  // 256 MiB of scratch or results per batch
  static constexpr std::uint32_t kBatchBuilds = 64;         // also the slots of the compacted-size buffer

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
};
