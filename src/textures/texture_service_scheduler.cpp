// The texture service's scheduler: once per frame, after the feedback was read back, the wanted level of
// every bitmap within a budget of 64 KiB tiles (coarsened by a per-slot bias when the wanted levels do
// not fit), loads of the missing levels, evictions to make room, and the statistics.

#include <algorithm>
#include <queue>
#include <tuple>

#include "platform/text.h"
#include "textures/texture_service_impl.h"

namespace texsvc {
namespace {
namespace texture_service_scheduler_local {

// At 2^48 - 1 tiles the product with the 64 KiB tile size, as stats() forms it, still fits in 64
// bits.
constexpr std::uint64_t kUnlimitedTiles = 0xFFFFFFFFFFFFull;
// evictUnused compares strictly, so a slot last used at tick 100 counts as unused from tick 161
// on.
constexpr std::uint64_t kUnusedTicks = 60;

// Sums the half-open range first..end-1, cut at the end of the tile table. With first at or past
// end the sum is 0, so a slot that wants just its tail adds nothing here; tails are counted apart,
// in tailTileCount.
std::uint64_t levelTiles(const SlotSchedule& r, std::uint32_t first, std::uint32_t end) {
  std::uint64_t n = 0;
  for (std::uint32_t l = first; l < end && l < r.tilesPerLevel.size(); ++l) n += r.tilesPerLevel[l];
  return n;
}

}  // namespace texture_service_scheduler_local
}  // namespace

// Unlimited mode comes before every other setting. A budget of 0 bytes selects a default from the
// adapter memory: 512 MiB for up to 1 GiB, half of the memory above that, so 8 GiB gives 4 GiB or
// 65536 tiles.
std::uint64_t Service::Impl::effectiveBudgetTiles() const {
  if (unlimited) return texture_service_scheduler_local::kUnlimitedTiles;
  std::uint64_t b = budgetBytes;
  if (b == 0) b = options.adapterMemoryBytes <= (1ull << 30) ? 512ull << 20 : options.adapterMemoryBytes / 2;
  if (memoryCapBytes == ~std::uint64_t{0}) return b >> 16;
  // The cap is first raised to the size of the tails, which dropFinestLevel never gives up, and
  // then held below the budget. The shift rounds down to whole tiles.
  return std::min(std::max(memoryCapBytes, tailTileCount * kTileBytes), b) >> 16;
}

// The finer of the current and the previous request counts, so a level asked for in just one of
// them is still honoured. The result lies in 0..standardLevels, where standardLevels means the
// tail alone, or is kNoLevel for an invalid or unrequested slot.
std::uint8_t Service::Impl::wantedLevel(const SlotSchedule& r, std::uint32_t bias) const {
  const std::uint32_t m = std::min(r.requestedNow, r.requestedBefore);
  if (m == kNoLevel || !r.valid) return kNoLevel;
  // High quality takes one level off the request, stopping at 0, and the bias is added afterwards:
  // request 3 with high quality and bias 2 gives level 4.
  std::uint32_t level = bias + (m > params.highQuality ? m - params.highQuality : 0);
  std::uint32_t cap = 0;
  // Counts the halvings until the largest edge fits: 4096 against a limit of 1024 gives 2.
  // Stopping at 31 keeps the shift count within 32 bits.
  const auto smallestShift = [&](std::uint32_t edge) {
    std::uint32_t i = 0;
    while (i < 31 && (r.largestEdge >> i) > edge) ++i;
    return i;
  };
  if (params.maxTextureEdge != 0) cap = smallestShift(params.maxTextureEdge);
  // Unlimited mode lifts the resolution cap but not maxTextureEdge. Where both apply, the coarser
  // level wins.
  if (!params.unlimited && params.resolutionCap != 0) cap = std::max(cap, smallestShift(params.resolutionCap));
  level = std::max(level, std::min<std::uint32_t>(cap, r.standardLevels));
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(level, r.standardLevels));
}

