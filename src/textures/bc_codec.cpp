#include "textures/bc_codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "renderer/startup_switches.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define BC_CODEC_HAS_AVX2_CODE 1
#define BC_CODEC_AVX2 __attribute__((target("avx2")))
#endif

// All arithmetic below is single precision, each operation rounded on its own (the build contracts
// no multiply-add), so the AVX2 functions, which do the same operations in the same order, give the
// same bits.

namespace bc_codec {
namespace {

constexpr std::int32_t expand5(std::int32_t code) { return (code << 3) | (code >> 2); }
constexpr std::int32_t expand6(std::int32_t code) { return (code << 2) | (code >> 4); }

std::array<std::int32_t, 3> expand565(std::uint16_t color) {
  return {expand5(color >> 11), expand6((color >> 5) & 63), expand5(color & 31)};
}

float clamp255(float v) { return std::min(std::max(v, 0.0f), 255.0f); }

Color clampColor(const Color& c) { return {clamp255(c.r), clamp255(c.g), clamp255(c.b)}; }

// One channel of quantize565: n is 31 or 63.
std::int32_t quantizeChannel(float v, std::int32_t n, bool sixBits) {
  const float scaled = v * static_cast<float>(n) / 255.0f + 0.5f;
  std::int32_t q = static_cast<std::int32_t>(scaled);  // truncation toward zero
  q = std::clamp(q, 0, n);
  std::int32_t bestCode = 0;
  float bestDistance = 0;
  bool first = true;
  for (std::int32_t code = std::max(q - 1, 0); code <= std::min(q + 1, n); ++code) {
    const float distance = std::fabs(static_cast<float>(sixBits ? expand6(code) : expand5(code)) - v);
    if (first || distance < bestDistance) {
      bestCode = code;
      bestDistance = distance;
      first = false;
    }
  }
  return bestCode;
}

std::uint32_t pairKey(std::uint16_t color0, std::uint16_t color1) {
  return static_cast<std::uint32_t>(color0) * 65536u + color1;
}

// The palette of the eight-value mode ordered by rounded position: position 7 is index 0 (endpoint 0),
// position 0 index 1 (endpoint 1), position p in 1..6 index 8 - p.
constexpr std::array<std::uint32_t, 8> kIndexOfPosition = {1, 7, 6, 5, 4, 3, 2, 0};

std::array<float, 8> bc4PaletteInterpolated(std::int32_t endpoint0, std::int32_t endpoint1) {
  const float e0 = static_cast<float>(endpoint0), e1 = static_cast<float>(endpoint1);
  return {e0,
          e1,
          (6.0f * e0 + e1) / 7.0f,
          (5.0f * e0 + 2.0f * e1) / 7.0f,
          (4.0f * e0 + 3.0f * e1) / 7.0f,
          (3.0f * e0 + 4.0f * e1) / 7.0f,
          (2.0f * e0 + 5.0f * e1) / 7.0f,
          (e0 + 6.0f * e1) / 7.0f};
}

std::array<float, 8> bc4PaletteSixValues(std::int32_t endpoint0, std::int32_t endpoint1) {
  const float e0 = static_cast<float>(endpoint0), e1 = static_cast<float>(endpoint1);
  return {e0,
          e1,
          (4.0f * e0 + e1) / 5.0f,
          (3.0f * e0 + 2.0f * e1) / 5.0f,
          (2.0f * e0 + 3.0f * e1) / 5.0f,
          (e0 + 4.0f * e1) / 5.0f,
          0.0f,
          255.0f};
}

// ---- Scalar evaluation ---------------------------------------------------------------------------

Bc1Trial evaluateBc1Scalar(std::uint16_t color0, std::uint16_t color1, const LoadedBc1Block& block) {
  const auto palette = bc1Palette(color0, color1);
  Bc1Trial trial;
  trial.color0 = color0;
  trial.color1 = color1;
  std::int32_t total = 0;
  for (std::uint32_t t = 0; t < 16; ++t) {
    std::int32_t best = 0;
    std::uint32_t bestIndex = 0;
    for (std::uint32_t k = 0; k < 4; ++k) {
      const std::int32_t dr = block.ri[t] - palette[k][0];
      const std::int32_t dg = block.gi[t] - palette[k][1];
      const std::int32_t db = block.bi[t] - palette[k][2];
      const std::int32_t d = dr * dr + dg * dg + db * db;
      if (k == 0 || d < best) {
        best = d;
        bestIndex = k;
      }
    }
    trial.indices |= bestIndex << (2 * t);
    total += best;
  }
  trial.error = static_cast<float>(total);
  return trial;
}

Bc4Trial evaluateBc4InterpolatedScalar(std::int32_t endpoint0, std::int32_t endpoint1, const std::uint8_t (&values)[16]) {
  const auto palette = bc4PaletteInterpolated(endpoint0, endpoint1);
  const float g = 7.0f / static_cast<float>(endpoint0 - endpoint1);
  const float e1 = static_cast<float>(endpoint1);
  Bc4Trial trial;
  trial.endpoint0 = endpoint0;
  trial.endpoint1 = endpoint1;
  float error = 0.0f;
  for (std::uint32_t t = 0; t < 16; ++t) {
    const float v = static_cast<float>(values[t]);
    const float product = g * (v - e1);
    const float position = product + 0.5f;
    const std::int32_t p = std::clamp(static_cast<std::int32_t>(position), 0, 7);
    const std::uint32_t index = kIndexOfPosition[static_cast<std::size_t>(p)];
    const float d = v - palette[index];
    error += d * d;
    trial.indices |= static_cast<std::uint64_t>(index) << (3 * t);
  }
  trial.error = error;
  return trial;
}

// ---- AVX2 evaluation -------------------------------------------------------------------------------

#ifdef BC_CODEC_HAS_AVX2_CODE

// Each of the eight lanes is one texel; the palette entries are compared in order with a strictly
// smaller test, so the first minimum wins as in the scalar loop.
BC_CODEC_AVX2 Bc1Trial evaluateBc1Avx2(std::uint16_t color0, std::uint16_t color1, const LoadedBc1Block& block) {
  const auto palette = bc1Palette(color0, color1);
  Bc1Trial trial;
  trial.color0 = color0;
  trial.color1 = color1;
  alignas(32) std::int32_t distances[16];
  alignas(32) std::int32_t chosen[16];
  for (std::uint32_t half = 0; half < 2; ++half) {
    const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block.ri.data() + 8 * half));
    const __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block.gi.data() + 8 * half));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block.bi.data() + 8 * half));
    __m256i best = _mm256_set1_epi32(0x7fffffff);
    __m256i bestIndex = _mm256_setzero_si256();
    for (std::int32_t k = 0; k < 4; ++k) {
      const __m256i dr = _mm256_sub_epi32(r, _mm256_set1_epi32(palette[static_cast<std::size_t>(k)][0]));
      const __m256i dg = _mm256_sub_epi32(g, _mm256_set1_epi32(palette[static_cast<std::size_t>(k)][1]));
      const __m256i db = _mm256_sub_epi32(b, _mm256_set1_epi32(palette[static_cast<std::size_t>(k)][2]));
      const __m256i d = _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(dr, dr), _mm256_mullo_epi32(dg, dg)),
                                         _mm256_mullo_epi32(db, db));
      const __m256i smaller = _mm256_cmpgt_epi32(best, d);
      best = _mm256_blendv_epi8(best, d, smaller);
      bestIndex = _mm256_blendv_epi8(bestIndex, _mm256_set1_epi32(k), smaller);
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(distances + 8 * half), best);
    _mm256_store_si256(reinterpret_cast<__m256i*>(chosen + 8 * half), bestIndex);
  }
  std::int32_t total = 0;
  for (std::uint32_t t = 0; t < 16; ++t) {
    trial.indices |= static_cast<std::uint32_t>(chosen[t]) << (2 * t);
    total += distances[t];
  }
  trial.error = static_cast<float>(total);
  return trial;
}

