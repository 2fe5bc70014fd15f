// The texture streamer's records, set-up and destruction: the reserved arrays and their tiling, the
// tile heaps, the mapped cache file, the upload ring, the base upload of tails and pinned layers, the
// residency and feedback buffers, and the tile mappings every other step uses.

#include "textures/texture_streamer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "gpu/diagnostics.h"
#include "gpu/fence_wait.h"
#include "platform/clock.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/log_line.h"

namespace texture_streaming {

namespace {
namespace texture_streamer_local {

// Lower limit of the ring size; createRingAndSetupList goes above it when twice the largest unit
// needs more.
constexpr std::uint64_t kRingMinimum = 268435456;  // 256 MiB
// Direct3D 12 wants the buffer offset of a texture copy to be a multiple of 512. Since copySize
// rounds each level up to this, the running offset in the ring stays aligned.
constexpr std::uint64_t kPlacementAlignment = 512;
// A buffer of zero bytes cannot be created, so small requests are raised to this size.
constexpr std::uint64_t kSmallestBuffer = 256;

// Works by division, so the alignment need not be a power of two, but it must not be 0. A value of
// 1000 with alignment 512 gives 1024, and an exact multiple stays as it is.
std::uint64_t alignUp(std::uint64_t value, std::uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Bytes of one block of a stored layer format (71 and 80: 8, the others 16).
std::uint32_t storedBlockBytes(std::uint32_t format) {
  return format == texture_bc::kFormatBc1 || format == texture_bc::kFormatBc4 ? 8 : 16;
}

// Blocks along one edge of level `level` of a square layer of edge `width`.
std::uint64_t blocksAcross(std::uint32_t width, std::uint32_t level) {
  // Shifting a 32-bit value by 32 or more is undefined, hence the test. Edges below 4 texels still
  // take one whole block: width 1024 gives 32 blocks at level 3 (edge 128) and 1 at level 9 (edge
  // 2).
  const std::uint32_t edge = level < 32 ? width >> level : 0;
  return std::max<std::uint64_t>(1, (std::uint64_t{edge} + 3) / 4);
}

// Bytes of the stored levels 0..count-1 of a layer.
std::uint64_t storedLevelsBytes(std::uint32_t width, std::uint32_t count, std::uint32_t blockBytes) {
  // With count set to a level number this is also that level's offset within the layer, as
  // copyLevelData uses it. Width 8, two levels and 8-byte blocks give 2 * 2 * 8 + 1 * 1 * 8 = 40
  // bytes.
  std::uint64_t bytes = 0;
  for (std::uint32_t m = 0; m < count; ++m) bytes += blocksAcross(width, m) * blocksAcross(width, m) * blockBytes;
  return bytes;
}

}  // namespace texture_streamer_local
}  // namespace

D3D12_RESOURCE_BARRIER transitionBarrier(ID3D12Resource* resource, UINT subresource, D3D12_RESOURCE_STATES before,
                                         D3D12_RESOURCE_STATES after) {
  D3D12_RESOURCE_BARRIER b{};
  b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  b.Transition = {resource, subresource, before, after};
  return b;
}

// The real size may exceed the requested one, so callers keep their own byte counts for copies. A
// failed allocation throws through checkStep, and no null buffer is returned.
ComPtr<ID3D12Resource> createStreamingBuffer(ID3D12Device* device, std::uint64_t size, D3D12_HEAP_TYPE heapType,
                                             D3D12_RESOURCE_STATES initialState, bool unorderedAccess) {
  const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(heapType);
  const D3D12_RESOURCE_DESC desc = d3d12::bufferDesc(
      std::max(size, texture_streamer_local::kSmallestBuffer), unorderedAccess ? D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS : D3D12_RESOURCE_FLAG_NONE);
  ComPtr<ID3D12Resource> buffer;
  Streamer::checkStep(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, initialState, nullptr,
                                                      IID_PPV_ARGS(buffer.GetAddressOf())),
                      "buffer allocation");
  gpu::setObjectName(buffer.Get(), "texture streaming buffer");
  return buffer;
}

// Turns a failed HRESULT into an exception that names the step; the code itself is not part of the
// message. During set-up the constructor's catch block then cleans up.
void Streamer::checkStep(HRESULT result, const char* step) {
  if (FAILED(result)) throw std::runtime_error(std::string("texture streaming: ") + step);
}

// Makes a streamer without device, arrays or worker thread, in which no slot has a unit. The
// initialisers after slotCount read it, so it must be declared before them in the class.
Streamer::Streamer(std::uint32_t slots)
    : slotCount(std::max<std::uint32_t>(slots, 1)),
      albedoUnitOfSlot(slotCount, -1),
      surfaceUnitOfSlot(slotCount, -1),
      residencyWords(slotCount, 0) {
  setupStart = platform::steadyNow();
}

// The order of the steps is fixed: the arrays give the units, the units give the ring size, the
// ring carries the tails, and the map buffers go out with the last of the set-up copies. A
// throwing constructor runs no destructor, so the catch block releases the event and the ring
// mapping itself.
Streamer::Streamer(ID3D12Device* device_, ID3D12CommandQueue* queue_, const StreamerOptions& options,
                   std::uint64_t adapterMemoryBytes_)
    : device(device_), queue(queue_), adapterMemoryBytes(adapterMemoryBytes_) {
  // 1.
  slotCount = std::max<std::uint32_t>(options.slotCount, 1);
  mipCap = options.mipCap;
  setupStart = platform::steadyNow();
  try {
    // 2.
    if (!options.cache || options.albedoCacheArray < 0 ||
        static_cast<std::size_t>(options.albedoCacheArray) >= options.cache->arrays.size() ||
        static_cast<std::size_t>(options.albedoCacheArray) >= options.cache->layers.size())
      throw std::runtime_error("texture streaming: no albedo array");
    cache = *options.cache;
    // 3.
    D3D12_FEATURE_DATA_D3D12_OPTIONS features{};
    checkStep(device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS, &features, sizeof(features)), "feature query");
    // Tier 2 defines reads from unmapped tiles as zero, which matters here because levels that are
    // not resident have no tiles behind them.
    if (features.TiledResourcesTier < D3D12_TILED_RESOURCES_TIER_2)
      throw std::runtime_error("texture streaming: tiled resources tier 2 required");
    // 4. - 5.
    buildArraysAndUnits(options);
    // 6.
    mapCache();
    // 11. - 12.
    createRingAndSetupList();
    // 13.
    uploadTailsAndPinned();
    // 14.
    createMapBuffers();
    // 15.
    platform::closeEvent(setupEvent);
    // Cleared right after closing, since the catch block closes whatever handle is still set.
    setupEvent = nullptr;
    setupList.Reset();
    setupAllocator.Reset();
    setupFence.Reset();
    // Set-up changed the residency words, but createMapBuffers has already uploaded them, so
    // nothing is left to send.
    residencyDirty = false;
    counters.setupMs = msSinceSetup();
  } catch (...) {
    if (setupEvent) platform::closeEvent(setupEvent);
    setupEvent = nullptr;
    if (uploadRing && ringMapped) uploadRing->Unmap(0, nullptr);
    throw;
  }
  // Started last, after the part that can throw halfway: destroying a std::thread that is still
  // joinable would end the process.
  worker = std::thread([this] { runWorker(); });
  platform::writeLogLine("TEXTURE STREAMING on " + logStats());
}

