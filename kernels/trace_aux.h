#pragma once

// The idle denoiser's side of the path-tracing kernel: the first hit's albedo and normal, averaged over
// the samples like the colour (layout in the auxiliary block of kernels/bindings.h).

#include <cstdint>

#include "kernels/bindings.h"
#include "kernels/dispatch_context.h"
#include "kernels/trace_constants.h"
#include "kernels/trace_math.h"
#include "kernels/tone_map.h"

namespace kernels::trace {

class AuxTargets {
 public:
  AuxTargets() = default;
  // Active when the feature word asks for the auxiliary output and the buffer is bound.
  AuxTargets(const DispatchContext& ctx, const LightingConstants& lighting);
  bool active() const { return active_; }
  // Sample `sample` (1 starts afresh) of trace pixel index i: albedo and normal of the first hit, zero
  // for a camera ray that left the scene.
  void write(std::uint64_t i, std::uint32_t sample, V3 albedo, V3 normal) const;

 private:
  bool active_ = false;
  Buffer<Float4> buffer_;
  std::uint64_t half_ = 0;
};

}  // namespace kernels::trace
