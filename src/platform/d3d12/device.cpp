// The device: creation of every object, feature answers, views, footprints and removal.

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "platform/d3d12/cpu_device.h"

namespace platform::cpu_device {


CpuDevice::CpuDevice(AdapterSpec adapter) : adapter_(std::move(adapter)), pool_(deviceThreadCount()) {}

CpuDevice::~CpuDevice() { forgetDevice(this, adapter_.luid); }

void CpuDevice::remove(HRESULT reason) {
  // S_OK in removedReason_ stands for a device that still works, so a reason that is not a failure
  // code is replaced by one that is.
  if (reason >= 0) reason = DXGI_ERROR_DEVICE_REMOVED;
  HRESULT expected = S_OK;
  // The exchange succeeds only from S_OK: the first reason is kept, and later or concurrent calls
  // return without releasing the fences again.
  if (!removedReason_.compare_exchange_strong(expected, reason)) return;
  // A fence being destroyed drops itself under this mutex first, so every fence in the set is alive.
  std::lock_guard lock(mutex_);
  for (CpuFence* f : fences_) f->releaseAll();
}

void CpuDevice::addFence(CpuFence* fence) {
  std::lock_guard lock(mutex_);
  fences_.insert(fence);
}

void CpuDevice::dropFence(CpuFence* fence) {
  std::lock_guard lock(mutex_);
  fences_.erase(fence);
}

bool CpuDevice::countExecutedList() {
  // fetch_add returns the count before this list, so n is the list's own number, starting at 1.
  // With removeAfterLists at 2, lists 1 and 2 give false and list 3 gives true, provided a failure
  // code is set as the removal reason.
  const std::uint64_t n = executedLists_.fetch_add(1) + 1;
  const Faults f = activeFaults();
  return f.removalReason < 0 && n > f.removeAfterLists;
}

Descriptor* CpuDevice::descriptorAt(D3D12_CPU_DESCRIPTOR_HANDLE handle) {
  std::lock_guard lock(mutex_);
  // The map is keyed by the first address of each heap. upper_bound finds the first heap that
  // starts after the handle, so the one before it is the only heap that can contain it.
  auto it = descriptorHeaps_.upper_bound(handle.ptr);
  if (it == descriptorHeaps_.begin()) return nullptr;
  --it;
  // The end is exclusive, and the handle must fall on a slot boundary. In a heap of 4 slots, start
  // plus 2 increments is the third slot, while start plus 4 increments yields null.
  if (handle.ptr >= it->second.first || (handle.ptr - it->first) % kDescriptorIncrement != 0) return nullptr;
  // A CPU handle is the slot's real address. This needs sizeof(Descriptor) to equal
  // kDescriptorIncrement, since handles step by the one and the array by the other.
  return reinterpret_cast<Descriptor*>(handle.ptr);
}

void CpuDevice::addDescriptorHeap(CpuDescriptorHeap* heap, std::uintptr_t begin, std::uintptr_t end) {
  std::lock_guard lock(mutex_);
  descriptorHeaps_[begin] = {end, heap};
}

void CpuDevice::dropDescriptorHeap(std::uintptr_t begin) {
  std::lock_guard lock(mutex_);
  descriptorHeaps_.erase(begin);
}

D3D12_GPU_VIRTUAL_ADDRESS CpuDevice::reserveAddressRange(std::uint64_t bytes) {
  // A 64 KiB gap after every range keeps neighbours apart.
  const std::uint64_t span = (bytes + 2 * 65536 - 1) / 65536 * 65536;
  // Rounding includes the gap: 1 byte and 65536 bytes both take 131072, and 65537 bytes take
  // 196608. The counter is atomic and only grows, so no lock is needed and ranges are not handed
  // out twice.
  return nextAddress_.fetch_add(span);
}

CpuResource* CpuDevice::resourceAt(D3D12_GPU_VIRTUAL_ADDRESS address, std::uint64_t* offset) {
  std::lock_guard lock(mutex_);
  // Same search as in descriptorAt: the last resource starting at or below the address is the only
  // candidate.
  auto it = resources_.upper_bound(address);
  if (it == resources_.begin()) return nullptr;
  --it;
  const std::uint64_t delta = address - it->first;
  // For a buffer Width is its length in bytes, so an address in the padding or the gap behind it
  // belongs to no resource. The offset is written only on success.
  if (delta >= it->second->GetDesc().Width) return nullptr;
  if (offset) *offset = delta;
  return it->second;
}

void CpuDevice::addResource(CpuResource* resource) {
  std::lock_guard lock(mutex_);
  resources_[resource->GetGPUVirtualAddress()] = resource;
}

void CpuDevice::dropResource(CpuResource* resource) {
  std::lock_guard lock(mutex_);
  auto it = resources_.find(resource->GetGPUVirtualAddress());
  // The address alone does not identify the resource, because textures are created with address 0;
  // the entry goes only if it names this very object.
  if (it != resources_.end() && it->second == resource) resources_.erase(it);
}

LUID CpuDevice::GetAdapterLuid() {
  // Splits the 64-bit id into its halves: 0x0000000100000002 becomes low part 2 and high part 1.
  return LUID{static_cast<std::uint32_t>(adapter_.luid), static_cast<std::int32_t>(adapter_.luid >> 32)};
}

// --- Creation ------------------------------------------------------------------------------------

HRESULT CpuDevice::CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC* desc, REFIID riid, void** queue) {
  // Cleared before any check, here and in the other creation methods, so a failed call never
  // leaves an old pointer behind.
  if (queue) *queue = nullptr;
  // Direct, compute and copy queues pass. Bundles are recorded for replay inside other lists and
  // have no queue of their own.
  if (!desc || desc->Type == D3D12_COMMAND_LIST_TYPE_BUNDLE || desc->Type > D3D12_COMMAND_LIST_TYPE_COPY)
    return E_INVALIDARG;
  if (removed()) return DXGI_ERROR_DEVICE_REMOVED;
  // With this fault switched on, any priority other than normal is refused, which lets a caller's
  // fallback to a normal queue be exercised.
  if (desc->Priority != D3D12_COMMAND_QUEUE_PRIORITY_NORMAL && activeFaults().refuseHighPriority) return E_INVALIDARG;
  return answer(new CpuCommandQueue(this, *desc), riid, queue);
}

