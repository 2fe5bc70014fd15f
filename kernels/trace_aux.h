#pragma once

// The idle denoiser's side of the path-tracing kernel: the first hit's albedo and normal, averaged over
// the samples like the colour (layout in the auxiliary block of kernels/bindings.h).

#include <algorithm>
#include <array>
#include <cstdint>

#include "kernels/bindings.h"
#include "kernels/dispatch_context.h"
#include "kernels/trace_constants.h"
#include "kernels/trace_math.h"
#include "kernels/tone_map.h"

namespace kernels::trace {

// A pixel's part of a tile's write: its index and the first hit's albedo and normal.
struct AuxPixel {
  std::uint64_t index = 0;
  V3 albedo, normal;
};

class AuxTargets {
 public:
  AuxTargets() = default;
  // Active when the feature word asks for the auxiliary output and the buffer is bound.
  AuxTargets(const DispatchContext& ctx, const LightingConstants& lighting);
  bool active() const { return active_; }
  // Asks for a pixel's earlier means ahead of write() (nothing outside the buffer).
  void prefetch(std::uint64_t index) const {
    buffer_.prefetch(index);
    buffer_.prefetch(half_ + index);
  }
  // Sample `sample` (1 starts afresh) of the n pixels of a tile, pixel(k) giving the k-th: the albedo
  // and normal of the first hit, zero for a camera ray that left the scene. The pixels' earlier means
  // are read first, in a loop of loads only, so that their cache misses overlap.
  template <typename PixelOf>
  void write(std::uint32_t n, std::uint32_t sample, PixelOf&& pixel) const {
    constexpr std::uint32_t kBatch = 64;
    std::array<Float4, kBatch> oldA, oldN;
    for (std::uint32_t first = 0; first < n; first += kBatch) {
      const std::uint32_t m = std::min(kBatch, n - first);
      if (sample > 1) {
        for (std::uint32_t k = 0; k < m; ++k) {
          const std::uint64_t i = pixel(first + k).index;
          if (i >= half_) continue;
          oldA[k] = buffer_.load(i);
          oldN[k] = buffer_.load(half_ + i);
        }
      }
      for (std::uint32_t k = 0; k < m; ++k) {
        const AuxPixel p = pixel(first + k);
        if (p.index < half_) blend(p, sample, oldA[k], oldN[k]);
      }
    }
  }

 private:
  // Stores the pixel's new means, blended with the earlier ones for a sample above 1.
  void blend(const AuxPixel& p, std::uint32_t sample, const Float4& oldA, const Float4& oldN) const;

  bool active_ = false;
  Buffer<Float4> buffer_;
  std::uint64_t half_ = 0;
};

}  // namespace kernels::trace
