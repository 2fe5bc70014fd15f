// The frame-generation passes of our NGX runtime, registers and constants as ngx_fg_passes.h gives them.
//
// - prepare: each render texel's motion in output pixels and its linear depth, decoded once per frame
//   into the surface now, so the interpolation reads plain floats.
// - interpolate: output pixel y at phase t shows the surface that sits at y at time t. A surface seen
//   at x now (motion m(x) = previous position minus x, in output pixels) sits at x + (1 - t) m(x) at time
//   t, so the pass looks for x with x + (1 - t) m(x) = y: it starts from the motions of a few render
//   texels around y, refines each start once and keeps the starts that land within a pixel of y; of
//   those the nearest surface (smallest linear depth) wins, so a moving object in front covers what it
//   passes. A start whose motion is within a quarter pixel of a tried one would end where that one did
//   and is not tried again; a tile whose starts all have such motions takes its first start alone. The
//   surface's colour now is read at x, its previous colour at x + m(x), both bilinearly, and mixed by
//   t. The previous colour is used only where the previous linear depth there is the surface's own
//   (within the separation) and inside the image; elsewhere (a surface that was covered or off screen)
//   the colour now stands alone. Without a previous image the image now is copied.
// - keep: the image now becomes the previous one.
//
// RGBA8 images in place are read and written four channels at a time; other formats take the texel
// loads of any format.

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernels/dispatch_context.h"
#include "kernels/half_rows.h"
#include "kernels/kernel_registry.h"
#include "kernels/texel_load.h"
#include "platform/cpu_features.h"
#include "platform/half_float.h"
#include "platform/vendor/ngx/ngx_fg_passes.h"

namespace kernels {

namespace {

using ngx_fg_passes::Constants;
using F4 = std::array<float, 4>;
constexpr std::uint32_t kTile = ngx_fg_passes::kGroupSize;
// A start is kept when its refined position lands this close to the output pixel (output pixels).
constexpr float kLanding = 1.0f;
// Start motions closer than this on both axes (output pixels) are one start.
constexpr float kSameMotion = 0.25f;
// The render texels around the pixel whose motions start the search, as offsets in render texels.
constexpr int kStarts[][2] = {{0, 0}, {-2, 0}, {2, 0}, {0, -2}, {0, 2}, {-2, -2}, {2, 2}, {-2, 2}, {2, -2}};
constexpr int kStartReach = 2;

float finite(float v) { return std::isfinite(v) ? v : 0.0f; }
// v limited to [lo, hi]; NaN gives lo.
float limited(float v, float lo, float hi) { return std::min(hi, std::max(lo, v)); }

// Linear depth of a device depth with the planes of the constants; the far plane where the pixel shows
// nothing.
float linearDepth(const Constants& k, float d) {
  d = std::clamp(finite(d), 0.0f, 1.0f);
  if (k.depthInverted) d = 1.0f - d;
  const float n = k.nearPlane > 0.0f ? k.nearPlane : 0.01f, f = k.farPlane > n ? k.farPlane : n * 1e6f;
  return n * f / std::max(f - d * (f - n), n);
}

// A texture's texels of type T in place; empty when the view has none in place or another texel size.
template <typename T>
struct Plane {
  unsigned char* base = nullptr;
  std::size_t pitch = 0;
  std::int32_t width = 0, height = 0;

