#include "kernels/lambert_scatter.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "kernels/trace_math.h"
#include "platform/cpu_features.h"

namespace kernels::trace {

namespace {

// One vertex, as the shading loop would do it.
void scatterOne(LambertBatch& b, std::uint32_t k) {
  const V3 local = sampleCosineHemisphere(b.u1[k], b.u2[k]);
  const float pdf = local.z * kInvPi;
  const Frame frame({b.nx[k], b.ny[k], b.nz[k]});
  const V3 wi = renormalize(frame.toWorld(local));
  const V3 origin = leavingOrigin({b.px[k], b.py[k], b.pz[k]}, {b.sx[k], b.sy[k], b.sz[k]}, wi);
  b.wx[k] = wi.x;
  b.wy[k] = wi.y;
  b.wz[k] = wi.z;
  b.pdf[k] = pdf;
  b.ox[k] = origin.x;
  b.oy[k] = origin.y;
  b.oz[k] = origin.z;
  // A sample in the surface's plane, or a direction below the normal, ends the path.
  b.goesOn[k] = pdf > 0.0f && !(dot(wi, V3{b.gx[k], b.gy[k], b.gz[k]}) <= 0.0f) ? 1 : 0;
}

#define LAMBERT_AVX2 __attribute__((target("avx2")))

// std::max(a, b) in lanes: b where a < b, else a (also where either is not a number).
LAMBERT_AVX2 inline __m256 maxLikeStd(__m256 a, __m256 b) { return _mm256_max_ps(b, a); }
// mask ? a : c, lane by lane.
LAMBERT_AVX2 inline __m256 select(__m256 mask, __m256 a, __m256 c) { return _mm256_blendv_ps(c, a, mask); }
LAMBERT_AVX2 inline __m256 all(float v) { return _mm256_set1_ps(v); }
LAMBERT_AVX2 inline __m256 dot3(__m256 x0, __m256 y0, __m256 z0, __m256 x1, __m256 y1, __m256 z1) {
  return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(x0, x1), _mm256_mul_ps(y0, y1)), _mm256_mul_ps(z0, z1));
}

// Eight vertices from k on, lane by lane with scatterOne's operations. The last vertices of a batch
// (kLast) fill only the first lanes of their eight, lanes < count - k: the others read zeros (never
// slow subnormal operands) and their outputs, past the batch's count, are not read.
template <bool kLast>
LAMBERT_AVX2 void scatterEight(LambertBatch& b, std::uint32_t k, std::uint32_t count) {
  const __m256i filled = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count - k)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