BC_CODEC_AVX2 Bc4Trial evaluateBc4InterpolatedAvx2(std::int32_t endpoint0, std::int32_t endpoint1,
                                                  const std::uint8_t (&values)[16]) {
  const auto palette = bc4PaletteInterpolated(endpoint0, endpoint1);
  alignas(32) float byPosition[8];
  for (std::size_t p = 0; p < 8; ++p) byPosition[p] = palette[kIndexOfPosition[p]];
  const __m256 paletteByPosition = _mm256_load_ps(byPosition);
  const __m256 g = _mm256_set1_ps(7.0f / static_cast<float>(endpoint0 - endpoint1));
  const __m256 e1 = _mm256_set1_ps(static_cast<float>(endpoint1));
  const __m256 half = _mm256_set1_ps(0.5f);
  alignas(32) float squares[16];
  alignas(32) std::int32_t positions[16];
  for (std::uint32_t part = 0; part < 2; ++part) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(values + 8 * part));
    const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
    const __m256 product = _mm256_mul_ps(g, _mm256_sub_ps(v, e1));
    const __m256 position = _mm256_add_ps(product, half);
    __m256i p = _mm256_cvttps_epi32(position);
    p = _mm256_min_epi32(_mm256_max_epi32(p, _mm256_setzero_si256()), _mm256_set1_epi32(7));
    const __m256 entry = _mm256_permutevar8x32_ps(paletteByPosition, p);
    const __m256 d = _mm256_sub_ps(v, entry);
    _mm256_store_ps(squares + 8 * part, _mm256_mul_ps(d, d));
    _mm256_store_si256(reinterpret_cast<__m256i*>(positions + 8 * part), p);
  }
  Bc4Trial trial;
  trial.endpoint0 = endpoint0;
  trial.endpoint1 = endpoint1;
  float error = 0.0f;
  for (std::uint32_t t = 0; t < 16; ++t) {
    error += squares[t];
    trial.indices |= static_cast<std::uint64_t>(kIndexOfPosition[static_cast<std::size_t>(positions[t])]) << (3 * t);
  }
  trial.error = error;
  return trial;
}