  static Plane of(const Texture2D& t) {
    if (!t.texels() || t.texelBytes() != sizeof(T) || t.width() == 0 || t.height() == 0) return {};
    return {t.texels(), t.rowPitch(), static_cast<std::int32_t>(t.width()), static_cast<std::int32_t>(t.height())};
  }
  explicit operator bool() const { return base != nullptr; }
  T* row(std::int32_t y) const { return reinterpret_cast<T*>(base + static_cast<std::size_t>(y) * pitch); }
};

// The bilinear taps of a position in pixels (texel centres at i + 0.5), edges clamped: the two columns
// and rows and the weights of the second ones.
struct Taps {
  std::int32_t x0, x1, y0, y1;
  float ax, ay;
};
Taps tapsOf(float px, float py, std::int32_t w, std::int32_t h) {
  // Beyond a texel outside the image every tap clamps to the edge, as it does there.
  const float fx = limited(px - 0.5f, -1.0f, static_cast<float>(w - 1)), fy = limited(py - 0.5f, -1.0f, static_cast<float>(h - 1));
  auto ix = static_cast<std::int32_t>(fx), iy = static_cast<std::int32_t>(fy);
  ix -= static_cast<float>(ix) > fx ? 1 : 0;
  iy -= static_cast<float>(iy) > fy ? 1 : 0;
  return {std::max(ix, 0), std::min(ix + 1, w - 1), std::max(iy, 0), std::min(iy + 1, h - 1), fx - static_cast<float>(ix),
          fy - static_cast<float>(iy)};
}

__m128 lerp(__m128 a, __m128 b, __m128 t) { return _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(b, a), t)); }
__m128 load(const F4& v) { return _mm_loadu_ps(v.data()); }

// An RGBA8 image in place, as floats in [0, 1].
struct Rgba8Image {
  Plane<std::uint32_t> plane;

  static __m128 unpack(std::uint32_t v) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i bytes = _mm_cvtsi32_si128(static_cast<int>(v));
    return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero));
  }
  __m128 bilinear(float px, float py) const {
    const Taps q = tapsOf(px, py, plane.width, plane.height);
    const std::uint32_t *top = plane.row(q.y0), *bottom = plane.row(q.y1);
    const __m128 ax = _mm_set1_ps(q.ax);
    const __m128 upper = lerp(unpack(top[q.x0]), unpack(top[q.x1]), ax);
    const __m128 lower = lerp(unpack(bottom[q.x0]), unpack(bottom[q.x1]), ax);
    return _mm_mul_ps(lerp(upper, lower, _mm_set1_ps(q.ay)), _mm_set1_ps(1.0f / 255.0f));
  }
};

// An image of any format the texel loads read.
struct AnyImage {
  Texture2D texture;

  __m128 bilinear(float px, float py) const {
    const Taps q = tapsOf(px, py, static_cast<std::int32_t>(texture.width()), static_cast<std::int32_t>(texture.height()));
    const __m128 ax = _mm_set1_ps(q.ax);
    const __m128 upper = lerp(load(loadTexel(texture, q.x0, q.y0)), load(loadTexel(texture, q.x1, q.y0)), ax);
    const __m128 lower = lerp(load(loadTexel(texture, q.x0, q.y1)), load(loadTexel(texture, q.x1, q.y1)), ax);
    return lerp(upper, lower, _mm_set1_ps(q.ay));
  }
};

// Four channels in [0, 1] (NaN as 0) as RGBA8, rounded half up.
std::uint32_t packRgba8(__m128 c) {
  const __m128 v = _mm_add_ps(_mm_mul_ps(_mm_min_ps(_mm_max_ps(c, _mm_setzero_ps()), _mm_set1_ps(1.0f)), _mm_set1_ps(255.0f)),
                              _mm_set1_ps(0.5f));
  const __m128i i = _mm_cvttps_epi32(v), words = _mm_packs_epi32(i, i);
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
}

void storeColour(const Texture2D& t, std::uint32_t x, std::uint32_t y, __m128 colour) {
  F4 c;
  _mm_storeu_ps(c.data(), colour);
  switch (t.format()) {
    case DXGI_FORMAT_R8G8B8A8_UNORM: t.store(x, y, packRgba8(colour)); break;
    case DXGI_FORMAT_R16G16B16A16_FLOAT:
      t.store<std::array<std::uint16_t, 4>>(x, y, {platform::floatToHalf(c[0]), platform::floatToHalf(c[1]),
                                                   platform::floatToHalf(c[2]), platform::floatToHalf(c[3])});
      break;
    case DXGI_FORMAT_R32G32B32A32_FLOAT: t.store<F4>(x, y, c); break;
    default: break;
  }
}

