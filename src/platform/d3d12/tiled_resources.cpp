// Tiled resources: heaps of 64 KiB tiles, reserved 2-D textures that own no memory, their tiling, and
// the queue's tile mappings that point their tiles at heap tiles.

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/d3d12/cpu_device.h"
#include "platform/text.h"

namespace platform::cpu_device {

namespace {
namespace tiled_resources_local {

// Works for any non-zero alignment, not just powers of two: with 65536, a value of 65537 gives
// 131072, while 0 and exact multiples stay as they are. The sum must fit 64 bits, which CreateHeap
// ensures by capping the size first.
std::uint64_t alignUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

}  // namespace tiled_resources_local
}  // namespace

unsigned char* zeroTile() {
  // Mapped once, on the first call from any thread, and kept for the life of the process, so tile
  // pointers to it stay valid. The pages are PROT_READ: a stray write faults instead of spoiling
  // the zeros of every unmapped tile, which is why writers must test onZeroTile first.
  static unsigned char* const tile = [] {
    void* p = ::mmap(nullptr, kTileBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
  }();
  return tile;
}

// Derives the whole tiling from the linear footprints of layoutOf. The valid flag is set only on
// the last step, so each early return hands back a layout that CreateReservedResource refuses.
TileLayout tileLayoutOf(const D3D12_RESOURCE_DESC& desc) {
  TileLayout t;
  if (desc.Dimension != D3D12_RESOURCE_DIMENSION_TEXTURE2D || desc.Layout != D3D12_TEXTURE_LAYOUT_64KB_UNDEFINED_SWIZZLE ||
      !validateDesc(desc))
    return t;
  const FormatInfo f = formatInfo(desc.Format);
  t.elementBytes = f.bytesPerBlock;
  t.blockSize = f.blockSize;
  t.tileWidth = 1u << tileShiftX(t.elementBytes);
  t.tileHeight = 1u << tileShiftY(t.elementBytes);
  t.mips = mipCount(desc);
  t.slices = desc.DepthOrArraySize;
  const ResourceLayout linear = layoutOf(desc);
  // Standard levels: those at least a tile wide and high (every level without packing).
  const bool packing = !activeFaults().noPackedMips;
  for (std::uint32_t m = 0; m < t.mips; ++m) {
    // Sizes are counted in elements, so a block-compressed level is measured in blocks, as
    // tileWidth and tileHeight are.
    const std::uint32_t wide = static_cast<std::uint32_t>(linear.rowSizes[m] / t.elementBytes);
    const std::uint32_t high = linear.numRows[m];
    // The first level too small for a tile ends the standard levels, and it and all smaller ones
    // are packed. A 1024 x 1024 texture of 4-byte texels has 128 x 128 tiles: levels 0 to 3 take
    // 64 + 16 + 4 + 1 = 85 tiles, and packing starts at the 64 x 64 level.
    if (packing && (wide < t.tileWidth || high < t.tileHeight)) break;
    t.widthInTiles.push_back((wide + t.tileWidth - 1) / t.tileWidth);
    t.heightInTiles.push_back((high + t.tileHeight - 1) / t.tileHeight);
    // Recorded before this level's tiles are added, so it is the count of tiles in the levels
    // before it: 0, 64, 80 and 84 in the example above.
    t.firstTileInSlice.push_back(t.tilesPerSlice);
    t.tilesPerSlice += t.widthInTiles.back() * t.heightInTiles.back();
    ++t.standardMips;
  }
  t.packedMips = t.mips - t.standardMips;
  std::uint64_t packedBytes = 0;
  if (t.packedMips > 0) {
    const std::uint64_t start = linear.footprints[t.standardMips].Offset;
    const std::uint32_t last = t.mips - 1;
    // The span runs from the first packed level's offset to the end of the last level, so
    // alignment gaps between levels are counted too. It is then rounded up to whole tiles: 70000
    // bytes take 2.
    packedBytes = linear.footprints[last].Offset - start +
                  std::uint64_t{linear.footprints[last].Footprint.RowPitch} * linear.numRows[last];
  }
  t.packedTiles = static_cast<std::uint32_t>((packedBytes + kTileBytes - 1) / kTileBytes);
  t.tilesPerSlice += t.packedTiles;
  t.totalTiles = std::uint64_t{t.tilesPerSlice} * t.slices;
  // Tile indices are 32-bit in TiledLevel and in the API, so a larger resource gets a fresh,
  // invalid layout.
  if (t.totalTiles > UINT32_MAX) return TileLayout{};
  t.levels.resize(std::size_t{t.mips} * t.slices);
  const std::uint32_t standardTiles = t.tilesPerSlice - t.packedTiles;
  for (std::uint32_t s = 0; s < t.slices; ++s) {
    const std::uint32_t sliceStart = s * t.tilesPerSlice;
    for (std::uint32_t m = 0; m < t.mips; ++m) {
      // Indexed as D3D12 numbers subresources, levels first and then slices. GetResourceTiling and
      // regionTiles rely on this order when they get the level back as subresource % mips.
      TiledLevel& l = t.levels[std::size_t{s} * t.mips + m];
      if (m < t.standardMips) {
        l.firstTile = sliceStart + t.firstTileInSlice[m];
        l.widthInTiles = t.widthInTiles[m];
      } else {
        l.packed = true;
        // All packed levels of a slice share this first tile and differ only in packedOffset. The
        // offsets are relative to the first packed level, so slice 0's footprints serve every
        // slice.
        l.firstTile = sliceStart + standardTiles;
        l.packedOffset = static_cast<std::uint32_t>(linear.footprints[m].Offset - linear.footprints[t.standardMips].Offset);
        l.rowPitch = linear.footprints[m].Footprint.RowPitch;
      }
    }
  }
  t.valid = true;
  return t;
}

// --- Heaps ---------------------------------------------------------------------------------------

CpuHeap::CpuHeap(CpuDevice* device, const D3D12_HEAP_DESC& desc, unsigned char* memory, std::uint64_t bytes)
    : DeviceChild(device), desc_(desc), memory_(memory), bytes_(bytes) {
  addMemoryUse(device->adapter().luid, bytes_, true, true);
  device->addHeap(this);
}

CpuHeap::~CpuHeap() {
  // Leaves the device's set before the memory is unmapped. dropHeap takes the same mutex as
  // holdHeap, so a lookup in progress finishes before the heap goes away, and later ones no longer
  // find it.
  device()->dropHeap(this);
  addMemoryUse(device()->adapter().luid, bytes_, true, false);
  ::munmap(memory_, bytes_);
}

void CpuDevice::addHeap(CpuHeap* heap) {
  std::lock_guard lock(mutex_);
  heaps_.insert(heap);
}

void CpuDevice::dropHeap(CpuHeap* heap) {
  std::lock_guard lock(mutex_);
  heaps_.erase(heap);
}

// Turns an application's heap pointer into a counted reference, or null. The pointer is looked up
// in the set by value before anything is read through it, so a stale one is refused without being
// dereferenced. On success the caller owns one reference and must release it or pass it on.
CpuHeap* CpuDevice::holdHeap(ID3D12Heap* heap) {
  std::lock_guard lock(mutex_);
  if (!heap || !heaps_.contains(heap)) return nullptr;
  auto* h = static_cast<CpuHeap*>(heap);
  return h->tryAddRef() ? h : nullptr;
}

HRESULT CpuDevice::CreateHeap(const D3D12_HEAP_DESC* desc, REFIID riid, void** heap) {
  if (heap) *heap = nullptr;
  constexpr std::uint32_t kKnownFlags =
      D3D12_HEAP_FLAG_DENY_BUFFERS | D3D12_HEAP_FLAG_DENY_RT_DS_TEXTURES | D3D12_HEAP_FLAG_DENY_NON_RT_DS_TEXTURES;
  // The device's heaps serve tile mappings: default heap type only.
  if (!desc || desc->SizeInBytes == 0 || desc->SizeInBytes > (std::uint64_t{1} << 40) ||
      (desc->Alignment != 0 && desc->Alignment != D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT) ||
      desc->Properties.Type != D3D12_HEAP_TYPE_DEFAULT || desc->Properties.CPUPageProperty != D3D12_CPU_PAGE_PROPERTY_UNKNOWN ||
      desc->Properties.MemoryPoolPreference != D3D12_MEMORY_POOL_UNKNOWN || (desc->Flags & ~kKnownFlags) != 0 ||
      (desc->Flags & kKnownFlags) == kKnownFlags)
    return E_INVALIDARG;
  // With nowhere to put the heap the call only validates: S_FALSE means the description is
  // acceptable, and neither device state nor memory is consulted.
  if (!heap) return S_FALSE;
  if (removed()) return DXGI_ERROR_DEVICE_REMOVED;
  if (takeHeapFailure()) return E_OUTOFMEMORY;
  const std::uint64_t bytes = tiled_resources_local::alignUp(desc->SizeInBytes, kTileBytes);
  const MemoryUse use = memoryUse(adapter_.luid);
  const std::uint64_t capacity = adapter_.dedicatedVideoMemory + adapter_.sharedSystemMemory;
  // The first test keeps the unsigned subtraction in the second from wrapping when use already
  // exceeds capacity. With a capacity of 100 and 90 in use, 10 still fits and 11 is refused.
  if (use.local + use.nonLocal > capacity || bytes > capacity - use.local - use.nonLocal) return E_OUTOFMEMORY;
  // Reserved whole; pages are committed when first touched.
  void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) return E_OUTOFMEMORY;
  // Kernels read tiles at random, as they read large committed resources: huge pages keep the
  // translations in the TLB.
  if (bytes >= kHugePageBytes) ::madvise(memory, bytes, MADV_HUGEPAGE);
  // The kept description spells out a zero alignment as the default, but SizeInBytes stays as
  // requested; only the mapping and the memory accounting use the rounded size.
  D3D12_HEAP_DESC kept = *desc;
  kept.Alignment = D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT;
  CpuHeap* created = nullptr;
  try {
    // Until the constructor has finished, no destructor will unmap the memory, so the handler
    // below must do it.
    created = new CpuHeap(this, kept, static_cast<unsigned char*>(memory), bytes);
  } catch (const std::bad_alloc&) {
    ::munmap(memory, bytes);
    return E_OUTOFMEMORY;
  }
  return answer(created, riid, heap);
}

// --- Reserved resources --------------------------------------------------------------------------

HRESULT CpuDevice::CreateReservedResource(const D3D12_RESOURCE_DESC* desc, D3D12_RESOURCE_STATES initialState,
                                          const D3D12_CLEAR_VALUE*, REFIID riid, void** resource) {
  if (resource) *resource = nullptr;
  if (!desc || activeFaults().tiledResourcesTier == 0) return E_INVALIDARG;
  TileLayout layout = tileLayoutOf(*desc);
  if (!layout.valid) return E_INVALIDARG;
  if (!resource) return S_FALSE;
  if (removed()) return DXGI_ERROR_DEVICE_REMOVED;
  CpuResource* created = nullptr;
  try {
    const D3D12_HEAP_PROPERTIES local{D3D12_HEAP_TYPE_DEFAULT, D3D12_CPU_PAGE_PROPERTY_UNKNOWN, D3D12_MEMORY_POOL_UNKNOWN, 0, 0};
    created = new CpuResource(this, local, *desc, initialState, 0, nullptr, 0);
    created->makeReserved(std::move(layout));
  } catch (const std::bad_alloc&) {
    // makeReserved can run out of memory after the resource was built; the finished object is then
    // given up through its reference count.
    if (created) created->Release();
    return E_OUTOFMEMORY;
  }
  return answer(created, riid, resource);
}

void CpuResource::makeReserved(TileLayout layout) {
  // Everything is built in a local object and moved into reserved_ last, so an allocation that
  // throws leaves the resource without a half-made table.
  auto r = std::make_unique<Reserved>();
  r->layout = std::move(layout);
  const std::uint64_t n = r->layout.totalTiles;
  r->pointers.reset(new std::atomic<unsigned char*>[n]);
  // Each tile starts unmapped: its pointer at the zero tile, its owner null. Relaxed stores are
  // enough because the table is not yet reachable through reserved_.
  for (std::uint64_t i = 0; i < n; ++i) r->pointers[i].store(zeroTile(), std::memory_order_relaxed);
  r->owners.assign(n, nullptr);
  // The table borrows the storage of pointers and layout.levels. Moving the unique_ptr leaves both
  // in place, but resizing levels later would leave the table dangling.
  r->table.tiles = r->pointers.get();
  r->table.levels = r->layout.levels.data();
  r->table.subresources = static_cast<std::uint32_t>(r->layout.levels.size());
  // The sizes are powers of two, so the count of trailing zero bits is the log2: 16 bytes give 4,
  // a width of 128 gives 7.
  r->table.elementShift = static_cast<std::uint32_t>(std::countr_zero(r->layout.elementBytes));
  r->table.tileShiftX = static_cast<std::uint32_t>(std::countr_zero(r->layout.tileWidth));
  r->table.tileShiftY = static_cast<std::uint32_t>(std::countr_zero(r->layout.tileHeight));
  reserved_ = std::move(r);
}

// Points tiles at heap memory and keeps the heaps alive. The resource holds one reference per heap
// with at least one tile mapped here, not one per tile; heapTiles counts those tiles. Assignments
// apply in order, so the last one for a tile wins.
void CpuResource::applyTileMappings(CpuHeap* heap, const std::vector<TileAssignment>& assignments) {
  if (!reserved_) return;
  std::vector<CpuHeap*> unused;
  {
    std::lock_guard lock(reserved_->mutex);
    Reserved& r = *reserved_;
    for (const TileAssignment& a : assignments) {
      CpuHeap* before = r.owners[a.tile];
      CpuHeap* after = a.mapped ? heap : nullptr;
      // The new heap is counted before the old one is uncounted. Remapping a resource's only tile
      // of a heap within that same heap thus goes 1, 2, 1 and never reaches the zero that would
      // give up the reference.
      if (after) {
        auto [it, added] = r.heapTiles.try_emplace(after, 0);
        if (added) after->AddRef();
        ++it->second;
      }
      if (before) {
        auto it = r.heapTiles.find(before);
        if (--it->second == 0) {
          unused.push_back(before);
          r.heapTiles.erase(it);
        }
      }
      r.owners[a.tile] = after;
      // The tile number is widened before the multiplication, since a heap tile of 65536 or more
      // would overflow 32 bits as a byte offset.
      r.pointers[a.tile].store(after ? after->memory() + std::uint64_t{a.heapTile} * kTileBytes : zeroTile(),
                               std::memory_order_release);
    }
  }
  // Released only after the lock is gone and the pointers have moved on: a last reference runs
  // ~CpuHeap, which takes the device's mutex and unmaps the memory.
  for (CpuHeap* h : unused) h->Release();
}

void CpuDevice::GetResourceTiling(ID3D12Resource* resource, UINT* numTilesForEntireResource,
                                  D3D12_PACKED_MIP_INFO* packedMipDesc, D3D12_TILE_SHAPE* standardTileShape,
                                  UINT* numSubresourceTilings, UINT firstSubresourceTilingToGet,
                                  D3D12_SUBRESOURCE_TILING* subresourceTilings) {
  CpuResource* r = cpuObject<CpuResource>(resource);
  const TileLayout* t = r ? r->tileLayout() : nullptr;
  if (!t) {
    // Not a tiled resource: no tiles at all.
    if (numTilesForEntireResource) *numTilesForEntireResource = 0;
    if (packedMipDesc) *packedMipDesc = {};
    if (standardTileShape) *standardTileShape = {};
    if (numSubresourceTilings) *numSubresourceTilings = 0;
    return;
  }
  if (numTilesForEntireResource) *numTilesForEntireResource = static_cast<UINT>(t->totalTiles);
  if (packedMipDesc) {
    *packedMipDesc = {static_cast<std::uint8_t>(t->standardMips), static_cast<std::uint8_t>(t->packedMips),
                      t->packedMips ? t->packedTiles : 0,
                      t->packedMips ? t->tilesPerSlice - t->packedTiles : 0};
  }
  // The shape is reported in texels. For 8-byte 4 x 4 blocks a tile is 128 x 64 blocks, hence 512
  // x 256 texels.
  if (standardTileShape) *standardTileShape = {t->tileWidth * t->blockSize, t->tileHeight * t->blockSize, 1};
  if (!numSubresourceTilings) return;
  const UINT count = static_cast<UINT>(t->levels.size());
  // Clamping first keeps count - first from wrapping; a start past the end yields zero tilings.
  // The count is written back even when no array is given.
  const UINT first = std::min(firstSubresourceTilingToGet, count);
  const UINT given = std::min(*numSubresourceTilings, count - first);
  *numSubresourceTilings = given;
  for (UINT i = 0; subresourceTilings && i < given; ++i) {
    const UINT s = first + i;
    const UINT m = s % t->mips;
    const TiledLevel& l = t->levels[s];
    subresourceTilings[i] = l.packed ? D3D12_SUBRESOURCE_TILING{0, 0, 0, D3D12_PACKED_TILE}
                                     : D3D12_SUBRESOURCE_TILING{t->widthInTiles[m], static_cast<std::uint16_t>(t->heightInTiles[m]),
                                                                1, l.firstTile};
  }
}

// --- Tile mappings -------------------------------------------------------------------------------

namespace {
namespace tiled_resources_local {

// The tiles an UpdateTileMappings call names, in the order its ranges take them; false (with the
// reason) for a region outside the resource.
bool regionTiles(const TileLayout& t, UINT numRegions, const D3D12_TILED_RESOURCE_COORDINATE* starts,
                 const D3D12_TILE_REGION_SIZE* sizes, std::vector<std::uint32_t>& tiles, std::string& why) {
  if (numRegions > 0 && !starts) {
    why = "regions without coordinates";
    return false;
  }
  for (UINT i = 0; i < numRegions; ++i) {
    const D3D12_TILED_RESOURCE_COORDINATE c = starts[i];
    // Without sizes each region is a single tile.
    const D3D12_TILE_REGION_SIZE size = sizes ? sizes[i] : D3D12_TILE_REGION_SIZE{1, FALSE, 0, 0, 0};
    if (c.Subresource >= t.levels.size()) {
      why = "subresource " + formatUInt(c.Subresource) + " outside the resource";
      return false;
    }
    const TiledLevel& l = t.levels[c.Subresource];
    const std::uint32_t level = c.Subresource % t.mips;
    // A packed level is addressed at the slice's first packed level, tile by tile along X.
    const std::uint64_t width = l.packed ? t.packedTiles : t.widthInTiles[level];
    const std::uint64_t height = l.packed ? 1 : t.heightInTiles[level];
    if ((l.packed && level != t.standardMips) || c.X >= width || c.Y >= height || c.Z != 0 || size.NumTiles == 0) {
      why = "region at tile " + formatUInt(c.X) + ", " + formatUInt(c.Y) + ", " + formatUInt(c.Z) + " of subresource " +
            formatUInt(c.Subresource) + " outside the resource";
      return false;
    }
    // Rows of a level follow one another in the tile order. In the 1024 x 1024 example, level 1
    // starts at tile 64 and is 4 tiles wide, so (2, 1) is tile 64 + 4 + 2 = 70.
    const std::uint64_t start = l.firstTile + std::uint64_t{c.Y} * width + c.X;
    if (!size.UseBox) {
      // A region without a box is a plain run in tile order that may continue into later levels
      // and slices, so only the resource's end bounds it.
      if (start + size.NumTiles > t.totalTiles) {
        why = formatUInt(size.NumTiles) + " tiles from tile " + formatUInt(start) + " outside the resource's " +
              formatUInt(t.totalTiles);
        return false;
      }
      for (std::uint64_t k = 0; k < size.NumTiles; ++k) tiles.push_back(static_cast<std::uint32_t>(start + k));
      continue;
    }
    // A box must stay inside its level and agree with NumTiles. The sums and the product are
    // 64-bit so that huge values cannot wrap past the checks. A 2 x 2 box at tile 70 above names
    // 70, 71, 74 and 75.
    if (size.Width == 0 || size.Height == 0 || size.Depth != 1 ||
        std::uint64_t{size.Width} * size.Height != size.NumTiles || c.X + std::uint64_t{size.Width} > width ||
        c.Y + std::uint64_t{size.Height} > height) {
      why = "box region outside subresource " + formatUInt(c.Subresource);
      return false;
    }
    for (std::uint64_t y = 0; y < size.Height; ++y) {
      for (std::uint64_t x = 0; x < size.Width; ++x) tiles.push_back(static_cast<std::uint32_t>(start + y * width + x));
    }
  }
  return true;
}

}  // namespace tiled_resources_local
}  // namespace

// Checks the whole call and resolves it to a flat list of assignments, then queues that list as
// one work item. Nothing is queued if any part is wrong; the device is removed instead.
void CpuCommandQueue::UpdateTileMappings(ID3D12Resource* resource, UINT numRegions,
                                         const D3D12_TILED_RESOURCE_COORDINATE* regionStartCoordinates,
                                         const D3D12_TILE_REGION_SIZE* regionSizes, ID3D12Heap* heap, UINT numRanges,
                                         const D3D12_TILE_RANGE_FLAGS* rangeFlags, const UINT* heapRangeStartOffsets,
                                         const UINT* rangeTileCounts, D3D12_TILE_MAPPING_FLAGS) {
  CpuDevice* dev = device();
  if (dev->removed()) return;
  CpuResource* r = cpuObject<CpuResource>(resource);
  CpuHeap* h = heap ? dev->holdHeap(heap) : nullptr;  // one reference from here on
  std::string why;
  std::vector<TileAssignment> assignments;
  const TileLayout* t = r && r->device() == dev ? r->tileLayout() : nullptr;
  std::vector<std::uint32_t> tiles;
  if (!t) {
    why = "on a resource that is not reserved";
  } else if (heap && !h) {
    why = "with a heap that was released";
  } else if (h && (h->GetDesc().Flags & D3D12_HEAP_FLAG_DENY_NON_RT_DS_TEXTURES)) {
    why = "with a heap that denies textures";
  } else if (tiled_resources_local::regionTiles(*t, numRegions, regionStartCoordinates, regionSizes, tiles, why)) {
    if (numRanges > 1 && !rangeTileCounts) why = "with several ranges and no tile counts";
    // Position in tiles shared by all ranges: each range takes up where the one before stopped. A
    // single range without a count takes everything left.
    std::size_t next = 0;
    for (UINT i = 0; why.empty() && i < numRanges; ++i) {
      const D3D12_TILE_RANGE_FLAGS flag = rangeFlags ? rangeFlags[i] : D3D12_TILE_RANGE_FLAG_NONE;
      const std::uint64_t count = rangeTileCounts ? rangeTileCounts[i] : tiles.size() - next;
      const bool usesHeap = flag == D3D12_TILE_RANGE_FLAG_NONE || flag == D3D12_TILE_RANGE_FLAG_REUSE_SINGLE_TILE;
      if (flag != D3D12_TILE_RANGE_FLAG_NONE && flag != D3D12_TILE_RANGE_FLAG_NULL && flag != D3D12_TILE_RANGE_FLAG_SKIP &&
          flag != D3D12_TILE_RANGE_FLAG_REUSE_SINGLE_TILE) {
        why = "with an unknown range flag";
        break;
      }
      if (count > tiles.size() - next) {
        why = "with ranges of more tiles than its regions";
        break;
      }
      const std::uint64_t heapStart = usesHeap && heapRangeStartOffsets ? heapRangeStartOffsets[i] : 0;
      // A plain range uses count consecutive heap tiles, a reused one only its first: start 5 with
      // count 3 ends at 8 or at 6.
      const std::uint64_t heapEnd = flag == D3D12_TILE_RANGE_FLAG_NONE ? heapStart + count : heapStart + 1;
      if (usesHeap && (!h || !heapRangeStartOffsets || (count > 0 && heapEnd > h->tiles()))) {
        why = h ? "with a range outside the heap (tiles " + formatUInt(heapStart) + " to " + formatUInt(heapEnd) + " of " +
                      formatUInt(h->tiles()) + ")"
                : "with a range that needs a heap";
        break;
      }
      for (std::uint64_t k = 0; k < count; ++k, ++next) {
        // A skipped tile still advances next but gets no assignment, so it keeps its mapping. A
        // null range does assign, with mapped false, which sends the tile back to the zero tile.
        if (flag == D3D12_TILE_RANGE_FLAG_SKIP) continue;
        const auto heapTile = static_cast<std::uint32_t>(flag == D3D12_TILE_RANGE_FLAG_NONE ? heapStart + k : heapStart);
        assignments.push_back({tiles[next], usesHeap, heapTile});
      }
    }
    if (why.empty() && next != tiles.size()) why = "with ranges of fewer tiles than its regions";
  }
  if (!why.empty()) {
    // The reference from holdHeap is still owned here, as no work item has taken it.
    if (h) h->Release();
    countRemovalFault();
    writeDeviceLine("D3D12 VALIDATION UpdateTileMappings " + why + " (device removed)");
    dev->remove(DXGI_ERROR_DEVICE_REMOVED);
    return;
  }
  // The work item carries plain pointers, so the resource gets a reference of its own to outlive
  // the wait in the queue; the heap's reference from holdHeap goes along with it.
  r->AddRef();
  Work work;
  work.kind = Work::Kind::mapTiles;
  work.tiled = r;
  work.heap = h;
  work.tiles = std::move(assignments);
  push(std::move(work));
}

}  // namespace platform::cpu_device