#endif

}  // namespace

Path switchedPath() {
#ifdef BC_CODEC_HAS_AVX2_CODE
  return player::startupSwitches().bcEncoderAvx2 ? Path::avx2 : Path::scalar;
#else
  return Path::scalar;
#endif
}

bool TriedPairs::contains(std::uint32_t key) const {
  return std::find(keys.begin(), keys.begin() + count, key) != keys.begin() + count;
}

std::array<std::array<std::int32_t, 3>, 4> bc1Palette(std::uint16_t color0, std::uint16_t color1) {
  const auto c0 = expand565(color0), c1 = expand565(color1);
  std::array<std::array<std::int32_t, 3>, 4> palette{};
  for (std::size_t ch = 0; ch < 3; ++ch) {
    palette[0][ch] = c0[ch];
    palette[1][ch] = c1[ch];
    palette[2][ch] = (2 * c0[ch] + c1[ch] + 1) / 3;
    palette[3][ch] = (c0[ch] + 2 * c1[ch] + 1) / 3;
  }
  return palette;
}

const SingleColorTables& singleColorTables() {
  static const SingleColorTables tables = [] {
    SingleColorTables built;
    auto fill = [](std::array<std::uint16_t, 256>& table, std::int32_t top, bool sixBits) {
      for (std::int32_t v = 0; v < 256; ++v) {
        std::int32_t bestScore = 0x7fffffff;
        std::uint16_t bestPair = 0;
        for (std::int32_t k = 0; k <= top; ++k) {
          for (std::int32_t l = 0; l <= top; ++l) {
            const std::int32_t a = sixBits ? expand6(k) : expand5(k);
            const std::int32_t b = sixBits ? expand6(l) : expand5(l);
            const std::int32_t score = std::abs((2 * a + b + 1) / 3 - v) * 1024 + std::abs(a - b);
            if (score < bestScore) {
              bestScore = score;
              bestPair = static_cast<std::uint16_t>(k | (l << 8));
            }
          }
        }
        table[static_cast<std::size_t>(v)] = bestPair;
      }
    };
    fill(built.five, 31, false);
    fill(built.six, 63, true);
    return built;
  }();
  return tables;
}

LoadedBc1Block loadBc1Block(const std::uint32_t (&texels)[16]) {
  LoadedBc1Block block;
  for (std::size_t t = 0; t < 16; ++t) {
    block.ri[t] = static_cast<std::int32_t>(texels[t] & 0xFFu);
    block.gi[t] = static_cast<std::int32_t>((texels[t] >> 8) & 0xFFu);
    block.bi[t] = static_cast<std::int32_t>((texels[t] >> 16) & 0xFFu);
    block.r[t] = static_cast<float>(block.ri[t]);
    block.g[t] = static_cast<float>(block.gi[t]);
    block.b[t] = static_cast<float>(block.bi[t]);
    block.participates[t] = 1;
  }
  block.count = 16;
  return block;
}

