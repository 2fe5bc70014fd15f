// The texture streamer's background half and heap housekeeping: the worker that copies level data
// from the mapped cache file into the upload ring, the ring's space accounting between the worker and
// the drawing thread, the bounded wait for loads, the compaction that empties a sparsely used tile
// heap into the free tiles of the others, and the release of heaps that stay empty.

#include <algorithm>
#include <bit>

#include "gpu/diagnostics.h"
#include "gpu/fence_wait.h"
#include "platform/clock.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "textures/texture_streamer.h"

namespace texture_streaming {

namespace {
namespace texture_streamer_worker_local {

// Upper limit for waitForLoads, so a stalled worker cannot hold the caller forever.
constexpr std::chrono::seconds kLoadWaitLimit{30};

std::int64_t nanosecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(platform::steadyNow() - start).count();
}


}  // namespace texture_streamer_worker_local
}  // namespace

// --- Worker ------------------------------------------------------------------------------------------

void Streamer::runWorker() {
  for (;;) {
    // 1. - 2.
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(jobMutex);
      // Stopping is tested before the queue, so jobs still queued at that point are not started.
      workReady.wait(lock, [this] { return stopping || !queued.empty(); });
      if (stopping) return;
      job = std::move(queued.front());
      queued.pop_front();
      // Raised under the same lock as the pop, so isIdle cannot see the job in neither place.
      inFlight += 1;
    }
    // 3.
    const Unit& unit = units[job->unit];
    const UnitArrays unitArrayList = unitArrays(unit);
    std::uint64_t total = 0;
    for (std::uint32_t l = job->firstLevel; l <= job->lastLevel; ++l) {
      for (const std::uint32_t ai : unitArrayList) {
        if (arrays[ai].standardMips <= l) continue;
        // The offset is relative to the start of the job for now; it becomes a ring position once
        // space is reserved.
        job->copies.push_back({ai, l, total});
        total += copySize(arrays[ai], l);
      }
    }
    // 4. - 5.
    std::uint64_t p = 0;
    {
      // ringHead and ringTail only grow, and the position in the buffer is their remainder by
      // ringBytes. Their difference is the space in use, so a full ring and an empty one cannot be
      // confused.
      std::unique_lock lock(jobMutex);
      const auto start = platform::steadyNow();
      for (;;) {
        p = ringHead;
        // A job must lie in one piece, so the rest of the ring is skipped when it would cross the
        // end. With 100 bytes, head 170 and total 40, 70 + 40 is too long and p becomes 200. With
        // tail 120, 200 - 120 + 40 = 120 does not fit, and the worker waits until the tail reaches
        // 140.
        if (p % ringBytes + total > ringBytes) p += ringBytes - p % ringBytes;
        if (p - ringTail + total <= ringBytes) break;
        // These two values tell waitForLoads that the worker cannot go on until the tail moves.
        // The notification makes it look at them.
        workerWaitsForRing = true;
        tailAtWait = ringTail;
        progress.notify_all();
        progress.wait(lock);
        workerWaitsForRing = false;
        if (stopping) return;
      }
      // The head moves before the data is written. That reserves the range, so the copying below
      // needs no lock.
      ringHead = p + total;
      starvedNs += texture_streamer_worker_local::nanosecondsSince(start);
    }
    // 6. The cache reads happen here, outside the mutex.
    const auto start = platform::steadyNow();
    const std::uint64_t at = p % ringBytes;
    for (CopyEntry& c : job->copies) {
      copyLevelData(arrays[c.array], unit.layer, c.level, ringMapped + at + c.offset);
      // Now absolute in the ring, as updateResidencyMap puts it straight into the copy footprint.
      c.offset += at;
    }
    loadNs += texture_streamer_worker_local::nanosecondsSince(start);
    // 7.
    job->ringStart = p;
    // Counted without wrapping, like ringHead, because it later becomes ringTail. Skipped bytes
    // before p are given back along with it.
    job->ringEnd = p + total;
    job->bytes = total;
    // 8.
    {
      // Publishing the job and lowering inFlight under one lock keeps isIdle from reporting idle
      // in between.
      std::lock_guard lock(jobMutex);
      finished.push_back(std::move(job));
      inFlight -= 1;
    }
    progress.notify_all();
  }
}