struct Rgba8Output {
  Plane<std::uint32_t> plane;
  void store(std::uint32_t x, std::uint32_t y, __m128 c) const { plane.row(static_cast<std::int32_t>(y))[x] = packRgba8(c); }
};

struct AnyOutput {
  Texture2D texture;
  void store(std::uint32_t x, std::uint32_t y, __m128 c) const { storeColour(texture, x, y, c); }
};

// The prepared surfaces (motion in output pixels, linear depth) of the render texels under output
// positions, clamped to the render size.
struct Surfaces {
  Plane<F4> now, previous;
  float toRenderX, toRenderY;  // output pixels to render pixels
  float lastX, lastY;          // the last render texel

  std::int32_t texelX(float px) const { return static_cast<std::int32_t>(limited(px * toRenderX, 0.0f, lastX)); }
  std::int32_t texelY(float py) const { return static_cast<std::int32_t>(limited(py * toRenderY, 0.0f, lastY)); }
  const F4& nowAt(float px, float py) const { return now.row(texelY(py))[texelX(px)]; }
  float previousDepthAt(float px, float py) const { return previous.row(texelY(py))[texelX(px)][2]; }

  // Whether the motions of every start of the output pixels [x0, x1) x [y0, y1) are one start: the
  // render texels those starts read (with one more on each side for rounding) span less than
  // kSameMotion on both axes.
  bool oneStart(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) const {
    const std::int32_t reach = kStartReach + 1, w = static_cast<std::int32_t>(lastX), h = static_cast<std::int32_t>(lastY);
    const std::int32_t rx0 = std::max(texelX(x0 + 0.5f) - reach, 0), rx1 = std::min(texelX(x1 - 0.5f) + reach, w);
    const std::int32_t ry0 = std::max(texelY(y0 + 0.5f) - reach, 0), ry1 = std::min(texelY(y1 - 0.5f) + reach, h);
    __m128 lo = load(now.row(ry0)[rx0]), hi = lo;
    for (std::int32_t ry = ry0; ry <= ry1; ++ry) {
      const F4* row = now.row(ry);
      for (std::int32_t rx = rx0; rx <= rx1; ++rx) {
        const __m128 v = load(row[rx]);
        lo = _mm_min_ps(lo, v);
        hi = _mm_max_ps(hi, v);
      }
    }
    F4 span;
    _mm_storeu_ps(span.data(), _mm_sub_ps(hi, lo));
    return span[0] <= kSameMotion && span[1] <= kSameMotion;
  }
};

// Where the surface that sits at an output pixel at time t is now, its motion and linear depth.
struct Found {
  float x, y, motionX, motionY, depth;
};

// One start from a motion m0: two steps of x = y - (1 - t) m(x).
Found refine(const Surfaces& s, float back, float px, float py, const F4& m0) {
  float cx = px - back * m0[0], cy = py - back * m0[1];
  const F4& m1 = s.nowAt(cx, cy);
  cx = px - back * m1[0];
  cy = py - back * m1[1];
  const F4& m2 = s.nowAt(cx, cy);
  return {cx, cy, m2[0], m2[1], m2[2]};
}

// Every start: the landing one with the nearest surface, else the one that lands closest.
Found search(const Surfaces& s, float back, float px, float py) {
  Found best{px, py, 0.0f, 0.0f, INFINITY};
  float bestMiss = INFINITY;
  bool landed = false;
  std::array<std::array<float, 2>, std::size(kStarts)> tried;
  std::size_t triedCount = 0;
  for (const auto& start : kStarts) {
    const F4& m0 = s.nowAt(px + start[0] / s.toRenderX, py + start[1] / s.toRenderY);
    const auto same = [&](const std::array<float, 2>& m) {
      return std::fabs(m[0] - m0[0]) <= kSameMotion && std::fabs(m[1] - m0[1]) <= kSameMotion;
    };
    if (std::any_of(tried.begin(), tried.begin() + static_cast<std::ptrdiff_t>(triedCount), same)) continue;
    tried[triedCount++] = {m0[0], m0[1]};
    const Found c = refine(s, back, px, py, m0);
    const float dx = c.x + back * c.motionX - px, dy = c.y + back * c.motionY - py;
    const float miss = std::sqrt(dx * dx + dy * dy);
    const bool lands = miss <= kLanding;
    if ((lands && (!landed || c.depth < best.depth)) || (!lands && !landed && miss < bestMiss)) {
      best = c;
      bestMiss = miss;
      landed = landed || lands;
    }
  }
  return best;
}

