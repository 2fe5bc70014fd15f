// The image kernels of the frame (see tone_map.h for which kernel writes what): the tone map of the
// reduced trace and the spatial filter of the early samples, the bloom chain, the streak glare, the
// composite and the exposure meter's histogram. Every image kernel works in groups of 8 x 8 pixels,
// the meter in groups of 16 x 16.
//
// Bloom buffer (u19): level i = 1, 2, ... of the post input halved i times (each side max(1, (x + 1) / 2)),
// one float4 of linear light per pixel, the levels one after another. Glare buffer (u20), streaks:
// four planes of the half-size image; planes 1 and 2 carry a streak from step to step, plane 3 sums
// the streaks.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>

#include <emmintrin.h>

#include "kernels/bindings.h"
#include "platform/lighting_settings_record.h"
#include "kernels/dispatch_context.h"
#include "kernels/glare_fft.h"
#include "kernels/image_access.h"
#include "kernels/kernel_registry.h"
#include "kernels/tone_map.h"
#include "platform/half_float.h"

namespace kernels {

namespace {

constexpr std::uint32_t kTile = kImageTile;
constexpr std::uint32_t kMeterTile = 16;
constexpr std::uint32_t kMeterBins = 128;

float setting(const LightingConstants& c, SettingOffset offset) { return c.setting(offset); }
// The trace size and sample count of the frame constants.
struct FrameSize {
  std::uint32_t width = 0, height = 0, samples = 0;
};
FrameSize frameSize(const DispatchContext& ctx) {
  if (!ctx.bound(b(0))) return {};
  const auto words = ctx.constants<std::array<std::uint32_t, 17>>(b(0));
  return {words[11], words[15], words[16]};
}

// --- Images ---------------------------------------------------------------------------------------

void storeHdr(const Texture2D& tex, std::uint32_t x, std::uint32_t y, const Rgb& c) {
  const auto half = [](float v) { return platform::floatToHalf(std::min(v, 65504.0f)); };
  tex.store(x, y, std::array<std::uint16_t, 4>{half(c[0]), half(c[1]), half(c[2]), platform::floatToHalf(1.0f)});
}

// The post input at u18 when it is a usable texture of the output's size.
Texture2D postInput(const DispatchContext& ctx, const Texture2D& output) {
  if (!ctx.bound(u(18))) return {};
  Texture2D tex = ctx.texture(u(18));
  if (!tex.usable() || tex.format() != DXGI_FORMAT_R16G16B16A16_FLOAT || tex.width() != output.width() ||
      tex.height() != output.height())
    return {};
  return tex;
}

void storeDisplay(const Texture2D& tex, std::uint32_t x, std::uint32_t y, const std::array<std::uint8_t, 4>& rgba) {
  switch (tex.format()) {
    case DXGI_FORMAT_B8G8R8A8_UNORM:
      tex.store(x, y, std::array<std::uint8_t, 4>{rgba[2], rgba[1], rgba[0], rgba[3]});
      break;
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
    case DXGI_FORMAT_R8G8B8A8_TYPELESS:
      tex.store(x, y, rgba);
      break;
    default:
      break;  // a format the display pixel is not written in
  }
}

// The output texture at u0, or nothing.
Texture2D displayOutput(const DispatchContext& ctx) {
  if (!ctx.bound(u(0))) return {};
  Texture2D tex = ctx.texture(u(0));
  return tex.usable() ? tex : Texture2D{};
}

// The accumulated radiance of the trace (u1), as an image of the trace size.
BufferImage accumulation(const DispatchContext& ctx) {
  const FrameSize size = frameSize(ctx);
  BufferImage image;
  if (!ctx.bound(u(1))) return image;
  image.data = ctx.buffer<Float4>(u(1));
  image.width = size.width;
  image.height = size.height;
  return image;
}

// --- ray-tonemap and ray-filter -------------------------------------------------------------------

// What every group of a ray-tonemap dispatch reads alike, worked out once per dispatch by its first
// group.
struct RayTonemapSetup {
  explicit RayTonemapSetup(const DispatchContext& ctx)
      : out(displayOutput(ctx)), trace(accumulation(ctx)), hdr(postInput(ctx, out)), tone(toneMapParameters(ctx)) {
    if (!out.usable() || !trace.valid()) return;
    sx = static_cast<float>(trace.width) / static_cast<float>(out.width());
    sy = static_cast<float>(trace.height) / static_cast<float>(out.height());
    sameSize = trace.width == out.width() && trace.height == out.height();
  }
  Texture2D out;
  BufferImage trace;
  Texture2D hdr;
  ToneMapParameters tone;
  float sx = 0, sy = 0;
  bool sameSize = false;
};

// The reduced trace scaled up to the output with bilinear filtering. A row of the tile is sampled
// pixel by pixel and tone-mapped together, four pixels to a vector.
void rayTonemap(const DispatchContext& ctx, GroupId g) {
  const RayTonemapSetup& setup = ctx.shared<RayTonemapSetup>();
  const Texture2D& out = setup.out;
  const BufferImage& trace = setup.trace;
  if (!out.usable() || !trace.valid()) return;
  const Texture2D& hdr = setup.hdr;
  const ToneMapParameters& p = setup.tone;
  const float sx = setup.sx, sy = setup.sy;
  const std::uint32_t xFirst = g.x * kTile;
  if (xFirst >= out.width()) return;
  const std::uint32_t inRow = std::min<std::uint32_t>(kTile, out.width() - xFirst);
  std::array<Rgb, kTile> radiance;
  std::array<std::uint32_t, kTile> px, py;
  std::array<std::array<std::uint8_t, 4>, kTile> pixels;
  for (std::uint32_t k = 0; k < inRow; ++k) px[k] = xFirst + k;
  for (std::uint32_t y = g.y * kTile; y < (g.y + 1) * kTile && y < out.height(); ++y) {
    const float fy = (static_cast<float>(y) + 0.5f) * sy;
    for (std::uint32_t k = 0; k < inRow; ++k) {
      // A trace of the output's size is sampled at texel centres, where the bilinear weights are 1
      // and 0 and every texel read is finite and not below +0: the sample is the texel itself.
      radiance[k] = setup.sameSize ? trace.at(px[k], y) : trace.sample((static_cast<float>(px[k]) + 0.5f) * sx, fy);
      py[k] = y;
      if (hdr.usable()) storeHdr(hdr, px[k], y, radiance[k]);
    }
    displayPixels(p, radiance.data(), px.data(), py.data(), inRow, out.width(), out.height(), pixels.data());
    for (std::uint32_t k = 0; k < inRow; ++k) storeDisplay(out, px[k], y, pixels[k]);
  }
}

// e^x for x <= 0, in each lane: 2^(x log2 e) as 2^n times a polynomial of the fraction (relative
// error within 4e-7); below -87 it is 0.
__m128 expNonPositive(__m128 x) {
  const __m128 t = _mm_mul_ps(_mm_max_ps(x, _mm_set1_ps(-87.0f)), _mm_set1_ps(1.44269504f));
  // The floor of t: its truncation, one less where that rounded up.
  const __m128 truncated = _mm_cvtepi32_ps(_mm_cvttps_epi32(t));
  const __m128 n = _mm_sub_ps(truncated, _mm_and_ps(_mm_cmpgt_ps(truncated, t), _mm_set1_ps(1.0f)));
  const __m128 f = _mm_sub_ps(t, n);
  // 2^f on [0, 1): a minimax polynomial of degree 6.
  __m128 p = _mm_set1_ps(2.1498763e-4f);
  p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(1.2465033e-3f));
  p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(9.6788873e-3f));
  p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(5.5483341e-2f));
  p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(2.4022983e-1f));
  p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(6.9314698e-1f));
  p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(1.0f));
  const __m128i exponent = _mm_slli_epi32(_mm_add_epi32(_mm_cvtps_epi32(n), _mm_set1_epi32(127)), 23);
  const __m128 scaled = _mm_mul_ps(p, _mm_castsi128_ps(exponent));
  return _mm_and_ps(scaled, _mm_cmpgt_ps(t, _mm_set1_ps(-126.0f)));
}

