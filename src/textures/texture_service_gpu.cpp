// The texture service's GPU side: one reserved texture per bitmap whose standard levels are backed by
// 64 KiB tiles from 64 MiB heaps, the residency, mean-colour and feedback tables the kernels read and
// write, the upload ring, and the per-frame recording of tail loads, finished loads and table uploads.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "gpu/diagnostics.h"
#include "gpu/fence_wait.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "textures/texture_service_impl.h"

namespace texsvc {
namespace {
namespace texture_service_gpu_local {

// The three tables below hold one entry per slot, so a slot number indexes them directly. A change
// to an entry's size here also changes what the kernels have to read or write.
constexpr std::uint64_t kTableWords = kMaxBitmaps;
constexpr std::uint64_t kResidencyBytes = kTableWords * 4;
constexpr std::uint64_t kMeanBytes = kTableWords * 16;
constexpr std::uint64_t kFeedbackBytes = kTableWords * 4;
constexpr std::uint64_t kMinimumRingBytes = 16ull << 20;
// Direct3D 12 wants the offset of a placed texture footprint to be a multiple of 512, so staged
// levels and the ring's size are rounded to it.
constexpr std::uint64_t kPlacement = 512;
// The largest value of the residency word's low four bits. It means that no level can be sampled,
// which leaves 0 to 14 for real levels.
constexpr std::uint32_t kNoneResident = 15;
// Bit 8, just above the two four-bit fields that hold the finest level and the level count.
constexpr std::uint32_t kMeanKnownBit = 256;
constexpr std::uint32_t kNoBitmapWord = 0x80000000u;
constexpr std::uint32_t kMostRounds = 1000;

// Integer division makes this work for any non-zero step, not just powers of two: 513 with step
// 512 gives 1024 / 512 * 512 = 1024, and 512 stays 512.
std::uint64_t alignUp(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

void check(HRESULT hr, const char* word) {
  if (FAILED(hr)) serviceFailure(word);
}

D3D12_RESOURCE_BARRIER transition(ID3D12Resource* r, D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after,
                                  UINT subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES) {
  D3D12_RESOURCE_BARRIER b{};
  b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  b.Transition = {r, subresource, before, after};
  return b;
}

// The tracked state changes when the barrier is recorded, not when the GPU runs it. Lists must
// therefore be executed in the order they were recorded, or the next "before" state will not
// match. An equal state returns early because a transition needs two different states.
void moveTo(ID3D12GraphicsCommandList* list, ID3D12Resource* r, D3D12_RESOURCE_STATES& state,
            D3D12_RESOURCE_STATES after) {
  if (state == after) return;
  const D3D12_RESOURCE_BARRIER b = transition(r, state, after);
  list->ResourceBarrier(1, &b);
  state = after;
}

ComPtr<ID3D12Resource> createBuffer(ID3D12Device* device, std::uint64_t bytes, D3D12_HEAP_TYPE type,
                                    D3D12_RESOURCE_STATES state, D3D12_RESOURCE_FLAGS flags, const char* name) {
  const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(type);
  const D3D12_RESOURCE_DESC desc = d3d12::bufferDesc(bytes, flags);
  ComPtr<ID3D12Resource> r;
  check(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr, IID_PPV_ARGS(r.GetAddressOf())),
        "buffer");
  gpu::setObjectName(r.Get(), name);
  return r;
}

// Packs the level count into bits 4 to 7, the finest resident level into bits 0 to 3 and the mean
// flag into bit 8. With 11 levels, finest level 4 and a known mean this is 176 + 4 + 256 = 436.
// Service::residencyOf unpacks the same layout, so change both together.
std::uint32_t residencyWord(std::uint32_t mipCount, std::uint32_t finest, bool meanKnown) {
  return (std::min(mipCount, 15u) << 4) | std::min(finest, kNoneResident) | (meanKnown ? kMeanKnownBit : 0u);
}

}  // namespace texture_service_gpu_local
}  // namespace

void serviceFailure(const char* word) { throw std::runtime_error(std::string("texture service: ") + word); }

// With a row pitch of 256 and 3 rows the level holds 768 bytes and takes 1024 in the ring, which
// keeps whatever is staged after it on a valid offset.
std::uint64_t GpuTex::stagedBytes(std::uint32_t level) const {
  return texture_service_gpu_local::alignUp(std::uint64_t{footprints[level].Footprint.RowPitch} * rowCounts[level], texture_service_gpu_local::kPlacement);
}

void Service::Impl::createGpuObjects() {
  // The tables are sized once for the largest number of slots, so later code indexes them by slot
  // without growing them.
  residencyWords.assign(kMaxBitmaps, texture_service_gpu_local::kNoneResident);
  meanColours.assign(kMaxBitmaps, {0.0f, 0.0f, 0.0f, 0.0f});
  textures.resize(kMaxBitmaps);
  schedules.resize(kMaxBitmaps);
  // Without a device the CPU tables still exist, so residencyOf and memoryItems can index them.
  // The GPU entry points test the device themselves and return early.
  if (!device) return;  // the slots alone: nothing is drawn
  // 1.
  D3D12_FEATURE_DATA_D3D12_OPTIONS features{};
  if (FAILED(device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS, &features, sizeof(features))) ||
      features.TiledResourcesTier == D3D12_TILED_RESOURCES_TIER_NOT_SUPPORTED)
    throw std::runtime_error("texture service: no tiled resources on this device");
  // 2.
  ID3D12Device* d = device;
  constexpr auto none = D3D12_RESOURCE_FLAG_NONE;
  residencyBuffer = texture_service_gpu_local::createBuffer(d, texture_service_gpu_local::kResidencyBytes, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COPY_DEST, none,
                                 "texsvc residency");
  residencyUpload = texture_service_gpu_local::createBuffer(d, texture_service_gpu_local::kResidencyBytes, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, none,
                                 "texsvc residency upload");
  meanBuffer = texture_service_gpu_local::createBuffer(d, texture_service_gpu_local::kMeanBytes, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COPY_DEST, none, "texsvc mean");
  meanUpload = texture_service_gpu_local::createBuffer(d, texture_service_gpu_local::kMeanBytes, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, none,
                            "texsvc mean upload");
  feedbackBuffer = texture_service_gpu_local::createBuffer(d, texture_service_gpu_local::kFeedbackBytes, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COPY_DEST,
                                D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS, "texsvc feedback");
  feedbackReset = texture_service_gpu_local::createBuffer(d, texture_service_gpu_local::kFeedbackBytes, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, none,
                               "texsvc feedback reset");
  feedbackReadback = texture_service_gpu_local::createBuffer(d, texture_service_gpu_local::kFeedbackBytes, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, none,
                                  "texsvc feedback readback");
  void* p = nullptr;
  texture_service_gpu_local::check(feedbackReset->Map(0, nullptr, &p), "feedback reset map");
  // Sets each feedback word to 0xFFFFFFFF. readFeedback ignores words of 254 and above, so a word
  // that stays like this counts as no request.
  std::memset(p, 0xFF, texture_service_gpu_local::kFeedbackBytes);
  feedbackReset->Unmap(0, nullptr);
  // 3.
  ringBytes = std::max(texture_service_gpu_local::kMinimumRingBytes, texture_service_gpu_local::alignUp(options.uploadRingBytes, texture_service_gpu_local::kPlacement));
  ring = texture_service_gpu_local::createBuffer(d, ringBytes, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, none, "texsvc upload ring");
  p = nullptr;
  texture_service_gpu_local::check(ring->Map(0, nullptr, &p), "ring map");
  // The ring stays mapped from here on, which Direct3D 12 allows for upload heaps, so staging
  // needs no map call per job.
  ringData = static_cast<std::uint8_t*>(p);
  ringHead = ringFreeUpTo = ringConsumed = 0;
  // 4.
  texture_service_gpu_local::check(d->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(allocator.GetAddressOf())), "allocator");
  texture_service_gpu_local::check(d->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.Get(), nullptr, IID_PPV_ARGS(list.GetAddressOf())),
        "list");
  // A command list is created open. submitAndWait begins with Reset, which needs a closed list.
  texture_service_gpu_local::check(list->Close(), "list");
  texture_service_gpu_local::check(d->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(fence.GetAddressOf())), "fence");
  fenceValue = 0;
  event = platform::createEvent(false);
  // 5.
  residencyWords[0] = texture_service_gpu_local::kNoBitmapWord;
  // Marks both tables as changed so that the first recordTableUploads fills the GPU buffers, whose
  // contents are undefined until then.
  residencyDirty = meanDirty = true;
  feedbackFirstUse = true;
}

