// The passes of the temporal upscaler library (platform/vendor/fsr3), registers and constants as
// fsr3_passes.h gives them.
//
// - prepare (render size): the nearest surface of each pixel's 3 x 3 neighbourhood (smallest view
//   depth) gives the dilated depth and, from that pixel, the dilated motion, so thin edges move with
//   the surface in front. The previous frame's nearest depth is read at the position the motion gives
//   (the nearest of the four texels around it), which tells the accumulate pass what covered this
//   surface a frame ago.
// - accumulate (display size): the output pixel's centre in render space gathers the 3 x 3 jittered
//   samples around it, each weighted by exp(-kSharpness d^2) of its distance d to the centre in display pixels
//   plus a small share of its bilinear weight in render pixels (so that a trace far smaller than the
//   display leaves no pixel without a value).
//   The history is read with the dilated motion (Catmull-Rom), dropped off screen and where the
//   previous nearest depth lies clearly in front of the surface now (a disocclusion), clipped towards
//   the neighbourhood's mean into its YCoCg box, and its weight lowered by the reactive mask; the new
//   value is the weighted mean of the history (its stored weight, capped) and the current samples.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>

#include <immintrin.h>

#include "kernels/dispatch_context.h"
#include "kernels/kernel_registry.h"
#include "kernels/texel_load.h"
#include "platform/cpu_features.h"
#include "platform/half_float.h"
#include "platform/vendor/fsr3/fsr3_passes.h"