Streamer::~Streamer() {
  {
    std::lock_guard lock(jobMutex);
    // Set under the mutex so that a waiter which has tested the flag but not yet gone to sleep
    // cannot miss the notification that follows.
    stopping = true;
  }
  workReady.notify_all();
  progress.notify_all();
  // The thread must have ended before the ring is unmapped and the cache view released, so that it
  // cannot touch either of them afterwards.
  if (worker.joinable()) worker.join();
  if (uploadRing && ringMapped) uploadRing->Unmap(0, nullptr);
  ringMapped = nullptr;
  cacheView.reset();
  cacheFile.close();
  if (compactEvent) platform::closeEvent(compactEvent);
  compactEvent = nullptr;
}

void Streamer::buildArraysAndUnits(const StreamerOptions& options) {
  // 4.
  const auto albedoIndex = static_cast<std::size_t>(options.albedoCacheArray);
  // The albedo array takes each layer of its cache array in order, so slice i is cache layer i.
  // Surface arrays are given an explicit list instead.
  std::vector<std::uint32_t> albedoSlices(cache.arrays[albedoIndex].layerCount);
  for (std::uint32_t i = 0; i < albedoSlices.size(); ++i) albedoSlices[i] = i;
  createReservedArray(options.albedoCacheArray, static_cast<std::uint32_t>(options.albedoFormat), true, albedoSlices);
  // 5. Surface indices outside the cache's table count as none.
  const auto inTable = [this](std::int32_t index) {
    return index >= 0 && static_cast<std::size_t>(index) < cache.arrays.size() &&
           static_cast<std::size_t>(index) < cache.layers.size();
  };
  if (inTable(options.surfaceCacheArrayA) && inTable(options.surfaceCacheArrayB) && !options.surfaceSlices.empty()) {
    const std::uint32_t width = cache.arrays[albedoIndex].size;
    // One unit streams the same level of both surface arrays and has a single finest level for
    // them, so the level numbers must stand for the same sizes.
    if (cache.arrays[static_cast<std::size_t>(options.surfaceCacheArrayA)].size != width ||
        cache.arrays[static_cast<std::size_t>(options.surfaceCacheArrayB)].size != width)
      throw std::runtime_error("texture streaming: surface arrays differ in size");
    // The index is taken before the call because createReservedArray appends at the end of the
    // list. Albedo was created first and therefore has index 0, which unitArrays relies on.
    surfaceArrayA = static_cast<std::int32_t>(arrays.size());
    createReservedArray(options.surfaceCacheArrayA, texture_bc::kFormatBc5, false, options.surfaceSlices);
    surfaceArrayB = static_cast<std::int32_t>(arrays.size());
    createReservedArray(options.surfaceCacheArrayB, texture_bc::kFormatBc4, false, options.surfaceSlices);
  }
  // 7.
  albedoUnitOfSlot.assign(slotCount, -1);
  surfaceUnitOfSlot.assign(slotCount, -1);
  // 8.
  const ReservedArray& albedo = arrays[0];
  for (std::uint32_t i = 0; i < albedo.sliceCount; ++i) {
    Unit u;
    u.kind = 0;
    u.layer = i;
    // Slots are numbered one above the layers, so no albedo unit has slot 0. A layer whose slot
    // lies past slotCount still gets a unit and its tail, but no entry in the slot table.
    u.slot = i + 1;
    // A finest level equal to the number of standard levels means that just the packed tail is
    // resident.
    u.finestResident = albedo.standardMips;
    // The pinned list may be shorter than the layer count; layers beyond its end are not pinned.
    u.pinned = i < options.pinnedSlices.size() && options.pinnedSlices[i] != 0;
    u.levelTiles.resize(albedo.standardMips);
    if (u.slot < slotCount) albedoUnitOfSlot[u.slot] = static_cast<std::int32_t>(units.size());
    units.push_back(std::move(u));
  }
  // 9.
  if (surfaceArrayA >= 0) {
    // The two formats can differ in block size and so in their number of standard levels. The unit
    // uses the larger one, and loops over its levels must skip an array that has fewer.
    const std::uint8_t levels = std::max(arrays[static_cast<std::size_t>(surfaceArrayA)].standardMips,
                                         arrays[static_cast<std::size_t>(surfaceArrayB)].standardMips);
    for (std::uint32_t i = 0; i < options.surfaceSlices.size(); ++i) {
      Unit u;
      u.kind = 1;
      u.layer = i;
      u.slot = options.surfaceSlices[i] + 1;
      u.finestResident = levels;
      u.levelTiles.resize(levels);
      // Adding 1 to the largest 32-bit index wraps to 0, which the first test catches. If a slice
      // is listed twice, the later unit takes the slot.
      if (u.slot != 0 && u.slot < slotCount) surfaceUnitOfSlot[u.slot] = static_cast<std::int32_t>(units.size());
      units.push_back(std::move(u));
    }
  }
  // 10.
  jobSlots.assign(units.size(), nullptr);
  residencyWords.assign(slotCount, 0);
}

