/*
 * Limits texture reads to resident levels and gathers, per feedback word, the finest level that
 * samples asked for. finest() gives the limit for a slot, and want() turns a level of detail into
 * a record. recordWantedLevel() collects records in thread-local minima while a GroupFeedback on
 * that same view lives on the thread, and otherwise merges them at once.
 */
#include "kernels/trace_streaming.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "kernels/bindings.h"
#include "kernels/trace_constants.h"

namespace kernels::trace {
namespace {

// The group's minima, per feedback word, on the thread that runs the group.
struct GroupMinima {
  static constexpr std::uint32_t kEntries = 64;
  const AtomicWords* target = nullptr;
  std::array<std::uint32_t, kEntries> words{};
  std::array<std::uint32_t, kEntries> levels{};
  std::uint32_t count = 0;

  void flush() {
    for (std::uint32_t i = 0; i < count; ++i) target->min(std::uint64_t{words[i]}, levels[i]);
    count = 0;
  }
};

thread_local GroupMinima minima;

}  // namespace

StreamedLevels::StreamedLevels(const DispatchContext& ctx) {
  const LightingConstants lighting = ctx.constants<LightingConstants>(kLightingConstantsReg);
  if (!(lighting.featureFlags & kFeatureStreamer)) return;
  if (!ctx.bound(kResidencyReg)) return;
  residency_ = ctx.buffer<std::uint32_t>(kResidencyReg);
  if (ctx.bound(kFeedbackReg)) feedback_ = ctx.atomics(kFeedbackReg);
  on_ = residency_.size() > 0;
}

std::uint32_t StreamedLevels::finest(std::uint32_t slot, TextureKind kind) const {
  if (!on_ || slot >= residency_.size()) return 0;
  const std::uint32_t shift = kResidencyBitsPerKind * static_cast<std::uint32_t>(kind);
  // With four bits per kind, a word of 0x52 gives level 2 for albedo and 5 for surface maps.
  return (residency_.load(slot) >> shift) & ((1u << kResidencyBitsPerKind) - 1u);
}

void StreamedLevels::want(std::uint32_t slot, TextureKind kind, float lod) const {
  // sampleFootprint leaves infinity where it worked out no level; clamped, that would count as a
  // request for the largest level.
  if (!on_ || !feedback_.usable() || !std::isfinite(lod)) return;
  const std::uint64_t word = std::uint64_t{slot} * kFeedbackWordsPerSlot + static_cast<std::uint32_t>(kind);
  if (word >= feedback_.size()) return;
  // A lod of 2.7 records 2, and a magnified -1.3 records 0.
  const auto level = static_cast<std::uint32_t>(
      std::clamp(std::floor(lod), 0.0f, static_cast<float>(kFeedbackLargestLevel)));
  recordWantedLevel(feedback_, static_cast<std::uint32_t>(word), level);
}

void recordWantedLevel(const AtomicWords& feedback, std::uint32_t w, std::uint32_t level) {
  // Views are matched by address, so the grouped view must stay in place while its group lives.
  if (minima.target != &feedback) {
    feedback.min(std::uint64_t{w}, level);
    return;
  }
  for (std::uint32_t i = 0; i < minima.count; ++i) {
    if (minima.words[i] == w) {
      minima.levels[i] = std::min(minima.levels[i], level);
      return;
    }
  }
  // Flushing early loses nothing: minima can be merged in parts, and a word that returns later is
  // simply merged again.
  if (minima.count == GroupMinima::kEntries) minima.flush();
  minima.words[minima.count] = w;
  minima.levels[minima.count] = level;
  ++minima.count;
}

GroupFeedback::GroupFeedback(const StreamedLevels& levels) {
  if (levels.on_) begin(levels.feedback_);
}

GroupFeedback::GroupFeedback(const AtomicWords& feedback) { begin(feedback); }

void GroupFeedback::begin(const AtomicWords& feedback) {
  // target_ then stays null, so the inner destructor leaves the outer group's minima alone.
  if (!feedback.usable() || minima.target) return;  // an outer group's merge goes on
  target_ = &feedback;
  minima.count = 0;
  minima.target = target_;
}

GroupFeedback::~GroupFeedback() {
  if (!target_ || minima.target != target_) return;
  minima.flush();
  minima.target = nullptr;
}

}  // namespace kernels::trace