namespace kernels {

namespace {

using fsr3_passes::Constants;
using F3 = std::array<float, 3>;
using F4 = std::array<float, 4>;
constexpr std::uint32_t kTile = fsr3_passes::kGroupSize;
// A previous surface nearer than this share of the depth now marks a disocclusion.
constexpr float kDisocclusion = 0.05f;
// The weight of a sample at distance d (display pixels) from the centre is exp(-kSharpness d^2): a
// Gaussian of deviation 0.3 pixels, about the blur of a box filter over the pixel.
constexpr float kSharpness = 5.5f;
constexpr float kClipDeviations = 2.0f;
// Far below the display's pixels (a small trace scale) no sample lies near an output pixel and every
// Gaussian weight vanishes: each tap also carries this small weight of the bilinear interpolation
// between the render samples, so a pixel without history shows the interpolated frame, and a sample
// that does lie near outweighs it.
constexpr float kFillWeight = 1e-6f;
// The most weight a moving pixel's history keeps (a frame's samples weigh about 0.3 at 0.7 scale).
constexpr float kMovingHistoryWeight = 0.4f;

float finiteOr(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

// The view depth of a device depth: standard or inverted, finite or (far = the largest float) infinite.
float viewDepth(const Constants& k, float d) {
  const double n = k.nearPlane, f = k.farPlane;
  const double dd = std::clamp(static_cast<double>(finiteOr(d, 0.0f)), 0.0, 1.0);
  const double denominator = k.depthInverted ? n + dd * (f - n) : f - dd * (f - n);
  if (!(denominator > 0.0)) return 3.0e38f;
  return static_cast<float>(std::min(n * f / denominator, 3.0e38));
}

F3 toYCoCg(const F4& c) {
  return {0.25f * c[0] + 0.5f * c[1] + 0.25f * c[2], 0.5f * c[0] - 0.5f * c[2], -0.25f * c[0] + 0.5f * c[1] - 0.25f * c[2]};
}
F4 fromYCoCg(const F3& v, float a) { return {v[0] + v[1] - v[2], v[0] + v[2], v[0] - v[1] - v[2], a}; }

// Row y of a texture in place when its texels are T of the expected format, else empty (the caller
// reads texel by texel).
template <typename T>
std::span<T> rowOf(const Texture2D& t, DXGI_FORMAT format, std::int64_t y) {
  if (t.format() != format || t.texelBytes() != sizeof(T) || y < 0 || y >= t.height()) return {};
  return t.row<T>(static_cast<std::uint32_t>(y));
}

using Half2 = std::array<std::uint16_t, 2>;

// The prepare pass's views and constants, resolved once per dispatch.
struct PrepareViews {
  Constants k;
  Texture2D depth, motion, dilatedDepth, dilatedMotion, previousDepth, historyNow, historyBefore;
  explicit PrepareViews(const DispatchContext& ctx)
      : k(ctx.constants<Constants>(b(0))), depth(ctx.texture(t(0))), motion(ctx.texture(t(1))),
        dilatedDepth(ctx.texture(u(0))), dilatedMotion(ctx.texture(u(1))), previousDepth(ctx.texture(u(2))),
        historyNow(ctx.texture(u(3))), historyBefore(ctx.texture(u(4))) {}
};

void prepare(const DispatchContext& ctx, GroupId g) {
  const auto& v = ctx.shared<PrepareViews>();
  const Constants& k = v.k;
  const std::uint32_t w = std::min(k.renderWidth, v.depth.width()), h = std::min(k.renderHeight, v.depth.height());
  const std::uint32_t x0 = g.x * kTile, y0 = g.y * kTile;
  const std::uint32_t x1 = std::min(w, x0 + kTile), y1 = std::min(h, y0 + kTile);
  if (x0 >= x1 || y0 >= y1) return;
  // The view depth falls as the device depth rises (inverted) or falls: the nearest pixel is found on
  // device depths (signed so that the nearest is the largest) and converted once. The tile's depths
  // with a border of one, clamped into the render size.
  const float sign = k.depthInverted ? 1.0f : -1.0f;
  constexpr int kSide = static_cast<int>(kTile) + 2;
  std::array<std::int64_t, kSide> columns, rows;
  for (int i = 0; i < kSide; ++i) {
    columns[i] = std::clamp<std::int64_t>(std::int64_t{x0} + i - 1, 0, w - 1);
    rows[i] = std::clamp<std::int64_t>(std::int64_t{y0} + i - 1, 0, h - 1);
  }
  float signedDepth[kSide][kSide];
  for (int j = 0; j < kSide; ++j) {
    const std::span<float> row = rowOf<float>(v.depth, DXGI_FORMAT_R32_FLOAT, rows[j]);
    for (int i = 0; i < kSide; ++i) {
      const auto x = static_cast<std::size_t>(columns[i]);
      const float d = x < row.size() ? row[x] : loadTexel(v.depth, columns[i], rows[j])[0];
      signedDepth[j][i] = sign * std::clamp(finiteOr(d, 0.0f), 0.0f, 1.0f);
    }
  }
  const float toPreviousX = static_cast<float>(k.previousRenderWidth), toPreviousY = static_cast<float>(k.previousRenderHeight);
  for (std::uint32_t y = y0; y < y1; ++y) {
    const auto dilatedDepthRow = rowOf<float>(v.dilatedDepth, DXGI_FORMAT_R32_FLOAT, y);
    const auto dilatedMotionRow = rowOf<Half2>(v.dilatedMotion, DXGI_FORMAT_R16G16_FLOAT, y);
    const auto historyRow = rowOf<float>(v.historyNow, DXGI_FORMAT_R32_FLOAT, y);
    const auto previousRow = rowOf<float>(v.previousDepth, DXGI_FORMAT_R32_FLOAT, y);
    for (std::uint32_t x = x0; x < x1; ++x) {
      const int li = static_cast<int>(x - x0) + 1, lj = static_cast<int>(y - y0) + 1;
      float best = -3.0e38f;
      int bi = li, bj = lj;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const float d = signedDepth[lj + dy][li + dx];
          if (d > best) {
            best = d;
            bi = li + dx;
            bj = lj + dy;
          }
        }
      }
      const std::int64_t nx = columns[bi], ny = rows[bj];
      const float nearest = viewDepth(k, sign * best);
      F4 m{0, 0, 0, 0};
      const auto motionRow = rowOf<Half2>(v.motion, DXGI_FORMAT_R16G16_FLOAT, ny);
      if (static_cast<std::size_t>(nx) < motionRow.size()) {
        const Half2 mv = motionRow[static_cast<std::size_t>(nx)];
        m[0] = platform::halfToFloat(mv[0]);
        m[1] = platform::halfToFloat(mv[1]);
      } else {
        m = loadTexel(v.motion, nx, ny);
      }
      const float mx = finiteOr(m[0] * k.motionScaleX, 0.0f), my = finiteOr(m[1] * k.motionScaleY, 0.0f);
      const Half2 motionHalf{platform::floatToHalf(mx), platform::floatToHalf(my)};
      if (x < dilatedDepthRow.size() && x < dilatedMotionRow.size() && x < historyRow.size()) {
        dilatedDepthRow[x] = nearest;
        dilatedMotionRow[x] = motionHalf;
        historyRow[x] = nearest;
      } else {
        v.dilatedDepth.store<float>(x, y, nearest);
        v.dilatedMotion.store<Half2>(x, y, motionHalf);
        v.historyNow.store<float>(x, y, nearest);
      }
      float before = 0.0f;
      if (k.historyValid) {
        // The previous frame's pixel grid may have had another size.
        const float px = (x + 0.5f + mx) * toPreviousX / k.renderWidth;
        const float py = (y + 0.5f + my) * toPreviousY / k.renderHeight;
        if (px >= 0.0f && py >= 0.0f && px < k.previousRenderWidth && py < k.previousRenderHeight) {
          const auto bx0 = static_cast<std::int64_t>(std::floor(px - 0.5f)), by0 = static_cast<std::int64_t>(std::floor(py - 0.5f));
          before = 3.0e38f;
          for (int j = 0; j < 2; ++j) {
            const std::int64_t sy = std::clamp<std::int64_t>(by0 + j, 0, k.previousRenderHeight - 1);
            const std::span<float> row = rowOf<float>(v.historyBefore, DXGI_FORMAT_R32_FLOAT, sy);
            for (int i = 0; i < 2; ++i) {
              const std::int64_t sx = std::clamp<std::int64_t>(bx0 + i, 0, k.previousRenderWidth - 1);
              const float d = static_cast<std::size_t>(sx) < row.size() ? row[static_cast<std::size_t>(sx)]
                                                                         : loadTexel(v.historyBefore, sx, sy)[0];
              before = std::min(before, d);
            }
          }
        }
      }
      if (x < previousRow.size()) {
        previousRow[x] = before;
      } else {
        v.previousDepth.store<float>(x, y, before);
      }
    }
  }
}

// Catmull-Rom weights of the four texels around a fractional position t in [0, 1).
std::array<float, 4> catmullRom(float t) {
  const float t2 = t * t, t3 = t2 * t;
  return {-0.5f * t3 + t2 - 0.5f * t, 1.5f * t3 - 2.5f * t2 + 1.0f, -1.5f * t3 + 2.0f * t2 + 0.5f * t, 0.5f * t3 - 0.5f * t2};
}


bool inPlace(const Texture2D& t, DXGI_FORMAT format, std::size_t texelBytes, std::uint32_t width, std::uint32_t height) {
  return t.texels() != nullptr && t.format() == format && t.texelBytes() == texelBytes && t.width() >= width &&
         t.height() >= height;
}

bool hasLanes();

// The accumulate pass's views and constants, resolved once per dispatch.
struct AccumulateViews {
  Constants k;
  Texture2D colour, reactive, dilatedDepth, dilatedMotion, previousDepth, historyBefore, historyNow, output;
  // Every image in place in the layout the pass writes and reads, and a processor with the vector
  // steps: whole tiles run eight pixels at a time (accumulateLanes).
  bool lanes = false;
  explicit AccumulateViews(const DispatchContext& ctx)
      : k(ctx.constants<Constants>(b(0))), colour(ctx.texture(t(0))), reactive(ctx.texture(t(1))),
        dilatedDepth(ctx.texture(u(0))), dilatedMotion(ctx.texture(u(1))), previousDepth(ctx.texture(u(2))),
        historyBefore(ctx.texture(u(3))), historyNow(ctx.texture(u(4))), output(ctx.texture(u(5))) {
    const std::uint32_t rw = k.renderWidth, rh = k.renderHeight, dw = k.displayWidth, dh = k.displayHeight;
    lanes = hasLanes() && rw > 0 && rh > 0 && inPlace(colour, DXGI_FORMAT_R16G16B16A16_FLOAT, 8, rw, rh) &&
            inPlace(dilatedDepth, DXGI_FORMAT_R32_FLOAT, 4, rw, rh) && inPlace(dilatedMotion, DXGI_FORMAT_R16G16_FLOAT, 4, rw, rh) &&
            inPlace(previousDepth, DXGI_FORMAT_R32_FLOAT, 4, rw, rh) &&
            inPlace(historyBefore, DXGI_FORMAT_R32G32B32A32_FLOAT, 16, 1, 1) && historyBefore.rowPitch() % 16 == 0 &&
            inPlace(historyNow, DXGI_FORMAT_R32G32B32A32_FLOAT, 16, dw, dh) &&
            inPlace(output, DXGI_FORMAT_R16G16B16A16_FLOAT, 8, dw, dh) &&
            (!reactive.usable() || inPlace(reactive, DXGI_FORMAT_R8_UNORM, 1, rw, rh)) &&
            std::uint64_t{historyBefore.rowPitch() / 4} * historyBefore.height() < (std::uint64_t{1} << 31);
  }
};

// A colour sample of the render size as the accumulate pass uses it: linear (exposure removed) and in
// YCoCg, the fourth lanes 0.
struct ColourSample {
  __m128 rgb, ycocg;
};

// The colour samples of render columns [x0, x1] and rows [y0, y1] (inside the render size), at most
// kPatch each way.
constexpr int kPatch = 24;
struct ColourPatch {
  std::int64_t x0 = 0, y0 = 0;
  std::array<ColourSample, kPatch * kPatch> samples;