// Returns when the worker has nothing left, when it is stuck on a full ring, or at the deadline.
// Finished loads are not applied here; the caller still has to do that, which in the stuck case is
// also what frees the ring.
void Streamer::waitForLoads() {
  const auto start = platform::steadyNow();
  const auto deadline = std::chrono::steady_clock::now() + texture_streamer_worker_local::kLoadWaitLimit;
  std::unique_lock lock(jobMutex);
  // Comparing the tails sorts out a stale flag: if readFeedback has moved the tail but the worker
  // has not woken yet, the wait goes on.
  progress.wait_until(lock, deadline, [this] {
    return (queued.empty() && inFlight == 0) || (workerWaitsForRing && tailAtWait == ringTail);
  });
  waitNs += texture_streamer_worker_local::nanosecondsSince(start);
}

// --- Compaction --------------------------------------------------------------------------------------

std::uint64_t Streamer::compactHeaps() {
  // 1.
  if (unusedSince.empty() || highQuality || heaps.size() < 2 || !isIdle()) return 0;
  // 2.
  std::uint64_t freeTotal = 0;
  // An empty heap already waiting for release ends the attempt, so compaction does not empty
  // another on top of it.
  for (std::uint32_t h = 0; h < heaps.size(); ++h) {
    if (!heaps[h]) continue;
    if (heapFreeTiles[h].size() == kTilesPerHeap) return 0;
    freeTotal += heapFreeTiles[h].size();
  }
  // A heap's used tiles fit in the others exactly when all free tiles together make up at least
  // one heap.
  if (freeTotal < kTilesPerHeap) return 0;
  // 3.
  std::vector<std::uint64_t> movable(heaps.size(), 0);
  for (const Unit& u : units) {
    if (u.pinned) continue;
    for (std::uint32_t l = u.finestResident; l < standardLevels(u); ++l)
      for (const TileRef& t : u.levelTiles[l]) movable[t.heap] += 1;
  }
  // 4.
  std::int64_t source = -1;
  std::uint64_t fewest = 0;
  for (std::uint32_t h = 0; h < heaps.size(); ++h) {
    if (!heaps[h]) continue;
    const std::uint64_t free = heapFreeTiles[h].size();
    const std::uint64_t used = kTilesPerHeap - free;
    // A heap that also holds tails, pinned levels or other tiles has used above movable and could
    // not be emptied, so it is no source. Among the rest, the one with the fewest tiles to move
    // wins.
    if (used == 0 || used != movable[h] || used > freeTotal - free) continue;
    if (source < 0 || used < fewest) {
      source = h;
      fewest = used;
    }
  }
  if (source < 0) return 0;
  return compactFrom(static_cast<std::uint32_t>(source));
}