// What every group of a ray-filter dispatch reads alike, worked out once per dispatch by its first
// group: a banded frame dispatches the whole grid, and the groups outside the band leave at once.
struct RayFilterSetup {
  explicit RayFilterSetup(const DispatchContext& ctx) : RayFilterSetup(ctx, lightingConstants(ctx)) {}
  RayFilterSetup(const DispatchContext& ctx, const LightingConstants& lighting)
      : band(bandWindow(lighting.optionWord, lighting.bandStart, lighting.bandEnd,
                        std::numeric_limits<std::uint32_t>::max())),
        out(displayOutput(ctx)), trace(accumulation(ctx)), hdr(postInput(ctx, out)), tone(toneMapParameters(lighting)),
        radius(frameSize(ctx).samples <= 4 ? 2 : 1) {
    for (int dy = -radius; dy <= radius; ++dy) {
      for (int dx = -radius; dx <= radius; ++dx) {
        spatial[(dy + kMaxRadius) * (2 * kMaxRadius + 1) + dx + kMaxRadius] = std::exp(-0.5f * static_cast<float>(dx * dx + dy * dy));
      }
    }
  }
  static constexpr int kMaxRadius = 2;
  BandWindow band;
  Texture2D out;
  BufferImage trace;
  Texture2D hdr;
  ToneMapParameters tone;
  int radius;
  // The spatial weights of the radius, by offset (zero beyond it).
  std::array<float, (2 * kMaxRadius + 1) * (2 * kMaxRadius + 1)> spatial{};
};