  const ColourSample& at(std::int64_t x, std::int64_t y) const { return samples[(y - y0) * kPatch + (x - x0)]; }
  static bool fits(std::int64_t x0, std::int64_t x1, std::int64_t y0, std::int64_t y1) {
    return x1 - x0 < kPatch && y1 - y0 < kPatch;
  }
  void fill(const Texture2D& colour, float inverseExposure, std::int64_t fromX, std::int64_t toX, std::int64_t fromY,
            std::int64_t toY) {
    x0 = fromX, y0 = fromY;
    for (std::int64_t y = fromY; y <= toY; ++y) {
      const std::span<std::array<std::uint16_t, 4>> row = rowOf<std::array<std::uint16_t, 4>>(colour, DXGI_FORMAT_R16G16B16A16_FLOAT, y);
      for (std::int64_t x = fromX; x <= toX; ++x) {
        F4 c;
        if (!row.empty() && x < std::int64_t{colour.width()}) {
          const auto& h = row[static_cast<std::size_t>(x)];
          c = {platform::halfToFloat(h[0]), platform::halfToFloat(h[1]), platform::halfToFloat(h[2]), 0.0f};
        } else {
          c = loadTexel(colour, x, y);
        }
        for (int ch = 0; ch < 3; ++ch) c[ch] = std::max(0.0f, finiteOr(c[ch], 0.0f)) * inverseExposure;
        const F3 v = toYCoCg(c);
        samples[(y - y0) * kPatch + (x - x0)] = {_mm_setr_ps(c[0], c[1], c[2], 0.0f), _mm_setr_ps(v[0], v[1], v[2], 0.0f)};
      }
    }
  }
};

// One axis of an output pixel: its centre in render pixels, the three render samples around it
// (clamped into the render size) and their weights.
struct AxisTaps {
  float centre;
  std::array<std::int64_t, 3> at;
  std::array<float, 3> weight;
  __m128 weightLanes[3];  // the weights in every lane
  __m128 fillLanes[3];    // the bilinear weights in render pixels, in every lane
};
AxisTaps axisTaps(std::uint32_t o, float toRender, float jitter, std::int64_t size) {
  AxisTaps a;
  a.centre = (o + 0.5f) * toRender;
  // The render pixel whose sample lies nearest the centre.
  const auto c = static_cast<std::int64_t>(std::floor(a.centre + jitter));
  for (int i = -1; i <= 1; ++i) {
    const std::int64_t s = std::clamp<std::int64_t>(c + i, 0, size - 1);
    const float d = (s + 0.5f - jitter - a.centre) / toRender;
    a.at[i + 1] = s;
    a.weight[i + 1] = std::exp(-kSharpness * d * d);
    a.weightLanes[i + 1] = _mm_set1_ps(a.weight[i + 1]);
    a.fillLanes[i + 1] = _mm_set1_ps(std::max(0.0f, 1.0f - std::fabs(d * toRender)));
  }
  return a;
}

// floor(x) of a finite x well inside the 64-bit range.
inline std::int64_t floorToInt(float x) {
  const auto i = static_cast<std::int64_t>(x);
  return static_cast<float>(i) > x ? i - 1 : i;
}

inline __m128 select(__m128 mask, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }

bool accumulateLanes(const AccumulateViews& v, GroupId g);

void accumulate(const DispatchContext& ctx, GroupId g) {
  const auto& v = ctx.shared<AccumulateViews>();
  if (v.lanes && accumulateLanes(v, g)) return;
  const Constants& k = v.k;
  const Texture2D &colour = v.colour, &reactive = v.reactive, &historyBefore = v.historyBefore;
  const std::uint32_t dw = k.displayWidth, dh = k.displayHeight;
  const std::int64_t rw = k.renderWidth, rh = k.renderHeight;
  if (rw <= 0 || rh <= 0) return;
  const float toRenderX = static_cast<float>(k.renderWidth) / dw, toRenderY = static_cast<float>(k.renderHeight) / dh;
  const float inverseExposure = 1.0f / k.preExposure;
  const std::uint32_t ox0 = g.x * kTile, oy0 = g.y * kTile;
  const std::uint32_t ox1 = std::min(dw, ox0 + kTile), oy1 = std::min(dh, oy0 + kTile);
  if (ox0 >= ox1 || oy0 >= oy1) return;
  // The weights factor into x and y parts, the same for a column (row) of the tile.
  std::array<AxisTaps, kTile> columns, rows;
  for (std::uint32_t ox = ox0; ox < ox1; ++ox) columns[ox - ox0] = axisTaps(ox, toRenderX, k.jitterX, rw);
  for (std::uint32_t oy = oy0; oy < oy1; ++oy) rows[oy - oy0] = axisTaps(oy, toRenderY, k.jitterY, rh);
  // The tile's samples decoded once (pixel by pixel where a tile reaches too many, a render size far
  // above the display size).
  ColourPatch patch;
  const std::int64_t sx0 = columns[0].at[0], sx1 = columns[ox1 - ox0 - 1].at[2];
  const std::int64_t sy0 = rows[0].at[0], sy1 = rows[oy1 - oy0 - 1].at[2];
  const bool tilePatch = ColourPatch::fits(sx0, sx1, sy0, sy1);
  if (tilePatch) patch.fill(colour, inverseExposure, sx0, sx1, sy0, sy1);
  const std::int64_t lastHistoryX = std::int64_t{historyBefore.width()} - 1, lastHistoryY = std::int64_t{historyBefore.height()} - 1;
  const __m128 zero = _mm_setzero_ps();
  const __m128 fill = _mm_set1_ps(kFillWeight);
  for (std::uint32_t oy = oy0; oy < oy1; ++oy) {
    const AxisTaps& ty = rows[oy - oy0];
    const float ry = ty.centre;
    const std::int64_t py = std::clamp<std::int64_t>(static_cast<std::int64_t>(ry), 0, rh - 1);
    const auto motionRow = rowOf<std::array<std::uint16_t, 2>>(v.dilatedMotion, DXGI_FORMAT_R16G16_FLOAT, py);
    const auto depthRow = rowOf<float>(v.dilatedDepth, DXGI_FORMAT_R32_FLOAT, py);
    const auto beforeRow = rowOf<float>(v.previousDepth, DXGI_FORMAT_R32_FLOAT, py);
    const auto historyRow = rowOf<F4>(v.historyNow, DXGI_FORMAT_R32G32B32A32_FLOAT, oy);
    const auto outputRow = rowOf<std::array<std::uint16_t, 4>>(v.output, DXGI_FORMAT_R16G16B16A16_FLOAT, oy);
    // The neighbourhood's YCoCg box and mean, kept while the next pixel has the same samples.
    __m128 lowest = zero, highest = zero, meanYc = zero;
    for (std::uint32_t ox = ox0; ox < ox1; ++ox) {
      const AxisTaps& tx = columns[ox - ox0];
      const float rx = tx.centre;
      const bool sameSamples = tilePatch && ox > ox0 && tx.at == columns[ox - ox0 - 1].at;
      if (!tilePatch) patch.fill(colour, inverseExposure, tx.at[0], tx.at[2], ty.at[0], ty.at[2]);
      // The weighted sum of the samples.
      __m128 weightedSum = zero, weightSum = zero;
      for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
          const __m128 w = _mm_add_ps(_mm_mul_ps(tx.weightLanes[i], ty.weightLanes[j]),
                                      _mm_mul_ps(_mm_mul_ps(tx.fillLanes[i], ty.fillLanes[j]), fill));
          weightedSum = _mm_add_ps(weightedSum, _mm_mul_ps(w, patch.at(tx.at[i], ty.at[j]).rgb));
          weightSum = _mm_add_ps(weightSum, w);
        }
      }
      const float weights = _mm_cvtss_f32(weightSum);
      if (!sameSamples) {
        // In YCoCg: their box, mean and mean square.
        __m128 sumYc = zero, sumSquares = zero;
        lowest = _mm_set1_ps(3e38f);
        highest = _mm_set1_ps(-3e38f);
        for (int j = 0; j < 3; ++j) {
          for (int i = 0; i < 3; ++i) {
            const __m128 yc = patch.at(tx.at[i], ty.at[j]).ycocg;
            lowest = _mm_min_ps(yc, lowest);
            highest = _mm_max_ps(yc, highest);
            sumYc = _mm_add_ps(sumYc, yc);
            sumSquares = _mm_add_ps(sumSquares, _mm_mul_ps(yc, yc));
          }
        }
        // Nine point samples miss the extremes of detail between them: the box also spans the mean
        // +- kClipDeviations standard deviations.
        const __m128 ninth = _mm_set1_ps(1.0f / 9.0f);
        meanYc = _mm_mul_ps(sumYc, ninth);
        const __m128 deviation = _mm_sqrt_ps(_mm_max_ps(_mm_sub_ps(_mm_mul_ps(sumSquares, ninth), _mm_mul_ps(meanYc, meanYc)), zero));
        const __m128 spread = _mm_mul_ps(_mm_set1_ps(kClipDeviations), deviation);
        // Its luma not below half the darkest sample's, though: a history far darker than every sample
        // around it is an overshoot of its resampling at an edge, which would grow frame by frame
        // into black dots.
        const __m128 darkest = _mm_mul_ss(lowest, _mm_set_ss(0.5f));
        lowest = _mm_min_ps(lowest, _mm_sub_ps(meanYc, spread));
        lowest = _mm_move_ss(lowest, _mm_max_ss(lowest, darkest));
        highest = _mm_max_ps(highest, _mm_add_ps(meanYc, spread));
      }
      const std::int64_t px = std::clamp<std::int64_t>(static_cast<std::int64_t>(rx), 0, rw - 1);
      const auto pxi = static_cast<std::size_t>(px);
      F4 m{0, 0, 0, 0};
      if (pxi < motionRow.size()) {
        m[0] = platform::halfToFloat(motionRow[pxi][0]);
        m[1] = platform::halfToFloat(motionRow[pxi][1]);
      } else {
        m = loadTexel(v.dilatedMotion, px, py);
      }
      float historyWeight = 0.0f;
      __m128 history = zero;
      if (k.historyValid) {
        const float hx = (rx + m[0]) / toRenderX, hy = (ry + m[1]) / toRenderY;  // display pixels
        const float z = pxi < depthRow.size() ? depthRow[pxi] : loadTexel(v.dilatedDepth, px, py)[0];
        const float before = pxi < beforeRow.size() ? beforeRow[pxi] : loadTexel(v.previousDepth, px, py)[0];
        const bool uncovered = before > 0.0f && before < z * (1.0f - kDisocclusion);
        if (hx >= 0.0f && hy >= 0.0f && hx <= dw && hy <= dh && !uncovered) {
          const float sx = hx - 0.5f, sy = hy - 0.5f;
          const std::int64_t fx = floorToInt(sx), fy = floorToInt(sy);
          const auto wx = catmullRom(sx - static_cast<float>(fx)), wy = catmullRom(sy - static_cast<float>(fy));
          // The history is ours (RGBA32F): its rows are read in place, each row's four texels
          // weighted across, then the rows down.
          std::array<std::size_t, 4> hxs;
          __m128 across[4];
          for (int i = 0; i < 4; ++i) {
            hxs[i] = static_cast<std::size_t>(std::clamp<std::int64_t>(fx - 1 + i, 0, lastHistoryX));
            across[i] = _mm_set1_ps(wx[i]);
          }
          for (int j = 0; j < 4; ++j) {
            const std::span<F4> row = historyBefore.row<F4>(static_cast<std::uint32_t>(std::clamp<std::int64_t>(fy - 1 + j, 0, lastHistoryY)));
            if (row.empty()) break;
            __m128 sum = _mm_mul_ps(across[0], _mm_loadu_ps(row[hxs[0]].data()));
            for (int i = 1; i < 4; ++i) sum = _mm_add_ps(sum, _mm_mul_ps(across[i], _mm_loadu_ps(row[hxs[i]].data())));
            history = _mm_add_ps(history, _mm_mul_ps(_mm_set1_ps(wy[j]), sum));
          }
          // The weight the history holds, at the texel the centre falls in (hx, hy >= 0 here).
          const auto wxi = static_cast<std::size_t>(std::min(static_cast<std::int64_t>(hx), lastHistoryX));
          const std::span<F4> weightRow = historyBefore.row<F4>(static_cast<std::uint32_t>(std::min(static_cast<std::int64_t>(hy), lastHistoryY)));
          historyWeight = wxi < weightRow.size() ? weightRow[wxi][3] : 0.0f;
          // Each resampling of a moving history blurs it a little: a moving pixel keeps less of it.
          const float movedX = m[0] / toRenderX, movedY = m[1] / toRenderY;
          const float cap = movedX * movedX + movedY * movedY > 0.01f * 0.01f ? kMovingHistoryWeight : k.maxHistoryWeight;
          historyWeight = std::clamp(finiteOr(historyWeight, 0.0f), 0.0f, cap);
          // The resampling overshoots at sharp edges; light is never negative, and a history kept at
          // 0 or above stays so when clipped towards the (never negative) mean below.
          history = _mm_max_ps(history, zero);
          // Clip towards the neighbourhood's mean into its box (the fourth lanes stay 0 and never clip).
          alignas(16) F4 resampled;
          _mm_store_ps(resampled.data(), history);
          const F3 yc = toYCoCg(resampled);
          const __m128 offset = _mm_sub_ps(_mm_setr_ps(yc[0], yc[1], yc[2], 0.0f), meanYc);
          alignas(16) F4 mean;
          _mm_store_ps(mean.data(), meanYc);
          // A tolerance keeps rounding from collapsing a channel the neighbourhood does not vary in.
          const __m128 tolerance = _mm_set1_ps(1e-3f * (std::fabs(mean[0]) + 1e-3f));
          const __m128 room = _mm_add_ps(select(_mm_cmpgt_ps(offset, zero), _mm_sub_ps(highest, meanYc), _mm_sub_ps(meanYc, lowest)), tolerance);
          const __m128 distance = _mm_andnot_ps(_mm_set1_ps(-0.0f), offset);
          const __m128 scales = select(_mm_cmpgt_ps(distance, room), _mm_div_ps(_mm_max_ps(room, zero), distance), _mm_set1_ps(1.0f));
          alignas(16) F4 scale;
          _mm_store_ps(scale.data(), scales);
          const float s = std::min({scale[0], scale[1], scale[2]});
          const F4 clipped = fromYCoCg({mean[0] + (yc[0] - mean[0]) * s, mean[1] + (yc[1] - mean[1]) * s, mean[2] + (yc[2] - mean[2]) * s}, 0);
          history = _mm_loadu_ps(clipped.data());
          if (reactive.usable()) historyWeight *= 1.0f - std::clamp(loadTexel(reactive, px, py)[0], 0.0f, 1.0f);
        }
      }
      const float total = historyWeight + weights;
      alignas(16) F4 out;
      _mm_store_ps(out.data(), _mm_max_ps(_mm_div_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(historyWeight), history), weightedSum),
                                                     _mm_set1_ps(total)),
                                          zero));
      out[3] = std::min(total, k.maxHistoryWeight);
      if (ox < historyRow.size()) {
        historyRow[ox] = out;
      } else {
        v.historyNow.store<F4>(ox, oy, out);
      }
      const F4 shown{out[0] * k.preExposure, out[1] * k.preExposure, out[2] * k.preExposure, 1.0f};
      const std::array<std::uint16_t, 4> shownHalf{platform::floatToHalf(shown[0]), platform::floatToHalf(shown[1]),
                                                   platform::floatToHalf(shown[2]), platform::floatToHalf(1.0f)};
      if (ox < outputRow.size()) {
        outputRow[ox] = shownHalf;
      } else if (v.output.format() == DXGI_FORMAT_R16G16B16A16_FLOAT) {
        v.output.store<std::array<std::uint16_t, 4>>(ox, oy, shownHalf);
      } else {
        v.output.store<F4>(ox, oy, shown);
      }
    }
  }
}


