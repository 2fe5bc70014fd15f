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
#include <type_traits>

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

// The 3 x 3 samples around an output pixel weighted: the sum of their weighted colours and of their
// weights (in every lane).
struct WeightedSamples {
  __m128 colour, weights;
};
inline WeightedSamples weighSamples(const AxisTaps& tx, const AxisTaps& ty, const ColourPatch& patch) {
  const __m128 fill = _mm_set1_ps(kFillWeight);
  WeightedSamples s{_mm_setzero_ps(), _mm_setzero_ps()};
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 3; ++i) {
      const __m128 w = _mm_add_ps(_mm_mul_ps(tx.weightLanes[i], ty.weightLanes[j]),
                                  _mm_mul_ps(_mm_mul_ps(tx.fillLanes[i], ty.fillLanes[j]), fill));
      s.colour = _mm_add_ps(s.colour, _mm_mul_ps(w, patch.at(tx.at[i], ty.at[j]).rgb));
      s.weights = _mm_add_ps(s.weights, w);
    }
  }
  return s;
}

// The YCoCg box a history is clipped into, and the mean it is clipped towards.
struct ColourBox {
  __m128 lowest, highest, mean;
};

// The box of the 3 x 3 samples around an output pixel.
inline ColourBox boxOf(const AxisTaps& tx, const AxisTaps& ty, const ColourPatch& patch) {
  const __m128 zero = _mm_setzero_ps();
  __m128 sumYc = zero, sumSquares = zero;
  __m128 lowest = _mm_set1_ps(3e38f), highest = _mm_set1_ps(-3e38f);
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
  const __m128 mean = _mm_mul_ps(sumYc, ninth);
  const __m128 deviation = _mm_sqrt_ps(_mm_max_ps(_mm_sub_ps(_mm_mul_ps(sumSquares, ninth), _mm_mul_ps(mean, mean)), zero));
  const __m128 spread = _mm_mul_ps(_mm_set1_ps(kClipDeviations), deviation);
  // Its luma not below half the darkest sample's, though: a history far darker than every sample
  // around it is an overshoot of its resampling at an edge, which would grow frame by frame
  // into black dots.
  const __m128 darkest = _mm_mul_ss(lowest, _mm_set_ss(0.5f));
  lowest = _mm_min_ps(lowest, _mm_sub_ps(mean, spread));
  lowest = _mm_move_ss(lowest, _mm_max_ss(lowest, darkest));
  highest = _mm_max_ps(highest, _mm_add_ps(mean, spread));
  return {lowest, highest, mean};
}

// The history (RGBA32F, ours: its rows read in place) at (hx, hy) display pixels, Catmull-Rom: each
// row's four texels weighted across, then the rows down.
inline __m128 resampleHistory(const Texture2D& historyBefore, float hx, float hy) {
  const std::int64_t lastHistoryX = std::int64_t{historyBefore.width()} - 1, lastHistoryY = std::int64_t{historyBefore.height()} - 1;
  const float sx = hx - 0.5f, sy = hy - 0.5f;
  const std::int64_t fx = floorToInt(sx), fy = floorToInt(sy);
  const auto wx = catmullRom(sx - static_cast<float>(fx)), wy = catmullRom(sy - static_cast<float>(fy));
  std::array<std::size_t, 4> hxs;
  __m128 across[4];
  for (int i = 0; i < 4; ++i) {
    hxs[i] = static_cast<std::size_t>(std::clamp<std::int64_t>(fx - 1 + i, 0, lastHistoryX));
    across[i] = _mm_set1_ps(wx[i]);
  }
  __m128 history = _mm_setzero_ps();
  for (int j = 0; j < 4; ++j) {
    const std::span<F4> row = historyBefore.row<F4>(static_cast<std::uint32_t>(std::clamp<std::int64_t>(fy - 1 + j, 0, lastHistoryY)));
    if (row.empty()) break;
    __m128 sum = _mm_mul_ps(across[0], _mm_loadu_ps(row[hxs[0]].data()));
    for (int i = 1; i < 4; ++i) sum = _mm_add_ps(sum, _mm_mul_ps(across[i], _mm_loadu_ps(row[hxs[i]].data())));
    history = _mm_add_ps(history, _mm_mul_ps(_mm_set1_ps(wy[j]), sum));
  }
  return history;
}