#define NGX_FG_AVX2 __attribute__((target("avx2")))

bool hasAvx2() {
  static const bool has = platform::processorHasAvx2();
  return has;
}

// Eight pixels in the lanes of AVX2 registers, with the operations of the one-pixel steps above in the
// same order (no fused multiply-adds), so both give the same bytes. The constants of a dispatch's
// images and surfaces, broadcast.
struct Lanes {
  __m256 toRenderX, toRenderY, lastX, lastY;     // the surfaces' scale and last texel
  __m256i surfacePitch;                          // floats between surface rows
  __m256 imageLastX, imageLastY;                 // the images' last texel
  __m256i imageLastXi, imageLastYi, imagePitch;  // and texels between image rows
  __m256 back, phase, width, height, separation;
};

NGX_FG_AVX2 inline __m256 limitedLanes(__m256 v, __m256 lo, __m256 hi) { return _mm256_min_ps(_mm256_max_ps(v, lo), hi); }
NGX_FG_AVX2 inline __m256 lerpLanes(__m256 a, __m256 b, __m256 t) { return _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), t)); }

// Float index of the surface texel under each lane's output position.
NGX_FG_AVX2 inline __m256i surfaceIndex(const Lanes& l, __m256 px, __m256 py) {
  const __m256i rx = _mm256_cvttps_epi32(limitedLanes(_mm256_mul_ps(px, l.toRenderX), _mm256_setzero_ps(), l.lastX));
  const __m256i ry = _mm256_cvttps_epi32(limitedLanes(_mm256_mul_ps(py, l.toRenderY), _mm256_setzero_ps(), l.lastY));
  return _mm256_add_epi32(_mm256_mullo_epi32(ry, l.surfacePitch), _mm256_slli_epi32(rx, 2));
}

// Channel c of eight RGBA8 texels as floats.
NGX_FG_AVX2 inline __m256 channel(__m256i texels, int c) {
  return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srlv_epi32(texels, _mm256_set1_epi32(8 * c)), _mm256_set1_epi32(0xff)));
}

// Bilinear reads of an RGBA8 image at eight positions, the four channels in [0, 1].
NGX_FG_AVX2 inline void bilinearLanes(const Lanes& l, const unsigned char* image, __m256 px, __m256 py, __m256 (&out)[4]) {
  const __m256 fx = limitedLanes(_mm256_sub_ps(px, _mm256_set1_ps(0.5f)), _mm256_set1_ps(-1.0f), l.imageLastX);
  const __m256 fy = limitedLanes(_mm256_sub_ps(py, _mm256_set1_ps(0.5f)), _mm256_set1_ps(-1.0f), l.imageLastY);
  const __m256 floorX = _mm256_floor_ps(fx), floorY = _mm256_floor_ps(fy);
  const __m256 ax = _mm256_sub_ps(fx, floorX), ay = _mm256_sub_ps(fy, floorY);
  const __m256i ix = _mm256_cvttps_epi32(floorX), iy = _mm256_cvttps_epi32(floorY);
  const __m256i one = _mm256_set1_epi32(1), zero = _mm256_setzero_si256();
  const __m256i x0 = _mm256_max_epi32(ix, zero), x1 = _mm256_min_epi32(_mm256_add_epi32(ix, one), l.imageLastXi);
  const __m256i y0 = _mm256_mullo_epi32(_mm256_max_epi32(iy, zero), l.imagePitch);
  const __m256i y1 = _mm256_mullo_epi32(_mm256_min_epi32(_mm256_add_epi32(iy, one), l.imageLastYi), l.imagePitch);
  const auto* base = reinterpret_cast<const int*>(image);
  const __m256i a = _mm256_i32gather_epi32(base, _mm256_add_epi32(y0, x0), 4);
  const __m256i b = _mm256_i32gather_epi32(base, _mm256_add_epi32(y0, x1), 4);
  const __m256i c = _mm256_i32gather_epi32(base, _mm256_add_epi32(y1, x0), 4);
  const __m256i d = _mm256_i32gather_epi32(base, _mm256_add_epi32(y1, x1), 4);
  for (int ch = 0; ch < 4; ++ch) {
    const __m256 upper = lerpLanes(channel(a, ch), channel(b, ch), ax), lower = lerpLanes(channel(c, ch), channel(d, ch), ax);
    out[ch] = _mm256_mul_ps(lerpLanes(upper, lower, ay), _mm256_set1_ps(1.0f / 255.0f));
  }
}