void Streamer::createReservedArray(std::int32_t cacheArrayIndex, std::uint32_t requestedFormat, bool albedo,
                                   const std::vector<std::uint32_t>& sliceList) {
  ReservedArray a;
  // 1.
  switch (requestedFormat) {
    case 71:
      // Albedo gets a typeless BC1 resource seen through an sRGB view, so that sampling returns
      // linear colour; other arrays use the plain format for both. The next case does the same for
      // BC3.
      a.resourceFormat = albedo ? 70 : 71;
      a.viewFormat = albedo ? 72 : 71;
      break;
    case 77:
      a.resourceFormat = albedo ? 76 : 77;
      a.viewFormat = albedo ? 78 : 77;
      break;
    case 80:
    case 83:
      a.resourceFormat = a.viewFormat = requestedFormat;
      break;
    default:
      throw std::runtime_error("texture streaming: unsupported format");
  }
  a.requestedFormat = requestedFormat;
  // 2.
  if (sliceList.empty() || sliceList.size() > 65535) throw std::runtime_error("texture streaming: invalid slice count");
  // 3.
  const texture_bc::ArrayEntry& entry = cache.arrays[static_cast<std::size_t>(cacheArrayIndex)];
  a.width = entry.size;
  a.mipLevels = entry.mipCount;
  a.sliceCount = static_cast<std::uint32_t>(sliceList.size());
  a.cacheArray = cacheArrayIndex;
  a.slices = sliceList;
  // The slices are spread over several resources of at most kChunkSlices each, and the last one
  // may be smaller. chunkOf and chunkSubresource repeat this division, so the chunks must stay in
  // slice order.
  for (std::uint32_t first = 0; first < a.sliceCount; first += kChunkSlices) {
    const auto count = static_cast<std::uint16_t>(std::min(kChunkSlices, a.sliceCount - first));
    D3D12_RESOURCE_DESC desc = d3d12::texture2DDesc(static_cast<DXGI_FORMAT>(a.resourceFormat), a.width, a.width,
                                                    count, static_cast<std::uint16_t>(a.mipLevels));
    // Reserved textures must be created with this layout, as the tiles are 64 KiB each.
    desc.Layout = D3D12_TEXTURE_LAYOUT_64KB_UNDEFINED_SWIZZLE;
    ComPtr<ID3D12Resource> chunk;
    // The chunks start as copy targets because set-up fills their tails first; createMapBuffers
    // moves them to the shader-readable state at the end.
    checkStep(device->CreateReservedResource(&desc, D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                             IID_PPV_ARGS(chunk.GetAddressOf())),
              "reserved texture array");
    a.chunks.push_back(std::move(chunk));
  }
  // The first chunk stands for all of them in the queries below: the chunks differ just in slice
  // count, which does not change how a level is tiled or laid out.
  a.resource = a.chunks.front();
  // 4.
  UINT totalTiles = 0;
  D3D12_PACKED_MIP_INFO packed{};
  D3D12_TILE_SHAPE shape{};
  // On input this is the room in the vector, on output the number of entries filled. One entry per
  // mip suffices, since just the first slice is queried.
  UINT tilingCount = a.mipLevels;
  std::vector<D3D12_SUBRESOURCE_TILING> tilings(a.mipLevels);
  device->GetResourceTiling(a.resource.Get(), &totalTiles, &packed, &shape, &tilingCount, 0, tilings.data());
  a.standardMips = packed.NumStandardMips;
  a.packedTiles = packed.NumTilesForPackedMips;
  // Standard and packed levels together must cover the whole chain, a packed tail must own at
  // least one tile, and each standard level needs a tiling entry, because the loop below reads one
  // for each.
  if (std::uint32_t{packed.NumStandardMips} + packed.NumPackedMips != a.mipLevels ||
      (packed.NumPackedMips > 0 && packed.NumTilesForPackedMips == 0) || tilingCount < a.standardMips)
    throw std::runtime_error("texture streaming: unexpected tiling");
  for (std::uint32_t l = 0; l < a.standardMips; ++l) {
    // For example, a BC3 tile covers 256 by 256 texels, so a level of edge 1024 takes 4 * 4 * 1 =
    // 16 tiles. The width is kept as well, to turn a tile number into coordinates.
    a.tilesPerLevel.push_back(tilings[l].WidthInTiles * tilings[l].HeightInTiles * tilings[l].DepthInTiles);
    a.widthInTiles.push_back(tilings[l].WidthInTiles);
  }
  // 5.
  const D3D12_RESOURCE_DESC desc = a.resource->GetDesc();
  a.footprints.resize(a.mipLevels);
  a.rowCounts.resize(a.mipLevels);
  a.rowBytes.resize(a.mipLevels);
  // The footprints are computed for one slice from offset 0; each copy puts its own ring offset
  // into a copy of the footprint.
  device->GetCopyableFootprints(&desc, 0, a.mipLevels, 0, a.footprints.data(), a.rowCounts.data(), a.rowBytes.data(),
                                nullptr);
  // After the move the local array is empty, so the tail's byte sum is built on the stored
  // element.
  arrays.push_back(std::move(a));
  for (std::uint32_t l = arrays.back().standardMips; l < arrays.back().mipLevels; ++l)
    arrays.back().packedBytes += copySize(arrays.back(), l);
}