// The early samples through an edge-aware blur: neighbours of similar brightness (in log terms) are
// averaged, with a radius of 2 for the first four samples and 1 after that. A banded frame filters the
// rows of its band from those rows alone (the rows outside it may not hold this pass's samples yet).
// A row of the tile is filtered at once, its eight pixels in two vectors; the tile's pixels are then
// tone-mapped together.
void rayFilter(const DispatchContext& ctx, GroupId g) {
  static_assert(kTile == 8);
  const RayFilterSetup& setup = ctx.shared<RayFilterSetup>();
  const BandWindow band = setup.band;
  if (g.y * kTile >= band.endRow || (g.y + 1) * kTile <= band.firstRow) return;
  const Texture2D& out = setup.out;
  const BufferImage& trace = setup.trace;
  if (!out.usable() || !trace.valid()) return;
  const Texture2D& hdr = setup.hdr;
  const ToneMapParameters& p = setup.tone;
  const int radius = setup.radius;
  const std::uint32_t w = std::min(out.width(), trace.width);
  const std::uint32_t top = band.firstRow, h = std::min({out.height(), trace.height, band.endRow});
  if (g.y * kTile >= h) return;
  // The tile and its border of radius pixels, channel by channel, with their log luminances and
  // whether they lie inside (weight 0 outside), read once for the tile (the spatial weights are the
  // dispatch's).
  constexpr int kMaxRadius = RayFilterSetup::kMaxRadius, kSide = static_cast<int>(kTile) + 2 * kMaxRadius;
  // Rows are padded so that a row's eight pixels at any offset load as two vectors.
  constexpr int kStride = kSide + 4;
  alignas(16) std::array<std::array<float, kSide * kStride>, 3> near{};
  alignas(16) std::array<float, kSide * kStride> logLuminance{}, inside{};
  const std::int64_t x0 = std::int64_t{g.x} * kTile - radius, y0 = std::int64_t{g.y} * kTile - radius;
  const int side = static_cast<int>(kTile) + 2 * radius;
  for (int j = 0; j < side; ++j) {
    for (int i = 0; i < side; ++i) {
      const std::int64_t nx = x0 + i, ny = y0 + j;
      if (nx < 0 || ny < top || nx >= w || ny >= h) continue;
      const Rgb n = trace.at(nx, ny);
      for (int c = 0; c < 3; ++c) near[c][j * kStride + i] = n[c];
      logLuminance[j * kStride + i] = std::log2(luminance(n) + 1e-4f);
      inside[j * kStride + i] = 1.0f;
    }
  }
  const auto& spatial = setup.spatial;
  std::array<Rgb, kTile * kTile> radiance;
  std::array<std::uint32_t, kTile * kTile> px, py;
  std::uint32_t count = 0;
  for (std::uint32_t ty = 0; ty < kTile; ++ty) {
    const std::uint32_t y = g.y * kTile + ty;
    if (y >= h) break;
    if (y < top) continue;
    const std::uint32_t xFirst = g.x * kTile;
    if (xFirst >= w) break;
    const std::uint32_t inRow = std::min<std::uint32_t>(kTile, w - xFirst);
    const int centre = (static_cast<int>(ty) + radius) * kStride + radius;
    const __m128 lc[2] = {_mm_loadu_ps(&logLuminance[centre]), _mm_loadu_ps(&logLuminance[centre + 4])};
    __m128 sum[3][2] = {}, weights[2] = {};
    for (int dy = -radius; dy <= radius; ++dy) {
      for (int dx = -radius; dx <= radius; ++dx) {
        const int at = centre + dy * kStride + dx;
        const __m128 s = _mm_set1_ps(spatial[(dy + kMaxRadius) * (2 * kMaxRadius + 1) + dx + kMaxRadius]);
        for (int half = 0; half < 2; ++half) {
          const __m128 d = _mm_sub_ps(_mm_loadu_ps(&logLuminance[at + 4 * half]), lc[half]);
          const __m128 weight = _mm_mul_ps(_mm_mul_ps(s, expNonPositive(_mm_sub_ps(_mm_setzero_ps(), _mm_mul_ps(d, d)))),
                                           _mm_loadu_ps(&inside[at + 4 * half]));
          for (int c = 0; c < 3; ++c) {
            sum[c][half] = _mm_add_ps(sum[c][half], _mm_mul_ps(_mm_loadu_ps(&near[c][at + 4 * half]), weight));
          }
          weights[half] = _mm_add_ps(weights[half], weight);
        }
      }
    }
    alignas(16) float channel[3][kTile];
    for (int half = 0; half < 2; ++half) {
      const __m128 inverse = _mm_div_ps(_mm_set1_ps(1.0f), weights[half]);
      for (int c = 0; c < 3; ++c) _mm_store_ps(&channel[c][4 * half], _mm_mul_ps(sum[c][half], inverse));
    }
    for (std::uint32_t k = 0; k < inRow; ++k) {
      radiance[count] = {channel[0][k], channel[1][k], channel[2][k]};
      px[count] = xFirst + k;
      py[count++] = y;
    }
  }
  std::array<std::array<std::uint8_t, 4>, kTile * kTile> pixels;
  displayPixels(p, radiance.data(), px.data(), py.data(), count, out.width(), out.height(), pixels.data());
  for (std::uint32_t k = 0; k < count; ++k) {
    if (hdr.usable()) storeHdr(hdr, px[k], py[k], radiance[k]);
    storeDisplay(out, px[k], py[k], pixels[k]);
  }
}