// Pixels x .. x + 7 of row y of a one-start tile: refine from the motion under each pixel, then the
// colour now mixed with the previous one where the previous linear depth there is the surface's own.
NGX_FG_AVX2 inline void interpolateEight(const Lanes& l, const Surfaces& s, const Rgba8Image& now, const Rgba8Image& previous,
                                         const Rgba8Output& output, std::uint32_t x, std::uint32_t y) {
  const auto* surface = reinterpret_cast<const float*>(s.now.base);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 px = _mm256_add_ps(
      _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(x)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7))),
      _mm256_set1_ps(0.5f));
  const __m256 py = _mm256_set1_ps(static_cast<float>(y) + 0.5f);
  __m256i i = surfaceIndex(l, px, py);
  __m256 cx = _mm256_sub_ps(px, _mm256_mul_ps(l.back, _mm256_i32gather_ps(surface, i, 4)));
  __m256 cy = _mm256_sub_ps(py, _mm256_mul_ps(l.back, _mm256_i32gather_ps(surface + 1, i, 4)));
  i = surfaceIndex(l, cx, cy);
  cx = _mm256_sub_ps(px, _mm256_mul_ps(l.back, _mm256_i32gather_ps(surface, i, 4)));
  cy = _mm256_sub_ps(py, _mm256_mul_ps(l.back, _mm256_i32gather_ps(surface + 1, i, 4)));
  i = surfaceIndex(l, cx, cy);
  const __m256 depth = _mm256_i32gather_ps(surface + 2, i, 4);
  const __m256 prevX = _mm256_add_ps(cx, _mm256_i32gather_ps(surface, i, 4));
  const __m256 prevY = _mm256_add_ps(cy, _mm256_i32gather_ps(surface + 1, i, 4));
  __m256 colour[4];
  bilinearLanes(l, now.plane.base, cx, cy, colour);
  __m256 usable = _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(prevX, zero, _CMP_GE_OQ), _mm256_cmp_ps(prevY, zero, _CMP_GE_OQ)),
                                _mm256_and_ps(_mm256_cmp_ps(prevX, l.width, _CMP_LE_OQ), _mm256_cmp_ps(prevY, l.height, _CMP_LE_OQ)));
  if (!_mm256_testz_ps(usable, usable)) {
    const __m256 zPrevious = _mm256_i32gather_ps(reinterpret_cast<const float*>(s.previous.base) + 2, surfaceIndex(l, prevX, prevY), 4);
    const __m256 apart = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_sub_ps(zPrevious, depth));
    usable = _mm256_and_ps(usable, _mm256_cmp_ps(apart, _mm256_mul_ps(l.separation, _mm256_max_ps(depth, zPrevious)), _CMP_LE_OQ));
  }
  if (!_mm256_testz_ps(usable, usable)) {
    __m256 before[4];
    bilinearLanes(l, previous.plane.base, prevX, prevY, before);
    for (int ch = 0; ch < 4; ++ch) {
      const __m256 mixed = _mm256_add_ps(_mm256_mul_ps(before[ch], l.back), _mm256_mul_ps(colour[ch], l.phase));
      colour[ch] = _mm256_blendv_ps(colour[ch], mixed, usable);
    }
  }
  __m256i packed = _mm256_setzero_si256();
  for (int ch = 0; ch < 4; ++ch) {
    const __m256 v = _mm256_add_ps(
        _mm256_mul_ps(_mm256_min_ps(_mm256_max_ps(colour[ch], zero), _mm256_set1_ps(1.0f)), _mm256_set1_ps(255.0f)), _mm256_set1_ps(0.5f));
    packed = _mm256_or_si256(packed, _mm256_sllv_epi32(_mm256_cvttps_epi32(v), _mm256_set1_epi32(8 * ch)));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(output.plane.row(static_cast<std::int32_t>(y)) + x), packed);
}