void Streamer::mapCache() {
  int error = 0;
  std::optional<platform::File> file = platform::File::tryOpen(cache.path, platform::File::Mode::read, error);
  if (!file) throw std::runtime_error("texture streaming: cannot open " + cache.path.string());
  cacheFile = std::move(*file);
  std::uint64_t size = 0;
  try {
    size = cacheFile.size();
  } catch (const std::exception&) {
    // A size that cannot be read is treated like an empty file, which cannot be mapped, so both
    // end in the same error.
    size = 0;
  }
  if (size == 0) throw std::runtime_error("texture streaming: cannot map the cache");
  cacheView = platform::MappedView::map(cacheFile, size, error);
  if (!cacheView) throw std::runtime_error("texture streaming: cannot map a view of the cache");
  cacheView->adviseRandomAccess();
  // The file may have changed since its tables were read: every level the arrays read must lie inside
  // the view, in a block size the array can take.
  for (const ReservedArray& a : arrays) {
    const std::vector<texture_bc::LayerEntry>& layers = cache.layers[static_cast<std::size_t>(a.cacheArray)];
    const std::uint32_t arrayBlock = texture_streamer_local::storedBlockBytes(a.requestedFormat);
    for (const std::uint32_t layer : a.slices) {
      if (layer >= layers.size()) throw std::runtime_error("texture streaming: cannot map a view of the cache");
      const std::uint32_t block = texture_streamer_local::storedBlockBytes(layers[layer].format);
      // Smaller stored blocks are accepted because copyLevelData can widen them from 8 to 16
      // bytes; larger ones would not fit the array's rows.
      if (block > arrayBlock) throw std::runtime_error("texture streaming: unsupported format");
      const std::uint64_t bytes = texture_streamer_local::storedLevelsBytes(a.width, a.mipLevels, block);
      const std::uint64_t offset = layers[layer].dataOffset;
      // Testing the offset first and then the remaining bytes avoids a sum that could overflow.
      // With a view of 1000 bytes, offset 900 leaves 100, so a layer of 200 bytes is refused.
      if (offset > cacheView->size() || bytes > cacheView->size() - offset)
        throw std::runtime_error("texture streaming: cannot map a view of the cache");
    }
  }
}