// The weight the history holds at the texel (hx, hy >= 0) display pixels fall in.
inline float heldWeight(const Texture2D& historyBefore, float hx, float hy) {
  const std::int64_t lastHistoryX = std::int64_t{historyBefore.width()} - 1, lastHistoryY = std::int64_t{historyBefore.height()} - 1;
  const auto wxi = static_cast<std::size_t>(std::min(static_cast<std::int64_t>(hx), lastHistoryX));
  const std::span<F4> weightRow = historyBefore.row<F4>(static_cast<std::uint32_t>(std::min(static_cast<std::int64_t>(hy), lastHistoryY)));
  return wxi < weightRow.size() ? weightRow[wxi][3] : 0.0f;
}

// A history (never negative) clipped towards the box's mean into the box (the fourth lanes stay 0 and
// never clip).
inline __m128 clipIntoBox(__m128 history, const ColourBox& box) {
  const __m128 zero = _mm_setzero_ps();
  alignas(16) F4 resampled;
  _mm_store_ps(resampled.data(), history);
  const F3 yc = toYCoCg(resampled);
  const __m128 offset = _mm_sub_ps(_mm_setr_ps(yc[0], yc[1], yc[2], 0.0f), box.mean);
  alignas(16) F4 mean;
  _mm_store_ps(mean.data(), box.mean);
  // A tolerance keeps rounding from collapsing a channel the neighbourhood does not vary in.
  const __m128 tolerance = _mm_set1_ps(1e-3f * (std::fabs(mean[0]) + 1e-3f));
  const __m128 room = _mm_add_ps(select(_mm_cmpgt_ps(offset, zero), _mm_sub_ps(box.highest, box.mean), _mm_sub_ps(box.mean, box.lowest)), tolerance);
  const __m128 distance = _mm_andnot_ps(_mm_set1_ps(-0.0f), offset);
  const __m128 scales = select(_mm_cmpgt_ps(distance, room), _mm_div_ps(_mm_max_ps(room, zero), distance), _mm_set1_ps(1.0f));
  alignas(16) F4 scale;
  _mm_store_ps(scale.data(), scales);
  const float s = std::min({scale[0], scale[1], scale[2]});
  const F4 clipped = fromYCoCg({mean[0] + (yc[0] - mean[0]) * s, mean[1] + (yc[1] - mean[1]) * s, mean[2] + (yc[2] - mean[2]) * s}, 0);
  return _mm_loadu_ps(clipped.data());
}

// Where an output pixel reads the render images: its centre in render pixels, the render pixel under
// it, and there the dilated motion and depth and the previous frame's nearest depth.
struct PixelInputs {
  float rx, ry;
  std::int64_t px, py;
  F4 motion;
  float depth, before;
};

// An output pixel's history: its colour (0 where none is kept) and the weight it keeps.
struct KeptHistory {
  __m128 colour;
  float weight;
};

// The history a frame ago at the pixel's moved position: none off screen or where the previous nearest
// depth lies clearly in front of the surface now (a disocclusion); else resampled, clipped into the
// box, its weight capped and lowered by the reactive mask.
inline KeptHistory historyOf(const AccumulateViews& v, const PixelInputs& p, const ColourBox& box) {
  const Constants& k = v.k;
  const std::uint32_t dw = k.displayWidth, dh = k.displayHeight;
  const float toRenderX = static_cast<float>(k.renderWidth) / dw, toRenderY = static_cast<float>(k.renderHeight) / dh;
  const float hx = (p.rx + p.motion[0]) / toRenderX, hy = (p.ry + p.motion[1]) / toRenderY;  // display pixels
  const bool uncovered = p.before > 0.0f && p.before < p.depth * (1.0f - kDisocclusion);
  if (!(hx >= 0.0f && hy >= 0.0f && hx <= dw && hy <= dh && !uncovered)) return {_mm_setzero_ps(), 0.0f};
  const __m128 history = resampleHistory(v.historyBefore, hx, hy);
  // Each resampling of a moving history blurs it a little: a moving pixel keeps less of it.
  const float movedX = p.motion[0] / toRenderX, movedY = p.motion[1] / toRenderY;
  const float cap = movedX * movedX + movedY * movedY > 0.01f * 0.01f ? kMovingHistoryWeight : k.maxHistoryWeight;
  float weight = std::clamp(finiteOr(heldWeight(v.historyBefore, hx, hy), 0.0f), 0.0f, cap);
  if (v.reactive.usable()) weight *= 1.0f - std::clamp(loadTexel(v.reactive, p.px, p.py)[0], 0.0f, 1.0f);
  // The resampling overshoots at sharp edges; light is never negative, and a history kept at 0 or
  // above stays so when clipped towards the (never negative) mean.
  return {clipIntoBox(_mm_max_ps(history, _mm_setzero_ps()), box), weight};
}

