/*
 * Keeps a hashed cache of radiance in cells over the scene's surfaces, so that paths can end early
 * on light gathered before. Each frame the begin kernel must run first, writing constants, frame
 * number and magic into the buffer's header, from which the trace's LightCache reads them. During
 * the trace a vertex either ends its path on a mature cell or is remembered, and when the path
 * finishes its later light is added to the remembered cells as fixed-point sums. The resolve
 * kernel then folds those sums into each cell's running mean, clears them and frees stale cells.
 * All of them share one buffer of atomic words.
 */
#include "kernels/trace_light_cache.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "kernels/cache_cells.h"
#include "kernels/kernel_registry.h"

namespace kernels {

namespace trace {

namespace {

constexpr std::uint32_t kHeaderWords = kLightCacheHeaderBytes / 4;
// Words 0 to 11 of the header hold the constants; the kernels below use 12 and 13 as plain
// numbers, so a change must be made in both places.
constexpr std::uint32_t kFrameWord = 12, kMagicWord = 13, kCounterWord = kLightCacheCounterOffset / 4;
// Layout of a cell: the counts word packs samples in its low 16 bits and frames in its high 16,
// the sums take a low and a high word per channel (3 to 8), and the cached mean takes 10 to 12.
// lightCacheResolve uses the same offsets as literals.
constexpr std::uint32_t kKey = 0, kLastFrame = 1, kCounts = 2, kSums = 3, kRecords = 9, kCached = 10;

std::uint64_t cellWord(std::uint32_t cell, std::uint32_t word) {
  // The product is taken in 64 bits, so a large cell index cannot wrap.
  return kHeaderWords + std::uint64_t{cell} * kLightCacheCellWords + word;
}

float asFloat(std::uint32_t w) { return std::bit_cast<float>(w); }

}  // namespace

LightCache::LightCache(const DispatchContext& ctx, const FrameBlock& frame) {
  if (!ctx.variant("lc") || !ctx.bound(kLightCacheReg)) return;
  words_ = ctx.atomics(kLightCacheReg);
  // Without the magic the begin kernel has not set up this buffer, so the header is not read and
  // the cache stays off.
  if (!words_.usable() || words_.size() < kHeaderWords || words_.load(kMagicWord) != kLightCacheMagic) return;
  LightCacheConstants c;
  std::array<std::uint32_t, 12> w;
  for (std::uint32_t i = 0; i < 12; ++i) w[i] = words_.load(i);
  std::memcpy(static_cast<void*>(&c), w.data(), sizeof(c));
  cellMask_ = c.cellMask;
  // The mask is the cell count less one; a buffer too small for that many cells leaves the cache
  // off.
  if ((std::uint64_t{cellMask_} + 1) * kLightCacheCellWords + kHeaderWords > words_.size()) return;
  frame_ = words_.load(kFrameWord);
  minSamples_ = std::max(c.minSamples, 1u);
  capLevel_ = (c.flags >> 8) & 15u;
  scale_ = c.radianceScale;
  clamp_ = c.radianceClamp;
  cellPixels_ = c.cellSize;
  minEdge_ = c.minCellMetres > 0.0f ? c.minCellMetres : 0.005f;
  footprintScale_ = c.footprintScale;
  pixelAngle_ = pixelAngle(frame);
  eye_ = {frame.eye[0], frame.eye[1], frame.eye[2]};
  on_ = std::isfinite(scale_) && scale_ > 0.0f && finite(eye_);
}

// The wanted cell size grows with distance from the eye, so a cell covers a similar number of
// pixels near and far: 8 pixels of 0.001 rad at distance 10 ask for 0.08. The edge is returned
// even when no cell is found, because lightCacheVertex compares the cone with it.
LightCache::Cell LightCache::find(V3 p, V3 normal, bool claim) const {
  Cell c;
  const CellPlace place = cellPlace(p, normal, cellPixels_ * pixelAngle_ * length(p - eye_), minEdge_, cellMask_);
  c.edge = place.edge;
  c.index = probeCell(words_, place, cellMask_, claim, [](std::uint32_t cell) { return cellWord(cell, kKey); });
  return c;
}

// Reads the mean that the resolve pass stored, not the sums of the running frame. The radiance may
// be written even when the result is false, so use it only on true.
bool LightCache::mature(const Cell& c, V3& radiance) const {
  if (c.index == kNoCell || (words_.load(cellWord(c.index, kCounts)) & 0xFFFFu) < minSamples_) return false;
  radiance = {asFloat(words_.load(cellWord(c.index, kCached))), asFloat(words_.load(cellWord(c.index, kCached + 1))),
              asFloat(words_.load(cellWord(c.index, kCached + 2)))};
  if (!finite(radiance)) return false;
  words_.max(cellWord(c.index, kLastFrame), frame_);  // a cell paths end into stays
  return true;
}

void LightCache::add(const Cell& c, V3 radiance) const {
  if (c.index == kNoCell || !finite(radiance)) return;
  const float channels[3] = {radiance.x, radiance.y, radiance.z};
  for (std::uint32_t k = 0; k < 3; ++k) {
    // The clamp applies after scaling, so it is a limit in fixed-point units: with scale 1024, a
    // radiance of 0.5 becomes 512. Negative light counts as 0.
    const float v = std::clamp(channels[k] * scale_, 0.0f, clamp_);
    const auto fixed = static_cast<std::uint32_t>(v + 0.5f);
    const std::uint64_t low = cellWord(c.index, kSums + 2 * k);
    // The carry of the low word goes into the high word: the 64-bit sum does not depend on the order.
    const std::uint32_t before = words_.add(low, fixed);
    // A wrapped sum is smaller than the value before it: 0xFFFFFFF0 + 0x20 leaves 0x10, so one is
    // carried.
    if (before + fixed < before) words_.add(low + 1, 1);
  }
  // One record per call, not per channel; the resolve pass divides all three sums by it.
  words_.add(cellWord(c.index, kRecords), 1);
  words_.max(cellWord(c.index, kLastFrame), frame_);
}

void LightCache::count(LightCacheCounter counter, std::uint32_t n) const {
  if (n) words_.add(kCounterWord + counter, n);
}

// Turns the tally's plain counts into atomic adds in one go, instead of one atomic per path
// vertex.
void LightCacheTally::flush(const LightCache& cache) const {
  cache.count(kEnded, ended);
  cache.count(kMiss, miss);
  cache.count(kWrites, writes);
}

bool lightCacheVertex(const LightCache& cache, LightCachePath& path, V3 p, V3 normal, std::uint32_t bounce, float cone,
                      V3 radiance, V3 throughput, bool record, V3& cached, LightCacheTally& tally) {
  const LightCache::Cell cell = cache.find(p, normal, record);
  // Either test suffices: a bounce at or beyond the cap level, or a cone wider than the scaled
  // cell edge. A value of 0 turns its test off.
  const bool couldEnd = (cache.capLevel() > 0 && bounce >= cache.capLevel()) ||
                        (cache.footprintScale() > 0.0f && cone > cache.footprintScale() * cell.edge);
  if (couldEnd) {
    if (cache.mature(cell, cached)) {
      ++tally.ended;
      return true;
    }
    // The cell could not answer, so the path goes on and may still record this vertex to help fill
    // it.
    ++tally.miss;
  }
  if (record && cell.index != kNoCell && path.count < LightCachePath::kMaxVertices) {
    // Stores the radiance and throughput at this point, so that lightCacheFinish can tell what the
    // path gathered afterwards. Vertices past the limit are not recorded, though the path
    // continues.
    path.vertices[path.count++] = {cell, radiance, throughput};
  }
  return false;
}

void lightCacheFinish(const LightCache& cache, const LightCachePath& path, V3 radiance, LightCacheTally& tally) {
  for (std::uint32_t k = 0; k < path.count; ++k) {
    const LightCachePath::Vertex& v = path.vertices[k];
    // Only light found after the vertex belongs to its cell, and dividing by the throughput there
    // undoes the path's weight: a final 3 with a mark of 1 and throughput 0.5 records (3 - 1) /
    // 0.5 = 4.
    const V3 gathered = radiance - v.mark;
    const V3 t = v.throughput;
    // A channel with zero or NaN throughput would spoil the division, so the whole vertex is
    // dropped.
    if (!(t.x > 0.0f && t.y > 0.0f && t.z > 0.0f)) continue;
    cache.add(v.cell, V3{std::max(gathered.x, 0.0f) / t.x, std::max(gathered.y, 0.0f) / t.y,
                         std::max(gathered.z, 0.0f) / t.z});
    ++tally.writes;
  }
}

}  // namespace trace

namespace {

using namespace trace;

constexpr std::uint32_t kThreads = 256;
constexpr std::uint32_t kHeaderWords = kLightCacheHeaderBytes / 4;

void clearCell(const AtomicWords& words, std::uint64_t first) {
  // Only this thread's group touches the cell in a pass.
  for (std::uint32_t w = 0; w < kLightCacheCellWords; ++w) putWord(words, first + w, 0);
}

void lightCacheBegin(const DispatchContext& ctx, GroupId g) {
  const auto& views = ctx.shared<CachePassViews<LightCacheConstants, kHeaderWords, kLightCacheCellWords>>();
  if (!views.usable) return;
  const LightCacheConstants& c = views.c;
  const AtomicWords& words = views.words;
  const std::uint64_t cells = views.cells;
  // Any mode but 0 clears the cells, each group taking its own 256.
  if (c.mode != 0) {
    for (std::uint32_t t = 0; t < kThreads; ++t) {
      const std::uint64_t cell = std::uint64_t{g.x} * kThreads + t;
      if (cell < cells) clearCell(words, kHeaderWords + cell * kLightCacheCellWords);
    }
  }
  // The header is written by the first group alone.
  if (g.x != 0) return;
  std::array<std::uint32_t, 12> w;
  std::memcpy(w.data(), &c, sizeof(c));
  for (std::uint32_t i = 0; i < 12; ++i) putWord(words, i, w[i]);
  // Mode 2 restarts the frame count at 1; the other modes continue it, so the ages of kept cells
  // stay meaningful.
  putWord(words, 12, c.mode == 2 ? 1u : words.load(12) + 1);
  putWord(words, 13, kLightCacheMagic);
  // The counters start each frame at zero, since the trace and the resolve pass only add to them.
  for (std::uint32_t k = 0; k < 6; ++k) putWord(words, kLightCacheCounterOffset / 4 + k, 0);
}

void lightCacheResolve(const DispatchContext& ctx, GroupId g) {
  const auto& views = ctx.shared<CachePassViews<LightCacheConstants, kHeaderWords, kLightCacheCellWords>>();
  if (!views.usable) return;
  const LightCacheConstants& c = views.c;
  const AtomicWords& words = views.words;
  const std::uint64_t cells = views.cells;
  if (words.load(13) != kLightCacheMagic) return;
  const std::uint32_t frame = words.load(12);
  // The scale the trace wrote with: the begin pass's.
  const float scale = std::bit_cast<float>(words.load(2));
  std::uint32_t updated = 0, occupied = 0, matured = 0;
  const auto put = [&](std::uint64_t i, std::uint32_t v) { putWord(words, i, v); };
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    const std::uint64_t cell = std::uint64_t{g.x} * kThreads + t;
    if (cell >= cells) break;
    const std::uint64_t base = kHeaderWords + cell * kLightCacheCellWords;
    // A key of 0 marks a free cell.
    if (words.load(base) == 0) continue;
    const std::uint32_t records = words.load(base + 9);
    std::uint32_t counts = words.load(base + 2);
    if (records > 0 && scale > 0.0f) {
      float mean[3];
      for (std::uint32_t k = 0; k < 3; ++k) {
        const std::uint64_t sum = words.load(base + 3 + 2 * k) | (std::uint64_t{words.load(base + 4 + 2 * k)} << 32);
        // A sum of 3072 at scale 1024 over 2 records gives 1.5. The division is done in double
        // because the 64-bit sum can exceed float precision.
        mean[k] = static_cast<float>(static_cast<double>(sum) / scale / records);
        // Cleared once read, so that the next frame's sums start from nothing.
        put(base + 3 + 2 * k, 0);
        put(base + 4 + 2 * k, 0);
      }
      put(base + 9, 0);
      // Saturates rather than wrapping, since a count back at 0 would break the rate below.
      const std::uint32_t frames = std::min((counts >> 16) + 1, 65535u);
      const std::uint32_t samples = std::min<std::uint32_t>((counts & 0xFFFFu) + std::min(records, 65535u), std::max(c.maxCount, 1u));
      // A plain average at first, then an exponential one: with an update rate of 0.1, frame 2
      // blends at 0.5, frame 5 at 0.2, and from frame 10 on it stays at 0.1.
      const float rate = std::max(std::clamp(c.updateRate, 0.0f, 1.0f), 1.0f / static_cast<float>(frames));
      for (std::uint32_t k = 0; k < 3; ++k) {
        const float old = std::bit_cast<float>(words.load(base + 10 + k));
        // The first frame, or a cached value that is not finite, takes the new mean outright.
        const float blended = frames == 1 || !std::isfinite(old) ? mean[k] : old + (mean[k] - old) * rate;
        put(base + 10 + k, std::bit_cast<std::uint32_t>(blended));
      }
      counts = (frames << 16) | samples;
      put(base + 2, counts);
      ++updated;
    } else if (frame - words.load(base + 1) > c.staleFrames) {
      // Reached only when nothing was folded in this frame. With staleFrames 30, a cell last used
      // at frame 60 is freed at frame 100; zeroing its key makes it free, and it is not counted as
      // occupied.
      clearCell(words, base);
      continue;
    }
    ++occupied;
    if ((counts & 0xFFFFu) >= std::max(c.minSamples, 1u)) ++matured;
  }
  const std::uint64_t counters = kLightCacheCounterOffset / 4;
  // Each group adds its totals once, rather than touching the shared counters for every cell.
  if (updated) words.add(counters + kUpdate, updated);
  if (occupied) words.add(counters + kCells, occupied);
  if (matured) words.add(counters + kMature, matured);
}

}  // namespace

void addLightCacheKernels(std::vector<KernelInfo>& kernels) {
  // The group size must stay kThreads, because both kernels derive their cell range from g.x *
  // kThreads.
  kernels.push_back({"light-cache-begin", lightCacheBegin, {kThreads, 1, 1}, kBaseOnly});
  kernels.push_back({"light-cache-resolve", lightCacheResolve, {kThreads, 1, 1}, kBaseOnly});
}

}  // namespace kernels