// --- Bloom ----------------------------------------------------------------------------------------

struct BloomLevels {
  std::uint32_t outputWidth = 0, outputHeight = 0;
  Buffer<Float4> buffer;
  BufferImage level(std::uint32_t i) const {
    BufferImage image;
    image.data = buffer;
    for (std::uint32_t k = 1; k < i; ++k) image.first += std::uint64_t{halved(outputWidth, k)} * halved(outputHeight, k);
    image.width = halved(outputWidth, i);
    image.height = halved(outputHeight, i);
    return image;
  }
};

bool bloomInputs(const DispatchContext& ctx, Texture2D& hdr, BloomLevels& levels) {
  if (!ctx.bound(u(18)) || !ctx.bound(u(19))) return false;
  hdr = ctx.texture(u(18));
  if (!hdr.usable()) return false;
  levels.outputWidth = hdr.width();
  levels.outputHeight = hdr.height();
  levels.buffer = ctx.buffer<Float4>(u(19));
  return true;
}

// Level i: the 2 x 2 average of level i - 1 (of the thresholded post input for level 1).
void bloomDown(const DispatchContext& ctx, GroupId g) {
  Texture2D hdr;
  BloomLevels levels;
  if (!bloomInputs(ctx, hdr, levels)) return;
  const std::uint32_t i = std::max(1u, ctx.rootConstant(b(2)));
  const BufferImage target = levels.level(i);
  if (!target.valid()) return;
  const ToneMapParameters p = toneMapParameters(ctx);
  const LightingConstants constants = lightingConstants(ctx);
  const float threshold = std::max(0.0f, setting(constants, offsetof(LightingSettings, bloomThreshold)));
  const BufferImage source = levels.level(i - 1);
  forTile(g, kTile, target.width, target.height, [&](std::uint32_t x, std::uint32_t y) {
    Rgb sum{};
    for (std::uint32_t k = 0; k < 4; ++k) {
      const std::int64_t sx = 2 * std::int64_t{x} + (k & 1), sy = 2 * std::int64_t{y} + (k >> 1);
      const Rgb c = i == 1 ? aboveThreshold(loadHdr(hdr, sx, sy), p.exposureScale, threshold) : source.at(sx, sy);
      sum = add(sum, c);
    }
    target.store(x, y, scaled(sum, 0.25f));
  });
}

