/*
 * Turns arrays of pixel positions into trace rays, several at a time, for a camera whose origin
 * and direction change linearly across the image. affineCameraRays cuts the input into groups for
 * eightRays and fourRays, which write finished rays straight into the output array. Both normalise
 * the direction, stretch the clip distances to suit the ray's slant, and give a ray that is not
 * finite an empty interval instead of leaving it out, so ray i always belongs to position i.
 */
#include "kernels/camera_rays.h"

#include <immintrin.h>

#include <cstddef>
#include <limits>

#include "platform/d3d12/ray_tracing.h"

namespace kernels::trace {

namespace {

using platform::cpu_device::TraceRay;

// A ray is its origin and tMin, then its direction and tMax, four floats each.
static_assert(sizeof(TraceRay) == 32 && offsetof(TraceRay, tMin) == 12 && offsetof(TraceRay, direction) == 16);

// Reads four floats from each of x and y and writes four whole rays; no pointer needs more than
// float alignment, as the loads and stores are unaligned.
void fourRays(const AffineCamera& c, const float* x, const float* y, float width, float height, TraceRay* out) {
  const __m128 one = _mm_set1_ps(1.0f), two = _mm_set1_ps(2.0f), zero = _mm_setzero_ps();
  // No half pixel is added here, so positions must already include it to hit pixel centres: with
  // width 4, x = 0.5 gives -0.75 and x = 0 gives the image edge, -1.
  const __m128 px = _mm_sub_ps(_mm_mul_ps(_mm_div_ps(_mm_loadu_ps(x), _mm_set1_ps(width)), two), one);
  const __m128 py = _mm_sub_ps(_mm_mul_ps(_mm_div_ps(_mm_loadu_ps(y), _mm_set1_ps(height)), two), one);
  // at00 is the value at px = py = 0, the middle of the image. The order of the two additions
  // affects rounding, so a change here must be made in eightRays too.
  auto affine = [&](float at00, float stepX, float stepY) {
    return _mm_add_ps(_mm_add_ps(_mm_set1_ps(at00), _mm_mul_ps(_mm_set1_ps(stepX), px)), _mm_mul_ps(_mm_set1_ps(stepY), py));
  };
  const __m128 ox = affine(c.origin00.x, c.originX.x, c.originY.x), oy = affine(c.origin00.y, c.originX.y, c.originY.y),
               oz = affine(c.origin00.z, c.originX.z, c.originY.z);
  __m128 dx = affine(c.direction00.x, c.directionX.x, c.directionY.x),
         dy = affine(c.direction00.y, c.directionX.y, c.directionY.y),
         dz = affine(c.direction00.z, c.directionX.z, c.directionY.z);
  // normalize(): a zero direction becomes +Z.
  const __m128 l = _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz)));
  // For a zero length the inverse is infinite, but pick drops the products made with it. A NaN
  // length fails the test as well and ends as +Z, while an infinite component becomes infinity * 0
  // = NaN and is caught by usable.
  const __m128 positive = _mm_cmpgt_ps(l, zero), inverse = _mm_div_ps(one, l);
  // Works bit by bit, so each mask lane must be all ones or all zeros, as the comparisons produce.
  auto pick = [](__m128 mask, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); };
  dx = pick(positive, _mm_mul_ps(dx, inverse), zero);
  dy = pick(positive, _mm_mul_ps(dy, inverse), zero);
  dz = pick(positive, _mm_mul_ps(dz, inverse), one);
  // std::max(dot, 1e-4f): the dot unless it is below the floor (a NaN stays).
  const __m128 dotAxis = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, _mm_set1_ps(c.lensAxis.x)), _mm_mul_ps(dy, _mm_set1_ps(c.lensAxis.y))),
                                    _mm_mul_ps(dz, _mm_set1_ps(c.lensAxis.z)));
  // The floor keeps the clip divisions below finite and positive for rays at right angles to the
  // lens axis or pointing away from it.
  const __m128 floor = _mm_set1_ps(1e-4f);
  const __m128 along = pick(_mm_cmplt_ps(dotAxis, floor), floor, dotAxis);
  // finite(): |v| <= the largest float (false for infinities and NaNs).
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)), largest = _mm_set1_ps(std::numeric_limits<float>::max());
  auto finite4 = [&](__m128 v) { return _mm_cmple_ps(_mm_and_ps(v, magnitude), largest); };
  const __m128 usable = _mm_and_ps(_mm_and_ps(_mm_and_ps(finite4(ox), finite4(oy)), _mm_and_ps(finite4(oz), finite4(dx))),
                                   _mm_and_ps(finite4(dy), finite4(dz)));
  // Clip distances are measured along the lens axis but t runs along the unit ray, hence the
  // division by the cosine: clipNear 0.1 with along 0.5 gives tMin 0.2. A clip value of zero or
  // less, or NaN, means no limit on that side.
  const __m128 tMin = c.clipNear > 0.0f ? _mm_div_ps(_mm_set1_ps(c.clipNear), along) : zero;
  const __m128 far = c.clipFar > 0.0f ? _mm_div_ps(_mm_set1_ps(c.clipFar), along)
                                      : _mm_set1_ps(std::numeric_limits<float>::infinity());
  // An end of -1 lies before the lowest tMin, 0, so the interval is empty and the ray can hit
  // nothing, yet it still fills its slot.
  __m128 tMax = pick(usable, far, _mm_set1_ps(-1.0f));
  __m128 o0 = ox, o1 = oy, o2 = oz, o3 = tMin;
  // Before this each register holds one component of four rays; afterwards o0 is ray 0's origin
  // and tMin, and dx its direction and tMax. The component values are gone from here on.
  _MM_TRANSPOSE4_PS(o0, o1, o2, o3);
  _MM_TRANSPOSE4_PS(dx, dy, dz, tMax);
  float* const f = reinterpret_cast<float*>(out);
  _mm_storeu_ps(f, o0), _mm_storeu_ps(f + 4, dx);
  _mm_storeu_ps(f + 8, o1), _mm_storeu_ps(f + 12, dy);
  _mm_storeu_ps(f + 16, o2), _mm_storeu_ps(f + 20, dz);
  _mm_storeu_ps(f + 24, o3), _mm_storeu_ps(f + 28, tMax);
}

