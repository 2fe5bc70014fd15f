/*
 * Keeps the books for ray-tracing structures that the caller builds: it stores the buffers handed
 * to it, tracks what still waits, and calls the device only to change residency. Bottom-level
 * builds run from beginBottomLevel through addBuild, closeBatch and compactionDone to
 * endBottomLevel. Dynamic instances and their descriptors are parallel lists in sorted order,
 * found by binary search. Changes to the static top level pile up as dirty instances and flags
 * until takeStaticPatch hands them out and staticPatched clears them. Hiding an instance alters
 * its static descriptor, asks for a rebuild and can leave a bottom level unused, ready for
 * eviction.
 */
#include "renderer/acceleration_scenes.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "gpu/failure.h"
#include "platform/log_line.h"
#include "platform/text.h"

namespace acceleration_scenes {

void releaseAll(std::vector<ComPtr<ID3D12Resource>>& buffers) {
  for (ComPtr<ID3D12Resource>& buffer : buffers) buffer.Reset();
  buffers.clear();
}

// The largest size_t, so a single test of row < size() rejects a missing instance and also guards
// the descriptor list.
constexpr std::size_t kNoRow = ~std::size_t{0};

// The row of the instance in the sorted list; kNoRow when it is not there.
std::size_t rowOf(const std::vector<std::uint32_t>& sorted, std::uint32_t instance) {
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), instance);
  return it != sorted.end() && *it == instance ? static_cast<std::size_t>(it - sorted.begin()) : kNoRow;
}

}  // namespace acceleration_scenes

// Drops any scratch still held, so the GPU must be done with earlier builds. The bottom levels
// themselves stay until releaseBottomLevels.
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

// Takes ownership of the scratch because the GPU needs it until the batch has finished; closeBatch
// then lets it go. The result bytes count towards both the batch and the running total, and only
// the batch share is zeroed on closing.
bool AccelerationScenes::addBuild(std::uint32_t mesh, ComPtr<ID3D12Resource> scratch, std::uint64_t scratchBytes,
                                  std::uint64_t resultBytes) {
  scratchList_.push_back(std::move(scratch));
  pendingScratch_ += scratchBytes;
  pendingResult_ += resultBytes;
  bytesBeforeCompaction_ += resultBytes;
  ++batchBuilds_;
  if (compaction_) compactionList_.push_back(mesh);
  // The limits are tested after adding, so a single build of 300 MiB fills a batch by itself, as
  // does the 64th small one. To keep scratch from passing the limit, batchOverflows has to be
  // asked before the build is recorded.
  return batchBuilds_ == kBatchBuilds || pendingResult_ >= kBatchBytes || pendingScratch_ >= kBatchBytes;
}

// Leaves the compaction list alone: its entries are still needed to match size slots to meshes,
// and compactionDone clears them.
void AccelerationScenes::closeBatch() {
  acceleration_scenes::releaseAll(scratchList_);
  batchBuilds_ = 0;
  pendingScratch_ = 0;
  pendingResult_ = 0;
}

// Adds up over the batches of one build. Clearing the list also sets nextSizeOffset back to 0, so
// the next batch reuses the size slots from the start.
void AccelerationScenes::compactionDone(std::uint64_t bytesAfter) {
  bytesAfterCompaction_ += bytesAfter;
  compactionList_.clear();
}

void AccelerationScenes::releaseBottomLevels() {
  acceleration_scenes::releaseAll(blasList_);
  meshOpaque_.clear();
}

// An unknown mesh throws at the checked access, before anything changes. The old structure goes to
// the caller, who must hold it while GPU work may still read it, since D3D12 does not keep
// resources alive for recorded commands.
ComPtr<ID3D12Resource> AccelerationScenes::replaceBottomLevel(std::uint32_t mesh, ComPtr<ID3D12Resource> blas) {
  ComPtr<ID3D12Resource> old = std::move(blasList_.at(mesh));
  blasList_[mesh] = std::move(blas);
  return old;
}

// --- Residency ---------------------------------------------------------------------------------------

void AccelerationScenes::holdKeepMarks(std::vector<std::uint8_t> marks) {
  // Replaces earlier marks as a whole; meshes past the end of a shorter list count as unmarked.
  blasKeepMark_ = std::move(marks);
  keepMarkInForce_ = true;
}

bool AccelerationScenes::takeResidencyRefresh() {
  const bool due = blasResidencyRefresh_;
  blasResidencyRefresh_ = false;
  return due;
}