// The rows of an output row's images, in place (empty where the pixels are stored one by one).
struct OutputRows {
  std::span<F4> history;
  std::span<std::array<std::uint16_t, 4>> shown;
};

// An output pixel: the history's and the samples' weighted mean into the history now (with its
// weight, capped) and, times the exposure, into the output.
inline void storePixel(const AccumulateViews& v, const OutputRows& rows, std::uint32_t ox, std::uint32_t oy,
                       const KeptHistory& history, const WeightedSamples& samples) {
  const Constants& k = v.k;
  const float total = history.weight + _mm_cvtss_f32(samples.weights);
  alignas(16) F4 out;
  _mm_store_ps(out.data(), _mm_max_ps(_mm_div_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(history.weight), history.colour), samples.colour),
                                                 _mm_set1_ps(total)),
                                      _mm_setzero_ps()));
  out[3] = std::min(total, k.maxHistoryWeight);
  if (ox < rows.history.size()) {
    rows.history[ox] = out;
  } else {
    v.historyNow.store<F4>(ox, oy, out);
  }
  const F4 shown{out[0] * k.preExposure, out[1] * k.preExposure, out[2] * k.preExposure, 1.0f};
  const std::array<std::uint16_t, 4> shownHalf{platform::floatToHalf(shown[0]), platform::floatToHalf(shown[1]),
                                               platform::floatToHalf(shown[2]), platform::floatToHalf(1.0f)};
  if (ox < rows.shown.size()) {
    rows.shown[ox] = shownHalf;
  } else if (v.output.format() == DXGI_FORMAT_R16G16B16A16_FLOAT) {
    v.output.store<std::array<std::uint16_t, 4>>(ox, oy, shownHalf);
  } else {
    v.output.store<F4>(ox, oy, shown);
  }
}

// texels[x] where the row is in place, else the texel read by format.
template <typename T>
F4 texelAt(std::span<T> texels, const Texture2D& t, std::int64_t x, std::int64_t y) {
  const auto i = static_cast<std::size_t>(x);
  if (i >= texels.size()) return loadTexel(t, x, y);
  if constexpr (std::is_same_v<T, float>) {
    return {texels[i], 0, 0, 0};
  } else {
    return {platform::halfToFloat(texels[i][0]), platform::halfToFloat(texels[i][1]), 0, 0};
  }
}