// The whole runs of eight pixels of each row of a one-start tile [x0, x1) x [y0, y1); returns the
// first column left for the one-pixel steps.
NGX_FG_AVX2 std::uint32_t interpolateEights(const Constants& k, const Surfaces& s, const Rgba8Image& now, const Rgba8Image& previous,
                                            const Rgba8Output& output, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                                            std::uint32_t y1) {
  const std::int32_t w = now.plane.width, h = now.plane.height;
  const Lanes l{_mm256_set1_ps(s.toRenderX),
                _mm256_set1_ps(s.toRenderY),
                _mm256_set1_ps(s.lastX),
                _mm256_set1_ps(s.lastY),
                _mm256_set1_epi32(static_cast<int>(s.now.pitch / sizeof(float))),
                _mm256_set1_ps(static_cast<float>(w - 1)),
                _mm256_set1_ps(static_cast<float>(h - 1)),
                _mm256_set1_epi32(w - 1),
                _mm256_set1_epi32(h - 1),
                _mm256_set1_epi32(static_cast<int>(now.plane.pitch / 4)),
                _mm256_set1_ps(1.0f - k.phase),
                _mm256_set1_ps(k.phase),
                _mm256_set1_ps(static_cast<float>(k.outputWidth)),
                _mm256_set1_ps(static_cast<float>(k.outputHeight)),
                _mm256_set1_ps(k.separation)};
  const std::uint32_t end = x0 + (x1 - x0) / 8 * 8;
  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::uint32_t x = x0; x < end; x += 8) interpolateEight(l, s, now, previous, output, x, y);
  }
  return end;
}

// Whether the images and surfaces suit the eight-pixel steps: AVX2, one layout for both images and for
// both surfaces, texel indices within 32 bits.
bool eightsSuit(const Surfaces& s, const Rgba8Image& now, const Rgba8Image& previous) {
  const auto within = [](std::size_t pitch, std::int32_t height) { return pitch * static_cast<std::size_t>(height) < (std::size_t{1} << 31); };
  return hasAvx2() && s.now.pitch == s.previous.pitch && now.plane.pitch == previous.plane.pitch &&
         now.plane.width == previous.plane.width && now.plane.height == previous.plane.height && within(s.now.pitch, s.now.height) &&
         within(s.previous.pitch, s.previous.height) && within(now.plane.pitch, now.plane.height) && now.plane.pitch % 4 == 0 &&
         s.now.pitch % 16 == 0;
}

template <typename Image, typename Output>
void interpolateTile(const Constants& k, const Surfaces& s, const Image& now, const Image& previous, const Output& output,
                     GroupId g) {
  const std::uint32_t x0 = g.x * kTile, y0 = g.y * kTile;
  const std::uint32_t x1 = std::min(k.outputWidth, x0 + kTile), y1 = std::min(k.outputHeight, y0 + kTile);
  if (x0 >= x1 || y0 >= y1) return;
  const float back = 1.0f - k.phase, w = static_cast<float>(k.outputWidth), h = static_cast<float>(k.outputHeight);
  const __m128 backs = _mm_set1_ps(back), phases = _mm_set1_ps(k.phase);
  const bool single = s.oneStart(x0, y0, x1, y1);
  std::uint32_t first = x0;  // the first column left for the one-pixel steps
  if constexpr (std::is_same_v<Image, Rgba8Image>) {
    if (single && eightsSuit(s, now, previous)) first = interpolateEights(k, s, now, previous, output, x0, y0, x1, y1);
  }
  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::uint32_t x = first; x < x1; ++x) {
      const float px = x + 0.5f, py = y + 0.5f;
      const Found f = single ? refine(s, back, px, py, s.nowAt(px, py)) : search(s, back, px, py);
      __m128 colour = now.bilinear(f.x, f.y);
      const float prevX = f.x + f.motionX, prevY = f.y + f.motionY;
      if (prevX >= 0.0f && prevY >= 0.0f && prevX <= w && prevY <= h) {
        const float zPrevious = s.previousDepthAt(prevX, prevY);
        if (std::fabs(zPrevious - f.depth) <= k.separation * std::max(f.depth, zPrevious)) {
          colour = _mm_add_ps(_mm_mul_ps(previous.bilinear(prevX, prevY), backs), _mm_mul_ps(colour, phases));
        }
      }
      output.store(x, y, colour);
    }
  }
}