#define LANES(a) (kLast ? _mm256_maskload_ps((a).data() + k, filled) : _mm256_load_ps((a).data() + k))
  const __m256 zero = _mm256_setzero_ps(), one = all(1.0f), minusOne = all(-1.0f);
  // Frame's construction about the shading normal (copysign and negation as sign-bit operations).
  const __m256 signBit = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u)));
  const __m256 nx = LANES(b.nx), ny = LANES(b.ny), nz = LANES(b.nz);
  const __m256 sign = _mm256_or_ps(_mm256_and_ps(nz, signBit), one);
  const __m256 a = _mm256_div_ps(minusOne, _mm256_add_ps(sign, nz));
  const __m256 c = _mm256_mul_ps(_mm256_mul_ps(nx, ny), a);
  const __m256 tx = _mm256_add_ps(one, _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(sign, nx), nx), a));
  const __m256 ty = _mm256_mul_ps(sign, c), tz = _mm256_mul_ps(_mm256_xor_ps(sign, signBit), nx);
  const __m256 bx = c, by = _mm256_add_ps(sign, _mm256_mul_ps(_mm256_mul_ps(ny, ny), a)), bz = _mm256_xor_ps(ny, signBit);
  const __m256 u1 = LANES(b.u1), u2 = LANES(b.u2);
  // sampleCosineHemisphere with cosSinTurn's quarter turns and polynomials.
  const __m256 r = _mm256_sqrt_ps(u1);
  const __m256 quarters = _mm256_mul_ps(all(4.0f), u2);
  const __m256i q = _mm256_cvttps_epi32(_mm256_add_ps(quarters, all(0.5f)));
  const __m256 t = _mm256_mul_ps(_mm256_sub_ps(quarters, _mm256_cvtepi32_ps(q)), all(0.5f * kPi));
  const __m256 t2 = _mm256_mul_ps(t, t);
  const __m256 st = _mm256_mul_ps(
      t, _mm256_add_ps(one, _mm256_mul_ps(t2, _mm256_add_ps(all(-1.0f / 6.0f),
                                                           _mm256_mul_ps(t2, _mm256_add_ps(all(1.0f / 120.0f),
                                                                                           _mm256_mul_ps(t2, all(-1.0f / 5040.0f))))))));
  const __m256 ct = _mm256_add_ps(
      one,
      _mm256_mul_ps(t2, _mm256_add_ps(all(-0.5f),
                                      _mm256_mul_ps(t2, _mm256_add_ps(all(1.0f / 24.0f),
                                                                      _mm256_mul_ps(t2, _mm256_add_ps(all(-1.0f / 720.0f),
                                                                                                      _mm256_mul_ps(t2, all(1.0f / 40320.0f)))))))));
  const __m256i oneBit = _mm256_set1_epi32(1), twoBit = _mm256_set1_epi32(2);
  const __m256 odd = _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(q, oneBit), oneBit));
  const __m256 cosine = select(odd, st, ct), sine = select(odd, ct, st);
  const __m256 flipC = _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(_mm256_add_epi32(q, oneBit), twoBit), twoBit));
  const __m256 flipS = _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(q, twoBit), twoBit));
  const __m256 lx = _mm256_mul_ps(r, _mm256_mul_ps(cosine, select(flipC, minusOne, one)));
  const __m256 ly = _mm256_mul_ps(r, _mm256_mul_ps(sine, select(flipS, minusOne, one)));
  const __m256 lz = _mm256_sqrt_ps(maxLikeStd(zero, _mm256_sub_ps(one, u1)));
  const __m256 pdf = _mm256_mul_ps(lz, all(kInvPi));
  // Frame::toWorld, then renormalize.
  const __m256 ax = dot3(tx, bx, nx, lx, ly, lz);
  const __m256 ay = dot3(ty, by, ny, lx, ly, lz);
  const __m256 az = dot3(tz, bz, nz, lx, ly, lz);
  const __m256 l2 = dot3(ax, ay, az, ax, ay, az);
  const __m256 signless = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 nearUnit = _mm256_cmp_ps(_mm256_and_ps(_mm256_sub_ps(l2, one), signless), all(1e-3f), _CMP_LT_OQ);
  const __m256 newton = _mm256_sub_ps(all(1.5f), _mm256_mul_ps(all(0.5f), l2));
  __m256 wx = _mm256_mul_ps(ax, newton), wy = _mm256_mul_ps(ay, newton), wz = _mm256_mul_ps(az, newton);
  // The frame's directions are all but always of nearly unit length: the square root and division,
  // which cost the most here, only when one is not.
  if (_mm256_movemask_ps(nearUnit) != 0xff) {
    const __m256 length = _mm256_sqrt_ps(l2);
    const __m256 positive = _mm256_cmp_ps(length, zero, _CMP_GT_OQ);
    const __m256 inverse = _mm256_div_ps(one, length);
    wx = select(nearUnit, wx, select(positive, _mm256_mul_ps(ax, inverse), zero));
    wy = select(nearUnit, wy, select(positive, _mm256_mul_ps(ay, inverse), zero));
    wz = select(nearUnit, wz, select(positive, _mm256_mul_ps(az, inverse), one));
  }
  // leavingOrigin: pushed off the surface to the side the ray leaves through.
  const __m256 px = LANES(b.px), py = LANES(b.py), pz = LANES(b.pz);
  const __m256 sx = LANES(b.sx), sy = LANES(b.sy), sz = LANES(b.sz);
  const __m256 scale = maxLikeStd(maxLikeStd(one, _mm256_and_ps(px, signless)),
                                  maxLikeStd(_mm256_and_ps(py, signless), _mm256_and_ps(pz, signless)));
  const __m256 leaving = _mm256_cmp_ps(dot3(wx, wy, wz, sx, sy, sz), zero, _CMP_GE_OQ);
  const __m256 offset = select(leaving, _mm256_mul_ps(all(1e-4f), scale), _mm256_mul_ps(all(-1e-4f), scale));
  const __m256 above = _mm256_cmp_ps(dot3(wx, wy, wz, LANES(b.gx), LANES(b.gy), LANES(b.gz)), zero, _CMP_NLE_UQ);
#undef LANES
  _mm256_store_ps(b.wx.data() + k, wx);
  _mm256_store_ps(b.wy.data() + k, wy);
  _mm256_store_ps(b.wz.data() + k, wz);
  _mm256_store_ps(b.pdf.data() + k, pdf);
  _mm256_store_ps(b.ox.data() + k, _mm256_add_ps(px, _mm256_mul_ps(sx, offset)));
  _mm256_store_ps(b.oy.data() + k, _mm256_add_ps(py, _mm256_mul_ps(sy, offset)));
  _mm256_store_ps(b.oz.data() + k, _mm256_add_ps(pz, _mm256_mul_ps(sz, offset)));
  const int goesOn = _mm256_movemask_ps(_mm256_and_ps(_mm256_cmp_ps(pdf, zero, _CMP_GT_OQ), above));
  for (int lane = 0; lane < 8; ++lane) b.goesOn[k + static_cast<std::uint32_t>(lane)] = (goesOn >> lane) & 1;
}

}  // namespace

void scatterLambert(LambertBatch& batch, std::uint32_t count) {
  static const bool wide = platform::processorHasAvx2();
  std::uint32_t k = 0;
  if (wide) {
    for (; k + 8 <= count; k += 8) scatterEight<false>(batch, k, count);
    // Two or more vertices left cost less in a part-filled eight than one at a time.
    if (count - k >= 2) {
      scatterEight<true>(batch, k, count);
      return;
    }
  }
  for (; k < count; ++k) scatterOne(batch, k);
}

}  // namespace kernels::trace