std::uint16_t quantize565(const Color& color) {
  const std::int32_t r = quantizeChannel(color.r, 31, false);
  const std::int32_t g = quantizeChannel(color.g, 63, true);
  const std::int32_t b = quantizeChannel(color.b, 31, false);
  return static_cast<std::uint16_t>((r << 11) | (g << 5) | b);
}

Bc1Trial evaluateBc1Endpoints(std::uint16_t color0, std::uint16_t color1, const LoadedBc1Block& block, Path path) {
#ifdef BC_CODEC_HAS_AVX2_CODE
  if (path == Path::avx2) return evaluateBc1Avx2(color0, color1, block);
#endif
  (void)path;
  return evaluateBc1Scalar(color0, color1, block);
}

void tryBc1Endpoints(const Color& color0, const Color& color1, const LoadedBc1Block& block, Bc1Trial& best,
                     TriedPairs& tried, Path path) {
  const std::uint16_t q0 = quantize565(clampColor(color0));
  const std::uint16_t q1 = quantize565(clampColor(color1));
  const std::uint32_t key = pairKey(q0, q1);
  if (tried.contains(key)) return;
  if (tried.count < tried.keys.size()) tried.keys[tried.count++] = key;
  const Bc1Trial trial = evaluateBc1Endpoints(q0, q1, block, path);
  if (trial.error < best.error) best = trial;
}

bool bc1LeastSquares(const LoadedBc1Block& block, std::uint32_t indices, Color& color0, Color& color1) {
  static constexpr float kWeight[4] = {1.0f, 0.0f, 2.0f / 3.0f, 1.0f / 3.0f};
  float s01 = 0, s00 = 0, s11 = 0;
  Color x0, x1;
  for (std::size_t t = 0; t < 16; ++t) {
    const float w = kWeight[(indices >> (2 * t)) & 3u];
    const float v = 1.0f - w;
    s01 += w * v;
    s00 += w * w;
    s11 += v * v;
    x0.r += w * block.r[t];
    x0.g += w * block.g[t];
    x0.b += w * block.b[t];
    x1.r += v * block.r[t];
    x1.g += v * block.g[t];
    x1.b += v * block.b[t];
  }
  const float det = s11 * s00 - s01 * s01;
  if (std::fabs(det) < 1e-6f) return false;
  color0 = {clamp255((x0.r * s11 - x1.r * s01) / det), clamp255((x0.g * s11 - x1.g * s01) / det),
            clamp255((x0.b * s11 - x1.b * s01) / det)};
  color1 = {clamp255((x1.r * s00 - x0.r * s01) / det), clamp255((x1.g * s00 - x0.g * s01) / det),
            clamp255((x1.b * s00 - x0.b * s01) / det)};
  return true;
}

Bc1Trial encodeBc1SingleColor(const LoadedBc1Block& block, Path path) {
  const SingleColorTables& tables = singleColorTables();
  const std::uint16_t r = tables.five[static_cast<std::size_t>(block.ri[0])];
  const std::uint16_t g = tables.six[static_cast<std::size_t>(block.gi[0])];
  const std::uint16_t b = tables.five[static_cast<std::size_t>(block.bi[0])];
  const auto color0 = static_cast<std::uint16_t>(((r & 0xFF) << 11) | ((g & 0xFF) << 5) | (b & 0xFF));
  const auto color1 = static_cast<std::uint16_t>(((r >> 8) << 11) | ((g >> 8) << 5) | (b >> 8));
  const Bc1Trial fromTables = evaluateBc1Endpoints(color0, color1, block, path);
  const std::uint16_t q = quantize565({block.r[0], block.g[0], block.b[0]});
  const Bc1Trial plain = evaluateBc1Endpoints(q, q, block, path);
  return plain.error <= fromTables.error ? plain : fromTables;
}