void accumulate(const DispatchContext& ctx, GroupId g) {
  const auto& v = ctx.shared<AccumulateViews>();
  if (v.lanes && accumulateLanes(v, g)) return;
  const Constants& k = v.k;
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
  if (tilePatch) patch.fill(v.colour, inverseExposure, sx0, sx1, sy0, sy1);
  const __m128 zero = _mm_setzero_ps();
  for (std::uint32_t oy = oy0; oy < oy1; ++oy) {
    const AxisTaps& ty = rows[oy - oy0];
    PixelInputs p;
    p.ry = ty.centre;
    p.py = std::clamp<std::int64_t>(static_cast<std::int64_t>(p.ry), 0, rh - 1);
    const auto motionRow = rowOf<std::array<std::uint16_t, 2>>(v.dilatedMotion, DXGI_FORMAT_R16G16_FLOAT, p.py);
    const auto depthRow = rowOf<float>(v.dilatedDepth, DXGI_FORMAT_R32_FLOAT, p.py);
    const auto beforeRow = rowOf<float>(v.previousDepth, DXGI_FORMAT_R32_FLOAT, p.py);
    const OutputRows outputRows{rowOf<F4>(v.historyNow, DXGI_FORMAT_R32G32B32A32_FLOAT, oy),
                                rowOf<std::array<std::uint16_t, 4>>(v.output, DXGI_FORMAT_R16G16B16A16_FLOAT, oy)};
    // The neighbourhood's box, kept while the next pixel has the same samples.
    ColourBox box{zero, zero, zero};
    for (std::uint32_t ox = ox0; ox < ox1; ++ox) {
      const AxisTaps& tx = columns[ox - ox0];
      const bool sameSamples = tilePatch && ox > ox0 && tx.at == columns[ox - ox0 - 1].at;
      if (!tilePatch) patch.fill(v.colour, inverseExposure, tx.at[0], tx.at[2], ty.at[0], ty.at[2]);
      const WeightedSamples samples = weighSamples(tx, ty, patch);
      if (!sameSamples) box = boxOf(tx, ty, patch);
      p.rx = tx.centre;
      p.px = std::clamp<std::int64_t>(static_cast<std::int64_t>(p.rx), 0, rw - 1);
      p.motion = texelAt(motionRow, v.dilatedMotion, p.px, p.py);
      KeptHistory history{zero, 0.0f};
      if (k.historyValid) {
        p.depth = texelAt(depthRow, v.dilatedDepth, p.px, p.py)[0];
        p.before = texelAt(beforeRow, v.previousDepth, p.px, p.py)[0];
        history = historyOf(v, p, box);
      }
      storePixel(v, outputRows, ox, oy, history, samples);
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

// A step of the eight-pixel steps, inlined into them (their loops keep their values in registers).
#define FSR_STEP __attribute__((target("avx2,fma,f16c"), always_inline)) inline

// The tile's samples of render columns from sx0 (16 of them when wide, else 8) and rows [sy0, sy1],
// decoded once (columns past the render width repeat the last one; no tap reads them).
FSR_STEP void decodePlanes(const AccumulateViews& v, std::int64_t sx0, std::int64_t sy0, std::int64_t sy1, bool wide, Planes& planes) {
  const std::int64_t rw = v.k.renderWidth;
  const __m256 inverseExposure = _mm256_set1_ps(1.0f / v.k.preExposure);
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
}

// The three taps of the tile's eight columns: their sample columns (from the tile's first) and
// weights, and the sums of each column's weights.
struct ColumnTaps {
  __m256i column[3];
  __m256 weight[3], fill[3];
  __m256 weights, fills;
};
FSR_STEP ColumnTaps columnTapsOf(const std::array<AxisTaps, kTile>& columns, std::int64_t sx0) {
  ColumnTaps t;
  for (int i = 0; i < 3; ++i) {
    alignas(32) std::int32_t at[kTile];
    alignas(32) float weight[kTile], fill[kTile];
    for (std::uint32_t c = 0; c < kTile; ++c) {
      at[c] = static_cast<std::int32_t>(columns[c].at[i] - sx0);
      weight[c] = columns[c].weight[i];
      fill[c] = _mm_cvtss_f32(columns[c].fillLanes[i]);
    }
    t.column[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(at));
    t.weight[i] = _mm256_load_ps(weight);
    t.fill[i] = _mm256_load_ps(fill);
  }
  t.weights = _mm256_add_ps(_mm256_add_ps(t.weight[0], t.weight[1]), t.weight[2]);
  t.fills = _mm256_add_ps(_mm256_add_ps(t.fill[0], t.fill[1]), t.fill[2]);
  return t;
}

// Across: every sample row (rows + 1 of them), the three taps of each column.
FSR_STEP void sumAcross(const Planes& planes, const ColumnTaps& taps, std::int64_t rows, bool wide, std::array<Across, kRows>& across) {
  for (std::int64_t r = 0; r <= rows; ++r) {
    Across& a = across[static_cast<std::size_t>(r)];
    for (int i = 0; i < 3; ++i) {
      for (int c = 0; c < 3; ++c) {
        const __m256 colour = pick(planes.c[c][r], taps.column[i], wide);
        const __m256 yc = pick(planes.c[3 + c][r], taps.column[i], wide);
        if (i == 0) {
          a.rgb[c] = _mm256_mul_ps(taps.weight[0], colour);
          a.fill[c] = _mm256_mul_ps(taps.fill[0], colour);
          a.low[c] = a.high[c] = a.sum[c] = yc;
          a.squares[c] = _mm256_mul_ps(yc, yc);
        } else {
          a.rgb[c] = _mm256_fmadd_ps(taps.weight[i], colour, a.rgb[c]);
          a.fill[c] = _mm256_fmadd_ps(taps.fill[i], colour, a.fill[c]);
          a.low[c] = _mm256_min_ps(a.low[c], yc);
          a.high[c] = _mm256_max_ps(a.high[c], yc);
          a.sum[c] = _mm256_add_ps(a.sum[c], yc);
          a.squares[c] = _mm256_fmadd_ps(yc, yc, a.squares[c]);
        }
      }
    }
  }
}

// An output row's eight pixels: their samples' weighted sums (R, G, B) and the sum of the weights, and
// their neighbourhoods' YCoCg boxes and means.
struct RowSamples {
  __m256 weighted[3], weights;
  __m256 lowest[3], highest[3], mean[3];
};

// Down: the three sample rows of an output row (the taps ty, sample rows from sy0).
FSR_STEP RowSamples sumDown(const std::array<Across, kRows>& across, const AxisTaps& ty, std::int64_t sy0, const ColumnTaps& taps) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 ninth = _mm256_set1_ps(1.0f / 9.0f), spreadDeviations = _mm256_set1_ps(kClipDeviations);
  const Across* down[3];
  for (int i = 0; i < 3; ++i) down[i] = &across[static_cast<std::size_t>(ty.at[i] - sy0)];
  RowSamples s;
  // Each tap weighs its Gaussian weight plus kFillWeight times its bilinear one: the sums of both,
  // across and then down.
  float rowFill[3];
  for (int i = 0; i < 3; ++i) rowFill[i] = _mm_cvtss_f32(ty.fillLanes[i]);
  for (int c = 0; c < 3; ++c) {
    s.weighted[c] = _mm256_mul_ps(_mm256_set1_ps(ty.weight[0]), down[0]->rgb[c]);
    s.weighted[c] = _mm256_fmadd_ps(_mm256_set1_ps(ty.weight[1]), down[1]->rgb[c], s.weighted[c]);
    s.weighted[c] = _mm256_fmadd_ps(_mm256_set1_ps(ty.weight[2]), down[2]->rgb[c], s.weighted[c]);
    __m256 filled = _mm256_mul_ps(_mm256_set1_ps(rowFill[0]), down[0]->fill[c]);
    filled = _mm256_fmadd_ps(_mm256_set1_ps(rowFill[1]), down[1]->fill[c], filled);
    filled = _mm256_fmadd_ps(_mm256_set1_ps(rowFill[2]), down[2]->fill[c], filled);
    s.weighted[c] = _mm256_fmadd_ps(_mm256_set1_ps(kFillWeight), filled, s.weighted[c]);
    const __m256 low = _mm256_min_ps(_mm256_min_ps(down[0]->low[c], down[1]->low[c]), down[2]->low[c]);
    const __m256 high = _mm256_max_ps(_mm256_max_ps(down[0]->high[c], down[1]->high[c]), down[2]->high[c]);
    s.mean[c] = _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(down[0]->sum[c], down[1]->sum[c]), down[2]->sum[c]), ninth);
    const __m256 squares = _mm256_add_ps(_mm256_add_ps(down[0]->squares[c], down[1]->squares[c]), down[2]->squares[c]);
    // Nine point samples miss the extremes of detail between them: the box also spans the mean
    // +- kClipDeviations standard deviations.
    const __m256 deviation = _mm256_sqrt_ps(_mm256_max_ps(_mm256_fnmadd_ps(s.mean[c], s.mean[c], _mm256_mul_ps(squares, ninth)), zero));
    s.lowest[c] = _mm256_min_ps(low, _mm256_fnmadd_ps(spreadDeviations, deviation, s.mean[c]));
    // Its luma not below half the darkest sample's (see boxOf).
    if (c == 0) s.lowest[0] = _mm256_max_ps(s.lowest[0], _mm256_mul_ps(_mm256_set1_ps(0.5f), low));
    s.highest[c] = _mm256_max_ps(high, _mm256_fmadd_ps(spreadDeviations, deviation, s.mean[c]));
  }
  s.weights = _mm256_fmadd_ps(_mm256_mul_ps(taps.fills, _mm256_set1_ps(rowFill[0] + rowFill[1] + rowFill[2])), _mm256_set1_ps(kFillWeight),
                              _mm256_mul_ps(taps.weights, _mm256_set1_ps(ty.weight[0] + ty.weight[1] + ty.weight[2])));
  return s;
}