// --- Eight pixels at a time ---------------------------------------------------------------------
// The steps of accumulate for a whole tile, each row of it (eight pixels) in the lanes of AVX2
// registers: the colour samples the tile reaches decoded once into planes; the 3 x 3 weighted sum and
// the YCoCg box taken across first (for every sample row, the three taps of each column) and then down
// (the three sample rows of each output row); the history's 4 x 4 Catmull-Rom taps gathered.

#define FSR_LANES __attribute__((target("avx2,fma,f16c")))

bool hasLanes() {
  static const bool has = platform::processorHasAvx2Fma() && platform::processorHasF16c();
  return has;
}

namespace lanes {

constexpr std::int64_t kSpan = 16;  // the most sample columns the taps of a tile's row reach
constexpr std::int64_t kRows = 24;  // and sample rows of a tile

// The tile's colour samples: R, G, B (linear, exposure removed), Y, Co, Cg.
struct Planes {
  alignas(32) float c[6][kRows][kSpan];
};

// One sample row across the tile's eight columns: the weighted sum of each column's three taps and
// their YCoCg minimum, maximum, sum and sum of squares.
struct Across {
  __m256 rgb[3], fill[3], low[3], high[3], sum[3], squares[3];
};

// row[column] in each lane (columns 0 to 15; wide when any lane is above 7).
FSR_LANES inline __m256 pick(const float* row, __m256i column, bool wide) {
  const __m256 lo = _mm256_permutevar8x32_ps(_mm256_load_ps(row), column);
  if (!wide) return lo;
  const __m256 hi = _mm256_permutevar8x32_ps(_mm256_load_ps(row + 8), column);
  return _mm256_blendv_ps(lo, hi, _mm256_castsi256_ps(_mm256_cmpgt_epi32(column, _mm256_set1_epi32(7))));
}

// The halves in the low 16 bits of each lane, as floats.
FSR_LANES inline __m256 halvesOf(__m256i v) {
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(v, v), 0x08);
  return _mm256_cvtph_ps(_mm256_castsi256_si128(packed));
}