// --- Tiles and heaps ------------------------------------------------------------------------------

bool Service::Impl::allocateTiles(std::uint64_t n, std::vector<TileRef>& out, bool force) {
  // 1.
  if (!force && !fits(n)) return false;
  // 2., 3.
  if (!texture_tiles::takeTiles(device, heaps, heapFreeTiles, emptyHeaps, n, out, "texsvc tile heap")) return false;
  // This count is what fits() compares with the budget. Forced allocations are counted as well, so
  // they can push the total past the budget and make later unforced requests fail.
  tilesHandedOut += n;
  return true;
}

// Puts the tiles back on the free lists of their heaps and empties the caller's list, so a second
// call with the same list does nothing. The GPU must be done with the tiles, because the next
// allocation may map them into another texture.
void Service::Impl::giveBack(std::vector<TileRef>& tiles) {
  for (const TileRef& t : tiles) {
    if (t.heap < heapFreeTiles.size()) heapFreeTiles[t.heap].push_back(t.tile);
  }
  // Both numbers are unsigned, so the subtraction is capped to keep the count from wrapping below
  // zero.
  tilesHandedOut -= std::min<std::uint64_t>(tilesHandedOut, tiles.size());
  tiles.clear();
}

// Frees a heap that was entirely free at the previous pass and is entirely free again now. A heap
// that empties in pass 5 is just noted there and released in pass 6 at the earliest, so a short
// dip in use does not destroy a heap that is about to be needed again.
void Service::Impl::releaseEmptyHeaps() {
  for (const std::uint32_t h : emptyHeaps) {
    if (h < heaps.size() && heaps[h] && heapFreeTiles[h].size() == kTilesPerHeap) {
      // The entry stays in the vector as a null pointer. Erasing it would shift the heap numbers
      // stored in the TileRefs that are still in use.
      heaps[h].Reset();
      heapFreeTiles[h].clear();
    }
  }
  emptyHeaps.clear();
  for (std::uint32_t h = 0; h < heaps.size(); ++h)
    if (heaps[h] && heapFreeTiles[h].size() == kTilesPerHeap) emptyHeaps.push_back(h);
}

