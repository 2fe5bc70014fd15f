#pragma once

// The idle denoiser's side of the path-tracing kernel: the first hit's albedo and normal, averaged over
// the samples like the colour (layout in the auxiliary block of kernels/bindings.h).

#include <cstdint>
#include <span>
#include <emmintrin.h>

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
  // The pixels' earlier means of the albedo and of the normal, for write() (empty when inactive).
  std::span<const Float4> albedoMeans() const { return albedoHalf(); }
  std::span<const Float4> normalMeans() const { return normalHalf(); }
  // Sample `sample` (1 starts afresh) of the n pixels of a tile, pixel(k) giving the k-th: the albedo
  // and normal of the first hit, zero for a camera ray that left the scene. Above the first sample,
  // oldA[k] and oldN[k] are the k-th pixel's earlier means (the caller reads them in its loop of
  // loads, so that their cache misses overlap with its other ones). The views in place: the loop
  // keeps their pointers in registers rather than reading them again after each store.
  template <typename PixelOf>
  void write(std::uint32_t n, std::uint32_t sample, PixelOf&& pixel, const Float4* oldA, const Float4* oldN) const {
    const std::span<Float4> albedos = albedoHalf(), normals = normalHalf();
    const bool blended = sample > 1;
    const __m128 weight = _mm_set1_ps(blended ? 1.0f / static_cast<float>(sample) : 1.0f);
    for (std::uint32_t k = 0; k < n; ++k) {
      const AuxPixel p = pixel(k);
      if (p.index < albedos.size()) blend(p, blended, weight, oldA[k], oldN[k], albedos[p.index], normals[p.index]);
    }
  }

 private:
  // The buffer's two halves in place: the albedo means, then the normal means.
  std::span<Float4> albedoHalf() const { return buffer_.whole().first(half_); }
  std::span<Float4> normalHalf() const { return buffer_.whole().subspan(half_, half_); }
  // The vector's three components with a fourth, zero where any of the three is not finite.
  static __m128 finiteOrZero(V3 v, float w) {
    const __m128 r = _mm_setr_ps(v.x, v.y, v.z, w);
    // x - x is 0 for a finite x and NaN for an infinite one or NaN.
    const __m128 finite = _mm_cmpeq_ps(_mm_sub_ps(r, r), _mm_setzero_ps());
    return (_mm_movemask_ps(finite) & 7) == 7 ? r : _mm_setr_ps(0.0f, 0.0f, 0.0f, w);
  }
  // The pixel's new means, to outA and outN: blended with the earlier ones by the weight of a sample
  // above 1 (1 / sample in every lane), the new values alone for the first sample.
  static void blend(const AuxPixel& p, bool blended, __m128 weight, const Float4& oldA, const Float4& oldN, Float4& outA,
                    Float4& outN) {
    const __m128 a = finiteOrZero(p.albedo, 1.0f), n = finiteOrZero(p.normal, 0.0f);
    if (!blended) {
      _mm_storeu_ps(outA.data(), a);
      _mm_storeu_ps(outN.data(), n);
    } else {
      // old + (new - old) w in each lane; the fourth lanes stay 1 and 0.
      const __m128 first3 = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
      const __m128 oa = _mm_loadu_ps(oldA.data()), on = _mm_loadu_ps(oldN.data());
      const __m128 ba = _mm_add_ps(oa, _mm_mul_ps(_mm_sub_ps(a, oa), weight));
      const __m128 bn = _mm_add_ps(on, _mm_mul_ps(_mm_sub_ps(n, on), weight));
      _mm_storeu_ps(outA.data(), _mm_or_ps(_mm_and_ps(first3, ba), _mm_andnot_ps(first3, _mm_set1_ps(1.0f))));
      _mm_storeu_ps(outN.data(), _mm_and_ps(first3, bn));
    }
  }

  bool active_ = false;
  Buffer<Float4> buffer_;
  std::uint64_t half_ = 0;
};

}  // namespace kernels::trace
