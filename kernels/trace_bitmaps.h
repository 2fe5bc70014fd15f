#pragma once

// The texture service's bitmaps as kernels read them, by handle (1 .. 16383; 0 is no bitmap): the
// view of the handle's texture, its residency word and its mean colour (bindings.h). A sample never
// reads finer than the finest resident level; while no level is resident it is the mean colour (once
// known, residency bit 8), else zero. Every sample with a footprint records the finest level the
// footprint wanted for its handle (the floor of the unclamped level of detail, at most 253), kept per
// thread group while a GroupFeedback on feedback() lives, and merged with an atomic minimum.

#include <cstdint>

#include "kernels/dispatch_context.h"
#include "kernels/trace_textures.h"

namespace kernels::trace {

class Bitmaps {
 public:
  Bitmaps() = default;
  explicit Bitmaps(const DispatchContext& ctx);

  // The residency words are bound: the service exists.
  bool on() const { return on_; }
  Rgba sample(std::uint32_t handle, float u, float v, const UvFootprint& footprint, const SamplerState& sampler) const;
  const AtomicWords& feedback() const { return feedback_; }

 private:
  const DispatchContext* ctx_ = nullptr;
  bool on_ = false;
  Buffer<std::uint32_t> residency_;
  Buffer<Rgba> mean_;
  AtomicWords feedback_;
};

}  // namespace kernels::trace