// Delays the return of a texture's tiles while recorded GPU work may still read them. If retired
// at tick 10 it is due at 11: the readFeedback that runs at tick 10 keeps it and then advances the
// tick, and the following one gives the tiles back.
void Service::Impl::retire(std::shared_ptr<GpuTex> texture) {
  if (texture) deferred.emplace_back(std::move(texture), tick + 1);
}

void Service::Impl::retireDeferred() {
  std::vector<std::pair<std::shared_ptr<GpuTex>, std::uint64_t>> kept;
  for (auto& [texture, due] : deferred) {
    if (due > tick) {
      kept.emplace_back(std::move(texture), due);
      continue;
    }
    for (std::vector<TileRef>& level : texture->levelTiles) giveBack(level);
    // Must come before giveBack, which clears the list whose size is subtracted here.
    tailTileCount -= std::min<std::uint64_t>(tailTileCount, texture->tailTileRefs.size());
    giveBack(texture->tailTileRefs);
  }
  // The entries that were due end up in the local vector and drop their share of the texture on
  // return. A job that still holds the texture keeps the resource alive, but its tiles are already
  // gone.
  deferred.swap(kept);
}

// --- Textures -------------------------------------------------------------------------------------

std::shared_ptr<GpuTex> Service::Impl::createGpuTex(std::shared_ptr<const MipSet> mips) {
  // A count of zero has to be refused here, since the branch without packed mips computes mipCount
  // - 1 and would wrap. The caller treats a null result like a failed tile allocation.
  if (!device || !mips || mips->mipCount == 0) return nullptr;
  auto t = std::make_shared<GpuTex>();
  t->format = mips->identity.format;
  t->width = mips->width;
  t->height = mips->height;
  t->mipCount = mips->mipCount;
  D3D12_RESOURCE_DESC desc = d3d12::texture2DDesc(static_cast<DXGI_FORMAT>(dxgiFormatOf(t->format)), t->width,
                                                  t->height, 1, static_cast<std::uint16_t>(t->mipCount));
  // Reserved resources must be created with this layout. The resource has no memory until
  // recordUploads maps tiles to it.
  desc.Layout = D3D12_TEXTURE_LAYOUT_64KB_UNDEFINED_SWIZZLE;
  if (FAILED(device->CreateReservedResource(&desc, D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                            IID_PPV_ARGS(t->resource.GetAddressOf()))))
    return nullptr;
  gpu::setObjectName(t->resource.Get(), "texsvc bitmap");
  UINT total = 0;
  D3D12_PACKED_MIP_INFO packed{};
  D3D12_TILE_SHAPE shape{};
  UINT count = t->mipCount;
  std::vector<D3D12_SUBRESOURCE_TILING> tilings(t->mipCount);
  device->GetResourceTiling(t->resource.Get(), &total, &packed, &shape, &count, 0, tilings.data());
  const auto tilesOf = [](const D3D12_SUBRESOURCE_TILING& s) {
    return s.WidthInTiles * std::uint32_t{s.HeightInTiles} * std::max<std::uint32_t>(1, s.DepthInTiles);
  };
  // Packed mips are small levels that share tiles and cannot be mapped one by one. If 3 of 11
  // levels are standard, levels 3 to 10 load together as the tail and levels 0 to 2 can be loaded
  // on demand. A texture without packed mips uses its last level as the tail, so a single-level
  // texture has no standard levels at all.
  t->packedMips = packed.NumPackedMips > 0;
  if (t->packedMips) {
    t->standardLevels = std::min<std::uint32_t>(packed.NumStandardMips, t->mipCount);
    t->tailTiles = packed.NumTilesForPackedMips;
  } else {
    // The last level stands in for the tail.
    t->standardLevels = t->mipCount - 1;
    t->tailTiles = tilesOf(tilings[t->mipCount - 1]);
    t->tailWidthInTiles = std::max<std::uint32_t>(1, tilings[t->mipCount - 1].WidthInTiles);
  }
  for (std::uint32_t l = 0; l < t->standardLevels; ++l) {
    t->tilesPerLevel.push_back(tilesOf(tilings[l]));
    t->widthInTiles.push_back(std::max<std::uint32_t>(1, tilings[l].WidthInTiles));
  }
  t->levelTiles.resize(t->standardLevels);
  t->footprints.resize(t->mipCount);
  t->rowCounts.resize(t->mipCount);
  t->rowBytes.resize(t->mipCount);
  // Laid out from offset 0. Pitches, row counts and sizes are used as they are, but recordUploads
  // replaces the offset with the level's place in the ring.
  device->GetCopyableFootprints(&desc, 0, t->mipCount, 0, t->footprints.data(), t->rowCounts.data(), t->rowBytes.data(),
                                nullptr);
  // One past the last level, meaning that nothing is resident yet.
  t->finestResident = t->mipCount;
  t->mips = std::move(mips);
  return t;
}