HRESULT CpuDevice::CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, REFIID riid, void** allocator) {
  if (allocator) *allocator = nullptr;
  if (type > D3D12_COMMAND_LIST_TYPE_COPY) return E_INVALIDARG;
  if (removed()) return DXGI_ERROR_DEVICE_REMOVED;
  return answer(new CpuCommandAllocator(this, type), riid, allocator);
}

HRESULT CpuDevice::CreateCommandList(UINT, D3D12_COMMAND_LIST_TYPE type, ID3D12CommandAllocator* allocator,
                                     ID3D12PipelineState*, REFIID riid, void** list) {
  if (list) *list = nullptr;
  CpuCommandAllocator* a = cpuObject<CpuCommandAllocator>(allocator);
  // The allocator must be of the list's own type. It serves only for this check and is not handed
  // to the list; the initial pipeline state is ignored too.
  if (!a || a->type() != type || type == D3D12_COMMAND_LIST_TYPE_BUNDLE) return E_INVALIDARG;
  if (removed()) return DXGI_ERROR_DEVICE_REMOVED;
  return answer(new CpuCommandList(this, type), riid, list);
}

HRESULT CpuDevice::CheckFeatureSupport(D3D12_FEATURE feature, void* data, UINT dataSize) {
  if (!data) return E_INVALIDARG;
  switch (feature) {
    case D3D12_FEATURE_D3D12_OPTIONS: {
      // Each query demands the exact size of its structure, so a mismatched caller gets an error
      // instead of a partial write.
      if (dataSize != sizeof(D3D12_FEATURE_DATA_D3D12_OPTIONS)) return E_INVALIDARG;
      D3D12_FEATURE_DATA_D3D12_OPTIONS o{};
      o.DoublePrecisionFloatShaderOps = TRUE;
      // This tier comes from the active faults, unlike the raytracing tier below, which belongs to
      // the adapter.
      o.TiledResourcesTier = static_cast<D3D12_TILED_RESOURCES_TIER>(activeFaults().tiledResourcesTier);
      o.ResourceBindingTier = D3D12_RESOURCE_BINDING_TIER_3;
      o.TypedUAVLoadAdditionalFormats = TRUE;
      o.MaxGPUVirtualAddressBitsPerResource = 40;
      o.ResourceHeapTier = D3D12_RESOURCE_HEAP_TIER_2;
      // The whole structure is overwritten, so every option not set above reads as zero, that is,
      // unsupported.
      std::memcpy(data, &o, sizeof(o));
      return S_OK;
    }
    case D3D12_FEATURE_FEATURE_LEVELS: {
      if (dataSize != sizeof(D3D12_FEATURE_DATA_FEATURE_LEVELS)) return E_INVALIDARG;
      auto* levels = static_cast<D3D12_FEATURE_DATA_FEATURE_LEVELS*>(data);
      if (levels->NumFeatureLevels == 0 || !levels->pFeatureLevelsRequested) return E_INVALIDARG;
      std::uint32_t best = 0;
      for (UINT i = 0; i < levels->NumFeatureLevels; ++i) {
        const std::uint32_t l = levels->pFeatureLevelsRequested[i];
        // Keeps the highest requested level the adapter reaches, whatever the order of the
        // request. For an adapter at 12_0, a request of 12_1 and 11_0 gives 11_0.
        if (l <= adapter_.featureLevel) best = std::max(best, l);
      }
      // Zero means that every requested level lies above the adapter's.
      if (best == 0) return DXGI_ERROR_UNSUPPORTED;
      levels->MaxSupportedFeatureLevel = static_cast<D3D_FEATURE_LEVEL>(best);
      return S_OK;
    }
    case D3D12_FEATURE_SHADER_MODEL: {
      if (dataSize != sizeof(D3D12_FEATURE_DATA_SHADER_MODEL)) return E_INVALIDARG;
      auto* model = static_cast<D3D12_FEATURE_DATA_SHADER_MODEL*>(data);
      // The field is both input and output: the caller puts in the highest model it knows and gets
      // back the lower of that and the adapter's. Asking with 6_6 on a 6_5 adapter returns 6_5.
      if (model->HighestShaderModel < D3D_SHADER_MODEL_6_0 || adapter_.shaderModel == 0) return E_INVALIDARG;
      model->HighestShaderModel =
          static_cast<D3D_SHADER_MODEL>(std::min<std::uint32_t>(model->HighestShaderModel, adapter_.shaderModel));
      return S_OK;
    }
    case D3D12_FEATURE_D3D12_OPTIONS5: {
      if (dataSize != sizeof(D3D12_FEATURE_DATA_D3D12_OPTIONS5)) return E_INVALIDARG;
      D3D12_FEATURE_DATA_D3D12_OPTIONS5 o{};
      o.SRVOnlyTiledResourceTier3 = TRUE;
      o.RaytracingTier = static_cast<D3D12_RAYTRACING_TIER>(adapter_.raytracingTier);
      std::memcpy(data, &o, sizeof(o));
      return S_OK;
    }
  }
  return E_INVALIDARG;
}