// The number of bloom levels of the frame, as the renderer records them.
std::uint32_t bloomLevelCount(std::uint32_t width, float bloomSize) {
  const double shift = width > 1920 ? std::log2(static_cast<double>(width) / 1920.0) : 0.0;
  return static_cast<std::uint32_t>(std::clamp<long>(std::lround(shift + bloomSize), 1, 8));
}

// Level i becomes an equal mix of itself and the (already mixed) coarser levels, so that level 1
// ends as the average of all levels: the chain keeps the energy of the thresholded light.
void bloomUp(const DispatchContext& ctx, GroupId g) {
  Texture2D hdr;
  BloomLevels levels;
  if (!bloomInputs(ctx, hdr, levels)) return;
  const std::uint32_t i = std::max(1u, ctx.rootConstant(b(2)));
  const LightingConstants constants = lightingConstants(ctx);
  const std::uint32_t count = bloomLevelCount(levels.outputWidth, setting(constants, offsetof(LightingSettings, bloomSize)));
  if (i >= count) return;
  const BufferImage target = levels.level(i), coarser = levels.level(i + 1);
  if (!target.valid() || !coarser.valid()) return;
  const float own = 1.0f / static_cast<float>(count - i + 1);
  const float sx = static_cast<float>(coarser.width) / static_cast<float>(target.width);
  const float sy = static_cast<float>(coarser.height) / static_cast<float>(target.height);
  forTile(g, kTile, target.width, target.height, [&](std::uint32_t x, std::uint32_t y) {
    const Rgb up = coarser.sample((static_cast<float>(x) + 0.5f) * sx, (static_cast<float>(y) + 0.5f) * sy);
    target.store(x, y, add(scaled(target.at(x, y), own), up, 1.0f - own));
  });
}

// --- Streak glare ---------------------------------------------------------------------------------

std::uint32_t streakCount(const PostParameters& post, float streaks) {
  if (post.glareMode == 1.0f) {
    long n = std::clamp<long>(std::lround(post.glareBlades), 3, 16);
    if (n % 2 == 1) n = std::min<long>(2 * n, 16);
    return static_cast<std::uint32_t>(n);
  }
  return static_cast<std::uint32_t>(std::clamp<long>(std::lround(std::isfinite(streaks) ? streaks : 1.0f), 1, 16));
}