// Rows [y0, y1) of the image now into an image of the same size: row copies for two RGBA8 images in
// place, else texel by texel.
void copyRows(const Texture2D& from, const Texture2D& to, std::uint32_t width, std::uint32_t x0, std::uint32_t y0,
              std::uint32_t x1, std::uint32_t y1) {
  const auto a = Plane<std::uint32_t>::of(from), b = Plane<std::uint32_t>::of(to);
  const bool bytes = a && b && from.format() == DXGI_FORMAT_R8G8B8A8_UNORM && to.format() == DXGI_FORMAT_R8G8B8A8_UNORM &&
                     std::min(a.width, b.width) >= static_cast<std::int32_t>(width) &&
                     std::min(a.height, b.height) >= static_cast<std::int32_t>(y1);
  for (std::uint32_t y = y0; y < y1; ++y) {
    if (bytes) {
      std::memcpy(b.row(static_cast<std::int32_t>(y)) + x0, a.row(static_cast<std::int32_t>(y)) + x0, (x1 - x0) * 4);
      continue;
    }
    for (std::uint32_t x = x0; x < x1; ++x) storeColour(to, x, y, load(loadTexel(from, x, y)));
  }
}

void interpolate(const DispatchContext& ctx, GroupId g) {
  const auto k = ctx.constants<Constants>(b(0));
  const Texture2D now = ctx.texture(t(0)), previous = ctx.texture(t(2)), output = ctx.texture(u(0));
  const std::uint32_t x0 = g.x * kTile, y0 = g.y * kTile;
  if (!k.usePrevious) {
    copyRows(now, output, k.outputWidth, x0, y0, std::min(k.outputWidth, x0 + kTile), std::min(k.outputHeight, y0 + kTile));
    return;
  }
  const Texture2D surfaceNow = ctx.texture(t(1)), surfaceBefore = ctx.texture(t(3));
  const Surfaces s{Plane<F4>::of(surfaceNow), Plane<F4>::of(surfaceBefore),
                   static_cast<float>(k.renderWidth) / static_cast<float>(std::max(k.outputWidth, 1u)),
                   static_cast<float>(k.renderHeight) / static_cast<float>(std::max(k.outputHeight, 1u)),
                   static_cast<float>(k.renderWidth) - 1.0f, static_cast<float>(k.renderHeight) - 1.0f};
  const auto holds = [&](const Plane<F4>& p) {
    return p && p.width >= static_cast<std::int32_t>(k.renderWidth) && p.height >= static_cast<std::int32_t>(k.renderHeight);
  };
  if (k.renderWidth == 0 || k.renderHeight == 0 || !holds(s.now) || !holds(s.previous)) return;
  const Rgba8Image nowBytes{Plane<std::uint32_t>::of(now)}, previousBytes{Plane<std::uint32_t>::of(previous)};
  const Rgba8Output outputBytes{Plane<std::uint32_t>::of(output)};
  const auto covers = [&](const Plane<std::uint32_t>& p) {
    return p && p.width >= static_cast<std::int32_t>(k.outputWidth) && p.height >= static_cast<std::int32_t>(k.outputHeight);
  };
  if (now.format() == DXGI_FORMAT_R8G8B8A8_UNORM && previous.format() == DXGI_FORMAT_R8G8B8A8_UNORM &&
      output.format() == DXGI_FORMAT_R8G8B8A8_UNORM && covers(nowBytes.plane) && covers(previousBytes.plane) &&
      covers(outputBytes.plane)) {
    interpolateTile(k, s, nowBytes, previousBytes, outputBytes, g);
  } else {
    interpolateTile(k, s, AnyImage{now}, AnyImage{previous}, AnyOutput{output}, g);
  }
}