// Takes the main mutex itself, so the caller must hold neither that one nor the loader's, as the
// two are never held together.
std::uint32_t Service::Impl::residencyWordOf(std::uint32_t slot, const GpuTex& texture) {
  bool known = false;
  {
    std::lock_guard lock(mutex);
    known = slots[slot].meanKnown;
  }
  return texture_service_gpu_local::residencyWord(texture.mipCount, texture.finestResident, known);
}

void Service::Impl::setResidency(std::uint32_t slot, std::uint32_t word) {
  // An unchanged word returns early, which avoids uploading the whole table for nothing.
  if (slot == 0 || slot >= kMaxBitmaps || residencyWords[slot] == word) return;
  residencyWords[slot] = word;
  residencyDirty = true;
}

// Describes a new texture to the scheduler. The last use and the bias of the slot survive, and the
// level requests are left to the caller, which resets them beforehand when a tail lands.
void Service::Impl::rebuildSchedule(std::uint32_t slot, const GpuTex& t, std::uint8_t fullResolution) {
  SlotSchedule& r = schedules[slot];
  r.valid = 1;
  // Grows and never shrinks, because the scheduler's passes stop at this bound and would miss a
  // valid slot beyond it.
  scheduleEnd = std::max(scheduleEnd, slot + 1);
  r.largestEdge = std::max(t.width, t.height);
  r.standardLevels = static_cast<std::uint8_t>(t.standardLevels);
  r.tilesPerLevel = t.tilesPerLevel;
  r.finestResident = static_cast<std::uint8_t>(std::min<std::uint32_t>(t.finestResident, kNoLevel));
  r.fullResolution = fullResolution;
  r.issuedLevel = kNoLevel;
}

void Service::Impl::writeSlotDescriptor(std::uint32_t slot) {
  if (!device || descriptorIncrement == 0 || slot >= kMaxBitmaps) return;
  const D3D12_CPU_DESCRIPTOR_HANDLE at{descriptorBase.ptr + SIZE_T{slot} * descriptorIncrement};
  const GpuTex* t = textures[slot].current.get();
  D3D12_SHADER_RESOURCE_VIEW_DESC view{};
  view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  // Until its tail upload is recorded a texture has nothing to sample, so the slot gets a null
  // view instead. Direct3D 12 defines reads through a null view as zero, but still needs a format
  // and a dimension for it.
  if (t && t->complete) {
    view.Format = static_cast<DXGI_FORMAT>(dxgiFormatOf(t->format));
    // The view covers all levels, including those without tiles. The finest level that may be
    // sampled is carried by the residency word, not by the view.
    view.Texture2D = {0, t->mipCount, 0, 0.0f};
    device->CreateShaderResourceView(t->resource.Get(), &view, at);
  } else {
    view.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    view.Texture2D = {0, 1, 0, 0.0f};
    device->CreateShaderResourceView(nullptr, &view, at);
  }
}

// --- Per frame ------------------------------------------------------------------------------------

void Service::Impl::loadTails() {
  // 1.
  std::vector<std::pair<std::uint32_t, std::shared_ptr<const MipSet>>> taken;
  std::vector<std::filesystem::path> paths;
  {
    // The ready slots are moved out under the lock, and the slow work of creating textures and
    // taking tiles runs after it is released.
    std::lock_guard lock(mutex);
    for (const std::uint32_t slot : readyList) {
      BitmapSlot& s = slots[slot];
      if (!s.inUse || !s.mips) continue;
      // 2. (The decode set the slot's mean colour and full-resolution flag with the mip set.)
      s.meanColour = s.mips->meanColour;
      s.meanKnown = true;
      s.fullResolution = s.identity.use == bitmap_use::albedoAlpha && (s.mips->flags & mip_flags::translucent) != 0;
      paths.push_back(s.sourcePath);
      // Moving the mip set out leaves the slot's pointer empty, so a slot listed twice is skipped
      // the second time. The paths are pushed in the same order because the loop below pairs both
      // lists by index.
      taken.emplace_back(slot, std::move(s.mips));
    }
    readyList.clear();
  }
  for (std::size_t i = 0; i < taken.size(); ++i) {
    auto& [slot, mips] = taken[i];
    meanColours[slot] = mips->meanColour;
    meanDirty = true;
    // A slot with nothing to draw yet gets 256 + 15 = 271: mean colour known, no level resident.
    // If a texture is already current its word stays, and it remains in use until the new tail
    // lands.
    if (!textures[slot].current) setResidency(slot, texture_service_gpu_local::kMeanKnownBit | texture_service_gpu_local::kNoneResident);
    // 3.
    std::shared_ptr<GpuTex> t = createGpuTex(mips);
    // The tail is forced past the budget, because without it the texture cannot be shown at all.
    if (t && allocateTiles(t->tailTiles, t->tailTileRefs, true)) {
      tailTileCount += t->tailTiles;
      // An earlier texture still waiting for its tail is replaced. Its job may be queued or
      // finished already, but recordUploads drops it because the slot's incoming pointer no longer
      // matches.
      retire(std::move(textures[slot].incoming));
      textures[slot].incoming = t;
      auto job = std::make_shared<Job>();
      job->slot = slot;
      job->texture = t;
      job->firstLevel = t->standardLevels;
      job->lastLevel = t->mipCount - 1;
      job->tail = true;
      ++tailLoads;
      pushJob(std::move(job));
      continue;
    }
    // 4.
    std::lock_guard lock(mutex);
    // Reached when either the texture or its tiles could not be made, with the same message for
    // both. recordIssue needs the main mutex held.
    recordIssue(slot, paths[i], "no video memory for the texture tail");
  }
}