HRESULT CpuDevice::CreateDescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC* desc, REFIID riid, void** heap) {
  if (heap) *heap = nullptr;
  if (!desc || desc->NumDescriptors == 0 || desc->NumDescriptors > 1000000 ||
      desc->Type > D3D12_DESCRIPTOR_HEAP_TYPE_DSV)
    return E_INVALIDARG;
  // Render-target and depth-stencil views are bound from the CPU side, so D3D12 does not allow
  // their heaps to be shader visible.
  if ((desc->Flags & D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE) &&
      (desc->Type == D3D12_DESCRIPTOR_HEAP_TYPE_RTV || desc->Type == D3D12_DESCRIPTOR_HEAP_TYPE_DSV))
    return E_INVALIDARG;
  if (removed()) return DXGI_ERROR_DEVICE_REMOVED;
  // Only a shader-visible heap has GPU handles; it draws them from the same counter as buffers, so
  // the two never overlap.
  const D3D12_GPU_VIRTUAL_ADDRESS gpuStart =
      (desc->Flags & D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE)
          ? reserveAddressRange(static_cast<std::uint64_t>(desc->NumDescriptors) * kDescriptorIncrement)
          : 0;
  CpuDescriptorHeap* created = nullptr;
  // The slot array can be large, and callers expect a result code, so an allocation failure must
  // not leave as an exception.
  try {
    created = new CpuDescriptorHeap(this, *desc, gpuStart);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return answer(created, riid, heap);
}

// One increment for all heap types is what lets descriptorAt and CopyDescriptorsSimple work
// without knowing the type.
UINT CpuDevice::GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE) { return kDescriptorIncrement; }