// Enables AVX2 for the marked functions alone, leaving the rest of the file runnable without it.
// The lambdas carry it too because their bodies are functions of their own.
#define CAMERA_AVX2 __attribute__((target("avx2")))

// mask ? a : b, lane by lane.
CAMERA_AVX2 inline __m256 pick(__m256 mask, __m256 a, __m256 b) { return _mm256_blendv_ps(b, a, mask); }

// fourRays in eight lanes: the same operations in the same order (no fused multiply-adds: the
// target has none), so each lane's bits are fourRays'.
CAMERA_AVX2 void eightRays(const AffineCamera& c, const float* x, const float* y, float width, float height, TraceRay* out) {
  const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f), zero = _mm256_setzero_ps();
  const __m256 px = _mm256_sub_ps(_mm256_mul_ps(_mm256_div_ps(_mm256_loadu_ps(x), _mm256_set1_ps(width)), two), one);
  const __m256 py = _mm256_sub_ps(_mm256_mul_ps(_mm256_div_ps(_mm256_loadu_ps(y), _mm256_set1_ps(height)), two), one);
  auto affine = [&](float at00, float stepX, float stepY) CAMERA_AVX2 {
    return _mm256_add_ps(_mm256_add_ps(_mm256_set1_ps(at00), _mm256_mul_ps(_mm256_set1_ps(stepX), px)),
                         _mm256_mul_ps(_mm256_set1_ps(stepY), py));
  };
  const __m256 ox = affine(c.origin00.x, c.originX.x, c.originY.x), oy = affine(c.origin00.y, c.originX.y, c.originY.y),
               oz = affine(c.origin00.z, c.originX.z, c.originY.z);
  __m256 dx = affine(c.direction00.x, c.directionX.x, c.directionY.x),
         dy = affine(c.direction00.y, c.directionX.y, c.directionY.y),
         dz = affine(c.direction00.z, c.directionX.z, c.directionY.z);
  const __m256 l =
      _mm256_sqrt_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)), _mm256_mul_ps(dz, dz)));
  // The ordered comparisons are false for NaN, just as in fourRays, so NaN lanes take the same
  // branch in both.
  const __m256 positive = _mm256_cmp_ps(l, zero, _CMP_GT_OQ), inverse = _mm256_div_ps(one, l);
  dx = pick(positive, _mm256_mul_ps(dx, inverse), zero);
  dy = pick(positive, _mm256_mul_ps(dy, inverse), zero);
  dz = pick(positive, _mm256_mul_ps(dz, inverse), one);
  const __m256 dotAxis =
      _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dx, _mm256_set1_ps(c.lensAxis.x)), _mm256_mul_ps(dy, _mm256_set1_ps(c.lensAxis.y))),
                    _mm256_mul_ps(dz, _mm256_set1_ps(c.lensAxis.z)));
  const __m256 floor = _mm256_set1_ps(1e-4f);
  const __m256 along = pick(_mm256_cmp_ps(dotAxis, floor, _CMP_LT_OQ), floor, dotAxis);
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 largest = _mm256_set1_ps(std::numeric_limits<float>::max());
  auto finite8 = [&](__m256 v) CAMERA_AVX2 { return _mm256_cmp_ps(_mm256_and_ps(v, magnitude), largest, _CMP_LE_OQ); };
  const __m256 usable = _mm256_and_ps(_mm256_and_ps(_mm256_and_ps(finite8(ox), finite8(oy)), _mm256_and_ps(finite8(oz), finite8(dx))),
                                      _mm256_and_ps(finite8(dy), finite8(dz)));
  const __m256 tMin = c.clipNear > 0.0f ? _mm256_div_ps(_mm256_set1_ps(c.clipNear), along) : zero;
  const __m256 far = c.clipFar > 0.0f ? _mm256_div_ps(_mm256_set1_ps(c.clipFar), along)
                                      : _mm256_set1_ps(std::numeric_limits<float>::infinity());
  const __m256 tMax = pick(usable, far, _mm256_set1_ps(-1.0f));
  // Lanes to rays: the eight rows (origin, tMin, direction, tMax) turned into eight columns, one ray each.
  const __m256 t0 = _mm256_unpacklo_ps(ox, oy), t1 = _mm256_unpackhi_ps(ox, oy);
  const __m256 t2 = _mm256_unpacklo_ps(oz, tMin), t3 = _mm256_unpackhi_ps(oz, tMin);
  const __m256 t4 = _mm256_unpacklo_ps(dx, dy), t5 = _mm256_unpackhi_ps(dx, dy);
  const __m256 t6 = _mm256_unpacklo_ps(dz, tMax), t7 = _mm256_unpackhi_ps(dz, tMax);
  // 0x44 joins the low pairs of both inputs and 0xee the high pairs, within each 128-bit half. s0
  // thus holds origin and tMin of ray 0 in its low half and of ray 4 in its high half; s4 holds
  // their direction and tMax.
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xee);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xee);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xee);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xee);
  float* const f = reinterpret_cast<float*>(out);
  // 0x20 joins two low halves, giving rays 0 to 3, and 0x31 two high halves, giving rays 4 to 7;
  // the stores follow that order to keep the rays in input order.
  _mm256_storeu_ps(f, _mm256_permute2f128_ps(s0, s4, 0x20));
  _mm256_storeu_ps(f + 8, _mm256_permute2f128_ps(s1, s5, 0x20));
  _mm256_storeu_ps(f + 16, _mm256_permute2f128_ps(s2, s6, 0x20));
  _mm256_storeu_ps(f + 24, _mm256_permute2f128_ps(s3, s7, 0x20));
  _mm256_storeu_ps(f + 32, _mm256_permute2f128_ps(s0, s4, 0x31));
  _mm256_storeu_ps(f + 40, _mm256_permute2f128_ps(s1, s5, 0x31));
  _mm256_storeu_ps(f + 48, _mm256_permute2f128_ps(s2, s6, 0x31));
  _mm256_storeu_ps(f + 56, _mm256_permute2f128_ps(s3, s7, 0x31));
}

}  // namespace

// Returns how many rays were written, a multiple of four; the up to three positions left over are
// the caller's to finish. With n = 15 and eight set, one group of eight and one of four are done
// and 12 is returned. eight may be true only on a processor with AVX2.
std::uint32_t affineCameraRays(const AffineCamera& camera, const float* x, const float* y, std::uint32_t n, float width,
                               float height, TraceRay* out, bool eight) {
  std::uint32_t k = 0;
  if (eight) {
    for (; k + 8 <= n; k += 8) eightRays(camera, x + k, y + k, width, height, out + k);
  }
  // Also picks up a group of four left by the wide loop, continuing from the same k.
  for (; k + 4 <= n; k += 4) fourRays(camera, x + k, y + k, width, height, out + k);
  return k;
}

}  // namespace kernels::trace