// Takes finished jobs up to the byte limit, drops the outdated ones, maps tiles, records the
// copies and then publishes the new levels. Returns the bytes of the jobs it recorded, not of
// those it dropped.
std::uint64_t Service::Impl::recordUploads(ID3D12GraphicsCommandList* cl, std::uint64_t limit) {
  // 1.
  std::vector<std::shared_ptr<Job>> jobs;
  std::uint64_t bytes = 0;
  {
    std::lock_guard lock(loaderMutex);
    while (!finishedJobs.empty()) {
      const std::shared_ptr<Job>& next = finishedJobs.front();
      // The first job is taken whatever its size, so one larger than the limit cannot block the
      // queue. With a limit of 10 MiB and jobs of 6 and 5 MiB, 6 > 10 - 5 stops before the second.
      // Testing the size first keeps the subtraction from wrapping.
      if (!jobs.empty() && (next->stagedBytes > limit || bytes > limit - next->stagedBytes)) break;
      bytes += next->stagedBytes;
      // Dropped jobs move this mark too, so their ring space is freed. The space is not reusable
      // yet: readFeedback or submitAndWait passes the mark on once the copies have run.
      ringConsumed = std::max(ringConsumed, next->ringEnd);
      jobs.push_back(next);
      finishedJobs.pop_front();
    }
  }
  // 2.
  largestStep = 0;
  // 3.
  std::vector<std::shared_ptr<Job>> live;
  for (const std::shared_ptr<Job>& j : jobs) {
    SlotTextures& st = textures[j->slot];
    // A tail must belong to the slot's incoming texture and a standard load to its current one. A
    // job whose texture has been replaced since it was issued fails this test.
    const bool ours = j->tail ? st.incoming == j->texture : st.current == j->texture;
    if (!j->cancelled && ours) {
      live.push_back(j);
      continue;
    }
    // The tiles of a standard load live in the job until it lands, so a dropped job must hand them
    // back. Tail tiles belong to the texture and return when that is retired.
    if (!j->tail) {
      for (std::vector<TileRef>& level : j->levelTiles) giveBack(level);
      // Clears the pending load so that the scheduler does not keep waiting for a level that will
      // not arrive.
      if (st.current == j->texture) schedules[j->slot].issuedLevel = kNoLevel;
    }
  }
  if (live.empty()) return 0;
  // 4.
  for (const std::shared_ptr<Job>& j : live) {
    // Tile mappings are changed on the queue right away, while the copies are merely recorded. The
    // list must therefore be executed afterwards, on this same queue, for the copies to find their
    // memory.
    const GpuTex& t = *j->texture;
    if (!j->tail) {
      for (std::uint32_t l = j->firstLevel; l <= j->lastLevel; ++l)
        texture_tiles::mapTiles(queue, t.resource.Get(), l, t.widthInTiles[l], 0, j->levelTiles[l - j->firstLevel], heaps);
    } else if (t.packedMips) {
      for (std::uint32_t i = 0; i < t.tailTileRefs.size(); ++i) {
        const TileRef& r = t.tailTileRefs[i];
        // Packed tiles are addressed as a row: x counts the tiles and the subresource is the first
        // packed level. They are mapped one at a time because neighbouring tiles may come from
        // different heaps.
        const D3D12_TILED_RESOURCE_COORDINATE at{i, 0, 0, t.standardLevels};
        const D3D12_TILE_REGION_SIZE size{1, FALSE, 0, 0, 0};
        const D3D12_TILE_RANGE_FLAGS flag = D3D12_TILE_RANGE_FLAG_NONE;
        const UINT start = r.tile, one = 1;
        queue->UpdateTileMappings(t.resource.Get(), 1, &at, &size, heaps[r.heap].Get(), 1, &flag, &start, &one,
                                  D3D12_TILE_MAPPING_FLAG_NONE);
      }
    } else {
      texture_tiles::mapTiles(queue, t.resource.Get(), t.mipCount - 1, t.tailWidthInTiles, 0, t.tailTileRefs, heaps);
    }
  }
  // 5.
  std::vector<D3D12_RESOURCE_BARRIER> barriers(1);
  // Both resource pointers stay null, which covers any resource. It is needed because the tiles
  // just mapped may have backed another texture before.
  barriers[0].Type = D3D12_RESOURCE_BARRIER_TYPE_ALIASING;
  for (const std::shared_ptr<Job>& j : live) {
    // A new texture is created in the copy-destination state, so its tail needs no transition
    // before the copy.
    if (j->tail) continue;
    for (std::uint32_t l = j->firstLevel; l <= j->lastLevel; ++l)
      barriers.push_back(texture_service_gpu_local::transition(j->texture->resource.Get(), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE,
                                    D3D12_RESOURCE_STATE_COPY_DEST, l));
  }
  cl->ResourceBarrier(static_cast<UINT>(barriers.size()), barriers.data());
  for (const std::shared_ptr<Job>& j : live) {
    for (const auto& [level, offset] : j->staged) {
      D3D12_TEXTURE_COPY_LOCATION to{};
      to.pResource = j->texture->resource.Get();
      to.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
      to.SubresourceIndex = level;
      D3D12_TEXTURE_COPY_LOCATION from{};
      from.pResource = ring.Get();
      from.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
      from.PlacedFootprint = j->texture->footprints[level];
      // The offset that came with the footprint belongs to a layout starting at zero, whereas the
      // data lies at the offset recorded in the job.
      from.PlacedFootprint.Offset = offset;
      cl->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
    }
  }
  barriers.clear();
  for (const std::shared_ptr<Job>& j : live) {
    ID3D12Resource* r = j->texture->resource.Get();
    if (j->tail) {
      // Moves the whole resource, including standard levels that have no tiles yet. That gives
      // them the state which the first barrier of a later standard load expects.
      barriers.push_back(texture_service_gpu_local::transition(r, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE));
      continue;
    }
    for (std::uint32_t l = j->firstLevel; l <= j->lastLevel; ++l)
      barriers.push_back(texture_service_gpu_local::transition(r, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, l));
  }
  cl->ResourceBarrier(static_cast<UINT>(barriers.size()), barriers.data());
  // 6.
  std::uint64_t recorded = 0;
  for (const std::shared_ptr<Job>& j : live) {
    recorded += j->stagedBytes;
    GpuTex& t = *j->texture;
    SlotTextures& st = textures[j->slot];
    SlotSchedule& r = schedules[j->slot];
    if (j->tail) {
      t.complete = true;
      // The tail begins at the first level after the standard ones, so this is the finest level
      // that holds data.
      t.finestResident = t.standardLevels;
      if (st.current) {
        r.issuedLevel = kNoLevel;
        {
          std::lock_guard lock(loaderMutex);
          // Loads still queued for the outgoing texture would be wasted. They are flagged rather
          // than removed, and the flag is set under the loader's mutex.
          for (const std::shared_ptr<Job>& queued : loaderQueue)
            if (queued->texture == st.current) queued->cancelled = true;
        }
        retire(std::move(st.current));
      }
      st.current = std::move(st.incoming);
      // The old requests were level numbers of the previous texture and mean nothing for one of
      // another size.
      r.requestedNow = r.requestedBefore = kNoLevel;
      // Has to follow the swap above, because the descriptor is built from the slot's current
      // texture.
      writeSlotDescriptor(j->slot);
      std::uint8_t fullResolution = 0;
      {
        std::lock_guard lock(mutex);
        fullResolution = slots[j->slot].fullResolution;
      }
      rebuildSchedule(j->slot, t, fullResolution);
    } else {
      const std::uint32_t before = t.finestResident;
      // The texture takes over the tiles, so that retireDeferred will find them and give them back
      // later.
      for (std::uint32_t l = j->firstLevel; l <= j->lastLevel; ++l)
        t.levelTiles[l] = std::move(j->levelTiles[l - j->firstLevel]);
      // Declares all levels from here down as resident, so the job's range has to reach the level
      // that was finest before.
      t.finestResident = j->firstLevel;
      r.finestResident = static_cast<std::uint8_t>(j->firstLevel);
      r.issuedLevel = kNoLevel;
      ++loadsDone;
      // Counts sharpening just for slots requested within the last two ticks, where it can be
      // visible. Going from level 5 to level 3 is a step of 2, and the largest step is kept.
      if (r.lastUse + 2 >= tick && before > t.finestResident)
        largestStep = std::max(largestStep, before - t.finestResident);
    }
    setResidency(j->slot, residencyWordOf(j->slot, t));
  }
  // 7.
  return recorded;
}

