#pragma once

// The cloud backdrop in the trace: the sky with its clouds at a finer grain than the environment map
// (bindings.h, kCloudBackdropReg), shown where two kinds of ray leave the scene while bit 0 of the
// cloud state in the lighting constants says it belongs to the current sky:
//   - camera rays;
//   - rays whose path has followed only delta lobes (mirrors, smooth glass), so that windows and
//     mirrors show the clouds as sharply as the open sky.
// Such a ray sees the backdrop texel of its direction (nearest texel) times the environment intensity,
// in place of the map's texel; the sun disc is added as for the map. Every other escaped ray, and
// every light sample, keeps the environment map: the map and its alias table are the light that next-
// event estimation samples, and a path that a BSDF with a density could have found must see the same
// radiance there for multiple importance sampling to stay exact. A delta-only path cannot be found by
// light sampling, so what it sees is free to be the finer picture.
//
// Texture layout, for a backdrop of width W (W / 4 + 2 rows, R32_UINT): row a covers the polar angle
// (a + 0.5) pi / (W / 2) from +Z (rows below the last one take the last one), column i the azimuth
// as the environment map's columns do (its rotation and mirroring included). Texels are RGB in the
// shared-exponent layout: mantissas in bits 0..8, 9..17, 18..26, the exponent (bias 15) in 27..31,
// value = mantissa x 2^(exponent - 24).

#include <cstdint>

#include "kernels/dispatch_context.h"
#include "kernels/trace_constants.h"
#include "kernels/trace_math.h"

namespace kernels::trace {

class CloudBackdrop {
 public:
  CloudBackdrop() = default;
  CloudBackdrop(const DispatchContext& ctx, const LightingConstants& lighting);

  bool shown() const { return shown_; }
  // What an escaped ray in the direction sees of the backdrop. When the backdrop is shown, the ray is
  // a camera ray or its path followed only delta lobes (onlyDelta), and the map plays a part in what
  // it sees (mapTexel is not kNoTexel): the backdrop's radiance, and mapTexel becomes kNoTexel so that
  // the map's texel is not read as well. Otherwise zero, mapTexel unchanged.
  V3 escaped(V3 direction, bool onlyDelta, std::uint32_t& mapTexel) const;
  // The radiance of the backdrop texel of a unit direction.
  V3 radiance(V3 direction) const;

 private:
  bool shown_ = false;
  Texture2D texels_;
  std::uint32_t width_ = 0, height_ = 0;
  float columnOffset_ = 0.5f;  // turns, with the environment's rotation
  bool mirrored_ = false;
  float intensity_ = 1;
};

// The value of a shared-exponent word.
V3 sharedExponentValue(std::uint32_t word);

}  // namespace kernels::trace