Bc1Trial fitBc1Colors(const LoadedBc1Block& block, Path path) {
  bool single = true;
  for (std::size_t t = 1; t < 16 && single; ++t)
    single = block.ri[t] == block.ri[0] && block.gi[t] == block.gi[0] && block.bi[t] == block.bi[0];
  if (single) return encodeBc1SingleColor(block, path);

  Color sum, low{255, 255, 255}, high{0, 0, 0};
  for (std::size_t t = 0; t < 16; ++t) {
    sum.r += block.r[t];
    sum.g += block.g[t];
    sum.b += block.b[t];
    low = {std::min(low.r, block.r[t]), std::min(low.g, block.g[t]), std::min(low.b, block.b[t])};
    high = {std::max(high.r, block.r[t]), std::max(high.g, block.g[t]), std::max(high.b, block.b[t])};
  }
  const auto count = static_cast<float>(block.count);
  const Color m{sum.r / count, sum.g / count, sum.b / count};

  float rr = 0, gg = 0, bb = 0, rg = 0, rb = 0, gb = 0;
  for (std::size_t t = 0; t < 16; ++t) {
    const float dr = block.r[t] - m.r, dg = block.g[t] - m.g, db = block.b[t] - m.b;
    rr += dr * dr;
    gg += dg * dg;
    bb += db * db;
    rg += dr * dg;
    rb += dr * db;
    gb += dg * db;
  }

  Color v;
  if (rr >= gg && bb <= rr) {
    v = {rr, rg, rb};
  } else if (bb <= gg) {
    v = {rg, gg, gb};
  } else {
    v = {rb, gb, bb};
  }
  for (int round = 0; round < 8; ++round) {
    const Color w{rr * v.r + rg * v.g + rb * v.b, rg * v.r + gg * v.g + gb * v.b, rb * v.r + gb * v.g + bb * v.b};
    const float s = std::max(std::max(std::fabs(w.r), std::fabs(w.g)), std::fabs(w.b));
    if (s < 1e-12f) break;
    v = {w.r / s, w.g / s, w.b / s};
  }
  const float length = std::sqrt(v.r * v.r + v.g * v.g + v.b * v.b);
  const Color a = length < 1e-12f ? Color{0.57735f, 0.57735f, 0.57735f}
                                   : Color{v.r / length, v.g / length, v.b / length};

  float pmax = -1e30f, pmin = 1e30f;
  for (std::size_t t = 0; t < 16; ++t) {
    const float p = (block.r[t] - m.r) * a.r + (block.g[t] - m.g) * a.g + (block.b[t] - m.b) * a.b;
    pmax = std::max(pmax, p);
    pmin = std::min(pmin, p);
  }
  auto along = [&](float p) { return Color{m.r + a.r * p, m.g + a.g * p, m.b + a.b * p}; };

  // Once a pair has no error no later one can replace it, and the refinement does not run: the
  // remaining candidates are skipped without changing the result.
  Bc1Trial best;
  TriedPairs tried;
  tryBc1Endpoints(along(pmax), along(pmin), block, best, tried, path);
  if (best.error == 0.0f) return best;
  const float inset = (pmax - pmin) / 16.0f;
  tryBc1Endpoints(along(pmax - inset), along(pmin + inset), block, best, tried, path);
  if (best.error == 0.0f) return best;
  Color boxHigh = high, boxLow = low;
  if (a.g * a.r < 0.0f) std::swap(boxHigh.g, boxLow.g);
  if (a.b * a.r < 0.0f) std::swap(boxHigh.b, boxLow.b);
  tryBc1Endpoints(boxHigh, boxLow, block, best, tried, path);

  for (int round = 0; round < 2 && best.error > 0.0f; ++round) {
    Color c0, c1;
    if (!bc1LeastSquares(block, best.indices, c0, c1)) break;
    const std::uint16_t q0 = quantize565(clampColor(c0));
    const std::uint16_t q1 = quantize565(clampColor(c1));
    if (tried.contains(pairKey(q0, q1))) break;
    const Bc1Trial trial = evaluateBc1Endpoints(q0, q1, block, path);
    if (!(trial.error < best.error)) break;
    best = trial;
  }
  return best;
}

void encodeBc1Block(const std::uint32_t (&texels)[16], std::uint8_t* destination, Path path) {
  Bc1Trial best = fitBc1Colors(loadBc1Block(texels), path);
  if (best.color0 < best.color1) {
    std::swap(best.color0, best.color1);
    best.indices ^= 0x55555555u;
  } else if (best.color0 == best.color1) {
    best.indices = 0;
  }
  destination[0] = static_cast<std::uint8_t>(best.color0);
  destination[1] = static_cast<std::uint8_t>(best.color0 >> 8);
  destination[2] = static_cast<std::uint8_t>(best.color1);
  destination[3] = static_cast<std::uint8_t>(best.color1 >> 8);
  for (std::size_t i = 0; i < 4; ++i) destination[4 + i] = static_cast<std::uint8_t>(best.indices >> (8 * i));
}

