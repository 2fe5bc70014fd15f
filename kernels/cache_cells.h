#pragma once

// The places of the world-space caches' cells: a cube of edge minEdge x 2^L (the smallest not below
// the wanted edge) and the dominant axis, with its sign, of the surface normal; hashed to a first cell
// and a key that is never 0. A probe looks at up to kCacheProbes cells from the first.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kernels/bindings.h"
#include "kernels/dispatch_context.h"
#include "kernels/trace_math.h"

namespace kernels::trace {

inline constexpr std::uint32_t kCacheProbes = 8;

struct CellPlace {
  std::uint32_t first = 0;
  std::uint32_t key = 0;
  float edge = 0;
};

inline std::uint32_t mixBits(std::uint32_t h) { return SampleStream::hash(h); }

// The place of a cube of edge minEdge x 2^level (given as edge).
inline CellPlace cellPlaceAt(V3 p, V3 n, float edge, std::uint32_t level, std::uint32_t cellMask) {
  CellPlace c;
  c.edge = edge;
  const auto cube = [&](float v) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(std::clamp(std::floor(v / c.edge), -1.0e9f, 1.0e9f)));
  };
  const float ax = std::abs(n.x), ay = std::abs(n.y), az = std::abs(n.z);
  const std::uint32_t axis = ax >= ay && ax >= az ? (n.x < 0) : ay >= az ? 2 + (n.y < 0) : 4 + (n.z < 0);
  std::uint32_t h = mixBits(cube(p.x) + 0x9e3779b9U);
  h = mixBits(h ^ (cube(p.y) * 0x85ebca6bU));
  h = mixBits(h ^ (cube(p.z) * 0xc2b2ae35U));
  h = mixBits(h ^ (level * 8 + axis));
  c.first = h & cellMask;
  c.key = mixBits(h ^ 0x68e31da4U) | 1u;
  return c;
}

inline CellPlace cellPlace(V3 p, V3 n, float wantedEdge, float minEdge, std::uint32_t cellMask) {
  const float ratio = std::max(wantedEdge, minEdge) / minEdge;
  const int level = std::clamp(static_cast<int>(std::ceil(std::log2(std::isfinite(ratio) ? ratio : 1.0f))), 0, 30);
  return cellPlaceAt(p, n, std::ldexp(minEdge, level), static_cast<std::uint32_t>(level), cellMask);
}

// The cell holding the key among the probed ones; with claim, the first free probed cell is claimed
// when none holds it. keyWord(i) is the index of cell i's key word. kNoCell-like ~0u when none.
template <typename KeyWord>
std::uint32_t probeCell(const AtomicWords& words, const CellPlace& place, std::uint32_t cellMask, bool claim,
                        KeyWord keyWord) {
  std::uint32_t free = ~0u;
  for (std::uint32_t i = 0; i < kCacheProbes; ++i) {
    const std::uint32_t cell = (place.first + i) & cellMask;
    const std::uint32_t key = words.load(keyWord(cell));
    if (key == place.key) return cell;
    if (key == 0 && free == ~0u) free = cell;
  }
  if (!claim || free == ~0u) return ~0u;
  const std::uint32_t before = words.compareExchange(keyWord(free), 0, place.key);
  return before == 0 || before == place.key ? free : ~0u;
}

// A cache pass's view of its buffer (root u0) and constants (b0): false when the buffer is not usable
// or holds fewer than header + cells x recordWords words.
template <typename Constants>
bool cachePass(const DispatchContext& ctx, std::uint32_t headerWords, std::uint32_t recordWords, Constants& c,
               AtomicWords& words, std::uint64_t& cells) {
  c = ctx.constants<Constants>(kCachePassConstantsReg);
  words = ctx.atomics(kCachePassBufferReg);
  if (!words.usable() || ctx.faulted()) return false;
  cells = std::uint64_t{c.cellMask} + 1;
  return cells * recordWords + headerWords <= words.size();
}

// A cache pass's buffer and constants as cachePass finds them, worked out once per dispatch by its
// first group (a pass has a group for every 256 cells, most of which find nothing to do).
template <typename Constants, std::uint32_t HeaderWords, std::uint32_t RecordWords>
struct CachePassViews {
  explicit CachePassViews(const DispatchContext& ctx) : usable(cachePass(ctx, HeaderWords, RecordWords, c, words, cells)) {}
  Constants c{};
  AtomicWords words;
  std::uint64_t cells = 0;
  bool usable;
};

// Writes a word of a buffer that only the calling thread writes in this pass.
inline void putWord(const AtomicWords& words, std::uint64_t i, std::uint32_t v) { words.compareExchange(i, words.load(i), v); }

// The footprint of one trace pixel per unit of distance from the eye.
inline float pixelAngle(const FrameBlock& f) {
  const float h = static_cast<float>(std::max(f.traceHeight, 1u));
  const float a = 2.0f * std::abs(f.tanHalfFov) / h;
  return std::isfinite(a) && a < 1.0f ? a : 1.0f / h;
}

}  // namespace kernels::trace
