#include "kernels/trace_aux.h"

#include <cmath>
#include <emmintrin.h>

namespace kernels::trace {
namespace {

// The vector's three components with a fourth, zero where any of the three is not finite.
__m128 finiteOrZero(V3 v, float w) {
  const __m128 r = _mm_setr_ps(v.x, v.y, v.z, w);
  // x - x is 0 for a finite x and NaN for an infinite one or NaN.
  const __m128 finite = _mm_cmpeq_ps(_mm_sub_ps(r, r), _mm_setzero_ps());
  return (_mm_movemask_ps(finite) & 7) == 7 ? r : _mm_setr_ps(0.0f, 0.0f, 0.0f, w);
}

}  // namespace

AuxTargets::AuxTargets(const DispatchContext& ctx, const LightingConstants& lighting) {
  if (!(lighting.u(lighting::kFeatureFlags) & kFeatureAuxiliary) || !ctx.bound(kAuxiliaryReg)) return;
  buffer_ = ctx.buffer<Float4>(kAuxiliaryReg);
  half_ = buffer_.size() / 2;
  active_ = half_ > 0;
}

void AuxTargets::blend(const AuxPixel& p, std::uint32_t sample, const Float4& oldA, const Float4& oldN) const {
  const __m128 a = finiteOrZero(p.albedo, 1.0f), n = finiteOrZero(p.normal, 0.0f);
  Float4 outA, outN;
  if (sample <= 1) {
    _mm_storeu_ps(outA.data(), a);
    _mm_storeu_ps(outN.data(), n);
  } else {
    // old + (new - old) w in each lane; the fourth lanes stay 1 and 0.
    const __m128 w = _mm_set1_ps(1.0f / static_cast<float>(sample));
    const __m128 first3 = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
    const __m128 oa = _mm_loadu_ps(oldA.data()), on = _mm_loadu_ps(oldN.data());
    const __m128 ba = _mm_add_ps(oa, _mm_mul_ps(_mm_sub_ps(a, oa), w));
    const __m128 bn = _mm_add_ps(on, _mm_mul_ps(_mm_sub_ps(n, on), w));
    _mm_storeu_ps(outA.data(), _mm_or_ps(_mm_and_ps(first3, ba), _mm_andnot_ps(first3, _mm_set1_ps(1.0f))));
    _mm_storeu_ps(outN.data(), _mm_and_ps(first3, bn));
  }
  buffer_.store(p.index, outA);
  buffer_.store(half_ + p.index, outN);
}

}  // namespace kernels::trace