// Moves the source heap's tiles in three phases: texels to a scratch buffer, levels mapped to new
// tiles, texels back. All that can fail without losing the device is settled before the first
// phase, so a skipped run leaves units and mappings as they were.
std::uint64_t Streamer::compactFrom(std::uint32_t source) {
  // 5.
  const auto start = platform::steadyNow();
  // Made on first use and kept. A new command list starts open, so it is closed here because
  // executeCompactionList begins with a reset.
  if (!compactAllocator) {
    checkStep(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(compactAllocator.GetAddressOf())),
              "compact allocator");
    checkStep(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, compactAllocator.Get(), nullptr,
                                        IID_PPV_ARGS(compactList.GetAddressOf())),
              "compact list");
    checkStep(compactList->Close(), "compact list close");
    checkStep(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(compactFence.GetAddressOf())), "compact fence");
    compactEvent = platform::createEvent(false);
  }
  // 6.
  std::vector<CompactionMove> moves;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> levels;  // (unit, level) of the moves, each once
  for (std::uint32_t i = 0; i < units.size(); ++i) {
    const Unit& u = units[i];
    if (u.pinned) continue;
    for (std::uint32_t l = u.finestResident; l < standardLevels(u); ++l) {
      const std::vector<TileRef>& list = u.levelTiles[l];
      // A level is moved as a whole if even one of its tiles is in the source heap, because the
      // copies work on full subresources.
      if (std::none_of(list.begin(), list.end(), [source](const TileRef& t) { return t.heap == source; })) continue;
      levels.emplace_back(i, l);
      if (u.kind == 0) {
        moves.push_back({i, l, 0, 0, list.size()});
        continue;
      }
      // The level's list holds the arrays' tiles one after another in unitArrays order; first
      // marks where each share begins.
      std::uint64_t first = 0;
      for (const std::uint32_t ai : unitArrays(u)) {
        if (arrays[ai].standardMips <= l) continue;
        moves.push_back({i, l, ai, first, arrays[ai].tilesPerLevel[l]});
        first += arrays[ai].tilesPerLevel[l];
      }
    }
  }
  if (moves.empty()) return 0;
  // 7.
  std::uint64_t scratchBytes = 0, moved = 0;
  // Sizes add up in move order, the same order in which recordCompactionCopies hands out offsets.
  for (const CompactionMove& m : moves) {
    scratchBytes += copySize(arrays[m.array], m.level);
    moved += m.tileCount;
  }
  // 8.
  std::vector<std::vector<TileRef>> newLists;
  std::vector<TileRef> taken, replaced;
  const char* reason = nullptr;
  std::uint32_t cursor = 0;
  for (const auto& [unitIndex, level] : levels) {
    // A copy, so the unit keeps its real list until the texels have been saved.
    std::vector<TileRef> list = units[unitIndex].levelTiles[level];
    for (TileRef& t : list) {
      if (t.heap != source) continue;
      while (cursor < heaps.size() && (!heaps[cursor] || cursor == source || heapFreeTiles[cursor].empty())) ++cursor;
      if (cursor >= heaps.size()) {
        reason = "no-free-tiles";
        break;
      }
      // Old tiles are only remembered here. They become free after the texels are back, so nothing
      // else can claim them meanwhile.
      replaced.push_back(t);
      t = {cursor, heapFreeTiles[cursor].back()};
      heapFreeTiles[cursor].pop_back();
      taken.push_back(t);
    }
    if (reason) break;
    newLists.push_back(std::move(list));
  }
  // 9.
  ComPtr<ID3D12Resource> scratch;
  if (!reason) {
    const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
    const D3D12_RESOURCE_DESC desc = d3d12::bufferDesc(std::max<std::uint64_t>(scratchBytes, 256));
    const HRESULT hr = device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST,
                                                       nullptr, IID_PPV_ARGS(scratch.GetAddressOf()));
    // A lost device is passed to checkStep as an error. Other failures, such as lack of memory,
    // only skip this run.
    if (hr == DXGI_ERROR_DEVICE_REMOVED || hr == DXGI_ERROR_DEVICE_RESET) checkStep(hr, "compaction buffer");
    if (FAILED(hr)) {
      reason = "no-scratch-buffer";
    } else {
      gpu::setObjectName(scratch.Get(), "texture streaming compaction buffer");
    }
  }
  // 12.
  if (reason) {
    // In reverse order, which restores each free list exactly as it was.
    for (auto t = taken.rbegin(); t != taken.rend(); ++t) heapFreeTiles[t->heap].push_back(t->tile);
    compactSkips += 1;
    // Logs skips 1, 2, 4, 8 and so on, so a lasting shortage does not flood the log.
    if (std::has_single_bit(compactSkips)) {
      platform::writeLogLine("TEXTURE COMPACT skipped heap=" + platform::formatUInt(source) + " reason=" + reason +
                             " tiles=" + platform::formatUInt(moved) + " skips=" + platform::formatUInt(compactSkips));
    }
    return 0;
  }
  // 10.1 - 10.2
  executeCompactionList([&](ID3D12GraphicsCommandList* list) { recordCompactionCopies(list, moves, scratch.Get(), true); });
  // The texels must be in the scratch buffer before the mapping changes, since afterwards the old
  // tiles can no longer be reached through the texture.
  waitForCompaction();
  // 10.3
  for (std::size_t k = 0; k < levels.size(); ++k) units[levels[k].first].levelTiles[levels[k].second] = std::move(newLists[k]);
  // 10.4
  for (const CompactionMove& m : moves) {
    const Unit& u = units[m.unit];
    // This is already the new list, put in place just above.
    const std::vector<TileRef>& list = u.levelTiles[m.level];
    const std::vector<TileRef> part(list.begin() + static_cast<std::ptrdiff_t>(m.firstTile),
                                    list.begin() + static_cast<std::ptrdiff_t>(m.firstTile + m.tileCount));
    mapLevelTiles(m.array, m.level + arrays[m.array].mipLevels * u.layer, 0, part, false);
  }
  // 10.5 - 10.6
  executeCompactionList([&](ID3D12GraphicsCommandList* list) {
    // The textures now sit on different tiles; the barrier comes before the first write through
    // the new mapping.
    D3D12_RESOURCE_BARRIER aliasing{};
    aliasing.Type = D3D12_RESOURCE_BARRIER_TYPE_ALIASING;
    list->ResourceBarrier(1, &aliasing);
    const D3D12_RESOURCE_BARRIER toSource = transitionBarrier(scratch.Get(), D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES,
                                                       D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COPY_SOURCE);
    list->ResourceBarrier(1, &toSource);
    recordCompactionCopies(list, moves, scratch.Get(), false);
  });
  // The scratch buffer is released on return and the old tiles are reused, so the GPU must be done
  // with both.
  waitForCompaction();
  // 10.7 - 10.8 (the resident tile count does not change: every move takes one tile for each it gives back)
  for (const TileRef& t : replaced) heapFreeTiles[t.heap].push_back(t.tile);
  compactedHeaps += 1;
  compactMaxMs = std::max(compactMaxMs, std::chrono::duration<double, std::milli>(platform::steadyNow() - start).count());
  // The source heap is now entirely free. releaseEmptyHeaps finds it by that and lets it go.
  return moved * kTileBytes;
}