std::uint32_t Service::Impl::scheduledSlots() const {
  return std::min(scheduleEnd, static_cast<std::uint32_t>(schedules.size()));
}

// The demand of the standard levels without the tails, which callers add or subtract themselves. A
// full-resolution slot costs its whole chain whatever was requested, and no bias lowers it.
std::uint64_t Service::Impl::wantedTiles(bool withBias) const {
  std::uint64_t n = 0;
  for (std::uint32_t s = 0; s < scheduledSlots(); ++s) {
    const SlotSchedule& r = schedules[s];
    if (!r.valid) continue;
    if (r.fullResolution) {
      n += texture_service_scheduler_local::levelTiles(r, 0, r.standardLevels);
      continue;
    }
    const std::uint8_t w = wantedLevel(r, withBias ? r.bias : 0);
    if (w != kNoLevel) n += texture_service_scheduler_local::levelTiles(r, w, r.standardLevels);
  }
  return n;
}

void Service::Impl::fitBias() {
  // 1.
  for (std::uint32_t s = 0; s < scheduledSlots(); ++s) schedules[s].bias = 0;
  largestBias = 0;
  if (params.unlimited) return;
  // 2.
  std::uint64_t need = wantedTiles(false);
  // Tails occupy part of the budget whatever the bias, so they come off first; the test keeps the
  // unsigned subtraction from wrapping when they alone exceed it.
  std::uint64_t room = params.budgetTiles > tailTileCount ? params.budgetTiles - tailTileCount : 0;
  if (room >= need) return;
  // 3. The smallest edge at the wanted level first, then the least recently used, then the lowest slot.
  using Entry = std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>;  // (edge, lastUse, slot)
  // std::greater turns the queue into a min-heap, so top() is the smallest tuple and ties fall
  // through to the last use and then the slot.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
  for (std::uint32_t s = 1; s < scheduledSlots(); ++s) {
    const SlotSchedule& r = schedules[s];
    if (!r.valid || r.fullResolution) continue;
    const std::uint8_t w = wantedLevel(r, 0);
    if (w < r.standardLevels) heap.emplace(r.largestEdge >> w, r.lastUse, s);
  }
  // 4.
  while (room < need && !heap.empty()) {
    const std::uint32_t s = std::get<2>(heap.top());
    heap.pop();
    SlotSchedule& r = schedules[s];
    const std::uint8_t w = wantedLevel(r, r.bias);
    if (w >= r.standardLevels) continue;
    need -= std::min<std::uint64_t>(need, r.tilesPerLevel[w]);
    ++r.bias;
    largestBias = std::max<std::uint32_t>(largestBias, r.bias);
    const std::uint8_t next = wantedLevel(r, r.bias);
    // The slot goes back with the edge of its new level, which is no larger than before, so it is
    // often picked again before slots with larger edges. At standardLevels it stays out, as
    // nothing but the tail is left.
    if (next < r.standardLevels) heap.emplace(r.largestEdge >> next, r.lastUse, s);
  }
}

// Takes one level from the fine end, so the resident levels stay one unbroken run down to the
// tail. Without a texture, or with just the tail left, nothing happens.
void Service::Impl::dropFinestLevel(std::uint32_t slot) {
  GpuTex* t = textures[slot].current.get();
  if (!t || t->finestResident >= t->standardLevels) return;
  const std::uint32_t a = t->finestResident;
  std::vector<TileRef>& tiles = t->levelTiles[a];
  if (!tiles.empty()) {
    // Without a box the region is a plain run of tiles from the level's first one, and the NULL
    // range flag unmaps them, so neither a heap nor heap offsets are passed.
    const D3D12_TILED_RESOURCE_COORDINATE at{0, 0, 0, a};
    const D3D12_TILE_REGION_SIZE size{static_cast<UINT>(tiles.size()), FALSE, 0, 0, 0};
    const D3D12_TILE_RANGE_FLAGS flag = D3D12_TILE_RANGE_FLAG_NULL;
    const UINT count = static_cast<UINT>(tiles.size());
    queue->UpdateTileMappings(t->resource.Get(), 1, &at, &size, nullptr, 1, &flag, nullptr, &count,
                              D3D12_TILE_MAPPING_FLAG_NONE);
  }
  // The unmapping is already on the queue when the tiles are handed back, so a later mapping that
  // reuses them comes after it.
  giveBack(tiles);
  t->finestResident = a + 1;
  // The schedule holds its own copy of the finest level. The eviction loops test this copy, so
  // they would not advance if just the texture's field changed.
  schedules[slot].finestResident = static_cast<std::uint8_t>(a + 1);
  // The word holds the finest resident level in bits 0-3, the mip count in bits 4-7 and a set bit
  // 8. With 12 mips and new finest level 3 it is 192 + 256 + 3 = 451.
  setResidency(slot, (std::min(t->mipCount, 15u) << 4) | 256u | std::min(a + 1, 15u));
  ++evictions;
}