void CpuDevice::CreateConstantBufferView(const D3D12_CONSTANT_BUFFER_VIEW_DESC* desc,
                                         D3D12_CPU_DESCRIPTOR_HANDLE destination) {
  Descriptor* slot = descriptorAt(destination);
  // The method has no result to return, so a handle outside every live heap is ignored, as in the
  // other view methods.
  if (!slot) return;
  Descriptor d;
  d.kind = DescriptorKind::cbv;
  if (desc) {
    d.cbv = *desc;
    // The buffer is looked up when the view is written, not when it is used; an address inside no
    // buffer leaves null. Without a description the slot becomes a null constant-buffer view.
    d.resource = resourceAt(desc->BufferLocation, nullptr);
  }
  *slot = d;
}

void CpuDevice::CreateShaderResourceView(ID3D12Resource* resource, const D3D12_SHADER_RESOURCE_VIEW_DESC* desc,
                                         D3D12_CPU_DESCRIPTOR_HANDLE destination) {
  Descriptor* slot = descriptorAt(destination);
  if (!slot) return;
  Descriptor d;
  d.kind = DescriptorKind::srv;
  d.resource = resource;
  if (desc) {
    d.srv = *desc;
    // A view of an acceleration structure names no resource, only the address of the structure; the
    // buffer holding that address stands for it.
    if (desc->ViewDimension == D3D12_SRV_DIMENSION_RAYTRACING_ACCELERATION_STRUCTURE && !resource) {
      d.resource = resourceAt(desc->RaytracingAccelerationStructure.Location, nullptr);
    }
  } else if (resource) {
    // Without a description the view covers the whole resource in its own format. A 2-D texture
    // with 6 slices and 10 mips becomes a 2-D array view with those counts. If the resource is
    // null as well, only the kind is recorded.
    const D3D12_RESOURCE_DESC r = resource->GetDesc();
    d.srv.Format = r.Format;
    d.srv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    if (r.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER) {
      d.srv.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
    } else if (r.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE3D) {
      d.srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE3D;
      d.srv.Texture3D.MipLevels = r.MipLevels;
    } else if (r.DepthOrArraySize > 1) {
      d.srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DARRAY;
      d.srv.Texture2DArray.MipLevels = r.MipLevels;
      d.srv.Texture2DArray.ArraySize = r.DepthOrArraySize;
    } else {
      d.srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
      d.srv.Texture2D.MipLevels = r.MipLevels;
    }
  }
  *slot = d;
}

void CpuDevice::CreateUnorderedAccessView(ID3D12Resource* resource, ID3D12Resource* counter,
                                          const D3D12_UNORDERED_ACCESS_VIEW_DESC* desc,
                                          D3D12_CPU_DESCRIPTOR_HANDLE destination) {
  Descriptor* slot = descriptorAt(destination);
  if (!slot) return;
  Descriptor d;
  d.kind = DescriptorKind::uav;
  d.resource = resource;
  d.counter = counter;
  if (desc) {
    d.uav = *desc;
  } else if (resource) {
    // Derives the default view as for shader resources, but without mip counts, because an
    // unordered-access view addresses a single mip level. For a 3-D texture DepthOrArraySize is
    // the depth.
    const D3D12_RESOURCE_DESC r = resource->GetDesc();
    d.uav.Format = r.Format;
    if (r.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER) {
      d.uav.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
    } else if (r.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE3D) {
      d.uav.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE3D;
      d.uav.Texture3D.WSize = r.DepthOrArraySize;
    } else if (r.DepthOrArraySize > 1) {
      d.uav.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2DARRAY;
      d.uav.Texture2DArray.ArraySize = r.DepthOrArraySize;
    } else {
      d.uav.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
    }
  }
  *slot = d;
}