// The previous frame's history (RGBA32F, ours, in place) as the eight-pixel steps read it.
struct HistoryBefore {
  const float* texels;
  std::int64_t pitch;  // floats a row
  std::int64_t lastX, lastY;
  explicit HistoryBefore(const Texture2D& t)
      : texels(reinterpret_cast<const float*>(t.texels())), pitch(t.rowPitch() / 4), lastX(std::int64_t{t.width()} - 1),
        lastY(std::int64_t{t.height()} - 1) {}
};

// The history resampled (Catmull-Rom) at display positions (sx, sy) + 0.5 in the valid lanes (the
// others 0), as R, G, B planes.
FSR_STEP void resampleLanes(const HistoryBefore& h, __m256 valid, __m256 sx, __m256 sy, __m256 (&resampled)[3]) {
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
  // Each lane's 16 texels, four channels at a time (the processor gathers lanes slowly): each row's
  // four texels weighted across, then the rows down.
  alignas(32) float texels[kTile][4];
  const int validLanes = _mm256_movemask_ps(valid);
  for (std::uint32_t l = 0; l < kTile; ++l) {
    __m128 sum = _mm_setzero_ps();
    if ((validLanes >> l) & 1) {
      std::int64_t at[4];
      for (int i = 0; i < 4; ++i) at[i] = 4 * std::clamp<std::int64_t>(std::int64_t{firstX[l]} - 1 + i, 0, h.lastX);
      // Two texels to a register: texels 0 and 1 (2 and 3) side by side, in one load where they
      // lie side by side in the row (away from its ends).
      const __m256 first = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_set1_ps(weightX[0][l])), _mm_set1_ps(weightX[1][l]), 1);
      const __m256 second = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_set1_ps(weightX[2][l])), _mm_set1_ps(weightX[3][l]), 1);
      const bool together = at[1] == at[0] + 4 && at[3] == at[2] + 4;
      __m256 pairs = _mm256_setzero_ps();
      for (int r = 0; r < 4; ++r) {
        const float* row = h.texels + std::clamp<std::int64_t>(std::int64_t{firstY[l]} - 1 + r, 0, h.lastY) * h.pitch;
        const __m256 a = together ? _mm256_loadu_ps(row + at[0]) : _mm256_loadu2_m128(row + at[1], row + at[0]);
        const __m256 b = together ? _mm256_loadu_ps(row + at[2]) : _mm256_loadu2_m128(row + at[3], row + at[2]);
        pairs = _mm256_fmadd_ps(_mm256_set1_ps(weightY[r][l]), _mm256_fmadd_ps(first, a, _mm256_mul_ps(second, b)), pairs);
      }
      sum = _mm_add_ps(_mm256_castps256_ps128(pairs), _mm256_extractf128_ps(pairs, 1));
    }
    _mm_store_ps(texels[l], sum);
  }
  __m256 unusedAlpha;
  loadTexels(&texels[0][0], resampled[0], resampled[1], resampled[2], unusedAlpha);
}