// With culling on, one call moves structures in one direction only: it evicts when allowEviction
// is set and otherwise brings back. A structure that is needed again therefore stays evicted until
// a call without allowEviction.
void AccelerationScenes::updateResidency(ID3D12Device* device, bool allowEviction, bool culling,
                                         std::span<const InstanceDesc> instances,
                                         std::span<const std::uint32_t> instanceMeshes) {
  const std::size_t n = blasList_.size();
  std::vector<ID3D12Pageable*> resident, evict;
  if (culling) {
    // a. The visible instances that use each structure.
    std::vector<std::uint32_t> uses(n, 0);
    for (std::size_t i = 0; i < instances.size(); ++i) {
      if (instanceHidden(i)) continue;
      // An instance without a mesh entry, or with a mesh index past the list, counts for nothing.
      if (i < instanceMeshes.size() && instanceMeshes[i] < n) ++uses[instanceMeshes[i]];
    }
    if (!dynamicDescs_.empty()) {
      // A dynamic descriptor names its structure only by GPU address, so this map leads back from
      // the address to the mesh index.
      std::unordered_map<D3D12_GPU_VIRTUAL_ADDRESS, std::size_t> byAddress;
      for (std::size_t m = 0; m < n; ++m)
        if (blasList_[m]) byAddress.emplace(blasList_[m]->GetGPUVirtualAddress(), m);
      for (const InstanceDesc& d : dynamicDescs_) {
        // Mask 0 means no ray can hit the instance, so it does not hold its structure in memory.
        if (d.InstanceMask == 0) continue;
        const auto it = byAddress.find(d.AccelerationStructure);
        if (it != byAddress.end()) ++uses[it->second];
      }
    }
    // b, c. Flags per structure; the unused are evicted, the used made resident again.
    blasEvicted_.resize(n, 0);
    for (std::size_t m = 0; m < n; ++m) {
      if (!blasList_[m]) continue;
      const bool kept = keepMarkInForce_ && m < blasKeepMark_.size() && blasKeepMark_[m];
      const bool unused = uses[m] == 0 && !kept;
      // The flag is tested as well, so a structure already evicted is not evicted again on the
      // next pass.
      if (allowEviction && unused && !blasEvicted_[m]) {
        evict.push_back(blasList_[m].Get());
        blasEvicted_[m] = 1;
      } else if (!allowEviction && !unused && blasEvicted_[m]) {
        resident.push_back(blasList_[m].Get());
        blasEvicted_[m] = 0;
      }
    }
    // d. The device calls.
    if (!resident.empty())
      throwIfFailed(device->MakeResident(static_cast<UINT>(resident.size()), resident.data()), "BLAS make resident");
    if (!evict.empty()) throwIfFailed(device->Evict(static_cast<UINT>(evict.size()), evict.data()), "BLAS evict");
    // e. The totals.
    evictedBlasCount_ = 0;
    // Counted afresh from the flags, so structures evicted in earlier calls are included.
    evictedBlasBytes_ = 0;
    for (std::size_t m = 0; m < n; ++m) {
      if (!blasEvicted_[m] || !blasList_[m]) continue;
      ++evictedBlasCount_;
      // For a buffer resource, Width is its size in bytes.
      evictedBlasBytes_ += blasList_[m]->GetDesc().Width;
    }
    if (!evict.empty() || !resident.empty()) {
      platform::writeLogLine("BLAS RESIDENCY evicted=" + platform::formatUInt(evict.size()) +
                             " resident=" + platform::formatUInt(resident.size()) +
                             " evicted_total=" + platform::formatUInt(evictedBlasCount_) +
                             " evicted_mb=" + platform::formatUInt(evictedBlasBytes_ >> 20));
    }
    return;
  }
  // Only the culling branch sizes the flags, so they may be shorter than the list, or empty if
  // culling never ran.
  for (std::size_t m = 0; m < std::min(n, blasEvicted_.size()); ++m) {
    if (blasEvicted_[m] && blasList_[m]) resident.push_back(blasList_[m].Get());
  }
  if (!resident.empty())
    throwIfFailed(device->MakeResident(static_cast<UINT>(resident.size()), resident.data()), "BLAS make resident");
  std::fill(blasEvicted_.begin(), blasEvicted_.end(), std::uint8_t{0});
  evictedBlasCount_ = 0;
  evictedBlasBytes_ = 0;
}

// --- Top levels --------------------------------------------------------------------------------------

void AccelerationScenes::startDynamic(std::uint32_t referenceInstance, const InstanceDesc& reference) {
  // The transform is three rows of four floats, with the translation in the last column. This base
  // stays fixed while moveReference shifts the instance.
  referenceBaseTranslation_ = {reference.Transform[0][3], reference.Transform[1][3], reference.Transform[2][3]};
  dynamicInstances_ = {referenceInstance};
  dynamicDescs_ = {reference};
}

void AccelerationScenes::setDynamic(std::vector<std::uint32_t> instances, std::vector<InstanceDesc> descriptors) {
  // Sorted order is what the binary searches rely on. The check comes before the moves, so a
  // refused call leaves the old set in place.
  if (instances.size() != descriptors.size() || !std::is_sorted(instances.begin(), instances.end())) {
    throw std::invalid_argument("Dynamic instances must be sorted, one descriptor each");
  }
  dynamicInstances_ = std::move(instances);
  dynamicDescs_ = std::move(descriptors);
}