void Streamer::createRingAndSetupList() {
  // 11.
  std::uint64_t largest = 0;
  for (const Unit& u : units) {
    // The chain is the upload size of all standard levels of a unit over its one or two arrays,
    // thus the most that one unit can have to load at once.
    std::uint64_t chain = 0;
    for (const std::uint32_t ai : unitArrays(u)) {
      const ReservedArray& a = arrays[ai];
      for (std::uint32_t l = 0; l < a.standardMips; ++l) chain += copySize(a, l);
    }
    largest = std::max(largest, chain);
  }
  // The ring holds at least two of the largest chains. A chain of 100 MiB asks for 200 MiB and
  // gets the 256 MiB minimum, while 200 MiB gives 400 MiB.
  ringBytes = texture_streamer_local::alignUp(std::max(2 * largest, texture_streamer_local::kRingMinimum), kTileBytes);
  uploadRing = createStreamingBuffer(device, ringBytes, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false);
  void* mapped = nullptr;
  checkStep(uploadRing->Map(0, nullptr, &mapped), "ring map");
  // The mapping stays open until the destructor or the constructor's catch block removes it, so
  // levels can be written without mapping again.
  ringMapped = static_cast<std::uint8_t*>(mapped);
  // 12.
  checkStep(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(setupAllocator.GetAddressOf())),
            "allocator");
  checkStep(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, setupAllocator.Get(), nullptr,
                                      IID_PPV_ARGS(setupList.GetAddressOf())),
            "command list");
  checkStep(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(setupFence.GetAddressOf())), "fence");
  setupEvent = platform::createEvent(false);
  // During set-up this is the write position in the ring: copies append there and uploadBase puts
  // it back to 0.
  stagedBytes = 0;
}