Bc4Trial evaluateBc4Interpolated(std::int32_t endpoint0, std::int32_t endpoint1, const std::uint8_t (&values)[16],
                                 Path path) {
#ifdef BC_CODEC_HAS_AVX2_CODE
  if (path == Path::avx2) return evaluateBc4InterpolatedAvx2(endpoint0, endpoint1, values);
#endif
  (void)path;
  return evaluateBc4InterpolatedScalar(endpoint0, endpoint1, values);
}

Bc4Trial evaluateBc4Exhaustive(std::int32_t endpoint0, std::int32_t endpoint1, const std::uint8_t (&values)[16]) {
  const auto palette = bc4PaletteSixValues(endpoint0, endpoint1);
  Bc4Trial trial;
  trial.endpoint0 = endpoint0;
  trial.endpoint1 = endpoint1;
  float error = 0.0f;
  for (std::uint32_t t = 0; t < 16; ++t) {
    const float v = static_cast<float>(values[t]);
    std::uint32_t bestIndex = 0;
    float best = 0.0f;
    for (std::uint32_t i = 0; i < 8; ++i) {
      const float d = v - palette[i];
      const float square = d * d;
      if (i == 0 || square < best) {
        best = square;
        bestIndex = i;
      }
    }
    error += best;
    trial.indices |= static_cast<std::uint64_t>(bestIndex) << (3 * t);
  }
  trial.error = error;
  return trial;
}

void encodeBc4Block(const std::uint8_t (&values)[16], std::uint8_t* destination, Path path) {
  const auto [lowIt, highIt] = std::minmax_element(values, values + 16);
  const std::int32_t lo = *lowIt, hi = *highIt;
  Bc4Trial best;
  if (lo == hi) {
    best = {hi, hi, 0, 0.0f};
  } else {
    // Every pair of the eight-value searches is evaluated once at most (16 + 9 of them).
    std::array<std::int32_t, 25> tried{};
    std::size_t triedCount = 0;
    auto tryPair = [&](std::int32_t e0, std::int32_t e1) {
      if (!(e1 < e0)) return;
      const std::int32_t key = e0 * 256 + e1;
      if (std::find(tried.begin(), tried.begin() + static_cast<std::ptrdiff_t>(triedCount), key) !=
          tried.begin() + static_cast<std::ptrdiff_t>(triedCount))
        return;
      tried[triedCount++] = key;
      const Bc4Trial trial = evaluateBc4Interpolated(e0, e1, values, path);
      if (trial.error < best.error) best = trial;
    };
    auto clampByte = [](std::int32_t v) { return std::clamp(v, 0, 255); };
    // A pair without error cannot be replaced and ends the search (the later steps need an error).
    for (std::int32_t j = -1; j <= 2 && best.error > 0.0f; ++j) {
      const std::int32_t e0 = clampByte(hi - j);
      for (const std::int32_t e1 : {std::min(lo + 2, 255), std::min(lo + 1, 255), lo, std::max(lo - 1, 0)})
        if (best.error > 0.0f) tryPair(e0, e1);
    }

    if (best.error > 0.0f) {
      float s01 = 0, s00 = 0, s11 = 0, x0 = 0, x1 = 0;
      for (std::uint32_t t = 0; t < 16; ++t) {
        const auto index = static_cast<std::int32_t>((best.indices >> (3 * t)) & 7u);
        const float w = index == 0 ? 1.0f : index == 1 ? 0.0f : static_cast<float>(8 - index) / 7.0f;
        const float u = 1.0f - w;
        const float v = static_cast<float>(values[t]);
        s01 += w * u;
        s00 += w * w;
        s11 += u * u;
        x0 += w * v;
        x1 += u * v;
      }
      const float det = s11 * s00 - s01 * s01;
      if (std::fabs(det) > 1e-6f) {
        // Rounded half away from zero, then clamped (in float first, so a huge fit converts safely).
        auto roundedByte = [](float v) { return static_cast<std::int32_t>(clamp255(std::round(v))); };
        const std::int32_t f0 = roundedByte((x0 * s11 - x1 * s01) / det);
        const std::int32_t f1 = roundedByte((x1 * s00 - x0 * s01) / det);
        for (const std::int32_t e0 : {clampByte(f0 - 1), f0, clampByte(f0 + 1)})
          for (const std::int32_t e1 : {clampByte(f1 - 1), f1, clampByte(f1 + 1)}) tryPair(e0, e1);
      }
    }

    if (best.error > 0.0f && (lo == 0 || hi == 255)) {
      std::int32_t innerLow = 255, innerHigh = 0;
      for (const std::uint8_t v : values) {
        if (v == 0 || v == 255) continue;
        innerLow = std::min<std::int32_t>(innerLow, v);
        innerHigh = std::max<std::int32_t>(innerHigh, v);
      }
      for (std::int32_t d = -1; d <= 1; ++d) {
        const std::int32_t e0 = clampByte(innerLow + d);
        for (const std::int32_t e1 : {std::max(innerHigh - 1, 0), innerHigh, std::min(innerHigh + 1, 255)}) {
          if (e0 > e1) continue;
          const Bc4Trial trial = evaluateBc4Exhaustive(e0, e1, values);
          if (trial.error < best.error) best = trial;
        }
      }
    }
  }
  destination[0] = static_cast<std::uint8_t>(best.endpoint0);
  destination[1] = static_cast<std::uint8_t>(best.endpoint1);
  for (std::size_t i = 0; i < 6; ++i) destination[2 + i] = static_cast<std::uint8_t>(best.indices >> (8 * i));
}

