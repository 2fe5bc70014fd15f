/*
 * Learns, for each cell of surface position and normal, how often each light-sampling strategy
 * finds its light unoccluded, and favours the strategies that do. The begin pass clears the cells
 * and writes the header, which the NeeVisibility constructor checks and reads back. During
 * tracing, choice turns a cell's published shares into probabilities while record counts tries and
 * clear results and marks the cell's group. The resolve pass visits marked groups, publishes new
 * shares and ages the counts. Everything is shared through one buffer of atomic words.
 */
#include "kernels/trace_nee_visibility.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "kernels/cache_cells.h"
#include "kernels/kernel_registry.h"
#include "kernels/trace_constants.h"

namespace kernels {

namespace trace {

namespace {

constexpr std::uint32_t kRecordWords = kNeeVisibilityRecordBytes / 4;
constexpr std::uint32_t kHeaderWords = kNeeVisibilityHeaderRecords * kRecordWords;
constexpr std::uint32_t kMagicWord = 12;
// Record layout: word 0 is nonzero once the cell is claimed, tries start at 1, clear counts at 6,
// shares at 11, and word 15 holds the group mark. The assertion below keeps the shares from
// running into the mark.
constexpr std::uint32_t kTries = 1, kClear = 6, kShare = 11, kStrategySlots = 5, kGroupMark = 15;
// Cells per thread group of the passes, and so per group mark.
constexpr std::uint32_t kThreads = 256;
static_assert(kLightStrategies < kStrategySlots && kShare + kLightStrategies <= kGroupMark);

std::uint64_t recordWord(std::uint32_t cell, std::uint32_t word) {
  return kHeaderWords + std::uint64_t{cell} * kRecordWords + word;
}

}  // namespace

NeeVisibility::NeeVisibility(const DispatchContext& ctx, const FrameBlock& frame, const LightingConstants& lighting) {
  if (!(lighting.optionWord & kOptionNeeVisibility) || !ctx.bound(kNeeVisibilityReg)) return;
  words_ = ctx.atomics(kNeeVisibilityReg);
  if (!words_.usable() || words_.size() < kHeaderWords || words_.load(kMagicWord) != kNeeVisibilityMagic) return;
  std::array<std::uint32_t, 12> w;
  for (std::uint32_t i = 0; i < 12; ++i) w[i] = words_.load(i);
  NeeVisibilityConstants c;
  std::memcpy(static_cast<void*>(&c), w.data(), sizeof(c));
  cellMask_ = c.cellMask;
  // Widened to 64 bits so that a mask of all ones cannot wrap the cell count to 0.
  if ((std::uint64_t{cellMask_} + 1) * kRecordWords + kHeaderWords > words_.size()) return;
  lane_ = (c.flags & 4u) != 0;
  mask_ = c.mask & 31u;
  cellPixels_ = c.cellSize;
  minEdge_ = c.minCellMetres > 0.0f ? c.minCellMetres : 0.01f;
  pmin_ = std::clamp(c.pmin, 0.01f, 1.0f);
  pixelAngle_ = pixelAngle(frame);
  eye_ = {frame.eye[0], frame.eye[1], frame.eye[2]};
  // The clamp above lets a NaN pmin through, so it is caught here.
  on_ = finite(eye_) && std::isfinite(pmin_);
}

std::uint32_t NeeVisibility::cell(V3 p, V3 normal, bool claim) const {
  // The requested width grows with distance from the eye: 8 pixels of 0.001 radians at distance 10
  // make 0.08.
  const CellPlace place = cellPlace(p, normal, cellPixels_ * pixelAngle_ * length(p - eye_), minEdge_, cellMask_);
  return probeCell(words_, place, cellMask_, claim, [](std::uint32_t cell) { return recordWord(cell, 0); });
}

StrategyChoice NeeVisibility::choice(std::uint32_t cell, const LightSampler& lights) const {
  StrategyChoice q = lights.uniformChoice();
  if (cell == ~0u) return q;
  float sum = 0.0f;
  for (std::uint32_t k = 0; k < kLightStrategies; ++k) {
    if (!(q[k] > 0.0f)) continue;
    const std::uint32_t published = words_.load(recordWord(cell, kShare + k));
    // Unpublished or masked-out strategies count as 1. With two strategies, a share of 0.25 beside
    // an unpublished one gives 0.2 and 0.8. The floor pmin_ keeps a strategy that was blocked so
    // far in play, so its light can still be found.
    q[k] = (mask_ >> k & 1u) && published != 0 ? std::max(pmin_, std::bit_cast<float>(published)) : 1.0f;
    sum += q[k];
  }
  if (!(sum > 0.0f)) return lights.uniformChoice();
  for (float& v : q) v /= sum;
  return q;
}

void NeeVisibility::record(std::uint32_t cell, std::uint32_t strategy, bool unoccluded) const {
  if (cell == ~0u || strategy >= kLightStrategies) return;
  words_.add(recordWord(cell, kTries + strategy), 1);
  if (unoccluded) words_.add(recordWord(cell, kClear + strategy), 1);
  // The group's mark, written only while clear (a read of a set mark leaves its line shared).
  const std::uint64_t mark = recordWord(cell & ~(kThreads - 1), kGroupMark);
  if (words_.load(mark) == 0) words_.bitOr(mark, 1);
}

}  // namespace trace

namespace {

using namespace trace;

void neeVisibilityBegin(const DispatchContext& ctx, GroupId g) {
  const auto& views = ctx.shared<CachePassViews<NeeVisibilityConstants, kHeaderWords, kRecordWords>>();
  if (!views.usable) return;
  const NeeVisibilityConstants& c = views.c;
  const AtomicWords& words = views.words;
  const std::uint64_t cells = views.cells;
  const auto put = [&](std::uint64_t i, std::uint32_t v) { putWord(words, i, v); };
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    const std::uint64_t cell = std::uint64_t{g.x} * kThreads + t;
    if (cell >= cells) break;
    for (std::uint32_t w = 0; w < kRecordWords; ++w) {
      // Words that are already zero are not written again.
      if (words.load(kHeaderWords + cell * kRecordWords + w) != 0) put(kHeaderWords + cell * kRecordWords + w, 0);
    }
  }
  if (g.x != 0) return;
  std::array<std::uint32_t, 12> w;
  std::memcpy(w.data(), &c, sizeof(c));
  for (std::uint32_t i = 0; i < 12; ++i) put(i, w[i]);
  // Written after the constants, since the constructor takes this word as the sign that a header
  // is present.
  put(kMagicWord, kNeeVisibilityMagic);
}

void neeVisibilityResolve(const DispatchContext& ctx, GroupId g) {
  const auto& views = ctx.shared<CachePassViews<NeeVisibilityConstants, kHeaderWords, kRecordWords>>();
  if (!views.usable) return;
  const NeeVisibilityConstants& c = views.c;
  const AtomicWords& words = views.words;
  const std::uint64_t cells = views.cells;
  const auto put = [&](std::uint64_t i, std::uint32_t v) { putWord(words, i, v); };
  const std::uint32_t minTries = std::max(c.minTries, 1u), limit = std::max(c.tryLimit, 2u);
  const std::uint64_t first = std::uint64_t{g.x} * kThreads;
  if (first >= cells) return;
  const std::uint64_t mark = kHeaderWords + first * kRecordWords + kGroupMark;
  if (words.load(mark) == 0) return;
  bool beyondLimit = false;
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    const std::uint64_t cell = first + t;
    if (cell >= cells) break;
    const std::uint64_t base = kHeaderWords + cell * kRecordWords;
    if (words.load(base) == 0) continue;
    for (std::uint32_t k = 0; k < kLightStrategies; ++k) {
      // Two separate counters are read, so the minimum holds the share to 1 at most.
      std::uint32_t tries = words.load(base + kTries + k), clear = std::min(words.load(base + kClear + k), tries);
      if (tries >= minTries) {
        // The floor keeps the stored bits nonzero, because choice reads 0 as unpublished.
        const float share = std::max(static_cast<float>(clear) / static_cast<float>(tries), 1e-6f);
        put(base + kShare + k, std::bit_cast<std::uint32_t>(share));
      }
      // Halving both counts keeps their ratio and lets newer results weigh more: 40 clear of 100
      // becomes 20 of 50.
      if (tries > limit) {
        put(base + kTries + k, tries / 2);
        put(base + kClear + k, clear / 2);
        beyondLimit = beyondLimit || tries / 2 > limit;
      }
    }
  }
  // A count still above the limit keeps the mark, so halving goes on without new tries. With limit
  // 64, 300 falls to 150, 75 and then 37, when the mark clears.
  put(mark, beyondLimit ? 1u : 0u);
}

}  // namespace

// Both passes use kThreads cells per group, matching the span that record marks.
void addNeeVisibilityKernels(std::vector<KernelInfo>& kernels) {
  kernels.push_back({"nee-visibility-begin", neeVisibilityBegin, {kThreads, 1, 1}, kBaseOnly});
  kernels.push_back({"nee-visibility-resolve", neeVisibilityResolve, {kThreads, 1, 1}, kBaseOnly});
}

}  // namespace kernels