// Streak k, step j of m: four taps along the streak's direction, 4^j pixels apart, weighted by the
// fade and normalised, from the thresholded post input (step 0) or the previous step's plane; the
// last step adds the streak, divided by the streak count, into plane 3.
void streakGlare(const DispatchContext& ctx, GroupId g) {
  if (!ctx.bound(u(18)) || !ctx.bound(u(20))) return;
  const Texture2D hdr = ctx.texture(u(18));
  if (!hdr.usable()) return;
  const std::uint32_t word = ctx.rootConstant(b(2));
  const std::uint32_t m = std::max(1u, word >> 16), j = (word >> 8) & 0xff, k = word & 0xff;
  const ToneMapParameters p = toneMapParameters(ctx);
  const LightingConstants constants = lightingConstants(ctx);
  const std::uint32_t n = streakCount(p.post, setting(constants, offsetof(LightingSettings, glareStreaks)));
  const float threshold = std::max(0.0f, setting(constants, offsetof(LightingSettings, glareThreshold)));
  const float fade = std::clamp(setting(constants, offsetof(LightingSettings, glareFade)), 0.0f, 0.999f);
  const float angle = (setting(constants, offsetof(LightingSettings, glareAngle)) + 360.0f * static_cast<float>(k) / static_cast<float>(n)) *
                      std::numbers::pi_v<float> / 180.0f;
  const float dx = std::cos(angle), dy = std::sin(angle);

  const std::uint32_t w = halved(hdr.width(), 1), h = halved(hdr.height(), 1);
  const std::uint64_t planeSize = std::uint64_t{w} * h;
  const Buffer<Float4> glare = ctx.buffer<Float4>(u(20));
  const auto plane = [&](std::uint32_t index) { return BufferImage{glare, index * planeSize, w, h}; };
  const BufferImage target = j + 1 == m ? plane(3) : plane(1 + j % 2);
  const BufferImage previous = plane(1 + (j + 1) % 2);
  if (!target.valid()) return;
  const float spacing = std::pow(4.0f, static_cast<float>(j));
  const auto source = [&](float fx, float fy) {
    if (j > 0) return previous.sample(fx, fy);
    return aboveThreshold(sampleHdr(hdr, 2.0f * fx, 2.0f * fy), p.exposureScale, threshold);
  };
  forTile(g, kTile, w, h, [&](std::uint32_t x, std::uint32_t y) {
    Rgb sum{};
    float weights = 0.0f;
    for (int s = 0; s < 4; ++s) {
      const float weight = std::pow(fade, spacing * static_cast<float>(s));
      const float offset = spacing * static_cast<float>(s);
      sum = add(sum, source(static_cast<float>(x) + 0.5f + dx * offset, static_cast<float>(y) + 0.5f + dy * offset), weight);
      weights += weight;
    }
    Rgb streak = scaled(sum, 1.0f / weights);
    if (j + 1 == m) {
      streak = scaled(streak, 1.0f / static_cast<float>(n));
      if (k > 0) streak = add(streak, target.at(x, y));
    }
    target.store(x, y, streak);
  });
}

// --- Composite ------------------------------------------------------------------------------------