void encodeBc3Block(const std::uint32_t (&texels)[16], std::uint8_t* destination, Path path) {
  std::uint8_t alpha[16];
  for (std::size_t t = 0; t < 16; ++t) alpha[t] = static_cast<std::uint8_t>(texels[t] >> 24);
  encodeBc4Block(alpha, destination, path);
  encodeBc1Block(texels, destination + 8, path);
}

void encodeBc5Block(const std::uint8_t (&red)[16], const std::uint8_t (&green)[16], std::uint8_t* destination,
                    Path path) {
  encodeBc4Block(red, destination, path);
  encodeBc4Block(green, destination + 8, path);
}

void encodeLevel(std::uint8_t format, const std::uint32_t* pixels, std::uint32_t width, std::uint32_t height,
                 std::uint8_t* destination, Path path) {
  const std::uint32_t across = (width + 3) / 4, rows = (height + 3) / 4;
  const std::size_t blockBytes = (format == 1 || format == 4) ? 8 : 16;
  for (std::uint32_t by = 0; by < rows; ++by) {
    for (std::uint32_t bx = 0; bx < across; ++bx) {
      std::uint32_t texels[16];
      for (std::uint32_t t = 0; t < 16; ++t) {
        const std::uint32_t x = std::min(4 * bx + t % 4, width - 1);
        const std::uint32_t y = std::min(4 * by + t / 4, height - 1);
        texels[t] = pixels[static_cast<std::size_t>(y) * width + x];
      }
      std::uint8_t* out = destination + blockBytes * (static_cast<std::size_t>(by) * across + bx);
      switch (format) {
        case 1: encodeBc1Block(texels, out, path); break;
        case 2: encodeBc3Block(texels, out, path); break;
        case 3: {
          std::uint8_t red[16], green[16];
          for (std::size_t t = 0; t < 16; ++t) {
            red[t] = static_cast<std::uint8_t>(texels[t]);
            green[t] = static_cast<std::uint8_t>(texels[t] >> 8);
          }
          encodeBc5Block(red, green, out, path);
          break;
        }
        case 4: {
          std::uint8_t red[16];
          for (std::size_t t = 0; t < 16; ++t) red[t] = static_cast<std::uint8_t>(texels[t]);
          encodeBc4Block(red, out, path);
          break;
        }
        default: break;
      }
    }
  }
}

}  // namespace bc_codec

void encodeBcBlocks(std::uint8_t format, const std::uint32_t* pixels, std::uint32_t width, std::uint32_t height,
                    std::uint8_t* destination) {
  bc_codec::encodeLevel(format, pixels, width, height, destination, bc_codec::switchedPath());
}