// Tries to make n more tiles fit and reports whether they do. Levels dropped on the way stay
// dropped even when the answer is false. Slot numbers start at 1 here, so passing 0 as excluded
// spares no slot.
bool Service::Impl::evictUnused(std::uint64_t n, std::uint32_t excluded) {
  // 1.
  if (fits(n)) return true;
  // 2.
  std::vector<std::uint32_t> unused, overResident;
  for (std::uint32_t s = 1; s < scheduledSlots(); ++s) {
    const SlotSchedule& r = schedules[s];
    // A slot with a load under way is left alone: its job ends just above the present finest
    // level, and dropping that level would open a gap in the chain.
    if (s == excluded || !r.valid || r.fullResolution || r.issuedLevel != kNoLevel || r.finestResident >= r.standardLevels)
      continue;
    const std::uint8_t w = wantedLevel(r, r.bias);
    if (r.lastUse + texture_service_scheduler_local::kUnusedTicks < params.tick || w == kNoLevel) {
      unused.push_back(s);
    } else if (r.finestResident < w) {
      overResident.push_back(s);
    }
  }
  // 3.
  std::stable_sort(unused.begin(), unused.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return schedules[a].lastUse < schedules[b].lastUse; });
  for (const std::uint32_t s : unused) {
    while (schedules[s].finestResident < schedules[s].standardLevels && !fits(n)) dropFinestLevel(s);
    if (fits(n)) return true;
  }
  // 4.
  for (const std::uint32_t s : overResident) {
    // These slots are still in use, so they lose just the levels finer than the biased wanted one,
    // while the unused slots above may go down to the tail.
    const std::uint8_t w = wantedLevel(schedules[s], schedules[s].bias);
    while (schedules[s].finestResident < w && schedules[s].finestResident < schedules[s].standardLevels && !fits(n))
      dropFinestLevel(s);
  }
  // 5.
  return fits(n);
}