// What every group of a composite dispatch reads alike, worked out once per dispatch by its first
// group.
struct CompositeSetup {
  explicit CompositeSetup(const DispatchContext& ctx) : out(displayOutput(ctx)) {
    if (!out.usable()) return;
    hdr = postInput(ctx, out);
    if (!hdr.usable()) return;
    p = toneMapParameters(ctx);
    const LightingConstants constants = lightingConstants(ctx);
    aberration = std::clamp(setting(constants, offsetof(LightingSettings, chromaticAberration)), 0.0f, 1.0f);
    sharpen = std::clamp(setting(constants, offsetof(LightingSettings, sharpenAmount)), 0.0f, 2.0f);
    bloomOn = setting(constants, offsetof(LightingSettings, bloomEnabled)) >= 0.5f;
    bloomIntensity = std::max(0.0f, setting(constants, offsetof(LightingSettings, bloomIntensity)));
    const bool glareEnabled = setting(constants, offsetof(LightingSettings, glareEnabled)) >= 0.5f;
    streaksOn = glareEnabled && p.post.glareMode < 1.5f;
    glareIntensity = std::max(0.0f, setting(constants, offsetof(LightingSettings, glareIntensity)));

    BloomLevels levels;
    levels.outputWidth = out.width();
    levels.outputHeight = out.height();
    if (ctx.bound(u(19))) levels.buffer = ctx.buffer<Float4>(u(19));
    bloom = levels.level(1);
    const Buffer<Float4> glareBuffer = ctx.bound(u(20)) ? ctx.buffer<Float4>(u(20)) : Buffer<Float4>{};
    const std::uint32_t hw = halved(out.width(), 1), hh = halved(out.height(), 1);
    streaks = BufferImage{glareBuffer, 3 * std::uint64_t{hw} * hh, hw, hh};
    // The FFT glare: its grid covers the output, one grid pixel per downsample x downsample pixels.
    FftGlareGrid grid;
    if (glareEnabled && p.post.glareMode >= 1.5f && fftGlareGrid(p.post, grid)) {
      fftGlare = fftGlareImage(glareBuffer, grid);
      fftScale = 1.0f / static_cast<float>(grid.downsample);
    }
    fftIntensity = std::clamp(std::isfinite(p.post.glareIntensity) ? p.post.glareIntensity : 0.0f, 0.0f, 5.0f);
    dirtOffset = static_cast<std::uint32_t>(p.postFlags & kPostLensDirt ? p.post.lensDirtOffset : 0.0f);
    dirtIntensity = std::clamp(std::isfinite(p.post.lensDirtIntensity) ? p.post.lensDirtIntensity : 0.0f, 0.0f, 5.0f);
    cx = 0.5f * static_cast<float>(out.width());
    cy = 0.5f * static_cast<float>(out.height());
    usable = true;
  }
  Texture2D out, hdr;
  ToneMapParameters p;
  float aberration = 0, sharpen = 0, bloomIntensity = 0, glareIntensity = 0;
  bool bloomOn = false, streaksOn = false, usable = false;
  BufferImage bloom, streaks, fftGlare;
  float fftScale = 1.0f, fftIntensity = 0.0f;
  std::uint32_t dirtOffset = 0;
  float dirtIntensity = 0.0f, cx = 0.0f, cy = 0.0f;
};

// The post input with chromatic aberration, sharpening, bloom and glare (both brightened by the
// lens dirt where the dirt image is bright), tone mapped into the ray output; the display pixel
// carries the watermark preview.
void composite(const DispatchContext& ctx, GroupId g) {
  const CompositeSetup& setup = ctx.shared<CompositeSetup>();
  if (!setup.usable) return;
  const Texture2D& out = setup.out;
  const Texture2D& hdr = setup.hdr;
  const ToneMapParameters& p = setup.p;
  const float aberration = setup.aberration, sharpen = setup.sharpen;
  const bool bloomOn = setup.bloomOn, streaksOn = setup.streaksOn;
  const float bloomIntensity = setup.bloomIntensity, glareIntensity = setup.glareIntensity;
  const BufferImage &bloom = setup.bloom, &streaks = setup.streaks, &fftGlare = setup.fftGlare;
  const float fftScale = setup.fftScale, fftIntensity = setup.fftIntensity;
  const std::uint32_t dirtOffset = setup.dirtOffset;
  const float dirtIntensity = setup.dirtIntensity, cx = setup.cx, cy = setup.cy;

  forTile(g, kTile, out.width(), out.height(), [&](std::uint32_t x, std::uint32_t y) {
    const float fx = static_cast<float>(x) + 0.5f, fy = static_cast<float>(y) + 0.5f;
    Rgb c = loadHdr(hdr, x, y);
    if (aberration > 0.0f) {
      const float spread = 0.01f * aberration;
      c[0] = sampleHdr(hdr, cx + (fx - cx) * (1.0f + spread), cy + (fy - cy) * (1.0f + spread))[0];
      c[2] = sampleHdr(hdr, cx + (fx - cx) * (1.0f - spread), cy + (fy - cy) * (1.0f - spread))[2];
    }
    if (sharpen > 0.0f) {
      Rgb blur{};
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) blur = add(blur, loadHdr(hdr, std::int64_t{x} + dx, std::int64_t{y} + dy), 1.0f / 9.0f);
      }
      for (int k = 0; k < 3; ++k) c[k] = std::max(0.0f, c[k] + sharpen * (c[k] - blur[k]));
    }
    // Lens dirt scales the scattered light (bloom and glare), channel by channel.
    Rgb dirt{1.0f, 1.0f, 1.0f};
    if (dirtOffset > 0) {
      const Float4 d = postImageSample(p.postData, dirtOffset, fx / static_cast<float>(out.width()),
                                       fy / static_cast<float>(out.height()));
      for (int k = 0; k < 3; ++k) dirt[k] = 1.0f + std::max(0.0f, d[k]) * dirtIntensity;
    }
    const auto dirty = [&](const Rgb& light) { return Rgb{light[0] * dirt[0], light[1] * dirt[1], light[2] * dirt[2]}; };
    if (bloomOn && bloom.valid()) {
      const Rgb light = dirty(bloom.sample(fx * 0.5f, fy * 0.5f));
      if (p.post.bloomMode >= 0.5f) {
        const float t = std::min(1.0f, bloomIntensity);
        c = add(scaled(c, 1.0f - t), light, t);
      } else {
        c = add(c, light, bloomIntensity);
      }
    }
    if (streaksOn && streaks.valid()) c = add(c, dirty(streaks.sample(fx * 0.5f, fy * 0.5f)), glareIntensity);
    if (fftGlare.valid()) c = add(c, dirty(fftGlare.sample(fx * fftScale, fy * fftScale)), fftIntensity);
    storeDisplay(out, x, y, displayPixel(p, c, x, y, out.width(), out.height()));
  });
}