const AccelerationScenes::InstanceDesc* AccelerationScenes::dynamicDesc(std::uint32_t instance) const {
  const std::size_t row = acceleration_scenes::rowOf(dynamicInstances_, instance);
  return row < dynamicDescs_.size() ? &dynamicDescs_[row] : nullptr;
}

bool AccelerationScenes::isDynamic(std::uint32_t instance) const {
  return std::binary_search(dynamicInstances_.begin(), dynamicInstances_.end(), instance);
}

// Changes only the descriptor held here, neither the GPU buffer nor the dirty flag; the result
// tells the caller whether there is something to write.
bool AccelerationScenes::setDynamicMask(std::uint32_t instance, std::uint8_t mask) {
  const std::size_t row = acceleration_scenes::rowOf(dynamicInstances_, instance);
  if (row >= dynamicDescs_.size() || dynamicDescs_[row].InstanceMask == mask) return false;
  dynamicDescs_[row].InstanceMask = mask;
  return true;
}

void AccelerationScenes::setDynamicBottomLevel(std::uint32_t instance, D3D12_GPU_VIRTUAL_ADDRESS address) {
  const std::size_t row = acceleration_scenes::rowOf(dynamicInstances_, instance);
  if (row < dynamicDescs_.size()) dynamicDescs_[row].AccelerationStructure = address;
}

// The offset is measured from the base, not from the last position: with base x = 10, offsets of 2
// and then 3 give 12 and then 13.
AccelerationScenes::InstanceDesc AccelerationScenes::moveReference(std::uint32_t referenceInstance,
                                                                   InstanceDesc fallback,
                                                                   const std::array<float, 3>& offset) {
  const std::size_t row = acceleration_scenes::rowOf(dynamicInstances_, referenceInstance);
  const bool dynamic = row < dynamicDescs_.size();
  InstanceDesc d = dynamic ? dynamicDescs_[row] : fallback;
  for (int a = 0; a < 3; ++a) d.Transform[a][3] = referenceBaseTranslation_[a] + offset[a];
  // For a static instance, or before a descriptor buffer exists, the move lives only in the
  // returned copy.
  if (!dynamic || !dynamicDescBuffer_) return d;
  dynamicDescs_[row] = d;
  void* mapped = nullptr;
  throwIfFailed(dynamicDescBuffer_->Map(0, nullptr, &mapped), "Tree transform");
  // Rows in the buffer match rows in the list, at 64 bytes per descriptor: row 3 covers bytes 192
  // up to 256. Only that range is reported as written on Unmap.
  std::memcpy(static_cast<unsigned char*>(mapped) + 64 * row, &d, 64);
  const D3D12_RANGE written{64 * row, 64 * row + 64};
  dynamicDescBuffer_->Unmap(0, &written);
  dynamicTlasDirty_ = true;
  return d;
}

// The descriptor is blanked, not removed, so every other instance keeps its place. A dynamic
// instance gets mask 0 because the dynamic top level holds it. A hidden one also loses its
// structure address, which makes it inactive; an update cannot switch an instance between active
// and inactive, hence the rebuild that setInstanceHidden requests.
AccelerationScenes::InstanceDesc AccelerationScenes::staticDesc(InstanceDesc d, std::uint32_t instance) const {
  if (isDynamic(instance)) d.InstanceMask = 0;
  if (instanceHidden(instance)) {
    d.AccelerationStructure = 0;
    d.InstanceMask = 0;
  }
  return d;
}

void AccelerationScenes::takeDynamicTopLevel(ComPtr<ID3D12Resource> tlas, ComPtr<ID3D12Resource> scratch,
                                             ComPtr<ID3D12Resource> descriptors, const Inputs& inputs) {
  dynamicTlas_ = std::move(tlas);
  dynamicTlasScratch_ = std::move(scratch);
  dynamicDescBuffer_ = std::move(descriptors);
  dynamicInputs_ = inputs;
}

void AccelerationScenes::takeRebuiltTopLevels(ComPtr<ID3D12Resource> staticTlas, ComPtr<ID3D12Resource> dynamicTlas,
                                              ComPtr<ID3D12Resource> dynamicScratch,
                                              ComPtr<ID3D12Resource> dynamicDescriptors, const Inputs& dynamicInputs) {
  staticTlas_ = std::move(staticTlas);
  takeDynamicTopLevel(std::move(dynamicTlas), std::move(dynamicScratch), std::move(dynamicDescriptors), dynamicInputs);
  dynamicTlasDirty_ = false;
}

