/*
 * Turns a batch of diffuse vertices into outgoing rays, path throughputs and, when a light is
 * given, light contributions with their shadow ray origins. The entry point at the bottom picks
 * between two routes that must agree: a scalar pair, scatterOne then lightOne, and one AVX2
 * template that does the work of both for eight entries. Both read and write the same structure of
 * arrays, and no entry depends on another, so the split between routes is free. An arithmetic step
 * changed in one route needs the same change in the other, down to operand order and how
 * comparisons treat NaN.
 */
#include "kernels/lambert_scatter.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/trace_math.h"
#include "platform/cpu_features.h"

namespace kernels::trace {

namespace {

// One vertex, as the shading loop would do it.
void scatterOne(LambertBatch& b, std::uint32_t k) {
  const V3 local = sampleCosineHemisphere(b.u1[k], b.u2[k]);
  // The density is the cosine over pi, taken from the local z before the rotation, so rounding in
  // the frame or in renormalize does not reach it.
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
  // The max keeps a negative roughness out of the square root; an alpha of 0.25 gives 0.5 + 0.5 =
  // 1.
  b.spread[k] = std::sqrt(std::max(b.alpha[k], 0.0f)) + 0.5f;
  const V3 throughput = V3{b.tr[k], b.tg[k], b.tb[k]} * V3{b.cr[k], b.cg[k], b.cb[k]};
  b.kr[k] = throughput.x;
  b.kg[k] = throughput.y;
  b.kb[k] = throughput.z;
  // Both tests are needed: an infinite component would pass the second one, and a black throughput
  // passes the first.
  b.flows[k] = finite(throughput) && maxComponent(throughput) > 0.0f ? 1 : 0;
}

// One vertex's light sample, as the shading loop would do it (the vertex's wo.z is above 0): the
// Lambert lobe at the light's cosine about the shading normal, weighed against the light's density,
// and the shadow ray pushed off the surface along the geometric normal.
void lightOne(LambertBatch& b, std::uint32_t k, const LambertLight& light) {
  const V3 d{b.lx[k], b.ly[k], b.lz[k]}, n{b.gx[k], b.gy[k], b.gz[k]};
  // Two normals are in play: the shading normal gives the lobe's cosine here, while n decides the
  // side of the shadow ray and whether the light counts at all.
  const float wz = dot(d, V3{b.nx[k], b.ny[k], b.nz[k]});
  float bsdfPdf = 0.0f;
  V3 f{};
  // Written as a negation so that a NaN cosine enters the branch; the vector code's ordered
  // compare lets it through likewise.
  if (!(wz <= 0.0f)) {
    bsdfPdf = wz * kInvPi;
    f = V3{b.cr[k], b.cg[k], b.cb[k]} * bsdfPdf;
  }
  const float w = light.weighed ? powerHeuristic(light.pdf, bsdfPdf) : 1.0f;
  // The weight is divided by the density first and then multiplied in. Regrouping the product
  // could change the last bits against the vector code.
  const V3 q = V3{b.tr[k], b.tg[k], b.tb[k]} * f * V3{light.radiance[0], light.radiance[1], light.radiance[2]} *
               (w / light.pdf);
  const V3 origin = leavingOrigin({b.px[k], b.py[k], b.pz[k]}, n, d);
  b.qr[k] = q.x;
  b.qg[k] = q.y;
  b.qb[k] = q.z;
  b.hx[k] = origin.x;
  b.hy[k] = origin.y;
  b.hz[k] = origin.z;
  b.lit[k] = dot(d, n) > 0.0f && maxComponent(f) > 0.0f ? 1 : 0;
}

// Enables AVX2 for the marked functions alone, so they may run only after the processor check in
// scatterLambert.
#define LAMBERT_AVX2 __attribute__((target("avx2")))

// std::max(a, b) in lanes: b where a < b, else a (also where either is not a number).
LAMBERT_AVX2 inline __m256 maxLikeStd(__m256 a, __m256 b) { return _mm256_max_ps(b, a); }
// mask ? a : c, lane by lane.
LAMBERT_AVX2 inline __m256 select(__m256 mask, __m256 a, __m256 c) { return _mm256_blendv_ps(c, a, mask); }
LAMBERT_AVX2 inline __m256 all(float v) { return _mm256_set1_ps(v); }
// Adds x and y first, then z, with separate multiplies and adds; float addition is not
// associative, so another grouping can round differently.
LAMBERT_AVX2 inline __m256 dot3(__m256 x0, __m256 y0, __m256 z0, __m256 x1, __m256 y1, __m256 z1) {
  return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(x0, x1), _mm256_mul_ps(y0, y1)), _mm256_mul_ps(z0, z1));
}