void Streamer::uploadTailsAndPinned() {
  // 13.
  for (Unit& u : units) {
    const UnitArrays unitArrayList = unitArrays(u);
    // 13.1 The packed tail, one tile per mapping call. A tail whose tiles cannot be had stays unmapped
    // and is not counted.
    for (const std::uint32_t ai : unitArrayList) {
      const ReservedArray& a = arrays[ai];
      if (a.packedTiles == 0) continue;
      std::vector<TileRef> tiles;
      if (!ensureTileHeaps(a.packedTiles, true, tiles)) continue;
      ID3D12Resource* chunk = chunkOf(a, u.layer);
      // The packed levels share their tiles, which are addressed through the first packed level;
      // the x coordinate is then the tile's number within the tail.
      const UINT subresource = chunkSubresource(a, u.layer, a.standardMips);
      for (std::uint32_t i = 0; i < tiles.size(); ++i) {
        const D3D12_TILED_RESOURCE_COORDINATE at{i, 0, 0, subresource};
        const D3D12_TILE_REGION_SIZE size{1, FALSE, 0, 0, 0};
        const D3D12_TILE_RANGE_FLAGS flag = D3D12_TILE_RANGE_FLAG_NONE;
        const UINT start = tiles[i].tile;
        const UINT one = 1;
        queue->UpdateTileMappings(chunk, 1, &at, &size, heaps[tiles[i].heap].Get(), 1, &flag, &start, &one,
                                  D3D12_TILE_MAPPING_FLAG_NONE);
      }
      u.tailTiles.insert(u.tailTiles.end(), tiles.begin(), tiles.end());
      baseTiles += tiles.size();
    }
    // 13.2
    if (u.pinned) {
      for (std::uint32_t l = 0; l < u.levelTiles.size(); ++l) {
        for (const std::uint32_t ai : unitArrayList) {
          const ReservedArray& a = arrays[ai];
          if (a.standardMips <= l) continue;
          std::vector<TileRef> tiles;
          if (!ensureTileHeaps(a.tilesPerLevel[l], true, tiles)) continue;
          // The subresource is counted over the whole array, not the chunk. Layer 3 of an array
          // with 12 mips has level 2 at 38, which mapLevelTiles splits back into slice 38 / 12 = 3
          // and level 38 % 12 = 2.
          mapLevelTiles(ai, u.layer * a.mipLevels + l, 0, tiles, false);
          pinnedLevelTiles += tiles.size();
          // Tiles of the first surface array go in before those of the second; arrayPart depends
          // on this order to separate them again.
          u.levelTiles[l].insert(u.levelTiles[l].end(), tiles.begin(), tiles.end());
        }
      }
      u.finestResident = 0;
      counters.pinned += 1;
    }
    // 13.3
    for (const std::uint32_t ai : unitArrayList) {
      const ReservedArray& a = arrays[ai];
      for (std::uint32_t l = u.pinned ? 0 : a.standardMips; l < a.mipLevels; ++l) {
        const std::uint64_t bytes = copySize(a, l);
        // A full ring is submitted and waited for, after which writing restarts at offset 0.
        // Without this the next level would run past the mapped memory.
        if (stagedBytes + bytes > ringBytes) uploadBase();
        copyLevelData(a, u.layer, l, ringMapped + stagedBytes);
        D3D12_TEXTURE_COPY_LOCATION to{chunkOf(a, u.layer), D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
        to.SubresourceIndex = chunkSubresource(a, u.layer, l);
        D3D12_TEXTURE_COPY_LOCATION from{uploadRing.Get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
        from.PlacedFootprint = a.footprints[l];
        from.PlacedFootprint.Offset = stagedBytes;
        // The copy is just recorded here, while the tile mappings above went straight to the
        // queue. They therefore come before the copy when the list is submitted later.
        setupList->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
        stagedBytes += bytes;
      }
    }
    // 13.4
    updateResidencyWord(u);
  }
}

void Streamer::createMapBuffers() {
  // 14.
  std::vector<D3D12_RESOURCE_BARRIER> batch;
  for (const ReservedArray& a : arrays) {
    for (const ComPtr<ID3D12Resource>& chunk : a.chunks)
      batch.push_back(transitionBarrier(chunk.Get(), D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, D3D12_RESOURCE_STATE_COPY_DEST,
                                   D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE));
  }
  // Residency takes one 32-bit word per slot and feedback two, hence 4 and 8 bytes. The product is
  // formed in 64 bits so that it cannot wrap.
  const std::uint64_t words = std::uint64_t{slotCount} * 4;
  const std::uint64_t pairs = std::uint64_t{slotCount} * 8;
  residencyMap = createStreamingBuffer(device, words, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COPY_DEST, false);
  residencyUpload = createStreamingBuffer(device, words, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false);
  feedbackMap = createStreamingBuffer(device, pairs, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COPY_DEST, true);
  feedbackReset = createStreamingBuffer(device, pairs, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false);
  feedbackReadback = createStreamingBuffer(device, pairs, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false);
  void* mapped = nullptr;
  checkStep(feedbackReset->Map(0, nullptr, &mapped), "feedback reset map");
  // Every feedback word starts with all bits set. The filled upload buffer is kept as a member, so
  // the same pattern can be copied again.
  std::memset(mapped, 0xFF, static_cast<std::size_t>(pairs));
  feedbackReset->Unmap(0, nullptr);
  checkStep(residencyUpload->Map(0, nullptr, &mapped), "residency map");
  std::memcpy(mapped, residencyWords.data(), static_cast<std::size_t>(words));
  residencyUpload->Unmap(0, nullptr);
  // Both copies must be recorded before the barriers below, as the targets are still in the copy
  // state.
  setupList->CopyBufferRegion(feedbackMap.Get(), 0, feedbackReset.Get(), 0, pairs);
  setupList->CopyBufferRegion(residencyMap.Get(), 0, residencyUpload.Get(), 0, words);
  batch.push_back(transitionBarrier(feedbackMap.Get(), D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, D3D12_RESOURCE_STATE_COPY_DEST,
                               D3D12_RESOURCE_STATE_UNORDERED_ACCESS));
  batch.push_back(transitionBarrier(residencyMap.Get(), D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, D3D12_RESOURCE_STATE_COPY_DEST,
                               D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE));
  setupList->ResourceBarrier(static_cast<UINT>(batch.size()), batch.data());
  // Submits the barriers, these two copies and whatever tail data is still waiting, then blocks
  // until the GPU is done. The set-up objects can be released after that.
  uploadBase();
}

// Submits the recorded list and waits for it, so the caller can reuse the ring from the start. The
// list is open again on return, ready for more copies.
void Streamer::uploadBase() {
  checkStep(setupList->Close(), "close");
  ID3D12CommandList* lists[] = {setupList.Get()};
  queue->ExecuteCommandLists(1, lists);
  // The value must grow with each submission; with an old value the wait would end at once, before
  // the copies had run.
  ++setupFenceValue;
  checkStep(queue->Signal(setupFence.Get(), setupFenceValue), "signal");
  checkStep(setupFence->SetEventOnCompletion(setupFenceValue, setupEvent), "fence event");
  gpu::waitForFence(device, setupFence.Get(), setupFenceValue, setupEvent, "Texture streaming base upload", stagedBytes);
  // An allocator may be reset just when the GPU has finished its commands, so this follows the
  // wait. The list is then reopened on the emptied allocator.
  checkStep(setupAllocator->Reset(), "allocator reset");
  checkStep(setupList->Reset(setupAllocator.Get(), nullptr), "list reset");
  stagedBytes = 0;
}

// Without force the request is refused when it would exceed the budget: 990 resident tiles plus 16
// do not fit into 1000. Set-up passes force for tails and pinned levels. The counters change just
// when the tiles were obtained.
bool Streamer::ensureTileHeaps(std::uint64_t count, bool force, std::vector<TileRef>& tiles) {
  // 1.
  if (!force && budgetTiles() < residentTiles + count) return false;
  // 2., 3.
  if (!texture_tiles::takeTiles(device, heaps, heapFreeTiles, emptyHeapCandidates, count, tiles,
                                "texture streaming tile heap"))
    return false;
  residentTiles += count;
  peakTiles = std::max(peakTiles, residentTiles);
  return true;
}

// Maps or unmaps a run of tiles within one standard level; tails have no entry in widthInTiles and
// must not be passed. When unmapping, just the number of tiles counts, not which heaps they came
// from.
void Streamer::mapLevelTiles(std::uint32_t arrayIndex, std::uint32_t subresource, std::uint32_t firstTile,
                             const std::vector<TileRef>& tiles, bool unmap) {
  if (tiles.empty()) return;
  const ReservedArray& a = arrays[arrayIndex];
  const std::uint32_t level = subresource % a.mipLevels;
  const std::uint32_t slice = subresource / a.mipLevels;
  ID3D12Resource* chunk = chunkOf(a, slice);
  const UINT inChunk = chunkSubresource(a, slice, level);
  const std::uint32_t w = a.widthInTiles[level];
  if (unmap) {
    // Tiles are numbered row by row: in a level 8 tiles wide, tile 10 lies at x = 2, y = 1.
    // Without a box the region continues in the same order over the row ends.
    const D3D12_TILED_RESOURCE_COORDINATE at{firstTile % w, firstTile / w, 0, inChunk};
    const D3D12_TILE_REGION_SIZE size{static_cast<UINT>(tiles.size()), FALSE, 0, 0, 0};
    const D3D12_TILE_RANGE_FLAGS flag = D3D12_TILE_RANGE_FLAG_NULL;
    const UINT count = static_cast<UINT>(tiles.size());
    queue->UpdateTileMappings(chunk, 1, &at, &size, nullptr, 1, &flag, nullptr, &count, D3D12_TILE_MAPPING_FLAG_NONE);
    return;
  }
  texture_tiles::mapTiles(queue, chunk, inChunk, w, firstTile, tiles, heaps);
}

// Writes one level of one slice in the GPU's row pitch. Its reads stay inside the cache view
// because mapCache has checked the complete chain of each layer in use. The destination needs room
// for copySize bytes.
void Streamer::copyLevelData(const ReservedArray& array, std::uint32_t slice, std::uint32_t level,
                             std::uint8_t* destination) const {
  const texture_bc::LayerEntry& layer = cache.layers[static_cast<std::size_t>(array.cacheArray)][array.slices[slice]];
  const std::uint32_t block = texture_streamer_local::storedBlockBytes(layer.format);
  // The stored levels follow each other without gaps, finest first, so the bytes of all finer
  // levels give this level's offset.
  const std::uint8_t* source = cacheView->data() + layer.dataOffset + texture_streamer_local::storedLevelsBytes(array.width, level, block);
  const std::uint64_t blocks = texture_streamer_local::blocksAcross(array.width, level);
  const std::uint64_t pitch = array.footprints[level].Footprint.RowPitch;
  const bool widen = layer.format != array.requestedFormat && block < texture_streamer_local::storedBlockBytes(array.requestedFormat);
  for (std::uint32_t row = 0; row < array.rowCounts[level]; ++row) {
    std::uint8_t* out = destination + row * pitch;
    const std::uint8_t* in = source + row * blocks * block;
    if (!widen) {
      // Stored rows are tight while the GPU's rows are padded to the pitch, so they are copied one
      // at a time; the padding is left unwritten.
      std::memcpy(out, in, static_cast<std::size_t>(blocks * block));
      continue;
    }
    for (std::uint64_t b = 0; b < blocks; ++b) {
      std::uint8_t* to = out + b * 16;
      // In the BC3 layout the first 8 bytes hold alpha: both end points 255 and all indices 0 make
      // the block opaque. The stored 8-byte colour block follows unchanged.
      to[0] = to[1] = 0xFF;
      std::memset(to + 2, 0, 6);
      std::memcpy(to + 8, in + b * 8, 8);
    }
  }
}

// Ring space for one level. The last row counts with its full pitch, and the sum is rounded up:
// one row of pitch 256 takes 512 bytes.
std::uint64_t Streamer::copySize(const ReservedArray& array, std::uint32_t level) const {
  return texture_streamer_local::alignUp(std::uint64_t{array.footprints[level].Footprint.RowPitch} * array.rowCounts[level], texture_streamer_local::kPlacementAlignment);
}

// The order of the surface pair matters: uploads append the tiles of a level in this order, and
// arrayPart cuts the list accordingly.
Streamer::UnitArrays Streamer::unitArrays(const Unit& unit) const {
  if (unit.kind == 0) return {{0, 0}, 1};
  return {{static_cast<std::uint32_t>(surfaceArrayA), static_cast<std::uint32_t>(surfaceArrayB)}, 2};
}

// Cuts a unit's tile list for one level into the share of one array. If the first surface array
// needs 16 tiles and the second 8, the first gets entries 0-15 and the second 16-23. A level that
// is not standard in the first array belongs to the second entirely.
std::vector<TileRef> Streamer::arrayPart(const Unit& unit, const std::vector<TileRef>& list, std::uint32_t level,
                                         std::uint32_t arrayIndex) const {
  if (unit.kind == 0) return list;
  const ReservedArray& a = arrays[static_cast<std::size_t>(surfaceArrayA)];
  const std::size_t split = level < a.standardMips ? std::min<std::size_t>(a.tilesPerLevel[level], list.size()) : 0;
  if (arrayIndex == static_cast<std::uint32_t>(surfaceArrayA)) return {list.begin(), list.begin() + static_cast<std::ptrdiff_t>(split)};
  return {list.begin() + static_cast<std::ptrdiff_t>(split), list.end()};
}

ID3D12Resource* Streamer::chunkOf(const ReservedArray& array, std::uint32_t slice) const {
  return array.chunks[slice / kChunkSlices].Get();
}

// Subresources are numbered mip first, then slice, and the slice count restarts in each chunk. The
// result is valid just together with the resource that chunkOf returns for the same slice.
std::uint32_t Streamer::chunkSubresource(const ReservedArray& array, std::uint32_t slice, std::uint32_t level) const {
  return level + (slice % kChunkSlices) * array.mipLevels;
}

// Albedo and surface units of a slot share one word: bits 0-3 for albedo, bits 4-7 for surface,
// each limited to 15. Setting surface level 2 in 0x35 gives 0x25. The dirty flag is raised just on
// a real change, which spares needless uploads.
void Streamer::updateResidencyWord(const Unit& unit) {
  if (unit.slot >= slotCount) return;
  const std::uint32_t shift = unit.kind == 0 ? 0 : 4;
  const std::uint32_t nibble = std::min<std::uint32_t>(unit.finestResident, 15);
  std::uint32_t& word = residencyWords[unit.slot];
  const std::uint32_t next = (word & ~(0xFu << shift)) | (nibble << shift);
  if (next != word) {
    word = next;
    residencyDirty = true;
  }
}

double Streamer::msSinceSetup() const {
  return std::chrono::duration<double, std::milli>(platform::steadyNow() - setupStart).count();
}

Streamer::ArrayView Streamer::albedoArray() const {
  // A streamer made from a slot count alone has no arrays, so the view is empty and its resource
  // null; callers have to expect that.
  if (arrays.empty()) return {};
  const ReservedArray& a = arrays[0];
  return {a.resource, a.chunks, a.viewFormat, a.width, a.sliceCount, a.mipLevels};
}

Streamer::ArrayView Streamer::surfaceArray() const {
  // A negative index means that the surface pair was not created, and an empty view is returned.
  // Both arrays are created together, so the two surface views are filled or empty alike.
  if (surfaceArrayA < 0) return {};
  const ReservedArray& a = arrays[static_cast<std::size_t>(surfaceArrayA)];
  return {a.resource, a.chunks, a.viewFormat, a.width, a.sliceCount, a.mipLevels};
}

Streamer::ArrayView Streamer::secondSurfaceArray() const {
  if (surfaceArrayB < 0) return {};
  const ReservedArray& a = arrays[static_cast<std::size_t>(surfaceArrayB)];
  return {a.resource, a.chunks, a.viewFormat, a.width, a.sliceCount, a.mipLevels};
}

}  // namespace texture_streaming