// 0 where a lane is not finite.
FSR_LANES inline __m256 finiteOrZero(__m256 v) {
  return _mm256_and_ps(v, _mm256_cmp_ps(_mm256_sub_ps(v, v), _mm256_setzero_ps(), _CMP_EQ_OQ));
}

// Eight RGBA16F texels as R, G, B planes (the alpha dropped): each 0 where not finite, at least 0,
// times scale.
FSR_LANES inline void decodeEight(const std::uint64_t* texels, __m256 scale, __m256 (&rgb)[3]) {
  __m256 p[4];
  for (int i = 0; i < 4; ++i) p[i] = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(texels + 2 * i)));
  const __m256 t0 = _mm256_unpacklo_ps(p[0], p[1]), t1 = _mm256_unpackhi_ps(p[0], p[1]);
  const __m256 t2 = _mm256_unpacklo_ps(p[2], p[3]), t3 = _mm256_unpackhi_ps(p[2], p[3]);
  // Lanes in the order 0 2 4 6 1 3 5 7, put back in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256 raw[3] = {_mm256_shuffle_ps(t0, t2, 0x44), _mm256_shuffle_ps(t0, t2, 0xEE), _mm256_shuffle_ps(t1, t3, 0x44)};
  for (int c = 0; c < 3; ++c) {
    rgb[c] = _mm256_mul_ps(_mm256_max_ps(finiteOrZero(_mm256_permutevar8x32_ps(raw[c], order)), _mm256_setzero_ps()), scale);
  }
}

FSR_LANES inline void toYCoCgLanes(const __m256 (&rgb)[3], __m256 (&yc)[3]) {
  const __m256 quarter = _mm256_set1_ps(0.25f), half = _mm256_set1_ps(0.5f);
  const __m256 rb = _mm256_add_ps(rgb[0], rgb[2]);
  yc[0] = _mm256_fmadd_ps(quarter, rb, _mm256_mul_ps(half, rgb[1]));
  yc[1] = _mm256_mul_ps(half, _mm256_sub_ps(rgb[0], rgb[2]));
  yc[2] = _mm256_fnmadd_ps(quarter, rb, _mm256_mul_ps(half, rgb[1]));
}

// row[at[l]] in lane l (one by one: the processor gathers lanes slowly).
FSR_LANES inline __m256 pickFloats(const float* row, const std::int32_t* at) {
  return _mm256_setr_ps(row[at[0]], row[at[1]], row[at[2]], row[at[3]], row[at[4]], row[at[5]], row[at[6]], row[at[7]]);
}
FSR_LANES inline __m256i pickInts(const std::int32_t* row, const std::int32_t* at) {
  return _mm256_setr_epi32(row[at[0]], row[at[1]], row[at[2]], row[at[3]], row[at[4]], row[at[5]], row[at[6]], row[at[7]]);
}

// Catmull-Rom weights of the four texels around fractional positions t.
FSR_LANES inline void catmullRomLanes(__m256 t, __m256 (&w)[4]) {
  const __m256 t2 = _mm256_mul_ps(t, t), t3 = _mm256_mul_ps(t2, t);
  const __m256 half = _mm256_set1_ps(0.5f), onehalf = _mm256_set1_ps(1.5f);
  w[0] = _mm256_fmadd_ps(_mm256_set1_ps(-0.5f), t3, _mm256_fnmadd_ps(half, t, t2));
  w[1] = _mm256_add_ps(_mm256_fmsub_ps(onehalf, t3, _mm256_mul_ps(_mm256_set1_ps(2.5f), t2)), _mm256_set1_ps(1.0f));
  w[2] = _mm256_fmadd_ps(half, t, _mm256_fmsub_ps(_mm256_set1_ps(2.0f), t2, _mm256_mul_ps(onehalf, t3)));
  w[3] = _mm256_mul_ps(half, _mm256_sub_ps(t3, t2));
}

// Four SoA planes of eight lanes as eight RGBA texels (128 bytes).
FSR_LANES inline void storeTexels(float* out, __m256 r, __m256 g, __m256 b, __m256 a) {
  const __m256 rg0 = _mm256_unpacklo_ps(r, g), rg1 = _mm256_unpackhi_ps(r, g);
  const __m256 ba0 = _mm256_unpacklo_ps(b, a), ba1 = _mm256_unpackhi_ps(b, a);
  const __m256 p0 = _mm256_shuffle_ps(rg0, ba0, 0x44), p1 = _mm256_shuffle_ps(rg0, ba0, 0xEE);
  const __m256 p2 = _mm256_shuffle_ps(rg1, ba1, 0x44), p3 = _mm256_shuffle_ps(rg1, ba1, 0xEE);
  // p0 = texels 0 | 4, p1 = 1 | 5, p2 = 2 | 6, p3 = 3 | 7.
  _mm256_storeu_ps(out, _mm256_permute2f128_ps(p0, p1, 0x20));
  _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(p2, p3, 0x20));
  _mm256_storeu_ps(out + 16, _mm256_permute2f128_ps(p0, p1, 0x31));
  _mm256_storeu_ps(out + 24, _mm256_permute2f128_ps(p2, p3, 0x31));
}

// Eight RGBA texels (128 bytes) as four SoA planes of eight lanes.
FSR_LANES inline void loadTexels(const float* in, __m256& r, __m256& g, __m256& b, __m256& a) {
  // Texels 0 | 4, 1 | 5, 2 | 6, 3 | 7.
  const __m256 p0 = _mm256_permute2f128_ps(_mm256_loadu_ps(in), _mm256_loadu_ps(in + 16), 0x20);
  const __m256 p1 = _mm256_permute2f128_ps(_mm256_loadu_ps(in), _mm256_loadu_ps(in + 16), 0x31);
  const __m256 p2 = _mm256_permute2f128_ps(_mm256_loadu_ps(in + 8), _mm256_loadu_ps(in + 24), 0x20);
  const __m256 p3 = _mm256_permute2f128_ps(_mm256_loadu_ps(in + 8), _mm256_loadu_ps(in + 24), 0x31);
  const __m256 t0 = _mm256_unpacklo_ps(p0, p1), t1 = _mm256_unpackhi_ps(p0, p1);
  const __m256 t2 = _mm256_unpacklo_ps(p2, p3), t3 = _mm256_unpackhi_ps(p2, p3);
  // t0 = r0 r1 g0 g1 | r4 r5 g4 g5, t2 = r2 r3 g2 g3 | r6 r7 g6 g7, t1, t3 the same of b and a.
  r = _mm256_shuffle_ps(t0, t2, 0x44);
  g = _mm256_shuffle_ps(t0, t2, 0xEE);
  b = _mm256_shuffle_ps(t1, t3, 0x44);
  a = _mm256_shuffle_ps(t1, t3, 0xEE);
}

