#include "renderer/acceleration_scenes.h"

#include <utility>

namespace acceleration_scenes {

void releaseAll(std::vector<ComPtr<ID3D12Resource>>& buffers) {
  for (ComPtr<ID3D12Resource>& buffer : buffers) buffer.Reset();
  buffers.clear();
}

}  // namespace acceleration_scenes

void AccelerationScenes::beginBottomLevel(bool compaction) {
  compaction_ = compaction;
  acceleration_scenes::releaseAll(scratchList_);
  compactionList_.clear();
  batchBuilds_ = 0;
  pendingScratch_ = pendingResult_ = 0;
  bytesBeforeCompaction_ = bytesAfterCompaction_ = 0;
  compactedSizes_.Reset();
  compactedSizesReadback_.Reset();
}

void AccelerationScenes::takeCompactionBuffers(ComPtr<ID3D12Resource> sizes, ComPtr<ID3D12Resource> readback) {
  compactedSizes_ = std::move(sizes);
  compactedSizesReadback_ = std::move(readback);
}

void AccelerationScenes::endBottomLevel() {
  compactedSizes_.Reset();
  compactedSizesReadback_.Reset();
}

bool AccelerationScenes::addBuild(std::uint32_t mesh, ComPtr<ID3D12Resource> scratch, std::uint64_t scratchBytes,
                                  std::uint64_t resultBytes) {
  scratchList_.push_back(std::move(scratch));
  pendingScratch_ += scratchBytes;
  pendingResult_ += resultBytes;
  bytesBeforeCompaction_ += resultBytes;
  ++batchBuilds_;
  if (compaction_) compactionList_.push_back(mesh);
  return batchBuilds_ == kBatchBuilds || pendingResult_ >= kBatchBytes || pendingScratch_ >= kBatchBytes;
}

void AccelerationScenes::closeBatch() {
  acceleration_scenes::releaseAll(scratchList_);
  batchBuilds_ = 0;
  pendingScratch_ = 0;
  pendingResult_ = 0;
}

void AccelerationScenes::compactionDone(std::uint64_t bytesAfter) {
  bytesAfterCompaction_ += bytesAfter;
  compactionList_.clear();
}