void Service::Impl::schedule() {
  // 1.
  params.highQuality = highQuality;
  params.maxTextureEdge = options.maxTextureEdge;
  params.resolutionCap = resolutionCap;
  params.unlimited = unlimited;
  // The budget must be resolved before fitBias runs, which reads it from params together with the
  // quality and cap settings.
  params.budgetTiles = effectiveBudgetTiles();
  params.tick = tick;
  fitBias();
  issuedLoads = 0;
  // 2., 3. The largest gap first; equal gaps by slot.
  std::vector<std::pair<std::uint32_t, std::uint8_t>> candidates;  // (slot, target)
  for (std::uint32_t s = 1; s < scheduledSlots(); ++s) {
    const SlotSchedule& r = schedules[s];
    if (!r.valid || r.issuedLevel != kNoLevel) continue;
    const std::uint8_t target = r.fullResolution ? 0 : wantedLevel(r, r.bias);
    if (target == kNoLevel || target >= r.finestResident) continue;
    candidates.emplace_back(s, target);
  }
  std::stable_sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
    // The gap is the number of missing levels: finest 6 with target 2 gives 4 and goes before
    // finest 5 with target 3. The filter above admits just targets below the finest level, so the
    // gap is positive.
    return schedules[a.first].finestResident - a.second > schedules[b.first].finestResident - b.second;
  });
  // 4.
  for (auto [s, o] : candidates) {
    SlotSchedule& r = schedules[s];
    const std::shared_ptr<GpuTex> t = textures[s].current;
    if (!t) continue;
    const std::uint32_t finest = std::min<std::uint32_t>(t->finestResident, t->standardLevels);
    std::uint32_t first = o;
    // 4.1
    std::uint64_t need = 0, staged = 0;
    for (std::uint32_t l = first; l < finest; ++l) {
      need += t->tilesPerLevel[l];
      staged += t->stagedBytes(l);
    }
    // 4.2
    while (staged > ringBytes && first < finest) {
      // Gives up the finest levels until the rest fits the upload ring at once; the loader would
      // hand back a larger job unstaged.
      need -= t->tilesPerLevel[first];
      staged -= t->stagedBytes(first);
      ++first;
    }
    // 4.3
    while (first < finest) {
      if (fits(need)) break;
      // Eviction is tried for the full need before the load is made coarser, so quality drops just
      // when other slots have nothing more to give.
      if (evictUnused(need, s)) break;
      need -= t->tilesPerLevel[first];
      ++first;
    }
    if (first >= finest) continue;
    // 4.4
    auto job = std::make_shared<Job>();
    job->slot = s;
    job->texture = t;
    job->firstLevel = first;
    job->lastLevel = finest - 1;
    bool complete = true;
    for (std::uint32_t l = first; l < finest && complete; ++l) {
      job->levelTiles.emplace_back();
      complete = allocateTiles(t->tilesPerLevel[l], job->levelTiles.back(), r.fullResolution != 0);
    }
    if (!complete) {
      // A load gets all its tiles or none: those already taken for the finer levels go back, and
      // the slot stays free for a later attempt.
      for (std::vector<TileRef>& level : job->levelTiles) giveBack(level);
      continue;
    }
    // Marking the slot before the job is queued keeps the candidate test and both eviction passes
    // away from it while the load is under way.
    r.issuedLevel = static_cast<std::uint8_t>(first);
    pushJob(std::move(job));
    ++issuedLoads;
  }
  // 5.
  if (tilesHandedOut > params.budgetTiles) {
    // Asking for 0 further tiles evicts until the tiles already handed out fit, as after the
    // budget was lowered.
    evictUnused(0, 0);
    for (std::uint32_t s = 1; s < scheduledSlots() && tilesHandedOut > params.budgetTiles; ++s) {
      SlotSchedule& r = schedules[s];
      if (!r.valid || r.fullResolution || r.issuedLevel != kNoLevel || r.finestResident >= r.standardLevels) continue;
      for (;;) {
        const std::uint8_t w = wantedLevel(r, r.bias);
        if (tilesHandedOut <= params.budgetTiles || r.finestResident >= r.standardLevels) break;
        // A requested slot stops at its wanted level; one without a request has no such floor and
        // can go down to its tail.
        if (w != kNoLevel && r.finestResident >= w) break;
        dropFinestLevel(s);
      }
    }
  }
}

// --- Setters and statistics ------------------------------------------------------------------------

void Service::setBudget(std::uint64_t bytes) { impl_->budgetBytes = bytes; }
// All bits set means no cap; effectiveBudgetTiles then uses the budget alone.
void Service::setMemoryCap(std::uint64_t bytes) { impl_->memoryCapBytes = bytes; }
void Service::setUnlimitedUploads(bool on) { impl_->unlimited = on ? 1 : 0; }
void Service::setHighQuality(bool on) { impl_->highQuality = on ? 1 : 0; }
void Service::setResolutionCap(std::uint32_t edge) { impl_->resolutionCap = edge; }
std::uint64_t Service::effectiveBudgetTiles() const { return impl_->effectiveBudgetTiles(); }
std::uint32_t Service::outstandingRequests() const { return impl_->issuedLoads; }