// Four SoA planes of eight lanes as eight RGBA16F texels (64 bytes).
FSR_LANES inline void storeHalfTexels(std::uint16_t* out, __m256 r, __m256 g, __m256 b, __m256 a) {
  const __m128i hr = _mm256_cvtps_ph(r, _MM_FROUND_TO_NEAREST_INT), hg = _mm256_cvtps_ph(g, _MM_FROUND_TO_NEAREST_INT);
  const __m128i hb = _mm256_cvtps_ph(b, _MM_FROUND_TO_NEAREST_INT), ha = _mm256_cvtps_ph(a, _MM_FROUND_TO_NEAREST_INT);
  const __m128i rg0 = _mm_unpacklo_epi16(hr, hg), rg1 = _mm_unpackhi_epi16(hr, hg);
  const __m128i ba0 = _mm_unpacklo_epi16(hb, ha), ba1 = _mm_unpackhi_epi16(hb, ha);
  auto* o = reinterpret_cast<__m128i*>(out);
  _mm_storeu_si128(o, _mm_unpacklo_epi32(rg0, ba0));
  _mm_storeu_si128(o + 1, _mm_unpackhi_epi32(rg0, ba0));
  _mm_storeu_si128(o + 2, _mm_unpacklo_epi32(rg1, ba1));
  _mm_storeu_si128(o + 3, _mm_unpackhi_epi32(rg1, ba1));
}

template <typename T>
const T* rowAt(const Texture2D& t, std::int64_t y) {
  return reinterpret_cast<const T*>(t.texels() + static_cast<std::uint64_t>(y) * t.rowPitch());
}

}  // namespace lanes