// Patches noted earlier are dropped, but a rebuild requested by setInstanceHidden stays pending
// and comes out with the next takeStaticPatch.
void AccelerationScenes::becomeUpdatable(std::uint32_t instances, ComPtr<ID3D12Resource> tlas,
                                         ComPtr<ID3D12Resource> descriptors, ComPtr<ID3D12Resource> updateScratch,
                                         const Inputs& inputs) {
  staticInstanceCount_ = instances;
  staticTlas_ = std::move(tlas);
  staticDescBuffer_ = std::move(descriptors);
  staticUpdateScratch_ = std::move(updateScratch);
  staticInputs_ = inputs;
  dirtyStaticInstances_.clear();
  staticTlasUpdatable_ = true;
  fullStaticPatch_ = false;
  // Zero capacity makes the next dynamic write ask for a larger buffer, even though the present
  // one is still held.
  dynamicDescCapacity_ = 0;
}

void AccelerationScenes::growDynamic(std::uint32_t capacity, ComPtr<ID3D12Resource> tlas,
                                     ComPtr<ID3D12Resource> scratch, ComPtr<ID3D12Resource> descriptors) {
  dynamicDescBuffer_ = std::move(descriptors);
  dynamicTlas_ = std::move(tlas);
  dynamicTlasScratch_ = std::move(scratch);
  dynamicDescCapacity_ = capacity;
}

// The dirty flag stays up until dynamicBuilt or takeRebuiltTopLevels lowers it.
void AccelerationScenes::dynamicWritten(const Inputs& inputs) {
  dynamicInputs_ = inputs;
  dynamicTlasDirty_ = true;
}

// The remembered hash starts at 0, so a first set that hashes to 0 requests nothing.
void AccelerationScenes::noteHiddenDynamicSet(std::uint64_t hash) {
  if (hash == hiddenSetHash_) return;
  hiddenSetHash_ = hash;
  blasResidencyRefresh_ = true;
}

// --- Patches -----------------------------------------------------------------------------------------

void AccelerationScenes::markStaticDirty(std::uint32_t instance) {
  // Repeated marks are simply appended; takeStaticPatch removes the duplicates.
  if (staticTlasUpdatable_ && instance < staticInstanceCount_) dirtyStaticInstances_.push_back(instance);
}

// Instances past the end of the flags read as visible, so showing one never grows the list, while
// hiding instance 9 with 4 flags grows it to 10. Hiding and then showing again still leaves the
// rebuild pending.
void AccelerationScenes::setInstanceHidden(std::uint32_t instance, bool hidden) {
  if (instanceHidden(instance) == hidden) return;
  // Widened before adding 1, so the largest 32-bit index does not wrap to 0.
  if (hiddenInstanceFlags_.size() <= instance) hiddenInstanceFlags_.resize(std::size_t{instance} + 1, 0);
  hiddenInstanceFlags_[instance] = hidden ? 1 : 0;
  hiddenInstanceRebuild_ = true;
}

std::uint32_t AccelerationScenes::hiddenInstanceCount() const {
  return static_cast<std::uint32_t>(
      std::count_if(hiddenInstanceFlags_.begin(), hiddenInstanceFlags_.end(), [](std::uint8_t f) { return f != 0; }));
}

// With marks 7, 3, 7 and a static count of 10, the list becomes 3, 7. A patchAllAbove of 2 returns
// those two; a value of 1 returns all = true and no list. The full-patch and rebuild flags stay
// set until staticPatched, so asking again before then yields another due patch.
AccelerationScenes::StaticPatch AccelerationScenes::takeStaticPatch(std::size_t patchAllAbove) {
  StaticPatch patch;
  if (!staticTlasUpdatable_ || (!fullStaticPatch_ && !hiddenInstanceRebuild_ && dirtyStaticInstances_.empty())) {
    return patch;
  }
  std::vector<std::uint32_t>& dirty = dirtyStaticInstances_;
  std::sort(dirty.begin(), dirty.end());
  dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
  dirty.erase(std::lower_bound(dirty.begin(), dirty.end(), staticInstanceCount_), dirty.end());
  patch.due = true;
  patch.rebuild = hiddenInstanceRebuild_;
  patch.all = fullStaticPatch_ || dirty.size() > patchAllAbove;
  if (!patch.all) patch.instances = std::move(dirty);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  dirty.clear();
  return patch;
}

// Also drops marks made since takeStaticPatch, so new ones belong after this call. After a rebuild
// the set of visible instances has changed, and with it which bottom levels are in use.
void AccelerationScenes::staticPatched(bool rebuilt) {
  dirtyStaticInstances_.clear();
  fullStaticPatch_ = false;
  hiddenInstanceRebuild_ = false;
  if (rebuilt) {
    ++hiddenInstanceRebuilds_;
    blasResidencyRefresh_ = true;
  }
}