// Resetting the allocator requires that the GPU has finished the previous list, so each call must
// be followed by waitForCompaction before the next.
void Streamer::executeCompactionList(const std::function<void(ID3D12GraphicsCommandList*)>& record) {
  checkStep(compactAllocator->Reset(), "compact allocator reset");
  checkStep(compactList->Reset(compactAllocator.Get(), nullptr), "compact list reset");
  record(compactList.Get());
  checkStep(compactList->Close(), "compact close");
  ID3D12CommandList* lists[] = {compactList.Get()};
  queue->ExecuteCommandLists(1, lists);
}

void Streamer::waitForCompaction() {
  // A new value for each wait, so an earlier signal cannot satisfy it.
  compactFenceValue += 1;
  checkStep(queue->Signal(compactFence.Get(), compactFenceValue), "compact signal");
  checkStep(compactFence->SetEventOnCompletion(compactFenceValue, compactEvent), "compact fence event");
  gpu::waitForFence(device, compactFence.Get(), compactFenceValue, compactEvent, "Texture heap compaction", 0);
}

// Used for both directions. Called with the same moves, it arrives at the same offsets, so each
// subresource gets back its own texels. The scratch buffer must already be in the matching copy
// state; each texture subresource returns to the shader-readable state.
void Streamer::recordCompactionCopies(ID3D12GraphicsCommandList* list, const std::vector<CompactionMove>& moves,
                                      ID3D12Resource* scratch, bool save) {
  const D3D12_RESOURCE_STATES copyState = save ? D3D12_RESOURCE_STATE_COPY_SOURCE : D3D12_RESOURCE_STATE_COPY_DEST;
  std::uint64_t offset = 0;
  for (const CompactionMove& m : moves) {
    const ReservedArray& a = arrays[m.array];
    const std::uint32_t slice = units[m.unit].layer;
    ID3D12Resource* chunk = chunkOf(a, slice);
    const UINT sub = chunkSubresource(a, slice, m.level);
    const D3D12_RESOURCE_BARRIER in = transitionBarrier(chunk, sub, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, copyState);
    list->ResourceBarrier(1, &in);
    D3D12_TEXTURE_COPY_LOCATION texture{chunk, D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
    texture.SubresourceIndex = sub;
    D3D12_TEXTURE_COPY_LOCATION buffer{scratch, D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
    buffer.PlacedFootprint = a.footprints[m.level];
    buffer.PlacedFootprint.Offset = offset;
    if (save) {
      list->CopyTextureRegion(&buffer, 0, 0, 0, &texture, nullptr);
    } else {
      list->CopyTextureRegion(&texture, 0, 0, 0, &buffer, nullptr);
    }
    const D3D12_RESOURCE_BARRIER out = transitionBarrier(chunk, sub, copyState, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    list->ResourceBarrier(1, &out);
    offset += copySize(a, m.level);
  }
}

// --- Heap release ------------------------------------------------------------------------------------

void Streamer::releaseEmptyHeaps() {
  // 1.
  for (const std::uint32_t h : emptyHeapCandidates) {
    // Candidates come from the previous call and are tested again, so a heap that received tiles
    // in between stays. This also avoids freeing and recreating a heap that is empty only for a
    // moment.
    if (h < heaps.size() && heaps[h] && heapFreeTiles[h].size() == kTilesPerHeap) {
      // The entry stays as null instead of being erased, because tile references name heaps by
      // index. Its free list is emptied so no tile is handed out from it.
      heaps[h].Reset();
      heapFreeTiles[h].clear();
      releasedHeaps += 1;
    }
  }
  // 2.
  emptyHeapCandidates.clear();
  // 3.
  if (memoryCapBytes == kNoCap && unusedSince.empty()) return;
  // Reached only with a memory cap or while unused layers are tracked; otherwise empty heaps are
  // kept for later loads.
  for (std::uint32_t h = 0; h < heaps.size(); ++h)
    if (heaps[h] && heapFreeTiles[h].size() == kTilesPerHeap) emptyHeapCandidates.push_back(h);
}

}  // namespace texture_streaming
