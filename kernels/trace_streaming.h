#pragma once

// Streamed textures in the trace. While a texture streamer exists (feature bit 24 of the lighting
// constants) only some levels of a layer are resident: the residency word of the layer's material slot
// (t30) names the finest one, per kind (bits 0-3 albedo, bits 4-7 surface maps), and a sampler never
// reads finer than that level (filtered colour, anisotropic taps and the cut-out alpha alike), so a
// level whose tiles are not mapped is never read.
//
// Feedback: every streamed sample with a footprint records the finest level that footprint wanted
// (the floor of the unclamped level of detail, 0..254) for its slot and kind. A thread group keeps its
// minimum per feedback word (word 2 slot for albedo, 2 slot + 1 for surface maps) while a GroupFeedback
// is alive on its thread and merges them into u24 with an atomic minimum when it ends; without one a
// record goes to u24 at once. The host resets u24 to all ones every frame, so all ones means no request.

#include <cstdint>

#include "kernels/dispatch_context.h"

namespace kernels::trace {

enum class TextureKind : std::uint32_t { albedo = 0, surface = 1 };

class StreamedLevels {
 public:
  StreamedLevels() = default;
  explicit StreamedLevels(const DispatchContext& ctx);

  bool on() const { return on_; }
  // The finest level a sampler may read for the slot's textures of this kind (0 without streaming).
  std::uint32_t finest(std::uint32_t slot, TextureKind kind) const;
  // Records the level a footprint wanted (lod: the unclamped level of detail; not finite: nothing).
  void want(std::uint32_t slot, TextureKind kind, float lod) const;

 private:
  friend class GroupFeedback;
  bool on_ = false;
  Buffer<std::uint32_t> residency_;
  AtomicWords feedback_;
};

// Records a wanted level into word `word` of a feedback view: kept in the thread group's minima while a
// GroupFeedback on that view is alive on this thread, else merged at once with an atomic minimum.
void recordWantedLevel(const AtomicWords& feedback, std::uint32_t word, std::uint32_t level);

// The feedback of one thread group into one feedback view: kept per word while alive, merged into the
// view when it ends.
class GroupFeedback {
 public:
  explicit GroupFeedback(const StreamedLevels& levels);
  explicit GroupFeedback(const AtomicWords& feedback);
  ~GroupFeedback();
  GroupFeedback(const GroupFeedback&) = delete;
  GroupFeedback& operator=(const GroupFeedback&) = delete;

 private:
  void begin(const AtomicWords& feedback);
  const AtomicWords* target_ = nullptr;
};

}  // namespace kernels::trace