// The weight the history holds at the texels display positions (hx, hy) fall in (texel 0 in lanes
// not valid).
FSR_STEP __m256 heldLanes(const HistoryBefore& h, __m256 valid, __m256 hx, __m256 hy) {
  alignas(32) std::int32_t weightColumn[kTile], weightRow[kTile];
  _mm256_store_si256(reinterpret_cast<__m256i*>(weightColumn), _mm256_cvttps_epi32(_mm256_and_ps(valid, hx)));
  _mm256_store_si256(reinterpret_cast<__m256i*>(weightRow), _mm256_cvttps_epi32(_mm256_and_ps(valid, hy)));
  alignas(32) float held[kTile];
  for (std::uint32_t l = 0; l < kTile; ++l) {
    const std::int64_t x = std::clamp<std::int64_t>(weightColumn[l], 0, h.lastX);
    const std::int64_t y = std::clamp<std::int64_t>(weightRow[l], 0, h.lastY);
    held[l] = h.texels[y * h.pitch + 4 * x + 3];
  }
  return finiteOrZero(_mm256_load_ps(held));
}

// Histories (R, G, B planes) clipped towards the row's means into their boxes, in place.
FSR_STEP void clipLanes(const RowSamples& s, __m256 (&resampled)[3]) {
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  __m256 yc[3];
  toYCoCgLanes(resampled, yc);
  const __m256 tolerance = _mm256_mul_ps(_mm256_set1_ps(1e-3f),
                                         _mm256_add_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), s.mean[0]), _mm256_set1_ps(1e-3f)));
  __m256 scale = one, offset[3];
  for (int c = 0; c < 3; ++c) {
    offset[c] = _mm256_sub_ps(yc[c], s.mean[c]);
    const __m256 above = _mm256_cmp_ps(offset[c], zero, _CMP_GT_OQ);
    const __m256 room = _mm256_add_ps(_mm256_blendv_ps(_mm256_sub_ps(s.mean[c], s.lowest[c]), _mm256_sub_ps(s.highest[c], s.mean[c]), above), tolerance);
    const __m256 distance = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), offset[c]);
    const __m256 shrink = _mm256_div_ps(_mm256_max_ps(room, zero), distance);
    scale = _mm256_min_ps(scale, _mm256_blendv_ps(one, shrink, _mm256_cmp_ps(distance, room, _CMP_GT_OQ)));
  }
  __m256 clipped[3];
  for (int c = 0; c < 3; ++c) clipped[c] = _mm256_fmadd_ps(offset[c], scale, s.mean[c]);
  resampled[0] = _mm256_sub_ps(_mm256_add_ps(clipped[0], clipped[1]), clipped[2]);
  resampled[1] = _mm256_add_ps(clipped[0], clipped[2]);
  resampled[2] = _mm256_sub_ps(_mm256_sub_ps(clipped[0], clipped[1]), clipped[2]);
}