// --- Exposure meter -------------------------------------------------------------------------------

// Pass 0 clears the histogram; pass 1 adds the group's 16 x 16 pixels of the accumulated, scene-
// referred radiance (before any exposure, so the reading does not depend on the offset it drives).
void exposureMeter(const DispatchContext& ctx, GroupId g) {
  if (!ctx.bound(u(23))) return;
  const Buffer<std::uint32_t> histogram = ctx.buffer<std::uint32_t>(u(23));
  const std::span<std::uint32_t> counts = histogram.span(0, kMeterBins + 2);
  if (counts.empty()) return;
  if (ctx.rootConstant(b(2)) == 0) {
    if (g.x == 0 && g.y == 0 && g.z == 0) std::fill(counts.begin(), counts.end(), 0u);
    return;
  }
  const BufferImage trace = accumulation(ctx);
  if (!trace.valid()) return;
  std::array<std::uint32_t, kMeterBins + 2> local{};
  forTile(g, kMeterTile, trace.width, trace.height, [&](std::uint32_t x, std::uint32_t y) {
    const float l = luminance(trace.at(x, y));
    const float bin = std::floor((std::log2(l) + 16.0f) * 4.0f);
    if (!(l > 0.0f) || !(bin >= 0.0f)) {
      ++local[kMeterBins];
    } else {
      ++local[static_cast<std::size_t>(std::min(bin, static_cast<float>(kMeterBins - 1)))];
    }
    ++local[kMeterBins + 1];
  });
  for (std::size_t i = 0; i < local.size(); ++i) {
    if (local[i] != 0) std::atomic_ref<std::uint32_t>(counts[i]).fetch_add(local[i], std::memory_order_relaxed);
  }
}

}  // namespace

void addImageKernels(std::vector<KernelInfo>& kernels) {
  constexpr std::array<std::uint32_t, 3> tile{kTile, kTile, 1};
  kernels.push_back({"ray-filter", rayFilter, tile, kOctForms});
  kernels.push_back({"ray-tonemap", rayTonemap, tile, kOctForms});
  kernels.push_back({"post-bloom-down", bloomDown, tile, kBaseOnly});
  kernels.push_back({"post-bloom-up", bloomUp, tile, kBaseOnly});
  kernels.push_back({"post-glare", streakGlare, tile, kBaseOnly});
  kernels.push_back({"post-composite", composite, tile, kBaseOnly});
  kernels.push_back({"exposure-meter", exposureMeter, {kMeterTile, kMeterTile, 1}, kBaseOnly});
}

}  // namespace kernels
