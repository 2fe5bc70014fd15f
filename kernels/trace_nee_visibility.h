#pragma once

// The NEE visibility cache: per place and light strategy, the share of shadow rays that found the light
// unoccluded, which the path tracer uses to pick its light strategy where the cache knows enough, and
// its two passes ("nee-visibility-begin", "nee-visibility-resolve"), one thread per cell, 256 a group.
// The trace uses it while bit 4 of the option word is set.
//
// Buffer (u28 in the trace, root u0 in the passes): four 64-byte header records, then one 64-byte
// record a cell.
//
//   header word  content
//   0..11        the constants of the last begin pass (NeeVisibilityConstants, bindings.h)
//   12           kNeeVisibilityMagic once a begin pass has run
//
//   cell word    content
//   0            key: 0 for a free cell, else a second hash of the place (never 0)
//   1..5         shadow rays traced, by strategy (environment, sun, emissive triangles, light buffer, -)
//   6..10        those of them that found the light unoccluded
//   11..14       the published unoccluded share by strategy (f32, at least 1e-6), 0 while unknown
//   15           in the first cell of each group of 256 (one pass thread group): not 0 while the
//                group has counts the resolve pass has not taken yet; unused in the other cells
//
// A cell's place is a cube of edge 0.01 m x 2^L, the smallest not below max(0.01 m, cellSize x the
// footprint of one trace pixel at the point's distance from the eye), and the normal's dominant axis
// (cache_cells.h). Only first-hit points use the cache, every path vertex with the lane flag (bit 2).
//
// Strategy choice: strategy k that the point's light sampler has gets the weight max(pmin, share) when
// bit k of mask is set and the cell has published a share for it, else 1; the probabilities are the
// weights over their sum. Light samples are drawn with these probabilities and every density of the
// multiple importance sampling (the light sample's, and those of the sky, sun and emissive triangles
// that the next BSDF ray finds) uses the same probabilities of the vertex it left, so the estimate is
// unbiased: only the noise changes. The probabilities of a frame come from the shares published before
// it, so they do not depend on the order in which the frame's paths run.
//
// Begin (the first sample of an accumulation): clears every cell and writes the constants into the
// header. Resolve (after every traced frame): publishes share = unoccluded / traced for each strategy with
// at least minTries rays, and halves both counts of a strategy beyond the try limit (recent rays count
// more). A group that no shadow ray counted in since its last resolve (and with no count left beyond the
// limit) would publish the same shares again, so the resolve leaves it after reading its mark: a frame
// that traces a band of the image resolves about the cells of the band, not all of them.

#include <cstdint>

#include "kernels/bindings.h"
#include "kernels/dispatch_context.h"
#include "kernels/trace_lights.h"

namespace kernels::trace {

inline constexpr std::uint32_t kNeeVisibilityMagic = 0x3156454Eu;

class NeeVisibility {
 public:
  NeeVisibility() = default;
  NeeVisibility(const DispatchContext& ctx, const FrameBlock& frame, const LightingConstants& lighting);

  bool on() const { return on_; }
  // Whether the vertex at this bounce uses the cache.
  bool at(std::uint32_t bounce) const { return on_ && (bounce == 0 || lane_); }
  // The cell of the point (claimed when free and claim is set), or ~0u.
  std::uint32_t cell(V3 p, V3 normal, bool claim) const;
  // The strategy probabilities at a point of the cell.
  StrategyChoice choice(std::uint32_t cell, const LightSampler& lights) const;
  // Counts one shadow ray of the strategy.
  void record(std::uint32_t cell, std::uint32_t strategy, bool unoccluded) const;

 private:
  AtomicWords words_;
  bool on_ = false, lane_ = false;
  std::uint32_t cellMask_ = 0, mask_ = 0;
  float cellPixels_ = 16, minEdge_ = 0.01f, pmin_ = 0.25f, pixelAngle_ = 0;
  V3 eye_;
};

}  // namespace kernels::trace