// The two mutexes are taken one after the other, never together. loaderBusy covers the job that
// the loader has taken from its queue but not yet put on finishedJobs, which neither list would
// show.
bool Service::isIdle() const {
  const Impl& d = *impl_;
  {
    std::lock_guard lock(d.mutex);
    if (!d.decodeQueue.empty() || d.running != 0 || !d.readyList.empty()) return false;
  }
  std::lock_guard lock(d.loaderMutex);
  return d.loaderQueue.empty() && d.finishedJobs.empty() && d.loaderBusy == 0;
}

ServiceStats Service::stats() const {
  const Impl& d = *impl_;
  ServiceStats s;
  {
    std::lock_guard lock(d.mutex);
    // The counter is limited to kMaxBitmaps so that the loop stays within that many slots. Slot 0
    // is no bitmap: a counter of 5 gives 4 bitmaps, in slots 1 to 4.
    const std::uint32_t end = std::min(d.slotCounter.load(), kMaxBitmaps);
    s.bitmaps = end - 1;
    for (std::uint32_t i = 1; i < end; ++i) {
      s.failed += d.slots[i].state == slot_state::failed;
      s.pending += d.slots[i].state == slot_state::pending;
    }
  }
  for (std::uint32_t i = 0; i < d.scheduledSlots(); ++i) s.live += d.schedules[i].valid;
  s.residentBytes = d.tilesHandedOut * kTileBytes;
  for (const ComPtr<ID3D12Heap>& h : d.heaps) s.heapBytes += h ? kTilesPerHeap * kTileBytes : 0;
  s.effectiveBudgetBytes = d.effectiveBudgetTiles() * kTileBytes;
  // Counted without the bias, so this shows the demand before coarsening and may exceed the
  // effective budget.
  s.requestedBytes = (d.wantedTiles(false) + d.tailTileCount) * kTileBytes;
  s.loads = d.loadsDone;
  s.evictions = d.evictions;
  s.cacheHits = d.cacheHits.load();
  s.misses = d.misses.load();
  s.decodes = d.decodes.load();
  s.encodes = d.encodes.load();
  s.writes = d.cacheWrites.load();
  s.bias = d.largestBias;
  s.decodeMs = static_cast<double>(d.decodeNanoseconds.load()) / 1e6;
  s.encodeMs = static_cast<double>(d.encodeNanoseconds.load()) / 1e6;
  s.tailLoads = d.tailLoads;
  s.takeovers = d.takeovers;
  return s;
}

std::string Service::logStats() const {
  const ServiceStats s = stats();
  const auto u = [](std::uint64_t v) { return platform::formatUInt(v); };
  // The shifts round down to whole MiB, so 1.9 MiB is printed as 1; the millisecond values lose
  // their fractions too.
  return "TEXSVC bitmaps=" + u(s.bitmaps) + " live=" + u(s.live) + " failed=" + u(s.failed) + " pending=" + u(s.pending) +
         " resident_mb=" + u(s.residentBytes >> 20) + " heaps_mb=" + u(s.heapBytes >> 20) +
         " requested_mb=" + u(s.requestedBytes >> 20) + " budget_mb=" + u(s.effectiveBudgetBytes >> 20) +
         " bias=" + u(s.bias) + " loads=" + u(s.loads) + " evictions=" + u(s.evictions) +
         " cache_hits=" + u(s.cacheHits) + " misses=" + u(s.misses) + " decodes=" + u(s.decodes) +
         " encodes=" + u(s.encodes) + " writes=" + u(s.writes) +
         " decode_ms=" + u(static_cast<std::uint64_t>(s.decodeMs)) +
         " encode_ms=" + u(static_cast<std::uint64_t>(s.encodeMs)) + " tail_loads=" + u(s.tailLoads) +
         " takeovers=" + u(s.takeovers);
}

}  // namespace texsvc