// What the eight pixels of an output row read of the render images: the columns' pixel under the
// centre (motion, depth and reactive mask are read there) and their centres in render pixels; the
// row's centre and pixel.
struct RowInputs {
  alignas(32) std::int32_t pixelColumn[kTile];
  __m256 rx;
  float ry;
  std::int64_t py;
};

// Eight output pixels' histories (R, G, B planes, 0 where none is kept) and the weights they keep.
struct KeptLanes {
  __m256 colour[3], weight;
};

// The history a frame ago at the eight pixels' moved positions (motion mx, my in render pixels), as
// historyOf takes it.
FSR_STEP KeptLanes historyLanes(const AccumulateViews& v, const RowInputs& in, __m256 mx, __m256 my, const RowSamples& s) {
  const Constants& k = v.k;
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  KeptLanes kept{{zero, zero, zero}, zero};
  const float toRenderX = static_cast<float>(k.renderWidth) / k.displayWidth, toRenderY = static_cast<float>(k.renderHeight) / k.displayHeight;
  const __m256 inverseToRenderX = _mm256_set1_ps(1.0f / toRenderX), inverseToRenderY = _mm256_set1_ps(1.0f / toRenderY);
  const __m256 z = pickFloats(rowAt<float>(v.dilatedDepth, in.py), in.pixelColumn);
  const __m256 before = pickFloats(rowAt<float>(v.previousDepth, in.py), in.pixelColumn);
  const __m256 uncovered = _mm256_and_ps(_mm256_cmp_ps(before, zero, _CMP_GT_OQ),
                                         _mm256_cmp_ps(before, _mm256_mul_ps(z, _mm256_set1_ps(1.0f - kDisocclusion)), _CMP_LT_OQ));
  const __m256 hx = _mm256_mul_ps(_mm256_add_ps(in.rx, mx), inverseToRenderX);
  const __m256 hy = _mm256_mul_ps(_mm256_add_ps(_mm256_set1_ps(in.ry), my), inverseToRenderY);
  __m256 valid = _mm256_and_ps(_mm256_cmp_ps(hx, zero, _CMP_GE_OQ), _mm256_cmp_ps(hy, zero, _CMP_GE_OQ));
  valid = _mm256_and_ps(valid, _mm256_cmp_ps(hx, _mm256_set1_ps(static_cast<float>(k.displayWidth)), _CMP_LE_OQ));
  valid = _mm256_and_ps(valid, _mm256_cmp_ps(hy, _mm256_set1_ps(static_cast<float>(k.displayHeight)), _CMP_LE_OQ));
  valid = _mm256_andnot_ps(uncovered, valid);
  if (_mm256_testz_ps(valid, valid)) return kept;
  const HistoryBefore h(v.historyBefore);
  // Lanes without a history take texel 0 and are dropped at the end.
  const __m256 halfLanes = _mm256_set1_ps(0.5f);
  resampleLanes(h, valid, _mm256_and_ps(valid, _mm256_sub_ps(hx, halfLanes)), _mm256_and_ps(valid, _mm256_sub_ps(hy, halfLanes)), kept.colour);
  // Light is never negative (the resampling overshoots at sharp edges).
  for (int c = 0; c < 3; ++c) kept.colour[c] = _mm256_max_ps(kept.colour[c], zero);
  __m256 weight = heldLanes(h, valid, hx, hy);
  // Each resampling of a moving history blurs it a little: a moving pixel keeps less of it.
  const __m256 movedX = _mm256_mul_ps(mx, inverseToRenderX), movedY = _mm256_mul_ps(my, inverseToRenderY);
  const __m256 moved = _mm256_cmp_ps(_mm256_fmadd_ps(movedX, movedX, _mm256_mul_ps(movedY, movedY)), _mm256_set1_ps(0.01f * 0.01f), _CMP_GT_OQ);
  const __m256 cap = _mm256_blendv_ps(_mm256_set1_ps(k.maxHistoryWeight), _mm256_set1_ps(kMovingHistoryWeight), moved);
  weight = _mm256_min_ps(_mm256_max_ps(weight, zero), cap);
  clipLanes(s, kept.colour);
  if (v.reactive.usable()) {
    const auto* mask = rowAt<std::uint8_t>(v.reactive, in.py);
    alignas(32) float react[kTile];
    for (std::uint32_t c = 0; c < kTile; ++c) react[c] = static_cast<float>(mask[in.pixelColumn[c]]) * (1.0f / 255.0f);
    weight = _mm256_mul_ps(weight, _mm256_sub_ps(one, _mm256_load_ps(react)));
  }
  kept.weight = _mm256_and_ps(valid, weight);
  for (int c = 0; c < 3; ++c) kept.colour[c] = _mm256_and_ps(valid, kept.colour[c]);
  return kept;
}