void CpuDevice::CopyDescriptorsSimple(UINT count, D3D12_CPU_DESCRIPTOR_HANDLE destinationStart,
                                      D3D12_CPU_DESCRIPTOR_HANDLE sourceStart, D3D12_DESCRIPTOR_HEAP_TYPE) {
  for (UINT i = 0; i < count; ++i) {
    // Each slot is resolved on its own, so the copy cannot run past the end of a heap. The index
    // is widened before the multiplication to keep the product in pointer width.
    Descriptor* to = descriptorAt({destinationStart.ptr + static_cast<SIZE_T>(i) * kDescriptorIncrement});
    Descriptor* from = descriptorAt({sourceStart.ptr + static_cast<SIZE_T>(i) * kDescriptorIncrement});
    // Stops at the first handle that names no slot; the slots copied before it keep their new
    // content.
    if (!to || !from) return;
    *to = *from;
  }
}

D3D12_RESOURCE_ALLOCATION_INFO CpuDevice::GetResourceAllocationInfo(UINT, UINT count, const D3D12_RESOURCE_DESC* descs) {
  // A size of UINT64_MAX is the D3D12 sign for an invalid description; one bad entry in the array
  // makes the whole answer invalid.
  if (!descs || count == 0) return {UINT64_MAX, D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT};
  D3D12_RESOURCE_ALLOCATION_INFO total{0, 0};
  for (UINT i = 0; i < count; ++i) {
    const D3D12_RESOURCE_ALLOCATION_INFO one = allocationInfo(descs[i]);
    if (one.SizeInBytes == UINT64_MAX) return {UINT64_MAX, D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT};
    total.Alignment = std::max(total.Alignment, one.Alignment);
    // Packs the resources in the order given, rounding up to each one's alignment first. With 4096
    // bytes so far, a resource of 65536 bytes aligned to 65536 starts at 65536 and brings the
    // total to 131072.
    total.SizeInBytes = (total.SizeInBytes + one.Alignment - 1) / one.Alignment * one.Alignment + one.SizeInBytes;
  }
  return total;
}

