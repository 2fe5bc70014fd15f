// The texture streamer's policy, once per drawn frame: the feedback of the previous frame turned into
// wanted levels, the bias fit into the tile budget, evictions, load jobs for the worker, finished loads
// applied (tile mappings, copies from the upload ring, residency words), and the figures the log, the
// renderer and the video-memory accounting read.

#include <algorithm>
#include <cstring>
#include <queue>
#include <tuple>

#include "platform/clock.h"
#include "platform/text.h"
#include "textures/streaming_budget.h"
#include "textures/texture_streamer.h"

namespace texture_streaming {

namespace {
namespace texture_streamer_residency_local {

// 2^48 - 1 tiles. Adding a load's tile count cannot overflow, and with D3D12's 64 KiB tiles the
// byte figure in stats() still fits in 64 bits.
constexpr std::uint64_t kUnlimitedTiles = 0xFFFFFFFFFFFFull;
// Shortest time, in policy steps, before readFeedback moves the current requests into
// requestedBefore.
constexpr std::uint32_t kWindowTicks = 30;
// Steps without a request after which makeRoom may take all of a unit's streamed levels, and
// before which releaseUnusedLayers leaves the unit alone.
constexpr std::uint64_t kUnusedTicks = 60;
// Feedback word of a slot that asked for nothing. readFeedback skips it, so it changes neither the
// requested level nor lastUse.
constexpr std::uint32_t kNoRequest = 0xFFFFFFFFu;


std::string mib(std::uint64_t bytes) { return platform::formatFixed(static_cast<double>(bytes) / 1048576.0, 1); }

}  // namespace texture_streamer_residency_local
}  // namespace

// --- Budget and wanted levels ----------------------------------------------------------------------

std::uint64_t Streamer::budgetTiles() const {
  // A memory cap below the fixed tiles (base plus pinned levels) is raised to them, since
  // streaming cannot evict those. With 1200 fixed tiles and an adapter budget of 4000, a cap worth
  // 1000 tiles gives 1200. The adapter budget still limits the result from above.
  if (unlimited) return texture_streamer_residency_local::kUnlimitedTiles;
  const std::uint64_t budget = streamingBudget(adapterMemoryBytes) / kTileBytes;
  if (memoryCapBytes == kNoCap) return budget;
  const std::uint64_t floor = fixedBytes() / kTileBytes;
  return std::min(budget, std::max(memoryCapBytes, floor * kTileBytes) / kTileBytes);
}

// Level 0 is the finest, so a larger result means less detail. The result is kNoLevel when neither
// window holds a request, and standardLevels(unit) when no streamed level is wanted. Example:
// request 3, detailBoost 1 and bias 2 give 4; with a width of 4096 and maxEdge 1024 the floor is
// 2, so 4 stands.
std::uint32_t Streamer::wantedLevel(const Unit& unit, std::uint32_t bias) const {
  const std::uint32_t levels = standardLevels(unit);
  // The finer request of the two windows wins, so detail does not drop at the moment readFeedback
  // starts a new window.
  const std::uint32_t r = std::min(unit.requestedNow, unit.requestedBefore);
  if (r == kNoLevel) return kNoLevel;
  const std::uint32_t v = (r > detailBoost ? r - detailBoost : 0) + bias;
  std::uint32_t f = mipCap;
  if (maxEdge != 0 && !unlimited && !arrays.empty()) {
    // First level whose width fits maxEdge. The stop at 31 keeps the shift within the 32-bit
    // width.
    std::uint32_t e = 0;
    while (e < 31 && (arrays[0].width >> e) > maxEdge) ++e;
    f = std::max(f, e);
  }
  // The floor is clamped too, so a unit with few levels ends at its own count and not past it.
  f = std::min(f, levels);
  return std::min(std::max(v, f), levels);
}

// A unit's arrays may differ in their number of standard mips, so an array that has no such level
// of its own adds nothing.
std::uint64_t Streamer::levelTileCount(const Unit& unit, std::uint32_t level) const {
  std::uint64_t tiles = 0;
  for (const std::uint32_t ai : unitArrays(unit)) {
    const ReservedArray& a = arrays[ai];
    if (level < a.standardMips) tiles += a.tilesPerLevel[level];
  }
  return tiles;
}

// Tiles needed if each unit held its wanted level and all coarser ones. Pinned units are skipped
// in the loop because pinnedLevelTiles already counts them.
std::uint64_t Streamer::wantedTiles(std::uint32_t bias) const {
  std::uint64_t tiles = baseTiles + pinnedLevelTiles;
  for (const Unit& u : units) {
    const std::uint32_t levels = standardLevels(u);
    if (u.pinned) continue;
    const std::uint32_t w = wantedLevel(u, bias);
    if (w == kNoLevel || w >= levels) continue;
    for (std::uint32_t l = w; l < levels; ++l) tiles += levelTileCount(u, l);
  }
  return tiles;
}

// Raises the bias of single units until the wanted tiles fit the budget. It works on wanted
// levels, not resident ones, and evicts nothing itself: queueLoads and makeRoom read the bias
// afterwards. The total may stay above the budget once no unit has a streamed level left to give
// up.
void Streamer::fitBias() {
  // 1.
  for (Unit& u : units) u.bias = 0;
  maxBias = 0;
  const std::uint64_t budget = budgetTiles();
  std::uint64_t total = wantedTiles(0);
  if (budget >= total) return;
  // 2. Smallest edge first, then least recently requested, then lowest index.
  using Entry = std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>;
  // std::greater makes this a min-heap. A unit put back after a step has the same or a smaller
  // edge, so it is on top again: one unit is coarsened until it wants no streamed level before the
  // next one is touched.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
  const std::uint32_t width = arrays.empty() ? 0 : arrays[0].width;
  for (std::uint32_t i = 0; i < units.size(); ++i) {
    const Unit& u = units[i];
    const std::uint32_t w = wantedLevel(u, 0);
    if (!u.pinned && w < standardLevels(u)) heap.emplace(width >> w, u.lastUse, i);
  }
  // 3. A step that leaves the wanted level where it is (held by the level floor) frees nothing.
  while (budget < total && !heap.empty()) {
    const std::uint32_t i = std::get<2>(heap.top());
    heap.pop();
    Unit& u = units[i];
    // One more bias step gives up exactly level d, so only that level's tiles leave the total.
    // With wanted level 2 and bias going from 0 to 1, the tiles of level 2 are subtracted and
    // level 3 is next.
    const std::uint32_t d = wantedLevel(u, u.bias);
    u.bias += 1;
    maxBias = std::max<std::uint32_t>(maxBias, u.bias);
    const std::uint32_t next = wantedLevel(u, u.bias);
    if (next != d) total -= std::min(levelTileCount(u, d), total);
    if (next < standardLevels(u)) heap.emplace(width >> next, u.lastUse, i);
  }
}

// --- Applying finished loads -------------------------------------------------------------------------

bool Streamer::updateResidencyMap(ID3D12GraphicsCommandList* list, std::uint64_t limit) {
  // 1.
  std::vector<std::shared_ptr<Job>> taken;
  {
    // The first finished job is taken even when it exceeds the limit, or a single large job could
    // block the queue for good. Later jobs must fit in what remains.
    std::lock_guard lock(jobMutex);
    std::uint64_t bytes = 0;
    while (!finished.empty() && (taken.empty() || bytes + finished.front()->bytes <= limit)) {
      bytes += finished.front()->bytes;
      // Only notes how far the ring has been used. The copies recorded below still have to read
      // that space, so readFeedback hands it back to the worker later, through ringTail.
      ringConsumed = finished.front()->ringEnd;
      taken.push_back(std::move(finished.front()));
      finished.pop_front();
    }
  }
  // 2.
  improvedLevels = 0;
  bool improved = false;
  for (const std::shared_ptr<Job>& job : taken) {
    const Unit& u = units[job->unit];
    for (std::uint32_t l = job->firstLevel; l <= job->lastLevel; ++l) {
      const std::vector<TileRef>& tiles = job->levelTiles[l - job->firstLevel];
      for (const std::uint32_t ai : unitArrays(u)) {
        // This level is not among the array's standard mips, so there are no tiles to map for it.
        if (l >= arrays[ai].standardMips) continue;
        // The subresource number is mip + mipLevels * layer: level 2 of layer 3 in an array with
        // 12 mips is 2 + 12 * 3 = 38. The mapping has to exist before the copies of step 3 write
        // into the tiles.
        mapLevelTiles(ai, l + arrays[ai].mipLevels * u.layer, 0, arrayPart(u, tiles, l, ai), false);
      }
    }
  }
  // 3.
  std::vector<D3D12_RESOURCE_BARRIER> before, after;
  // Barriers for all jobs are gathered first so that each direction goes out in one call. Only the
  // copied subresources change state; the rest of the array stays readable by shaders.
  for (const std::shared_ptr<Job>& job : taken) {
    const Unit& u = units[job->unit];
    for (const CopyEntry& c : job->copies) {
      const ReservedArray& a = arrays[c.array];
      ID3D12Resource* chunk = chunkOf(a, u.layer);
      const UINT sub = chunkSubresource(a, u.layer, c.level);
      before.push_back(transitionBarrier(chunk, sub, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COPY_DEST));
      after.push_back(transitionBarrier(chunk, sub, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE));
    }
  }
  if (!before.empty()) {
    // The tiles may have backed another level before. Null for both resources tells D3D12 that any
    // placed or reserved resource may be involved, and it must come before the first write through
    // the new mapping.
    D3D12_RESOURCE_BARRIER aliasing{};
    aliasing.Type = D3D12_RESOURCE_BARRIER_TYPE_ALIASING;
    aliasing.Aliasing = {nullptr, nullptr};
    list->ResourceBarrier(1, &aliasing);
    list->ResourceBarrier(static_cast<UINT>(before.size()), before.data());
    for (const std::shared_ptr<Job>& job : taken) {
      const Unit& u = units[job->unit];
      for (const CopyEntry& c : job->copies) {
        const ReservedArray& a = arrays[c.array];
        D3D12_TEXTURE_COPY_LOCATION to{chunkOf(a, u.layer), D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
        to.SubresourceIndex = chunkSubresource(a, u.layer, c.level);
        D3D12_TEXTURE_COPY_LOCATION from{uploadRing.Get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
        from.PlacedFootprint = a.footprints[c.level];
        // The stored footprint gives format and row layout. Its offset is replaced by the place in
        // the upload ring, which the worker has already made absolute.
        from.PlacedFootprint.Offset = c.offset;
        list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
      }
    }
    list->ResourceBarrier(static_cast<UINT>(after.size()), after.data());
  }
  // 4.
  for (const std::shared_ptr<Job>& job : taken) {
    // From here the unit owns the job's tiles. queueLoads built the job to end at finestResident -
    // 1, so setting finestResident to firstLevel leaves no gap between old and new levels.
    Unit& u = units[job->unit];
    for (std::uint32_t l = job->firstLevel; l <= job->lastLevel; ++l)
      u.levelTiles[l] = std::move(job->levelTiles[l - job->firstLevel]);
    // Levels gained by this load: going from finest level 5 to 2 gives 3.
    const std::uint32_t gained = u.finestResident > job->firstLevel ? u.finestResident - job->firstLevel : 0;
    u.finestResident = job->firstLevel;
    // Clearing issuedLevel lets the unit be evicted, released or loaded again.
    u.issuedLevel = kNoLevel;
    jobSlots[job->unit].reset();
    updateResidencyWord(u);
    counters.loadedBytes += job->bytes;
    counters.loads += 1;
    // Only units requested within the last two ticks count as an improvement. Loads for others are
    // applied all the same but do not affect the return value.
    if (u.lastUse + 2 >= tick) {
      improvedLevels = std::max(improvedLevels, gained);
      improved = true;
    }
  }
  // 5.
  if (residencyDirty) {
    // The whole map is rewritten when any word changed. It is recorded after the texel copies in
    // the same list, so a word naming a finer level arrives after that level's data.
    void* mapped = nullptr;
    checkStep(residencyUpload->Map(0, nullptr, &mapped), "residency map");
    std::memcpy(mapped, residencyWords.data(), residencyWords.size() * 4);
    residencyUpload->Unmap(0, nullptr);
    const D3D12_RESOURCE_BARRIER in = transitionBarrier(residencyMap.Get(), D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES,
                                                 D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COPY_DEST);
    const D3D12_RESOURCE_BARRIER out = transitionBarrier(residencyMap.Get(), D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES,
                                                  D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    list->ResourceBarrier(1, &in);
    list->CopyBufferRegion(residencyMap.Get(), 0, residencyUpload.Get(), 0, std::uint64_t{slotCount} * 4);
    list->ResourceBarrier(1, &out);
    residencyDirty = false;
  }
  return improved;
}

// Saves the feedback for the CPU, then overwrites the map with the reset buffer so the next frame
// starts without old requests. Each slot takes 8 bytes, one albedo word and one surface word. The
// map must be in the unordered access state on entry and is left in it.
void Streamer::recordFeedbackCopy(ID3D12GraphicsCommandList* list) {
  const std::uint64_t bytes = std::uint64_t{slotCount} * 8;
  ID3D12Resource* map = feedbackMap.Get();
  D3D12_RESOURCE_BARRIER uav{};
  uav.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
  uav.UAV.pResource = map;
  // Makes pending shader writes to the map finish before it is copied.
  list->ResourceBarrier(1, &uav);
  const D3D12_RESOURCE_BARRIER toSource = transitionBarrier(map, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES,
                                                     D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
  list->ResourceBarrier(1, &toSource);
  list->CopyBufferRegion(feedbackReadback.Get(), 0, map, 0, bytes);
  const D3D12_RESOURCE_BARRIER toDest = transitionBarrier(map, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES,
                                                   D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_COPY_DEST);
  list->ResourceBarrier(1, &toDest);
  list->CopyBufferRegion(map, 0, feedbackReset.Get(), 0, bytes);
  const D3D12_RESOURCE_BARRIER toAccess = transitionBarrier(map, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES,
                                                     D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  list->ResourceBarrier(1, &toAccess);
}

// --- The policy step ---------------------------------------------------------------------------------

void Streamer::readFeedback(bool read) {
  // 1.
  {
    // Returns the ring space of the loads applied by updateResidencyMap. ringTail is shared with
    // the worker, so it changes only under the mutex.
    std::lock_guard lock(jobMutex);
    ringTail = ringConsumed;
  }
  // Wakes a worker waiting for ring space, which then tests again against the new tail.
  progress.notify_all();
  jobsQueued = 0;
  requestedThisFrame = 0;
  // 2.
  if (read) {
    counters.feedbackReads += 1;
    const D3D12_RANGE range{0, static_cast<SIZE_T>(std::uint64_t{slotCount} * 8)};
    void* mapped = nullptr;
    checkStep(feedbackReadback->Map(0, &range, &mapped), "feedback map");
    const auto* words = static_cast<const std::uint32_t*>(mapped);
    // Keeps the finest level requested in this window. The cap at 254 holds a real request below
    // 255, the largest value of the 8-bit field. A negative unit index means the slot has no unit
    // of that kind.
    const auto take = [this](std::uint32_t word, std::int32_t unitIndex) {
      if (word == texture_streamer_residency_local::kNoRequest || unitIndex < 0) return;
      Unit& u = units[static_cast<std::size_t>(unitIndex)];
      u.requestedNow = static_cast<std::uint8_t>(std::min<std::uint32_t>({word, u.requestedNow, 254}));
      u.lastUse = tick;
    };
    // Slot 0 is passed over, so its words never count as a request.
    for (std::uint32_t s = 1; s < slotCount; ++s) {
      take(words[2 * std::size_t{s}], albedoUnitOfSlot[s]);
      take(words[2 * std::size_t{s} + 1], surfaceUnitOfSlot[s]);
    }
    // An empty written range tells D3D12 that the CPU changed nothing in the buffer.
    const D3D12_RANGE written{0, 0};
    feedbackReadback->Unmap(0, &written);
    // A request therefore lasts between one and two windows. With reads on each tick and a window
    // begun at 100, a request at 110 moves to requestedBefore at 130 and is forgotten at 160.
    // Without reads nothing ages.
    if (tick - windowStart >= texture_streamer_residency_local::kWindowTicks) {
      for (Unit& u : units) {
        u.requestedBefore = u.requestedNow;
        u.requestedNow = kNoLevel;
      }
      windowStart = tick;
    }
    // The bias must be settled first, because queueLoads takes its wanted levels from it.
    fitBias();
    queueLoads();
  }
  // 3.
  if (budgetTiles() < residentTiles) makeRoom(0, -1);
  // 4.
  if (memoryCapBytes != kNoCap && budgetTiles() < residentTiles) {
    // Under a memory cap, levels finer than wanted go, and all streamed levels of units without a
    // request. Wanted levels stay even if the cap is still exceeded.
    for (Unit& u : units) {
      if (u.pinned || u.issuedLevel != kNoLevel) continue;
      const std::uint32_t w = wantedLevel(u, u.bias);
      while (u.finestResident < standardLevels(u) && (w == kNoLevel || u.finestResident < w) &&
             budgetTiles() < residentTiles)
        dropFinestLevel(u);
    }
  }
  // 5.
  if (releaseUnusedLayers() == 0) compactHeaps();
  // Runs after compaction, so a heap emptied in this step can become a candidate at once and be
  // released on the next call.
  releaseEmptyHeaps();
  // 6.
  counters.requestedBytes = wantedTiles(0) * kTileBytes;
  // Advanced last, so all requests read in this step carry the same tick.
  tick += 1;
}

// Turns the gap between wanted and resident levels into jobs, with tiles reserved before a job
// reaches the worker. A unit has at most one job at a time.
void Streamer::queueLoads() {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> candidates;  // unit, wanted level
  for (std::uint32_t i = 0; i < units.size(); ++i) {
    const Unit& u = units[i];
    if (u.pinned || u.issuedLevel != kNoLevel) continue;
    const std::uint32_t w = wantedLevel(u, u.bias);
    if (w != kNoLevel && w < u.finestResident) candidates.emplace_back(i, w);
  }
  // Largest gap first, so the blurriest units get the free tiles. The index breaks ties and keeps
  // the order the same from run to run.
  std::sort(candidates.begin(), candidates.end(), [this](const auto& a, const auto& b) {
    const std::uint32_t gapA = units[a.first].finestResident - a.second;
    const std::uint32_t gapB = units[b.first].finestResident - b.second;
    return gapA != gapB ? gapA > gapB : a.first < b.first;
  });
  for (auto [index, w] : candidates) {
    Unit& u = units[index];
    // Summed from the current finestResident, since making room for an earlier candidate may have
    // dropped levels of this one.
    std::uint64_t need = 0;
    for (std::uint32_t l = w; l < u.finestResident; ++l) need += levelTileCount(u, l);
    // When the full request does not fit, the finest level is given up and the rest tried again.
    // With levels 2, 3 and 4 at 64, 16 and 4 tiles, need goes from 84 to 20 to 4. Evictions made
    // during a refused attempt remain.
    while (w < u.finestResident && !makeRoom(need, index)) {
      need -= levelTileCount(u, w);
      w += 1;
    }
    if (w >= u.finestResident) continue;
    auto job = std::make_shared<Job>();
    job->unit = index;
    job->firstLevel = static_cast<std::uint8_t>(w);
    job->lastLevel = static_cast<std::uint8_t>(u.finestResident - 1);
    bool complete = true;
    std::uint64_t tiles = 0;
    for (std::uint32_t l = w; l < u.finestResident; ++l) {
      job->levelTiles.emplace_back();
      if (!ensureTileHeaps(levelTileCount(u, l), false, job->levelTiles.back())) {
        complete = false;
        break;
      }
      tiles += job->levelTiles.back().size();
    }
    if (!complete) {
      // All or nothing: the lists filled so far, including the one that failed, go back to the
      // free tiles and the unit stays unissued.
      for (std::vector<TileRef>& list : job->levelTiles) freeTiles(list);
      continue;
    }
    // Set before the job is queued. It keeps makeRoom and releaseUnusedLayers away from this unit,
    // whose finestResident must not move until the job is applied.
    u.issuedLevel = static_cast<std::uint8_t>(w);
    jobSlots[index] = job;
    requestedThisFrame += tiles * kTileBytes;
    {
      std::lock_guard lock(jobMutex);
      queued.push_back(std::move(job));
    }
    jobsQueued += 1;
  }
  if (jobsQueued > 0) workReady.notify_all();
}

// Evicts until need more tiles fit and tells whether they do. The requesting unit is never a
// victim; -1 excludes no unit. With a budget of 1000, 990 resident and a need of 20, at least 10
// tiles must go. On false, whatever could be evicted is already gone.
bool Streamer::makeRoom(std::uint64_t need, std::int64_t requestingUnit) {
  const std::uint64_t budget = budgetTiles();
  if (budget >= residentTiles + need) return true;
  std::vector<std::uint32_t> unused, overResident;
  for (std::uint32_t i = 0; i < units.size(); ++i) {
    const Unit& u = units[i];
    // Units with a load under way are skipped: the job ends just below the present finestResident,
    // and dropping a level would leave a hole.
    if (static_cast<std::int64_t>(i) == requestingUnit || u.pinned || u.issuedLevel != kNoLevel ||
        u.finestResident >= standardLevels(u))
      continue;
    const std::uint32_t d = wantedLevel(u, u.bias);
    if (u.lastUse + texture_streamer_residency_local::kUnusedTicks < tick || d == kNoLevel) {
      unused.push_back(i);
    } else if (u.finestResident < d) {
      overResident.push_back(i);
    }
  }
  // Longest unrequested first. The stable sort keeps index order among equals.
  std::stable_sort(unused.begin(), unused.end(),
                   [this](std::uint32_t a, std::uint32_t b) { return units[a].lastUse < units[b].lastUse; });
  for (const std::uint32_t i : unused) {
    Unit& u = units[i];
    while (budget < residentTiles + need && u.finestResident < standardLevels(u)) dropFinestLevel(u);
    if (budget >= residentTiles + need) return true;
  }
  // Units still in use lose only the levels finer than they want, so this pass does not take
  // wanted detail.
  for (const std::uint32_t i : overResident) {
    Unit& u = units[i];
    const std::uint32_t d = wantedLevel(u, u.bias);
    while (budget < residentTiles + need && u.finestResident < d) dropFinestLevel(u);
    if (budget >= residentTiles + need) return true;
  }
  return budget >= residentTiles + need;
}

// The caller must make sure that finestResident is below standardLevels(unit). Dropping from the
// fine end keeps the resident levels one unbroken run down to the coarsest.
void Streamer::dropFinestLevel(Unit& unit) {
  const std::uint32_t l = unit.finestResident;
  std::vector<TileRef>& tiles = unit.levelTiles[l];
  for (const std::uint32_t ai : unitArrays(unit)) {
    if (l >= arrays[ai].standardMips) continue;
    // Uses the tile list to find each array's share, so it has to come before freeTiles empties
    // that list.
    mapLevelTiles(ai, l + arrays[ai].mipLevels * unit.layer, 0, arrayPart(unit, tiles, l, ai), true);
  }
  const std::uint64_t count = tiles.size();
  freeTiles(tiles);
  unit.finestResident = static_cast<std::uint8_t>(l + 1);
  updateResidencyWord(unit);
  counters.evictedBytes += count * kTileBytes;
  counters.evictions += 1;
}

// The tiles must already be counted in residentTiles, or the subtraction would wrap around.
void Streamer::freeTiles(std::vector<TileRef>& tiles) {
  for (const TileRef& t : tiles) heapFreeTiles[t.heap].push_back(t.tile);
  residentTiles -= tiles.size();
  tiles.clear();
}

// --- Unused layers -----------------------------------------------------------------------------------

void Streamer::setUnusedLayers(const std::vector<std::uint8_t>& flags) {
  // An empty list switches the feature off. With unusedSince empty, releaseUnusedLayers and
  // compactHeaps return at once.
  if (flags.empty()) {
    unusedSince.clear();
    return;
  }
  // -1 marks a slot in use. resize fills only new entries, so running times are kept.
  unusedSince.resize(slotCount, -1.0);
  const double now = msSinceSetup();
  for (std::uint32_t s = 0; s < slotCount; ++s) {
    if (s < flags.size() && flags[s] != 0) {
      // The time of the first report stays while the slot remains flagged. One call without the
      // flag, or with a list too short to reach the slot, starts the delay over.
      if (unusedSince[s] < 0.0) unusedSince[s] = now;
    } else {
      unusedSince[s] = -1.0;
    }
  }
}

std::uint64_t Streamer::releaseUnusedLayers() {
  // 1.
  if (unusedSince.empty() || highQuality || unusedDelayMs <= 0.0) return 0;
  // 2.
  const auto start = platform::steadyNow();
  const double now = msSinceSetup();
  std::uint64_t released = 0;
  for (Unit& u : units) {
    // The cap is tested before each level, so the last one may pass it: with a cap of 8 MiB and 6
    // released, a 4 MiB level still goes and the loop ends at 10.
    if (released >= releaseCapBytes) break;
    if (u.pinned || u.issuedLevel != kNoLevel || u.finestResident >= standardLevels(u) || u.slot >= unusedSince.size())
      continue;
    const double since = unusedSince[u.slot];
    // Being flagged is not enough. The delay must have passed and the feedback must have been
    // silent for more than kUnusedTicks, so a layer that is still sampled keeps its levels.
    if (since < 0.0 || now - since < unusedDelayMs || u.lastUse + texture_streamer_residency_local::kUnusedTicks >= tick) continue;
    while (released < releaseCapBytes && u.finestResident < standardLevels(u)) {
      released += u.levelTiles[u.finestResident].size() * kTileBytes;
      dropFinestLevel(u);
    }
  }
  // 3.
  releasedBytes += released;
  if (released > 0)
    releaseMaxMs = std::max(releaseMaxMs, std::chrono::duration<double, std::milli>(platform::steadyNow() - start).count());
  // A result above zero makes readFeedback skip compaction in this step.
  return released;
}

// --- Queries -----------------------------------------------------------------------------------------

bool Streamer::hasFinishedLoads() {
  std::lock_guard lock(jobMutex);
  return !finished.empty();
}

bool Streamer::isIdle() {
  std::lock_guard lock(jobMutex);
  // A job is in exactly one of these three places until updateResidencyMap takes it, so all three
  // are needed.
  return queued.empty() && inFlight == 0 && finished.empty();
}

bool Streamer::pollSettled(double& milliseconds) {
  // Reports true once, the first time no load is outstanding after at least one was applied.
  // Otherwise milliseconds is left untouched.
  if (settled || counters.loads == 0 || !isIdle()) return false;
  settled = true;
  milliseconds = msSinceSetup();
  return true;
}

StreamerStats Streamer::stats() {
  StreamerStats s = counters;
  s.valid = true;
  s.size = arrays.empty() ? 0 : arrays[0].width;
  s.units = static_cast<std::uint32_t>(units.size());
  // Size with every level loaded. Pinned units go through the loop like the others, so
  // pinnedLevelTiles must not be added here.
  std::uint64_t full = baseTiles;
  for (const Unit& u : units) {
    // Levels finer than mipCap are never wanted, so a unit that has reached the cap counts as
    // full.
    if (u.finestResident == 0 || u.finestResident <= mipCap) s.fullUnits += 1;
    for (std::uint32_t l = 0; l < standardLevels(u); ++l) full += levelTileCount(u, l);
  }
  s.budgetBytes = budgetTiles() * kTileBytes;
  s.residentBytes = residentTiles * kTileBytes;
  s.peakBytes = peakTiles * kTileBytes;
  s.baseBytes = baseTiles * kTileBytes;
  s.fullBytes = full * kTileBytes;
  s.heapBytes = heapBytes();
  {
    // The queues are shared with the worker, hence the lock; it is held just for the count.
    std::lock_guard lock(jobMutex);
    s.pending = static_cast<std::uint32_t>(queued.size() + finished.size()) + static_cast<std::uint32_t>(inFlight);
  }
  s.bias = maxBias;
  s.waitMs = static_cast<double>(waitNs.load()) * 1e-6;
  s.loadMs = static_cast<double>(loadNs.load()) * 1e-6;
  s.starvedMs = static_cast<double>(starvedNs.load()) * 1e-6;
  return s;
}

std::string Streamer::logStats() {
  const StreamerStats s = stats();
  return "size=" + platform::formatUInt(s.size) + " units=" + platform::formatUInt(s.units) +
         " pinned=" + platform::formatUInt(s.pinned) + " base_mb=" + texture_streamer_residency_local::mib(s.baseBytes) +
         " resident_mb=" + texture_streamer_residency_local::mib(s.residentBytes) + " requested_mb=" + texture_streamer_residency_local::mib(s.requestedBytes) +
         " full_mb=" + texture_streamer_residency_local::mib(s.fullBytes) + " peak_mb=" + texture_streamer_residency_local::mib(s.peakBytes) + " budget_mb=" + texture_streamer_residency_local::mib(s.budgetBytes) +
         " bias=" + platform::formatUInt(s.bias) + " loads=" + platform::formatUInt(s.loads) +
         " loaded_mb=" + texture_streamer_residency_local::mib(s.loadedBytes) + " evictions=" + platform::formatUInt(s.evictions) +
         " pending=" + platform::formatUInt(s.pending) + " setup_ms=" + platform::formatFixed(s.setupMs, 1) +
         " wait_ms=" + platform::formatFixed(s.waitMs, 1) + " load_ms=" + platform::formatFixed(s.loadMs, 1) +
         " starved_ms=" + platform::formatFixed(s.starvedMs, 1);
}

std::uint64_t Streamer::fixedBytes() const { return (baseTiles + pinnedLevelTiles) * kTileBytes; }

// Released heaps leave a null entry behind, so the entries are counted and not the size of the
// list.
std::uint64_t Streamer::heapBytes() const {
  const auto live = std::count_if(heaps.begin(), heaps.end(), [](const ComPtr<ID3D12Heap>& h) { return h.Get() != nullptr; });
  return static_cast<std::uint64_t>(live) * kTilesPerHeap * kTileBytes;
}

std::uint64_t Streamer::bufferBytes(bool defaultHeap) const {
  if (!device) return 0;
  std::uint64_t bytes = 0;
  for (ID3D12Resource* r : {residencyMap.Get(), residencyUpload.Get(), feedbackMap.Get(), feedbackReset.Get(),
                            feedbackReadback.Get(), uploadRing.Get()}) {
    if (!r) continue;
    D3D12_HEAP_PROPERTIES heap{};
    if (FAILED(r->GetHeapProperties(&heap, nullptr))) continue;
    if ((heap.Type == D3D12_HEAP_TYPE_DEFAULT) != defaultHeap) continue;
    const D3D12_RESOURCE_DESC desc = r->GetDesc();
    // The allocation size includes the alignment D3D12 adds, which the buffer's own width does
    // not.
    bytes += device->GetResourceAllocationInfo(0, 1, &desc).SizeInBytes;
  }
  return bytes;
}

// Counts tiles the units own, packed tails included. Tiles of a job not yet applied still belong
// to the job and are missing here.
void Streamer::memoryTotals(std::uint64_t& albedoBytes, std::uint64_t& surfaceBytes, std::uint32_t* albedoUnits) const {
  std::uint64_t albedo = 0, surface = 0;
  std::uint32_t count = 0;
  for (const Unit& u : units) {
    std::uint64_t tiles = u.tailTiles.size();
    for (const std::vector<TileRef>& list : u.levelTiles) tiles += list.size();
    if (u.kind == 0) {
      albedo += tiles;
      ++count;
    } else {
      surface += tiles;
    }
  }
  albedoBytes = albedo * kTileBytes;
  surfaceBytes = surface * kTileBytes;
  if (albedoUnits) *albedoUnits = count;
}

void Streamer::recentLayerStats(std::uint32_t& largestEdge, std::uint32_t& meanEdge) const {
  largestEdge = meanEdge = 0;
  if (arrays.empty()) return;
  const std::uint32_t width = arrays[0].width;
  std::uint64_t sum = 0, count = 0;
  for (const Unit& u : units) {
    if (u.kind != 0 || u.pinned || u.lastUse + texture_streamer_residency_local::kUnusedTicks < tick) continue;
    // Width 4096 with finest level 2 gives 1024. A unit without streamed levels is taken as 128,
    // or the full width if that is smaller.
    const std::uint32_t edge = u.finestResident < standardLevels(u) ? width >> u.finestResident : std::min(width, 128u);
    largestEdge = std::max(largestEdge, edge);
    sum += edge;
    ++count;
  }
  meanEdge = count ? static_cast<std::uint32_t>(sum / count) : 0;
}

// Counts a slot from the moment it is flagged, before the release delay has passed. Tails are left
// out.
std::uint64_t Streamer::unusedLayerBytes() const {
  std::uint64_t tiles = 0;
  for (const Unit& u : units) {
    if (u.slot >= unusedSince.size() || unusedSince[u.slot] < 0.0) continue;
    for (std::uint32_t l = u.finestResident; l < standardLevels(u); ++l) tiles += u.levelTiles[l].size();
  }
  return tiles * kTileBytes;
}

}  // namespace texture_streaming