void prepare(const DispatchContext& ctx, GroupId g) {
  const auto k = ctx.constants<Constants>(b(0));
  const Texture2D depth = ctx.texture(t(0)), motion = ctx.texture(t(1)), surface = ctx.texture(u(0));
  const auto out = Plane<F4>::of(surface);
  const std::uint32_t y0 = g.y * kTile, y1 = std::min(k.renderHeight, y0 + kTile), w = k.renderWidth;
  if (!out || out.width < static_cast<std::int32_t>(w) || out.height < static_cast<std::int32_t>(y1)) return;
  // Motion vectors in render pixels (through the scale) to output pixels.
  const float sx = k.motionScaleX * static_cast<float>(k.outputWidth) / static_cast<float>(std::max(w, 1u));
  const float sy = k.motionScaleY * static_cast<float>(k.outputHeight) / static_cast<float>(std::max(k.renderHeight, 1u));
  const auto halves = Plane<std::array<std::uint16_t, 2>>::of(motion);
  const auto depths = Plane<float>::of(depth);
  const bool halfMotion = halves && motion.format() == DXGI_FORMAT_R16G16_FLOAT && halves.width >= static_cast<std::int32_t>(w) &&
                          halves.height >= static_cast<std::int32_t>(y1);
  const bool floatDepth = depths && depth.format() == DXGI_FORMAT_R32_FLOAT && depths.width >= static_cast<std::int32_t>(w) &&
                          depths.height >= static_cast<std::int32_t>(y1);
  constexpr std::uint32_t kRun = 64;
  std::array<float, 2 * kRun> m{};
  for (std::uint32_t y = y0; y < y1; ++y) {
    F4* row = out.row(static_cast<std::int32_t>(y));
    for (std::uint32_t x0 = 0; x0 < w; x0 += kRun) {
      const std::uint32_t n = std::min(kRun, w - x0);
      if (halfMotion) {
        halvesToFloats(halves.row(static_cast<std::int32_t>(y))[x0].data(), m.data(), 2 * n);
      } else {
        for (std::uint32_t i = 0; i < n; ++i) {
          const F4 v = loadTexel(motion, x0 + i, y);
          m[2 * i] = v[0];
          m[2 * i + 1] = v[1];
        }
      }
      for (std::uint32_t i = 0; i < n; ++i) {
        const float d = floatDepth ? depths.row(static_cast<std::int32_t>(y))[x0 + i] : loadTexel(depth, x0 + i, y)[0];
        row[x0 + i] = {finite(m[2 * i]) * sx, finite(m[2 * i + 1]) * sy, linearDepth(k, d), 0.0f};
      }
    }
  }
}

void keep(const DispatchContext& ctx, GroupId g) {
  const auto k = ctx.constants<Constants>(b(0));
  const std::uint32_t y0 = g.y * kTile;
  copyRows(ctx.texture(t(0)), ctx.texture(u(0)), k.outputWidth, 0, y0, k.outputWidth, std::min(k.outputHeight, y0 + kTile));
}

}  // namespace

void addNgxFrameGenerationKernels(std::vector<KernelInfo>& kernels) {
  kernels.push_back({ngx_fg_passes::kPrepareKernel, prepare, {kTile, kTile, 1}, kNoFile});
  kernels.push_back({ngx_fg_passes::kInterpolateKernel, interpolate, {kTile, kTile, 1}, kNoFile});
  kernels.push_back({ngx_fg_passes::kKeepKernel, keep, {kTile, kTile, 1}, kNoFile});
}

}  // namespace kernels