// False (nothing done) for a tile that is not whole or reaches too many samples: the caller then runs
// the pixel by pixel steps.
FSR_LANES bool accumulateLanes(const AccumulateViews& v, GroupId g) {
  using namespace lanes;
  const Constants& k = v.k;
  const std::uint32_t dw = k.displayWidth, dh = k.displayHeight;
  const std::int64_t rw = k.renderWidth, rh = k.renderHeight;
  const std::uint32_t ox0 = g.x * kTile, oy0 = g.y * kTile;
  if (ox0 + kTile > dw || oy0 + kTile > dh) return false;
  const float toRenderX = static_cast<float>(k.renderWidth) / dw, toRenderY = static_cast<float>(k.renderHeight) / dh;
  std::array<AxisTaps, kTile> columns, rows;
  for (std::uint32_t i = 0; i < kTile; ++i) {
    columns[i] = axisTaps(ox0 + i, toRenderX, k.jitterX, rw);
    rows[i] = axisTaps(oy0 + i, toRenderY, k.jitterY, rh);
  }
  const std::int64_t sx0 = columns[0].at[0], sx1 = columns[kTile - 1].at[2];
  const std::int64_t sy0 = rows[0].at[0], sy1 = rows[kTile - 1].at[2];
  if (sx1 - sx0 >= kSpan || sy1 - sy0 >= kRows) return false;
  const bool wide = sx1 - sx0 >= 8;

  // The samples, decoded once (columns past the render width repeat the last one; no tap reads them).
  Planes planes;
  const __m256 inverseExposure = _mm256_set1_ps(1.0f / k.preExposure);
  for (std::int64_t y = sy0; y <= sy1; ++y) {
    const auto* texels = rowAt<std::uint64_t>(v.colour, y);
    alignas(32) std::uint64_t run[kSpan];
    for (std::int64_t i = 0; i < (wide ? kSpan : 8); ++i) run[i] = texels[std::min(sx0 + i, rw - 1)];
    for (std::int64_t half = 0; half < (wide ? 2 : 1); ++half) {
      __m256 rgb[3], yc[3];
      decodeEight(run + 8 * half, inverseExposure, rgb);
      toYCoCgLanes(rgb, yc);
      for (int c = 0; c < 3; ++c) {
        _mm256_store_ps(&planes.c[c][y - sy0][8 * half], rgb[c]);
        _mm256_store_ps(&planes.c[3 + c][y - sy0][8 * half], yc[c]);
      }
    }
  }

  // Across: every sample row, the three taps of each column.
  __m256i tapColumn[3];
  __m256 tapWeight[3], tapFill[3];
  for (int i = 0; i < 3; ++i) {
    alignas(32) std::int32_t at[kTile];
    alignas(32) float weight[kTile], fill[kTile];
    for (std::uint32_t c = 0; c < kTile; ++c) {
      at[c] = static_cast<std::int32_t>(columns[c].at[i] - sx0);
      weight[c] = columns[c].weight[i];
      fill[c] = _mm_cvtss_f32(columns[c].fillLanes[i]);
    }
    tapColumn[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(at));
    tapWeight[i] = _mm256_load_ps(weight);
    tapFill[i] = _mm256_load_ps(fill);
  }
  const __m256 columnWeights = _mm256_add_ps(_mm256_add_ps(tapWeight[0], tapWeight[1]), tapWeight[2]);
  const __m256 columnFills = _mm256_add_ps(_mm256_add_ps(tapFill[0], tapFill[1]), tapFill[2]);
  std::array<Across, kRows> across;
  for (std::int64_t r = 0; r <= sy1 - sy0; ++r) {
    Across& a = across[static_cast<std::size_t>(r)];
    for (int i = 0; i < 3; ++i) {
      for (int c = 0; c < 3; ++c) {
        const __m256 colour = pick(planes.c[c][r], tapColumn[i], wide);
        const __m256 yc = pick(planes.c[3 + c][r], tapColumn[i], wide);
        if (i == 0) {
          a.rgb[c] = _mm256_mul_ps(tapWeight[0], colour);
          a.fill[c] = _mm256_mul_ps(tapFill[0], colour);
          a.low[c] = a.high[c] = a.sum[c] = yc;
          a.squares[c] = _mm256_mul_ps(yc, yc);
        } else {
          a.rgb[c] = _mm256_fmadd_ps(tapWeight[i], colour, a.rgb[c]);
          a.fill[c] = _mm256_fmadd_ps(tapFill[i], colour, a.fill[c]);
          a.low[c] = _mm256_min_ps(a.low[c], yc);
          a.high[c] = _mm256_max_ps(a.high[c], yc);
          a.sum[c] = _mm256_add_ps(a.sum[c], yc);
          a.squares[c] = _mm256_fmadd_ps(yc, yc, a.squares[c]);
        }
      }
    }
  }

  // The columns' pixel under the centre (the motion, depth and reactive mask are read there) and
  // their centres in render pixels.
  alignas(32) std::int32_t pixelColumn[kTile];
  alignas(32) float centreX[kTile];
  for (std::uint32_t c = 0; c < kTile; ++c) {
    pixelColumn[c] = static_cast<std::int32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(columns[c].centre), 0, rw - 1));
    centreX[c] = columns[c].centre;
  }
  const __m256 rx = _mm256_load_ps(centreX);
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  const __m256 inverseToRenderX = _mm256_set1_ps(1.0f / toRenderX), inverseToRenderY = _mm256_set1_ps(1.0f / toRenderY);
  const std::int64_t lastHistoryX = std::int64_t{v.historyBefore.width()} - 1, lastHistoryY = std::int64_t{v.historyBefore.height()} - 1;
  const std::int64_t historyPitch = v.historyBefore.rowPitch() / 4;
  const auto* history = reinterpret_cast<const float*>(v.historyBefore.texels());
  const __m256 ninth = _mm256_set1_ps(1.0f / 9.0f), spreadDeviations = _mm256_set1_ps(kClipDeviations);
  const __m256 halfLanes = _mm256_set1_ps(0.5f);
  const __m256 preExposure = _mm256_set1_ps(k.preExposure), maxWeight = _mm256_set1_ps(k.maxHistoryWeight);

  for (std::uint32_t j = 0; j < kTile; ++j) {
    const std::uint32_t oy = oy0 + j;
    const AxisTaps& ty = rows[j];
    // Down: the three sample rows of this output row.
    const Across* down[3];
    for (int i = 0; i < 3; ++i) down[i] = &across[static_cast<std::size_t>(ty.at[i] - sy0)];
    __m256 weighted[3], lowest[3], highest[3], mean[3];
    // Each tap weighs its Gaussian weight plus kFillWeight times its bilinear one: the sums of both,
    // across and then down.
    float rowFill[3];
    for (int i = 0; i < 3; ++i) rowFill[i] = _mm_cvtss_f32(ty.fillLanes[i]);
    for (int c = 0; c < 3; ++c) {
      weighted[c] = _mm256_mul_ps(_mm256_set1_ps(ty.weight[0]), down[0]->rgb[c]);
      weighted[c] = _mm256_fmadd_ps(_mm256_set1_ps(ty.weight[1]), down[1]->rgb[c], weighted[c]);
      weighted[c] = _mm256_fmadd_ps(_mm256_set1_ps(ty.weight[2]), down[2]->rgb[c], weighted[c]);
      __m256 filled = _mm256_mul_ps(_mm256_set1_ps(rowFill[0]), down[0]->fill[c]);
      filled = _mm256_fmadd_ps(_mm256_set1_ps(rowFill[1]), down[1]->fill[c], filled);
      filled = _mm256_fmadd_ps(_mm256_set1_ps(rowFill[2]), down[2]->fill[c], filled);
      weighted[c] = _mm256_fmadd_ps(_mm256_set1_ps(kFillWeight), filled, weighted[c]);
      const __m256 low = _mm256_min_ps(_mm256_min_ps(down[0]->low[c], down[1]->low[c]), down[2]->low[c]);
      const __m256 high = _mm256_max_ps(_mm256_max_ps(down[0]->high[c], down[1]->high[c]), down[2]->high[c]);
      mean[c] = _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(down[0]->sum[c], down[1]->sum[c]), down[2]->sum[c]), ninth);
      const __m256 squares = _mm256_add_ps(_mm256_add_ps(down[0]->squares[c], down[1]->squares[c]), down[2]->squares[c]);
      // Nine point samples miss the extremes of detail between them: the box also spans the mean
      // +- kClipDeviations standard deviations.
      const __m256 deviation = _mm256_sqrt_ps(_mm256_max_ps(_mm256_fnmadd_ps(mean[c], mean[c], _mm256_mul_ps(squares, ninth)), zero));
      lowest[c] = _mm256_min_ps(low, _mm256_fnmadd_ps(spreadDeviations, deviation, mean[c]));
      // Its luma not below half the darkest sample's (see accumulate).
      if (c == 0) lowest[0] = _mm256_max_ps(lowest[0], _mm256_mul_ps(_mm256_set1_ps(0.5f), low));
      highest[c] = _mm256_max_ps(high, _mm256_fmadd_ps(spreadDeviations, deviation, mean[c]));
    }
    const __m256 weights =
        _mm256_fmadd_ps(_mm256_mul_ps(columnFills, _mm256_set1_ps(rowFill[0] + rowFill[1] + rowFill[2])), _mm256_set1_ps(kFillWeight),
                        _mm256_mul_ps(columnWeights, _mm256_set1_ps(ty.weight[0] + ty.weight[1] + ty.weight[2])));

    __m256 historyWeight = zero, resampled[3] = {zero, zero, zero};
    const float ry = ty.centre;
    const std::int64_t py = std::clamp<std::int64_t>(static_cast<std::int64_t>(ry), 0, rh - 1);
    const __m256i motion = lanes::pickInts(lanes::rowAt<std::int32_t>(v.dilatedMotion, py), pixelColumn);
    const __m256 mx = halvesOf(_mm256_and_si256(motion, _mm256_set1_epi32(0xFFFF)));
    const __m256 my = halvesOf(_mm256_srli_epi32(motion, 16));
    if (k.historyValid) {
      const __m256 z = lanes::pickFloats(lanes::rowAt<float>(v.dilatedDepth, py), pixelColumn);
      const __m256 before = lanes::pickFloats(lanes::rowAt<float>(v.previousDepth, py), pixelColumn);
      const __m256 uncovered = _mm256_and_ps(_mm256_cmp_ps(before, zero, _CMP_GT_OQ),
                                             _mm256_cmp_ps(before, _mm256_mul_ps(z, _mm256_set1_ps(1.0f - kDisocclusion)), _CMP_LT_OQ));
      const __m256 hx = _mm256_mul_ps(_mm256_add_ps(rx, mx), inverseToRenderX);
      const __m256 hy = _mm256_mul_ps(_mm256_add_ps(_mm256_set1_ps(ry), my), inverseToRenderY);
      __m256 valid = _mm256_and_ps(_mm256_cmp_ps(hx, zero, _CMP_GE_OQ), _mm256_cmp_ps(hy, zero, _CMP_GE_OQ));
      valid = _mm256_and_ps(valid, _mm256_cmp_ps(hx, _mm256_set1_ps(static_cast<float>(dw)), _CMP_LE_OQ));
      valid = _mm256_and_ps(valid, _mm256_cmp_ps(hy, _mm256_set1_ps(static_cast<float>(dh)), _CMP_LE_OQ));
      valid = _mm256_andnot_ps(uncovered, valid);
      if (!_mm256_testz_ps(valid, valid)) {
        // Lanes without a history take texel 0 and are dropped at the end.
        const __m256 sx = _mm256_and_ps(valid, _mm256_sub_ps(hx, halfLanes)), sy = _mm256_and_ps(valid, _mm256_sub_ps(hy, halfLanes));
        const __m256 floorX = _mm256_floor_ps(sx), floorY = _mm256_floor_ps(sy);
        __m256 wx[4], wy[4];
        catmullRomLanes(_mm256_sub_ps(sx, floorX), wx);
        catmullRomLanes(_mm256_sub_ps(sy, floorY), wy);
        alignas(32) float weightX[4][kTile], weightY[4][kTile];
        for (int i = 0; i < 4; ++i) {
          _mm256_store_ps(weightX[i], wx[i]);
          _mm256_store_ps(weightY[i], wy[i]);
        }
        alignas(32) std::int32_t firstX[kTile], firstY[kTile];
        _mm256_store_si256(reinterpret_cast<__m256i*>(firstX), _mm256_cvtps_epi32(floorX));
        _mm256_store_si256(reinterpret_cast<__m256i*>(firstY), _mm256_cvtps_epi32(floorY));
        // Each lane's 16 texels, four channels at a time (the processor gathers lanes slowly): the
        // history is ours (RGBA32F), its rows read in place, each row's four texels weighted across,
        // then the rows down.
        alignas(32) float texels[kTile][4];
        const int validLanes = _mm256_movemask_ps(valid);
        for (std::uint32_t l = 0; l < kTile; ++l) {
          __m128 sum = _mm_setzero_ps();
          if ((validLanes >> l) & 1) {
            std::int64_t at[4];
            for (int i = 0; i < 4; ++i) at[i] = 4 * std::clamp<std::int64_t>(std::int64_t{firstX[l]} - 1 + i, 0, lastHistoryX);
            // Two texels to a register: texels 0 and 1 (2 and 3) side by side, in one load where they
            // lie side by side in the row (away from its ends).
            const __m256 first = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_set1_ps(weightX[0][l])), _mm_set1_ps(weightX[1][l]), 1);
            const __m256 second = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_set1_ps(weightX[2][l])), _mm_set1_ps(weightX[3][l]), 1);
            const bool together = at[1] == at[0] + 4 && at[3] == at[2] + 4;
            __m256 pairs = _mm256_setzero_ps();
            for (int r = 0; r < 4; ++r) {
              const float* row = history + std::clamp<std::int64_t>(std::int64_t{firstY[l]} - 1 + r, 0, lastHistoryY) * historyPitch;
              const __m256 a = together ? _mm256_loadu_ps(row + at[0]) : _mm256_loadu2_m128(row + at[1], row + at[0]);
              const __m256 b = together ? _mm256_loadu_ps(row + at[2]) : _mm256_loadu2_m128(row + at[3], row + at[2]);
              pairs = _mm256_fmadd_ps(_mm256_set1_ps(weightY[r][l]), _mm256_fmadd_ps(first, a, _mm256_mul_ps(second, b)), pairs);
            }
            sum = _mm_add_ps(_mm256_castps256_ps128(pairs), _mm256_extractf128_ps(pairs, 1));
          }
          _mm_store_ps(texels[l], sum);
        }
        __m256 unusedAlpha;
        lanes::loadTexels(&texels[0][0], resampled[0], resampled[1], resampled[2], unusedAlpha);
        // Light is never negative (the resampling overshoots at sharp edges).
        for (int c = 0; c < 3; ++c) resampled[c] = _mm256_max_ps(resampled[c], zero);
        // The weight the history holds, at the texel the centre falls in.
        alignas(32) std::int32_t weightColumn[kTile], weightRow[kTile];
        _mm256_store_si256(reinterpret_cast<__m256i*>(weightColumn), _mm256_cvttps_epi32(_mm256_and_ps(valid, hx)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(weightRow), _mm256_cvttps_epi32(_mm256_and_ps(valid, hy)));
        alignas(32) float held[kTile];
        for (std::uint32_t l = 0; l < kTile; ++l) {
          const std::int64_t x = std::clamp<std::int64_t>(weightColumn[l], 0, lastHistoryX);
          const std::int64_t y = std::clamp<std::int64_t>(weightRow[l], 0, lastHistoryY);
          held[l] = history[y * historyPitch + 4 * x + 3];
        }
        historyWeight = finiteOrZero(_mm256_load_ps(held));
        // Each resampling of a moving history blurs it a little: a moving pixel keeps less of it.
        const __m256 movedX = _mm256_mul_ps(mx, inverseToRenderX), movedY = _mm256_mul_ps(my, inverseToRenderY);
        const __m256 moved = _mm256_cmp_ps(_mm256_fmadd_ps(movedX, movedX, _mm256_mul_ps(movedY, movedY)),
                                           _mm256_set1_ps(0.01f * 0.01f), _CMP_GT_OQ);
        const __m256 cap = _mm256_blendv_ps(maxWeight, _mm256_set1_ps(kMovingHistoryWeight), moved);
        historyWeight = _mm256_min_ps(_mm256_max_ps(historyWeight, zero), cap);
        // Clip towards the neighbourhood's mean into its box.
        __m256 yc[3];
        toYCoCgLanes(resampled, yc);
        const __m256 tolerance = _mm256_mul_ps(_mm256_set1_ps(1e-3f),
                                               _mm256_add_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), mean[0]), _mm256_set1_ps(1e-3f)));
        __m256 scale = one, offset[3];
        for (int c = 0; c < 3; ++c) {
          offset[c] = _mm256_sub_ps(yc[c], mean[c]);
          const __m256 above = _mm256_cmp_ps(offset[c], zero, _CMP_GT_OQ);
          const __m256 room = _mm256_add_ps(_mm256_blendv_ps(_mm256_sub_ps(mean[c], lowest[c]), _mm256_sub_ps(highest[c], mean[c]), above), tolerance);
          const __m256 distance = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), offset[c]);
          const __m256 shrink = _mm256_div_ps(_mm256_max_ps(room, zero), distance);
          scale = _mm256_min_ps(scale, _mm256_blendv_ps(one, shrink, _mm256_cmp_ps(distance, room, _CMP_GT_OQ)));
        }
        __m256 clipped[3];
        for (int c = 0; c < 3; ++c) clipped[c] = _mm256_fmadd_ps(offset[c], scale, mean[c]);
        resampled[0] = _mm256_sub_ps(_mm256_add_ps(clipped[0], clipped[1]), clipped[2]);
        resampled[1] = _mm256_add_ps(clipped[0], clipped[2]);
        resampled[2] = _mm256_sub_ps(_mm256_sub_ps(clipped[0], clipped[1]), clipped[2]);
        if (v.reactive.usable()) {
          const auto* mask = lanes::rowAt<std::uint8_t>(v.reactive, py);
          alignas(32) float react[kTile];
          for (std::uint32_t c = 0; c < kTile; ++c) react[c] = static_cast<float>(mask[pixelColumn[c]]) * (1.0f / 255.0f);
          historyWeight = _mm256_mul_ps(historyWeight, _mm256_sub_ps(one, _mm256_load_ps(react)));
        }
        historyWeight = _mm256_and_ps(valid, historyWeight);
        for (int c = 0; c < 3; ++c) resampled[c] = _mm256_and_ps(valid, resampled[c]);
      }
    }
    const __m256 total = _mm256_add_ps(historyWeight, weights);
    __m256 out[3];
    for (int c = 0; c < 3; ++c) {
      out[c] = _mm256_max_ps(_mm256_div_ps(_mm256_fmadd_ps(historyWeight, resampled[c], weighted[c]), total), zero);
    }
    float* historyOut = reinterpret_cast<float*>(v.historyNow.texels() + std::uint64_t{oy} * v.historyNow.rowPitch()) + 4 * ox0;
    lanes::storeTexels(historyOut, out[0], out[1], out[2], _mm256_min_ps(total, maxWeight));
    auto* shown = reinterpret_cast<std::uint16_t*>(v.output.texels() + std::uint64_t{oy} * v.output.rowPitch()) + 4 * ox0;
    lanes::storeHalfTexels(shown, _mm256_mul_ps(out[0], preExposure), _mm256_mul_ps(out[1], preExposure),
                           _mm256_mul_ps(out[2], preExposure), one);
  }
  return true;
}
}  // namespace

void addFsr3Kernels(std::vector<KernelInfo>& kernels) {
  kernels.push_back({fsr3_passes::kPrepareKernel, prepare, {kTile, kTile, 1}, kNoFile});
  kernels.push_back({fsr3_passes::kAccumulateKernel, accumulate, {kTile, kTile, 1}, kNoFile});
}

}  // namespace kernels