void Service::Impl::recordTableUploads(ID3D12GraphicsCommandList* cl) {
  // Copies the complete table when something in it changed, and leaves the buffer readable by the
  // kernels. The dirty flag is cleared last, so a failed map, which throws, leaves the table
  // marked.
  const auto upload = [&](bool& dirty, ID3D12Resource* staging, ID3D12Resource* target, D3D12_RESOURCE_STATES& state,
                          const void* data, std::uint64_t bytes) {
    if (!dirty) return;
    void* p = nullptr;
    texture_service_gpu_local::check(staging->Map(0, nullptr, &p), "upload map");
    std::memcpy(p, data, bytes);
    staging->Unmap(0, nullptr);
    texture_service_gpu_local::moveTo(cl, target, state, D3D12_RESOURCE_STATE_COPY_DEST);
    cl->CopyBufferRegion(target, 0, staging, 0, bytes);
    texture_service_gpu_local::moveTo(cl, target, state, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    dirty = false;
  };
  upload(residencyDirty, residencyUpload.Get(), residencyBuffer.Get(), residencyState, residencyWords.data(),
         texture_service_gpu_local::kResidencyBytes);
  upload(meanDirty, meanUpload.Get(), meanBuffer.Get(), meanState, meanColours.data(), texture_service_gpu_local::kMeanBytes);
  // Fills the feedback buffer once before the kernels use it. The state it ends in is also what
  // recordFeedbackReadback tests before it copies anything.
  if (feedbackFirstUse) {
    texture_service_gpu_local::moveTo(cl, feedbackBuffer.Get(), feedbackState, D3D12_RESOURCE_STATE_COPY_DEST);
    cl->CopyBufferRegion(feedbackBuffer.Get(), 0, feedbackReset.Get(), 0, texture_service_gpu_local::kFeedbackBytes);
    texture_service_gpu_local::moveTo(cl, feedbackBuffer.Get(), feedbackState, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    feedbackFirstUse = false;
  }
}

// --- The service's frame operations ----------------------------------------------------------------

void Service::readFeedback() {
  Impl& d = *impl_;
  if (!d.device) return;
  {
    std::lock_guard lock(d.loaderMutex);
    d.ringFreeUpTo = d.ringConsumed;
  }
  d.ringSignal.notify_all();
  d.retireDeferred();
  if (d.readbackPending) {
    void* p = nullptr;
    const D3D12_RANGE all{0, texture_service_gpu_local::kFeedbackBytes};
    texture_service_gpu_local::check(d.feedbackReadback->Map(0, &all, &p), "feedback map");
    const auto* words = static_cast<const std::uint32_t*>(p);
    const std::uint32_t end = std::min(d.slotCounter.load(), kMaxBitmaps);
    for (std::uint32_t slot = 1; slot < end; ++slot) {
      SlotSchedule& r = d.schedules[slot];
      if (!r.valid || words[slot] >= 254) continue;
      // The smaller number is the finer level, so the finest request of the window wins: 5 held
      // and 3 read gives 3. With nothing requested the field holds 255, which any accepted word
      // replaces.
      r.requestedNow = static_cast<std::uint8_t>(std::min<std::uint32_t>(r.requestedNow, words[slot]));
      r.lastUse = d.tick;
    }
    // An empty range tells Direct3D that the CPU wrote nothing.
    const D3D12_RANGE nothing{0, 0};
    d.feedbackReadback->Unmap(0, &nothing);
    d.readbackPending = false;
  }
  // Requests are collected over 30 ticks and then become the previous window's. The scheduler thus
  // has a full window to look at while the new one fills.
  if (d.tick - d.windowStart >= 30) {
    for (SlotSchedule& r : d.schedules) {
      r.requestedBefore = r.requestedNow;
      r.requestedNow = kNoLevel;
    }
    d.windowStart = d.tick;
  }
  // The order matters: scheduling sees the requests just read, and heaps are released after it, so
  // one it has taken tiles from is no longer entirely free. The tick advances last, since the
  // steps above compare against the old value.
  d.schedule();
  d.releaseEmptyHeaps();
  ++d.tick;
}

void Service::update(ID3D12GraphicsCommandList* list) {
  Impl& d = *impl_;
  if (!d.device || !list) return;
  // The order lets one list carry everything: the first two calls change the tables, and the last
  // uploads them after the texture copies they describe.
  d.loadTails();
  d.recordUploads(list, d.unlimited ? ~std::uint64_t{0} : d.options.uploadBytesPerFrame);
  d.recordTableUploads(list);
}

void Service::recordFeedbackReadback(ID3D12GraphicsCommandList* list) {
  Impl& d = *impl_;
  // Until recordTableUploads has filled the buffer for the first time it is not in this state, and
  // there is nothing to read back.
  if (!d.device || !list || d.feedbackState != D3D12_RESOURCE_STATE_UNORDERED_ACCESS) return;
  // Makes the kernels' writes complete before the copy reads them.
  D3D12_RESOURCE_BARRIER uav{};
  uav.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
  uav.UAV.pResource = d.feedbackBuffer.Get();
  list->ResourceBarrier(1, &uav);
  texture_service_gpu_local::moveTo(list, d.feedbackBuffer.Get(), d.feedbackState, D3D12_RESOURCE_STATE_COPY_SOURCE);
  list->CopyBufferRegion(d.feedbackReadback.Get(), 0, d.feedbackBuffer.Get(), 0, texture_service_gpu_local::kFeedbackBytes);
  texture_service_gpu_local::moveTo(list, d.feedbackBuffer.Get(), d.feedbackState, D3D12_RESOURCE_STATE_COPY_DEST);
  // Clears the requests for the next frame after they were copied out. Reversing the two copies
  // would lose them.
  list->CopyBufferRegion(d.feedbackBuffer.Get(), 0, d.feedbackReset.Get(), 0, texture_service_gpu_local::kFeedbackBytes);
  texture_service_gpu_local::moveTo(list, d.feedbackBuffer.Get(), d.feedbackState, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  d.readbackPending = true;
}

// Runs decoding, loading and uploading to the end without a frame loop. A slot usually needs
// several rounds: one creates its texture and queues the tail job, a later one records the
// finished copy, and a last one finds nothing left. Returns false when the deadline or the round
// limit is reached first.
bool Service::submitAndWait(std::uint32_t timeoutMs) {
  Impl& d = *impl_;
  if (!d.device) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // 1.
  {
    std::unique_lock lock(d.mutex);
    if (!d.done.wait_until(lock, deadline, [&] { return d.decodeQueue.empty() && d.running == 0; })) return false;
  }
  for (std::uint32_t round = 0; round < texture_service_gpu_local::kMostRounds; ++round) {
    // 2.
    {
      std::unique_lock lock(d.loaderMutex);
      const bool settled = d.ringSignal.wait_until(lock, deadline, [&] {
        // Ends the wait if the loader is idle, or if it is blocked on ring space and nothing was
        // freed since it began waiting. In the second case it cannot go on until this thread
        // records the finished jobs, so waiting longer would hang until the deadline.
        return (d.loaderQueue.empty() && d.loaderBusy == 0) || (d.loaderWaiting && d.ringFreeUpTo == d.waitFreeUpTo);
      });
      if (!settled) return false;
    }
    // 3.
    bool readyEmpty = false;
    {
      // Read under the main mutex and kept in a local, because the next test needs the loader's
      // mutex and the two are not held together.
      std::lock_guard lock(d.mutex);
      readyEmpty = d.readyList.empty();
    }
    {
      std::lock_guard lock(d.loaderMutex);
      if (readyEmpty && d.finishedJobs.empty() && d.loaderBusy == 0 && d.loaderQueue.empty()) return true;
    }
    // 4.
    texture_service_gpu_local::check(d.allocator->Reset(), "allocator reset");
    texture_service_gpu_local::check(d.list->Reset(d.allocator.Get(), nullptr), "list reset");
    d.loadTails();
    d.recordUploads(d.list.Get(), ~std::uint64_t{0});
    d.recordTableUploads(d.list.Get());
    texture_service_gpu_local::check(d.list->Close(), "list close");
    ID3D12CommandList* lists[] = {d.list.Get()};
    d.queue->ExecuteCommandLists(1, lists);
    const std::uint64_t value = ++d.fenceValue;
    texture_service_gpu_local::check(d.queue->Signal(d.fence.Get(), value), "signal");
    if (d.fence->GetCompletedValue() < value) {
      texture_service_gpu_local::check(d.fence->SetEventOnCompletion(value, d.event), "signal");
      gpu::waitForFence(d.device, d.fence.Get(), value, d.event, "Texture service", 0);
    }
    // 5.
    {
      std::lock_guard lock(d.loaderMutex);
      // The fence has passed, so the copies recorded in this round are done and the loader may
      // overwrite their ring space. The notification wakes it if it was waiting for room.
      d.ringFreeUpTo = d.ringConsumed;
    }
    d.ringSignal.notify_all();
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
  return false;
}

// Describes the latest recordUploads pass, which starts again from zero.
std::uint32_t Service::improvedLevels() const { return impl_->largestStep; }

SlotResidency Service::residencyOf(std::uint32_t slot) const {
  if (slot == 0 || slot >= kMaxBitmaps || impl_->residencyWords.empty()) return {};
  const std::uint32_t w = impl_->residencyWords[slot];
  // Reverses residencyWord: 436 gives 436 & 15 = 4 as the finest level, 27 & 15 = 11 as the level
  // count, and a set bit 8 for the mean colour.
  return {w & 15u, (w >> 4) & 15u, (w & texture_service_gpu_local::kMeanKnownBit) != 0};
}

// Items 0 to 5 are tile bytes by bitmap use, 6 is mip data held in memory, 7 is mip data in mapped
// files, and 8 is tiles held by queued loads. The uses are copied under the mutex first; the
// textures belong to the drawing thread, so call it from there.
void Service::memoryItems(std::array<std::uint64_t, 9>& items) const {
  const Impl& d = *impl_;
  items.fill(0);
  if (d.textures.empty()) return;
  std::vector<std::uint8_t> uses;
  {
    std::lock_guard lock(d.mutex);
    const std::uint32_t end = std::min(d.slotCounter.load(), kMaxBitmaps);
    uses.resize(end);
    for (std::uint32_t s = 1; s < end; ++s) uses[s] = d.slots[s].identity.use;
  }
  for (std::uint32_t s = 1; s < uses.size(); ++s) {
    // During a replacement both textures hold tiles, so both are counted.
    for (const GpuTex* t : {d.textures[s].current.get(), d.textures[s].incoming.get()}) {
      if (!t) continue;
      std::uint64_t tiles = t->tailTileRefs.size();
      for (const std::vector<TileRef>& level : t->levelTiles) tiles += level.size();
      if (uses[s] < 6) items[uses[s]] += tiles * kTileBytes;
      if (!t->mips) continue;
      if (t->mips->mapping) {
        items[7] += t->mips->mappedSize;
      } else {
        items[6] += t->mips->ownedBytes.size();
      }
    }
  }
  // Tiles of a queued standard load are not in any texture's lists yet, so they are added from the
  // jobs.
  std::lock_guard lock(d.loaderMutex);
  for (const std::shared_ptr<Job>& j : d.loaderQueue)
    for (const std::vector<TileRef>& level : j->levelTiles) items[8] += level.size() * kTileBytes;
}

}  // namespace texsvc