// Eight vertices from k on, lane by lane with scatterOne's operations. The last vertices of a batch
// (kLast) fill only the first lanes of their eight, lanes < count - k: the others read zeros (never
// slow subnormal operands) and their outputs, past the batch's count, are not read.
template <bool kLast>
LAMBERT_AVX2 void scatterEight(LambertBatch& b, std::uint32_t k, std::uint32_t count, const LambertLight* light) {
  // Lane i is all ones where i < count - k: with three vertices left, lanes 0, 1 and 2 are loaded
  // and the other five read as zero. Full eights do not use the mask.
  const __m256i filled = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count - k)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
// The plain load, like the stores below, needs 32-byte alignment. It holds because the arrays are
// aligned to 32 and k is a multiple of eight floats.
#define LANES(a) (kLast ? _mm256_maskload_ps((a).data() + k, filled) : _mm256_load_ps((a).data() + k))
  const __m256 zero = _mm256_setzero_ps(), one = all(1.0f), minusOne = all(-1.0f);
  // Frame's construction about the shading normal (copysign and negation as sign-bit operations).
  const __m256 signBit = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u)));
  const __m256 nx = LANES(b.nx), ny = LANES(b.ny), nz = LANES(b.nz);
  // This is +1 or -1 with nz's sign bit (-0 gives -1), so sign + nz has a magnitude of at least 1
  // and the division below cannot hit zero. For the normal (0, 0, -1), sign is -1, a is 0.5, and
  // the tangents come out as (1, 0, 0) and (0, -1, 0).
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
  // Rounds to the nearest quarter turn, leaving t within an eighth of a turn of zero, where the
  // short polynomials are accurate. For u2 = 0.3, quarters is 1.2, q is 1 and t is 0.2 of a
  // quarter turn, about 0.314.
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
  // An odd number of quarter turns swaps sine and cosine. Continuing with q = 1, the cosine takes
  // st, about 0.309, and the sine takes ct, about 0.951.
  const __m256 cosine = select(odd, st, ct), sine = select(odd, ct, st);
  // The cosine is negative for q = 1 and 2, the sine for q = 2 and 3. A u2 close to 1 rounds to q
  // = 4, which has neither flip and acts as q = 0. With q = 1 the example ends at (-0.309, 0.951),
  // the direction at 108 degrees.
  const __m256 flipC = _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(_mm256_add_epi32(q, oneBit), twoBit), twoBit));
  const __m256 flipS = _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(q, twoBit), twoBit));
  const __m256 lx = _mm256_mul_ps(r, _mm256_mul_ps(cosine, select(flipC, minusOne, one)));
  const __m256 ly = _mm256_mul_ps(r, _mm256_mul_ps(sine, select(flipS, minusOne, one)));
  // Radius and height satisfy r squared + lz squared = 1: u1 = 0.36 gives r = 0.6 and lz = 0.8.
  // The max turns a negative or NaN difference into 0.
  const __m256 lz = _mm256_sqrt_ps(maxLikeStd(zero, _mm256_sub_ps(one, u1)));
  const __m256 pdf = _mm256_mul_ps(lz, all(kInvPi));
  // Frame::toWorld, then renormalize.
  const __m256 ax = dot3(tx, bx, nx, lx, ly, lz);
  const __m256 ay = dot3(ty, by, ny, lx, ly, lz);
  const __m256 az = dot3(tz, bz, nz, lx, ly, lz);
  const __m256 l2 = dot3(ax, ay, az, ax, ay, az);
  const __m256 signless = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 nearUnit = _mm256_cmp_ps(_mm256_and_ps(_mm256_sub_ps(l2, one), signless), all(1e-3f), _CMP_LT_OQ);
  // One Newton step for 1 / sqrt(l2) from a guess of 1: l2 = 1.0004 gives 0.9998. The error grows
  // with the square of the distance from 1, hence the narrow nearUnit test.
  const __m256 newton = _mm256_sub_ps(all(1.5f), _mm256_mul_ps(all(0.5f), l2));
  __m256 wx = _mm256_mul_ps(ax, newton), wy = _mm256_mul_ps(ay, newton), wz = _mm256_mul_ps(az, newton);
  // The frame's directions are all but always of nearly unit length: the square root and division,
  // which cost the most here, only when one is not.
  if (_mm256_movemask_ps(nearUnit) != 0xff) {
    const __m256 length = _mm256_sqrt_ps(l2);
    const __m256 positive = _mm256_cmp_ps(length, zero, _CMP_GT_OQ);
    const __m256 inverse = _mm256_div_ps(one, length);
    // Lanes that passed nearUnit keep their Newton result, so a neighbour's odd length does not
    // alter their bits. A zero or NaN length becomes (0, 0, 1), and the select drops what the
    // division by zero produced. Empty lanes of a part-filled eight have a zero normal and end up
    // here too.
    wx = select(nearUnit, wx, select(positive, _mm256_mul_ps(ax, inverse), zero));
    wy = select(nearUnit, wy, select(positive, _mm256_mul_ps(ay, inverse), zero));
    wz = select(nearUnit, wz, select(positive, _mm256_mul_ps(az, inverse), one));
  }
  // leavingOrigin: pushed off the surface to the side the ray leaves through.
  const __m256 px = LANES(b.px), py = LANES(b.py), pz = LANES(b.pz);
  const __m256 sx = LANES(b.sx), sy = LANES(b.sy), sz = LANES(b.sz);
  // The offset grows with the largest coordinate because float spacing does: at (3, -20, 5) the
  // scale is 20 and the push is 0.002. The floor of 1 keeps a minimum push near the origin. The
  // shadow ray reuses this scale.
  const __m256 scale = maxLikeStd(maxLikeStd(one, _mm256_and_ps(px, signless)),
                                  maxLikeStd(_mm256_and_ps(py, signless), _mm256_and_ps(pz, signless)));
  const __m256 leaving = _mm256_cmp_ps(dot3(wx, wy, wz, sx, sy, sz), zero, _CMP_GE_OQ);
  const __m256 offset = select(leaving, _mm256_mul_ps(all(1e-4f), scale), _mm256_mul_ps(all(-1e-4f), scale));
  // Not-less-or-equal, unordered: true for NaN as well, matching the negated test in scatterOne.
  const __m256 above = _mm256_cmp_ps(dot3(wx, wy, wz, LANES(b.gx), LANES(b.gy), LANES(b.gz)), zero, _CMP_NLE_UQ);
  _mm256_store_ps(b.wx.data() + k, wx);
  _mm256_store_ps(b.wy.data() + k, wy);
  _mm256_store_ps(b.wz.data() + k, wz);
  _mm256_store_ps(b.pdf.data() + k, pdf);
  _mm256_store_ps(b.ox.data() + k, _mm256_add_ps(px, _mm256_mul_ps(sx, offset)));
  _mm256_store_ps(b.oy.data() + k, _mm256_add_ps(py, _mm256_mul_ps(sy, offset)));
  _mm256_store_ps(b.oz.data() + k, _mm256_add_ps(pz, _mm256_mul_ps(sz, offset)));
  _mm256_store_ps(b.spread.data() + k, _mm256_add_ps(_mm256_sqrt_ps(maxLikeStd(LANES(b.alpha), zero)), all(0.5f)));
  const __m256 kr = _mm256_mul_ps(LANES(b.tr), LANES(b.cr)), kg = _mm256_mul_ps(LANES(b.tg), LANES(b.cg));
  const __m256 kb = _mm256_mul_ps(LANES(b.tb), LANES(b.cb));
  _mm256_store_ps(b.kr.data() + k, kr);
  _mm256_store_ps(b.kg.data() + k, kg);
  _mm256_store_ps(b.kb.data() + k, kb);
  const __m256 infinity = all(std::numeric_limits<float>::infinity());
  // An absolute value below infinity rules out both infinities and, as the compare is ordered,
  // NaN.
  const __m256 finiteLanes = _mm256_and_ps(
      _mm256_and_ps(_mm256_cmp_ps(_mm256_and_ps(kr, signless), infinity, _CMP_LT_OQ),
                    _mm256_cmp_ps(_mm256_and_ps(kg, signless), infinity, _CMP_LT_OQ)),
      _mm256_cmp_ps(_mm256_and_ps(kb, signless), infinity, _CMP_LT_OQ));
  const int flows = _mm256_movemask_ps(
      _mm256_and_ps(finiteLanes, _mm256_cmp_ps(maxLikeStd(kr, maxLikeStd(kg, kb)), zero, _CMP_GT_OQ)));
  // The flags are bytes while the compare gives one bit per lane, so each bit is moved out
  // separately.
  for (int lane = 0; lane < 8; ++lane) b.flows[k + static_cast<std::uint32_t>(lane)] = (flows >> lane) & 1;
  const int goesOn = _mm256_movemask_ps(_mm256_and_ps(_mm256_cmp_ps(pdf, zero, _CMP_GT_OQ), above));
  for (int lane = 0; lane < 8; ++lane) b.goesOn[k + static_cast<std::uint32_t>(lane)] = (goesOn >> lane) & 1;
  // Without a light the direction inputs are not read, and the contribution, shadow origin and lit
  // outputs keep their old contents.
  if (!light) return;
  // The light sample, lane by lane with lightOne's operations.
  const __m256 dx = LANES(b.lx), dy = LANES(b.ly), dz = LANES(b.lz);
  const __m256 gx = LANES(b.gx), gy = LANES(b.gy), gz = LANES(b.gz);
  const __m256 lightZ = dot3(dx, dy, dz, nx, ny, nz);
  const __m256 below = _mm256_cmp_ps(lightZ, zero, _CMP_LE_OQ);
  const __m256 lobe = _mm256_mul_ps(lightZ, all(kInvPi));
  // Clearing the lanes at or below the horizon gives the zero density and colour that lightOne
  // starts from.
  const __m256 bsdfPdf = _mm256_andnot_ps(below, lobe);
  const __m256 fr = _mm256_andnot_ps(below, _mm256_mul_ps(LANES(b.cr), lobe));
  const __m256 fg = _mm256_andnot_ps(below, _mm256_mul_ps(LANES(b.cg), lobe));
  const __m256 fb = _mm256_andnot_ps(below, _mm256_mul_ps(LANES(b.cb), lobe));
  __m256 w = one;
  if (light->weighed) {
    // The power heuristic with squares: a light density of 0.08 against a lobe density of 0.24
    // gives 0.0064 / 0.064 = 0.1. Where both squares underflow to zero, the mask replaces 0 / 0
    // with a weight of 0.
    const __m256 a2 = all(light->pdf * light->pdf), b2 = _mm256_mul_ps(bsdfPdf, bsdfPdf), sum = _mm256_add_ps(a2, b2);
    w = _mm256_and_ps(_mm256_cmp_ps(sum, zero, _CMP_GT_OQ), _mm256_div_ps(a2, sum));
  }
  const __m256 perPdf = _mm256_div_ps(w, all(light->pdf));
  _mm256_store_ps(b.qr.data() + k, _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(LANES(b.tr), fr), all(light->radiance[0])), perPdf));
  _mm256_store_ps(b.qg.data() + k, _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(LANES(b.tg), fg), all(light->radiance[1])), perPdf));
  _mm256_store_ps(b.qb.data() + k, _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(LANES(b.tb), fb), all(light->radiance[2])), perPdf));
  const __m256 lightCosine = dot3(dx, dy, dz, gx, gy, gz);
  // The side is chosen by the light's direction and the push runs along g, whereas the scattered
  // ray above is pushed along s.
  const __m256 shadowOffset =
      select(_mm256_cmp_ps(lightCosine, zero, _CMP_GE_OQ), _mm256_mul_ps(all(1e-4f), scale), _mm256_mul_ps(all(-1e-4f), scale));
  _mm256_store_ps(b.hx.data() + k, _mm256_add_ps(px, _mm256_mul_ps(gx, shadowOffset)));
  _mm256_store_ps(b.hy.data() + k, _mm256_add_ps(py, _mm256_mul_ps(gy, shadowOffset)));
  _mm256_store_ps(b.hz.data() + k, _mm256_add_ps(pz, _mm256_mul_ps(gz, shadowOffset)));
  const __m256 largest = maxLikeStd(fr, maxLikeStd(fg, fb));
  // Strictly above zero, so a light exactly in the surface's plane is unlit even though its origin
  // was pushed to the positive side.
  const int lit = _mm256_movemask_ps(_mm256_and_ps(_mm256_cmp_ps(lightCosine, zero, _CMP_GT_OQ), _mm256_cmp_ps(largest, zero, _CMP_GT_OQ)));
#undef LANES
  for (int lane = 0; lane < 8; ++lane) b.lit[k + static_cast<std::uint32_t>(lane)] = (lit >> lane) & 1;
}

}  // namespace

// With 19 vertices and AVX2, two full eights run and the last three share a part-filled one; with
// 17 the last goes through the scalar pair. As count is at most 64 and k a multiple of eight, a
// part-filled eight still ends inside the arrays.
void scatterLambert(LambertBatch& batch, std::uint32_t count, const LambertLight* light) {
  static const bool wide = platform::processorHasAvx2();
  std::uint32_t k = 0;
  if (wide) {
    for (; k + 8 <= count; k += 8) scatterEight<false>(batch, k, count, light);
    // Two or more vertices left cost less in a part-filled eight than one at a time.
    if (count - k >= 2) {
      scatterEight<true>(batch, k, count, light);
      return;
    }
  }
  // Takes the whole batch without AVX2, otherwise at most one leftover vertex.
  for (; k < count; ++k) {
    scatterOne(batch, k);
    if (light) lightOne(batch, k, *light);
  }
}

}  // namespace kernels::trace