HRESULT CpuDevice::CreateCommittedResource(const D3D12_HEAP_PROPERTIES* heap, D3D12_HEAP_FLAGS,
                                           const D3D12_RESOURCE_DESC* desc, D3D12_RESOURCE_STATES initialState,
                                           const D3D12_CLEAR_VALUE*, REFIID riid, void** resource) {
  if (resource) *resource = nullptr;
  if (!heap || !desc || !validateDesc(*desc)) return E_INVALIDARG;
  const bool isBuffer = desc->Dimension == D3D12_RESOURCE_DIMENSION_BUFFER;
  const bool uav = (desc->Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS) != 0;
  switch (heap->Type) {
    case D3D12_HEAP_TYPE_DEFAULT:
      // The three standard heap types already imply page property and pool, so naming either is an
      // error; heapProperties in d3d12_helpers.h leaves both unknown.
      if (heap->CPUPageProperty != D3D12_CPU_PAGE_PROPERTY_UNKNOWN || heap->MemoryPoolPreference != D3D12_MEMORY_POOL_UNKNOWN)
        return E_INVALIDARG;
      break;
    case D3D12_HEAP_TYPE_UPLOAD:
    case D3D12_HEAP_TYPE_READBACK:
      if (heap->CPUPageProperty != D3D12_CPU_PAGE_PROPERTY_UNKNOWN || heap->MemoryPoolPreference != D3D12_MEMORY_POOL_UNKNOWN)
        return E_INVALIDARG;
      // Upload and readback memory holds plain buffers only: no textures and no unordered access.
      if (!isBuffer || uav) return E_INVALIDARG;
      // Such a buffer must start in the one state its heap type permits: generic read for upload,
      // copy destination for readback.
      if (initialState != (heap->Type == D3D12_HEAP_TYPE_UPLOAD ? D3D12_RESOURCE_STATE_GENERIC_READ
                                                                 : D3D12_RESOURCE_STATE_COPY_DEST))
        return E_INVALIDARG;
      break;
    case D3D12_HEAP_TYPE_CUSTOM:
      // The reverse of the standard types: a custom heap implies nothing, so both properties must
      // be named.
      if (heap->CPUPageProperty == D3D12_CPU_PAGE_PROPERTY_UNKNOWN || heap->MemoryPoolPreference == D3D12_MEMORY_POOL_UNKNOWN)
        return E_INVALIDARG;
      break;
    default:
      return E_INVALIDARG;
  }
  // A null output pointer asks for validation only. It is answered before the removal test and
  // before any memory is reserved.
  if (!resource) return S_FALSE;
  if (removed()) return DXGI_ERROR_DEVICE_REMOVED;
  if (takeOutOfMemory()) return E_OUTOFMEMORY;
  const std::uint64_t bytes = allocationInfo(*desc).SizeInBytes;
  // Like a GPU, the device cannot hold more than its own memory and the system memory it may borrow.
  const MemoryUse use = memoryUse(adapter_.luid);
  const std::uint64_t capacity = adapter_.dedicatedVideoMemory + adapter_.sharedSystemMemory;
  // The first test also protects the second, whose unsigned subtraction would wrap to a huge value
  // if more were in use than the capacity. With 8 GiB of capacity and 6 in use, a request for 3
  // GiB fails.
  if (use.local + use.nonLocal > capacity || bytes > capacity - use.local - use.nonLocal) return E_OUTOFMEMORY;
  // Anonymous pages start out as zeros and take physical memory only when first touched.
  void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return E_OUTOFMEMORY;
  // Large resources (scene tables, environment maps, frame buffers) are read at random by the
  // kernels: huge pages keep their translations in the TLB.
  if (bytes >= kHugePageBytes) ::madvise(memory, bytes, MADV_HUGEPAGE);
  // Textures are reached through descriptors, not by address, so they keep 0.
  const D3D12_GPU_VIRTUAL_ADDRESS address = isBuffer ? reserveAddressRange(bytes) : 0;
  CpuResource* created = nullptr;
  // Until the constructor has finished nothing owns the mapping, so it must be unmapped here if
  // the allocation throws.
  try {
    created = new CpuResource(this, *heap, *desc, initialState, bytes, static_cast<unsigned char*>(memory), address);
  } catch (const std::bad_alloc&) {
    ::munmap(memory, bytes);
    return E_OUTOFMEMORY;
  }
  return answer(created, riid, resource);
}

HRESULT CpuDevice::CreateFence(UINT64 initialValue, D3D12_FENCE_FLAGS, REFIID riid, void** fence) {
  if (fence) *fence = nullptr;
  if (removed()) return DXGI_ERROR_DEVICE_REMOVED;
  return answer(new CpuFence(this, initialValue), riid, fence);
}

void CpuDevice::GetCopyableFootprints(const D3D12_RESOURCE_DESC* desc, UINT firstSubresource, UINT count,
                                      UINT64 baseOffset, D3D12_PLACED_SUBRESOURCE_FOOTPRINT* layouts, UINT* numRows,
                                      UINT64* rowSizes, UINT64* totalBytes) {
  // The first index is checked before it is subtracted, which would otherwise wrap. With 10
  // subresources, first 8 and count 3 fail because only 2 remain; count 0 is valid even with first
  // 10.
  const bool valid = desc && validateDesc(*desc) && firstSubresource <= subresourceCount(*desc) &&
                     count <= subresourceCount(*desc) - firstSubresource;
  // Invalid input has no error code to return, so every output the caller supplied is filled with
  // all ones.
  if (!valid) {
    for (UINT i = 0; i < count; ++i) {
      if (layouts) std::memset(&layouts[i], 0xff, sizeof(layouts[i]));
      if (numRows) numRows[i] = UINT32_MAX;
      if (rowSizes) rowSizes[i] = UINT64_MAX;
    }
    if (totalBytes) *totalBytes = UINT64_MAX;
    return;
  }
  const ResourceLayout l = layoutOf(*desc);
  const bool isBuffer = desc->Dimension == D3D12_RESOURCE_DIMENSION_BUFFER;
  // With count 0 the first index may lie just past the last footprint, so the array is not read
  // then.
  const UINT64 start = count ? l.footprints[firstSubresource].Offset : 0;
  UINT64 total = 0;
  for (UINT i = 0; i < count; ++i) {
    const UINT s = firstSubresource + i;
    // Worked on as a copy because its offset is rebased. If the first requested subresource lies
    // at 196608 and this one at 262144, a base offset of 512 gives 66048.
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT fp = l.footprints[s];
    // Offsets restart at the base offset for the first requested subresource; the base offset of a
    // texture copy must itself be 512-byte aligned, so the alignment of the rest is kept.
    fp.Offset = baseOffset + (fp.Offset - start);
    if (layouts) layouts[i] = fp;
    if (numRows) numRows[i] = l.numRows[s];
    if (rowSizes) rowSizes[i] = l.rowSizes[s];
    // Overwritten in each pass, so the last subresource decides; the base offset is not included.
    // The final row counts without its padding: 4 rows of 200 bytes at a pitch of 256 take 3 * 256
    // + 200 = 968 bytes.
    total = isBuffer ? desc->Width
                     : (fp.Offset - baseOffset) +
                           static_cast<UINT64>(fp.Footprint.RowPitch) *
                               (static_cast<UINT64>(l.numRows[s]) * fp.Footprint.Depth - 1) +
                           l.rowSizes[s];
  }
  if (totalBytes) *totalBytes = total;
}