// Eight output pixels from ox0 in row oy: the history's and the samples' weighted mean into the history
// now (with its weight, capped) and, times the exposure, into the output.
FSR_STEP void storeLanes(const AccumulateViews& v, std::uint32_t ox0, std::uint32_t oy, const KeptLanes& kept, const RowSamples& s) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 preExposure = _mm256_set1_ps(v.k.preExposure);
  const __m256 total = _mm256_add_ps(kept.weight, s.weights);
  __m256 out[3];
  for (int c = 0; c < 3; ++c) out[c] = _mm256_max_ps(_mm256_div_ps(_mm256_fmadd_ps(kept.weight, kept.colour[c], s.weighted[c]), total), zero);
  float* historyOut = reinterpret_cast<float*>(v.historyNow.texels() + std::uint64_t{oy} * v.historyNow.rowPitch()) + 4 * ox0;
  storeTexels(historyOut, out[0], out[1], out[2], _mm256_min_ps(total, _mm256_set1_ps(v.k.maxHistoryWeight)));
  auto* shown = reinterpret_cast<std::uint16_t*>(v.output.texels() + std::uint64_t{oy} * v.output.rowPitch()) + 4 * ox0;
  storeHalfTexels(shown, _mm256_mul_ps(out[0], preExposure), _mm256_mul_ps(out[1], preExposure), _mm256_mul_ps(out[2], preExposure),
                  _mm256_set1_ps(1.0f));
}

}  // namespace lanes

#undef FSR_STEP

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

  Planes planes;
  decodePlanes(v, sx0, sy0, sy1, wide, planes);
  const ColumnTaps taps = columnTapsOf(columns, sx0);
  std::array<Across, kRows> across;
  sumAcross(planes, taps, sy1 - sy0, wide, across);

  RowInputs in;
  alignas(32) float centreX[kTile];
  for (std::uint32_t c = 0; c < kTile; ++c) {
    in.pixelColumn[c] = static_cast<std::int32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(columns[c].centre), 0, rw - 1));
    centreX[c] = columns[c].centre;
  }
  in.rx = _mm256_load_ps(centreX);
  const __m256 zero = _mm256_setzero_ps();
  for (std::uint32_t j = 0; j < kTile; ++j) {
    const AxisTaps& ty = rows[j];
    const RowSamples s = sumDown(across, ty, sy0, taps);
    in.ry = ty.centre;
    in.py = std::clamp<std::int64_t>(static_cast<std::int64_t>(in.ry), 0, rh - 1);
    const __m256i motion = pickInts(rowAt<std::int32_t>(v.dilatedMotion, in.py), in.pixelColumn);
    const __m256 mx = halvesOf(_mm256_and_si256(motion, _mm256_set1_epi32(0xFFFF)));
    const __m256 my = halvesOf(_mm256_srli_epi32(motion, 16));
    const KeptLanes kept = k.historyValid ? historyLanes(v, in, mx, my, s) : KeptLanes{{zero, zero, zero}, zero};
    storeLanes(v, ox0, oy0 + j, kept, s);
  }
  return true;
}
}  // namespace

void addFsr3Kernels(std::vector<KernelInfo>& kernels) {
  kernels.push_back({fsr3_passes::kPrepareKernel, prepare, {kTile, kTile, 1}, kNoFile});
  kernels.push_back({fsr3_passes::kAccumulateKernel, accumulate, {kTile, kTile, 1}, kNoFile});
}

}  // namespace kernels