HRESULT CpuDevice::CreateQueryHeap(const D3D12_QUERY_HEAP_DESC* desc, REFIID riid, void** heap) {
  if (heap) *heap = nullptr;
  if (!desc || desc->Count == 0 || desc->Count > 65536 ||
      (desc->Type != D3D12_QUERY_HEAP_TYPE_TIMESTAMP && desc->Type != D3D12_QUERY_HEAP_TYPE_OCCLUSION &&
       desc->Type != D3D12_QUERY_HEAP_TYPE_PIPELINE_STATISTICS))
    return E_INVALIDARG;
  if (removed()) return DXGI_ERROR_DEVICE_REMOVED;
  return answer(new CpuQueryHeap(this, *desc), riid, heap);
}

HRESULT CpuDevice::MakeResident(UINT count, ID3D12Pageable* const* objects) {
  // The objects are not looked at, since nothing is paged in or out here; only a missing array
  // with a nonzero count is an error.
  if (count && !objects) return E_INVALIDARG;
  return removed() ? DXGI_ERROR_DEVICE_REMOVED : S_OK;
}

HRESULT CpuDevice::Evict(UINT count, ID3D12Pageable* const* objects) {
  if (count && !objects) return E_INVALIDARG;
  return removed() ? DXGI_ERROR_DEVICE_REMOVED : S_OK;
}

// --- Descriptor heaps ----------------------------------------------------------------------------

CpuDescriptorHeap::CpuDescriptorHeap(CpuDevice* device, const D3D12_DESCRIPTOR_HEAP_DESC& desc,
                                     D3D12_GPU_VIRTUAL_ADDRESS gpuStart)
    : DeviceChild(device), desc_(desc), gpuStart_(gpuStart) {
  // The slots must exist before the registration, whose key is their address. If this allocation
  // throws, no range has been entered in the device's map.
  slots_.reset(new Descriptor[desc.NumDescriptors]);
  const auto begin = reinterpret_cast<std::uintptr_t>(slots_.get());
  device->addDescriptorHeap(this, begin, begin + static_cast<std::uintptr_t>(desc.NumDescriptors) * kDescriptorIncrement);
}

// The body runs before slots_ is freed, so the range leaves the map while its memory is still
// owned; a later heap at the same address cannot lose its entry to this one.
CpuDescriptorHeap::~CpuDescriptorHeap() { device()->dropDescriptorHeap(reinterpret_cast<std::uintptr_t>(slots_.get())); }

D3D12_CPU_DESCRIPTOR_HANDLE CpuDescriptorHeap::GetCPUDescriptorHandleForHeapStart() {
  return {reinterpret_cast<SIZE_T>(slots_.get())};
}

// A reserved number rather than a real address, and 0 for a heap that is not shader visible.
D3D12_GPU_DESCRIPTOR_HANDLE CpuDescriptorHeap::GetGPUDescriptorHandleForHeapStart() { return {gpuStart_}; }

}  // namespace platform::cpu_device
