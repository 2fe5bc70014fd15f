#include "textures/bc_codec.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "renderer/startup_switches.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define BC_CODEC_HAS_AVX2_CODE 1
#define BC_CODEC_AVX2 __attribute__((target("avx2")))
#endif

// The colour encoder's errors and least-squares sums are exact integers; the rest is single precision,
// each operation rounded on its own (the build contracts no multiply-add). The AVX2 functions, and the
// colour fit compiled for AVX2, do the same operations in the same order, so they give the same bits.

namespace bc_codec {
namespace {
namespace bc_codec_local {

constexpr std::int32_t expand5(std::int32_t code) { return (code << 3) | (code >> 2); }
constexpr std::int32_t expand6(std::int32_t code) { return (code << 2) | (code >> 4); }

std::array<std::int32_t, 3> expand565(std::uint16_t color) {
  return {expand5(color >> 11), expand6((color >> 5) & 63), expand5(color & 31)};
}

float clamp255(float v) { return std::min(std::max(v, 0.0f), 255.0f); }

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

// Palette position (0 colour 1, 1 and 2 the thirds, 3 colour 0) of each BC1 index, and back.
constexpr std::array<std::size_t, 4> kPositionOfIndex = {3, 0, 2, 1};
constexpr std::array<std::uint32_t, 4> kIndexOfBc1Position = {1, 3, 2, 0};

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

inline std::array<std::array<std::int32_t, 3>, 4> palette565(std::uint16_t color0, std::uint16_t color1) {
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

// ---- Scalar evaluation ---------------------------------------------------------------------------

Bc1Trial evaluateBc1Scalar(std::uint16_t color0, std::uint16_t color1, const LoadedBc1Block& block) {
  const auto palette = palette565(color0, color1);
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

// Each 32-bit lane is one texel: its red and green, and its blue and a zero, as pairs of 16-bit values,
// so one multiply-add per pair gives the squared distance. The distance goes to the upper bits and the
// palette index to the lowest two, so the smallest key is the nearest entry and, among equals, the
// lowest index, as in the scalar loop.
BC_CODEC_AVX2 Bc1Trial evaluateBc1Avx2(std::uint16_t color0, std::uint16_t color1, const LoadedBc1Block& block) {
  const auto palette = palette565(color0, color1);
  const __m256i rg0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(block.rg.data()));
  const __m256i rg1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(block.rg.data() + 16));
  const __m256i b0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(block.b0.data()));
  const __m256i b1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(block.b0.data() + 16));
  __m256i best0 = _mm256_set1_epi32(0x7fffffff), best1 = best0;
  for (std::int32_t k = 0; k < 4; ++k) {
    const auto& entry = palette[static_cast<std::size_t>(k)];
    const __m256i rg = _mm256_set1_epi32(entry[0] | entry[1] << 16);
    const __m256i b = _mm256_set1_epi32(entry[2]);
    const __m256i index = _mm256_set1_epi32(k);
    const __m256i d0 = _mm256_sub_epi16(rg0, rg), e0 = _mm256_sub_epi16(b0, b);
    const __m256i d1 = _mm256_sub_epi16(rg1, rg), e1 = _mm256_sub_epi16(b1, b);
    const __m256i distance0 = _mm256_add_epi32(_mm256_madd_epi16(d0, d0), _mm256_madd_epi16(e0, e0));
    const __m256i distance1 = _mm256_add_epi32(_mm256_madd_epi16(d1, d1), _mm256_madd_epi16(e1, e1));
    best0 = _mm256_min_epi32(best0, _mm256_or_si256(_mm256_slli_epi32(distance0, 2), index));
    best1 = _mm256_min_epi32(best1, _mm256_or_si256(_mm256_slli_epi32(distance1, 2), index));
  }
  // Indices: texel t's two bits shifted to 2t, then all lanes ORed together.
  const __m256i three = _mm256_set1_epi32(3);
  const __m256i shifts0 = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
  const __m256i shifts1 = _mm256_setr_epi32(16, 18, 20, 22, 24, 26, 28, 30);
  __m256i bits = _mm256_or_si256(_mm256_sllv_epi32(_mm256_and_si256(best0, three), shifts0),
                                 _mm256_sllv_epi32(_mm256_and_si256(best1, three), shifts1));
  __m128i folded = _mm_or_si128(_mm256_castsi256_si128(bits), _mm256_extracti128_si256(bits, 1));
  folded = _mm_or_si128(folded, _mm_shuffle_epi32(folded, 0x4E));
  folded = _mm_or_si128(folded, _mm_shuffle_epi32(folded, 0xB1));
  __m256i errors = _mm256_add_epi32(_mm256_srli_epi32(best0, 2), _mm256_srli_epi32(best1, 2));
  __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(errors), _mm256_extracti128_si256(errors, 1));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
  Bc1Trial trial;
  trial.color0 = color0;
  trial.color1 = color1;
  trial.indices = static_cast<std::uint32_t>(_mm_cvtsi128_si32(folded));
  trial.error = static_cast<float>(_mm_cvtsi128_si32(sum));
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

}  // namespace bc_codec_local
}  // namespace

Path switchedPath() {
#ifdef BC_CODEC_HAS_AVX2_CODE
  return player::startupSwitches().bcEncoderAvx2 ? Path::avx2 : Path::scalar;
#else
  return Path::scalar;
#endif
}

std::array<std::array<std::int32_t, 3>, 4> bc1Palette(std::uint16_t color0, std::uint16_t color1) {
  return bc_codec_local::palette565(color0, color1);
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
            const std::int32_t a = sixBits ? bc_codec_local::expand6(k) : bc_codec_local::expand5(k);
            const std::int32_t b = sixBits ? bc_codec_local::expand6(l) : bc_codec_local::expand5(l);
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
    for (std::int32_t v = 0; v < 256; ++v) {
      const auto at = static_cast<std::size_t>(v);
      built.nearestFive[at] = static_cast<std::uint8_t>(bc_codec_local::quantizeChannel(static_cast<float>(v), 31, false));
      built.nearestSix[at] = static_cast<std::uint8_t>(bc_codec_local::quantizeChannel(static_cast<float>(v), 63, true));
    }
    return built;
  }();
  return tables;
}

namespace {
namespace bc_codec_local {

// The single-colour tables' pair for a colour: its k codes for colour 0, its l codes for colour 1.
std::array<std::uint16_t, 2> tablePair(std::int32_t r, std::int32_t g, std::int32_t b) {
  const SingleColorTables& tables = singleColorTables();
  const std::uint16_t rc = tables.five[static_cast<std::size_t>(r)];
  const std::uint16_t gc = tables.six[static_cast<std::size_t>(g)];
  const std::uint16_t bc = tables.five[static_cast<std::size_t>(b)];
  return {static_cast<std::uint16_t>(((rc & 0xFF) << 11) | ((gc & 0xFF) << 5) | (bc & 0xFF)),
          static_cast<std::uint16_t>(((rc >> 8) << 11) | ((gc >> 8) << 5) | (bc >> 8))};
}

}  // namespace bc_codec_local
}  // namespace

LoadedBc1Block loadBc1Block(const std::uint32_t (&texels)[16]) {
  LoadedBc1Block block;
  for (std::size_t t = 0; t < 16; ++t) {
    block.ri[t] = static_cast<std::int32_t>(texels[t] & 0xFFu);
    block.gi[t] = static_cast<std::int32_t>((texels[t] >> 8) & 0xFFu);
    block.bi[t] = static_cast<std::int32_t>((texels[t] >> 16) & 0xFFu);
    block.rg[2 * t] = static_cast<std::int16_t>(block.ri[t]);
    block.rg[2 * t + 1] = static_cast<std::int16_t>(block.gi[t]);
    block.b0[2 * t] = static_cast<std::int16_t>(block.bi[t]);
  }
  return block;
}

std::uint16_t quantize565(const Color& color) {
  const std::int32_t r = bc_codec_local::quantizeChannel(color.r, 31, false);
  const std::int32_t g = bc_codec_local::quantizeChannel(color.g, 63, true);
  const std::int32_t b = bc_codec_local::quantizeChannel(color.b, 31, false);
  return static_cast<std::uint16_t>((r << 11) | (g << 5) | b);
}

Bc1Trial evaluateBc1Endpoints(std::uint16_t color0, std::uint16_t color1, const LoadedBc1Block& block, Path path) {
#ifdef BC_CODEC_HAS_AVX2_CODE
  if (path == Path::avx2) return bc_codec_local::evaluateBc1Avx2(color0, color1, block);
#endif
  (void)path;
  return bc_codec_local::evaluateBc1Scalar(color0, color1, block);
}

namespace {
namespace bc_codec_local {

// What a set of selectors gives the least-squares fit: per palette position (0 is colour 1, 1 and 2
// the thirds, 3 colour 0) the number of texels and their summed red, green and blue.
struct SelectorSums {
  std::array<std::int32_t, 4> count{};
  std::array<std::array<std::int32_t, 3>, 4> sum{};
};

SelectorSums selectorSums(const LoadedBc1Block& block, std::uint32_t indices) {
  SelectorSums sums;
  for (std::size_t t = 0; t < 16; ++t) {
    const std::size_t position = kPositionOfIndex[(indices >> (2 * t)) & 3u];
    ++sums.count[position];
    sums.sum[position][0] += block.ri[t];
    sums.sum[position][1] += block.gi[t];
    sums.sum[position][2] += block.bi[t];
  }
  return sums;
}

// The pair for a set of selectors: per channel, least-squares endpoints (colour 0 weighs j / 3 at
// position j, colour 1 (3 - j) / 3, the sums kept in ninths and thirds as exact integers), then the
// codes just below or just above each endpoint whose palette gives the selectors' texels the smallest
// squared error. False when the selectors do not determine two endpoints (every texel at one
// position).
bool fitPairToSums(const SelectorSums& sums, std::uint16_t& quantized0, std::uint16_t& quantized1) {
  const std::int32_t n0 = sums.count[0], n1 = sums.count[1], n2 = sums.count[2], n3 = sums.count[3];
  const std::int32_t s00 = n1 + 4 * n2 + 9 * n3, s11 = 9 * n0 + 4 * n1 + n2, s01 = 2 * (n1 + n2);
  const std::int32_t det = s00 * s11 - s01 * s01;
  if (det == 0) return false;
  const float scale = 3.0f / static_cast<float>(det);
  std::int32_t codes0[3] = {}, codes1[3] = {};
  for (std::size_t ch = 0; ch < 3; ++ch) {
    const std::int32_t S0 = sums.sum[0][ch], S1 = sums.sum[1][ch], S2 = sums.sum[2][ch], S3 = sums.sum[3][ch];
    const std::int32_t x0 = S1 + 2 * S2 + 3 * S3, x1 = 3 * S0 + 2 * S1 + S2;
    const float end0 = clamp255(static_cast<float>(x0 * s11 - x1 * s01) * scale);
    const float end1 = clamp255(static_cast<float>(x1 * s00 - x0 * s01) * scale);
    const bool six = ch == 1;
    const std::int32_t top = six ? 63 : 31;
    const float perStep = static_cast<float>(top) / 255.0f;
    const std::int32_t low0 = std::min(static_cast<std::int32_t>(end0 * perStep), top - 1);
    const std::int32_t low1 = std::min(static_cast<std::int32_t>(end1 * perStep), top - 1);
    const std::int32_t h[2] = {six ? expand6(low0) : expand5(low0), six ? expand6(low0 + 1) : expand5(low0 + 1)};
    const std::int32_t e[2] = {six ? expand6(low1) : expand5(low1), six ? expand6(low1 + 1) : expand5(low1 + 1)};
    // Each choice's key: its error times four plus its number (2 i + k), so the smallest key is the
    // smallest error and, among equals, the first choice.
    std::int64_t best = INT64_MAX;
    for (std::int32_t i = 0; i < 2; ++i) {
      for (std::int32_t k = 0; k < 2; ++k) {
        // The palette values at positions 0 (colour 1) to 3 (colour 0), and the squared error of the
        // selectors' texels without their own squares: the sum of n v^2 - 2 v S.
        const std::int32_t v0 = e[k], v3 = h[i];
        const auto v1 = static_cast<std::int32_t>(static_cast<std::uint32_t>(v3 + 2 * v0 + 1) / 3u);
        const auto v2 = static_cast<std::int32_t>(static_cast<std::uint32_t>(2 * v3 + v0 + 1) / 3u);
        const std::int32_t error = v0 * (n0 * v0 - 2 * S0) + v1 * (n1 * v1 - 2 * S1) + v2 * (n2 * v2 - 2 * S2) +
                                   v3 * (n3 * v3 - 2 * S3);
        best = std::min(best, std::int64_t{error} * 4 + 2 * i + k);
      }
    }
    const auto choice = static_cast<std::int32_t>(best & 3);
    codes0[ch] = low0 + (choice >> 1);
    codes1[ch] = low1 + (choice & 1);
  }
  quantized0 = static_cast<std::uint16_t>((codes0[0] << 11) | (codes0[1] << 5) | codes0[2]);
  quantized1 = static_cast<std::uint16_t>((codes1[0] << 11) | (codes1[1] << 5) | codes1[2]);
  return true;
}

}  // namespace bc_codec_local
}  // namespace

Bc1Trial encodeBc1SingleColor(std::int32_t r, std::int32_t g, std::int32_t b) {
  // Every texel is the same, so one texel's nearest entry is every texel's.
  auto uniform = [&](std::uint16_t color0, std::uint16_t color1) {
    const auto palette = bc_codec_local::palette565(color0, color1);
    std::int32_t best = 0;
    std::uint32_t bestIndex = 0;
    for (std::uint32_t k = 0; k < 4; ++k) {
      const std::int32_t dr = r - palette[k][0], dg = g - palette[k][1], db = b - palette[k][2];
      const std::int32_t d = dr * dr + dg * dg + db * db;
      if (k == 0 || d < best) best = d, bestIndex = k;
    }
    return Bc1Trial{color0, color1, bestIndex * 0x55555555u, static_cast<float>(16 * best)};
  };
  const auto [color0, color1] = bc_codec_local::tablePair(r, g, b);
  const Bc1Trial fromTables = uniform(color0, color1);
  const SingleColorTables& tables = singleColorTables();
  const auto q = static_cast<std::uint16_t>(tables.nearestFive[static_cast<std::size_t>(r)] << 11 |
                                            tables.nearestSix[static_cast<std::size_t>(g)] << 5 |
                                            tables.nearestFive[static_cast<std::size_t>(b)]);
  const Bc1Trial plain = uniform(q, q);
  return plain.error <= fromTables.error ? plain : fromTables;
}

namespace {
namespace bc_codec_local {

// Least squares on the selectors, quantized for them: the trial replaces the best when its error is
// smaller. Returns whether it did.
template <Path kPath>
Bc1Trial evaluateOn(std::uint16_t color0, std::uint16_t color1, const LoadedBc1Block& block) {
#ifdef BC_CODEC_HAS_AVX2_CODE
  if constexpr (kPath == Path::avx2) return evaluateBc1Avx2(color0, color1, block);
#endif
  return evaluateBc1Scalar(color0, color1, block);
}

template <Path kPath>
bool fitToSums(const LoadedBc1Block& block, const SelectorSums& sums, Bc1Trial& best) {
  std::uint16_t quantized0 = 0, quantized1 = 0;
  if (!fitPairToSums(sums, quantized0, quantized1)) return false;
  if (quantized0 == best.color0 && quantized1 == best.color1 && best.error < 1e30f) return false;
  const Bc1Trial trial = evaluateOn<kPath>(quantized0, quantized1, block);
  if (!(trial.error < best.error)) return false;
  best = trial;
  return true;
}

template <Path kPath>
bool fitToSelectors(const LoadedBc1Block& block, std::uint32_t indices, Bc1Trial& best) {
  return fitToSums<kPath>(block, selectorSums(block, indices), best);
}

// The texels at position `from` moved to position `to`.
SelectorSums moved(SelectorSums sums, std::size_t from, std::size_t to) {
  sums.count[to] += sums.count[from];
  sums.count[from] = 0;
  for (std::size_t ch = 0; ch < 3; ++ch) {
    sums.sum[to][ch] += sums.sum[from][ch];
    sums.sum[from][ch] = 0;
  }
  return sums;
}

}  // namespace bc_codec_local
}  // namespace

namespace {
namespace bc_codec_local {

// The principal axis of a covariance matrix (rr, gg, bb, rg, rb, gb): the matrix scaled to a largest
// diagonal of 1, squared three times and applied to its row of the largest diagonal (the ninth power
// of the matrix on that unit vector), normalised.
Color principalAxis(float rr, float gg, float bb, float rg, float rb, float gb) {
  Color v;
  float largest;
  if (rr >= gg && bb <= rr) {
    v = {rr, rg, rb}, largest = rr;
  } else if (bb <= gg) {
    v = {rg, gg, gb}, largest = gg;
  } else {
    v = {rb, gb, bb}, largest = bb;
  }
  const float unit = 1.0f / largest;
  float m[6] = {rr * unit, gg * unit, bb * unit, rg * unit, rb * unit, gb * unit};
  for (int square = 0; square < 3; ++square) {
    const float n[6] = {m[0] * m[0] + m[3] * m[3] + m[4] * m[4], m[3] * m[3] + m[1] * m[1] + m[5] * m[5],
                        m[4] * m[4] + m[5] * m[5] + m[2] * m[2], m[0] * m[3] + m[3] * m[1] + m[4] * m[5],
                        m[0] * m[4] + m[3] * m[5] + m[4] * m[2], m[3] * m[4] + m[1] * m[5] + m[5] * m[2]};
    std::copy(n, n + 6, m);
  }
  const Color w{m[0] * v.r + m[3] * v.g + m[4] * v.b, m[3] * v.r + m[1] * v.g + m[5] * v.b,
                m[4] * v.r + m[5] * v.g + m[2] * v.b};
  if (std::fabs(w.r) + std::fabs(w.g) + std::fabs(w.b) > 1e-20f * largest) v = w;
  const float length = std::sqrt(v.r * v.r + v.g * v.g + v.b * v.b);
  return length > 0.0f ? Color{v.r / length, v.g / length, v.b / length} : Color{0.57735f, 0.57735f, 0.57735f};
}

// Below this total variance (the sum of the three channels' variances) a block lies within a step or
// so of 5:6:5 and its mean colour as palette entry 2 serves it better than any split along an axis.
constexpr float kLowSpreadVariance = 8.0f;
// Moving the end groups to the thirds pays only where the best pair still errs by more than this.
constexpr float kMoveError = 128.0f;

// A block of two or three distinct colours. All texels of one colour take the same palette entry, so
// a pair is judged on the distinct colours alone, each weighing as many texels as it has.
struct FewColours {
  std::int32_t count = 0;
  std::array<std::uint32_t, 3> packed{};  // red in the low byte
  std::array<std::int32_t, 3> texels{};  // of each colour
  std::array<std::array<std::int32_t, 3>, 3> rgb{};
  std::array<std::uint32_t, 3> mask{};  // the index bits of each colour's texels
  std::array<std::uint32_t, 3> first{};  // each colour's first texel
};

// The colours in the order of their first texels. False when the block has more than three.
// A texel's colour as 0x00BBGGRR.
std::uint32_t packedColour(const LoadedBc1Block& block, std::size_t t) {
  return static_cast<std::uint32_t>(block.ri[t] | block.gi[t] << 8 | block.bi[t] << 16);
}

bool findFewColours(const LoadedBc1Block& block, FewColours& few) {
  for (std::size_t t = 0; t < 16; ++t) {
    const std::uint32_t colour = packedColour(block, t);
    std::int32_t i = 0;
    while (i < few.count && few.packed[static_cast<std::size_t>(i)] != colour) ++i;
    if (i == few.count) {
      if (few.count == 3) return false;
      few.packed[static_cast<std::size_t>(i)] = colour;
      few.rgb[static_cast<std::size_t>(i)] = {static_cast<std::int32_t>(colour & 0xFFu),
                                              static_cast<std::int32_t>((colour >> 8) & 0xFFu),
                                              static_cast<std::int32_t>(colour >> 16)};
      few.first[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(t);
      ++few.count;
    }
    ++few.texels[static_cast<std::size_t>(i)];
    few.mask[static_cast<std::size_t>(i)] |= 3u << (2 * t);
  }
  return true;
}

// The palette error of a pair as evaluateBc1Scalar gives it, each colour's nearest entry found once.
Bc1Trial evaluateFewColours(std::uint16_t color0, std::uint16_t color1, const FewColours& few) {
  const auto palette = palette565(color0, color1);
  std::uint32_t index[3] = {};
  std::int32_t total = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(few.count); ++i) {
    // The nearest entry's key: its distance times four plus its index (the lowest among equals).
    std::int32_t best = INT32_MAX;
    for (std::int32_t k = 0; k < 4; ++k) {
      const auto& entry = palette[static_cast<std::size_t>(k)];
      const std::int32_t dr = few.rgb[i][0] - entry[0], dg = few.rgb[i][1] - entry[1], db = few.rgb[i][2] - entry[2];
      best = std::min(best, (dr * dr + dg * dg + db * db) * 4 + k);
    }
    index[i] = static_cast<std::uint32_t>(best & 3);
    total += few.texels[i] * (best >> 2);
  }
  Bc1Trial trial;
  trial.color0 = color0;
  trial.color1 = color1;
  for (std::size_t i = 0; i < 3; ++i) trial.indices |= (index[i] * 0x55555555u) & few.mask[i];
  trial.error = static_cast<float>(total);
  return trial;
}

// The pair for two or three colours: the mean colour's single-colour pair, and least squares (with
// each channel's neighbouring codes) for the placings of the colours on the palette.
Bc1Trial fitFewColours(const FewColours& few) {
  std::int32_t sum[3] = {};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t ch = 0; ch < 3; ++ch) sum[ch] += few.texels[i] * few.rgb[i][ch];
  const auto [mean0, mean1] = tablePair((sum[0] + 8) >> 4, (sum[1] + 8) >> 4, (sum[2] + 8) >> 4);
  Bc1Trial best = evaluateFewColours(mean0, mean1, few);
  if (best.error == 0.0f) return best;

  // Each colour's palette position (0 colour 1, 1 and 2 the thirds, 3 colour 0): least squares for
  // them, then the best pair's own positions once more.
  std::size_t fittedAt[3] = {};
  auto tryPositions = [&](const std::size_t (&at)[3]) {
    SelectorSums sums;
    for (std::size_t i = 0; i < static_cast<std::size_t>(few.count); ++i) {
      sums.count[at[i]] += few.texels[i];
      for (std::size_t ch = 0; ch < 3; ++ch) sums.sum[at[i]][ch] += few.texels[i] * few.rgb[i][ch];
    }
    std::uint16_t color0 = 0, color1 = 0;
    if (!fitPairToSums(sums, color0, color1)) return;
    const Bc1Trial trial = evaluateFewColours(color0, color1, few);
    if (trial.error < best.error) {
      best = trial;
      std::copy(at, at + 3, fittedAt);
    }
  };
  auto squaredDistance = [&](std::size_t i, std::size_t j) {
    std::int32_t d = 0;
    for (std::size_t ch = 0; ch < 3; ++ch) d += (few.rgb[i][ch] - few.rgb[j][ch]) * (few.rgb[i][ch] - few.rgb[j][ch]);
    return d;
  };
  std::size_t high = 0, low = 1, middle = 2;
  // The middle colour's place between low (0) and high (length), and whether it lies near the line
  // between them (within an eighth of their distance).
  std::int32_t along = 0, length = 1;
  bool onLine = true;
  if (few.count == 3) {
    const std::int32_t d01 = squaredDistance(0, 1), d02 = squaredDistance(0, 2), d12 = squaredDistance(1, 2);
    if (d02 > d01 && d02 >= d12) {
      low = 2, middle = 1;
    } else if (d12 > d01) {
      high = 1, low = 2, middle = 0;
    }
    length = squaredDistance(high, low);
    for (std::size_t ch = 0; ch < 3; ++ch)
      along += (few.rgb[middle][ch] - few.rgb[low][ch]) * (few.rgb[high][ch] - few.rgb[low][ch]);
    const std::int64_t off = std::int64_t{squaredDistance(middle, low)} * length - std::int64_t{along} * along;
    onLine = 64 * off <= std::int64_t{length} * length;
    along = std::clamp(along, 0, length);
  }
  if (onLine) {
    // The two farthest colours at the ends or at the thirds (an end beyond a colour lets the thirds,
    // which 5:6:5 places three times finer, serve it), the middle colour at the positions on either
    // side of its place between them.
    static constexpr std::size_t kEnds[4][2] = {{3, 0}, {3, 1}, {2, 0}, {2, 1}};
    for (const auto& [highAt, lowAt] : kEnds) {
      std::size_t at[3] = {};
      at[high] = highAt, at[low] = lowAt;
      const auto place = static_cast<std::int32_t>(highAt - lowAt) * along;  // in positions times length
      const std::size_t last = few.count < 3 ? lowAt : lowAt + static_cast<std::size_t>((place + length - 1) / length);
      for (std::size_t m = lowAt + static_cast<std::size_t>(place / length); m <= last && best.error > 0.0f; ++m) {
        at[middle] = m;
        tryPositions(at);
      }
    }
  } else {
    // Three colours off a line: every placing, but of a placing and its mirror image (each position p
    // at 3 - p, the same pair with its colours exchanged) only the one with the first colour at 2 or 3.
    for (std::size_t w = 32; w < 64 && best.error > 0.0f; ++w) {
      const std::size_t at[3] = {w >> 4, (w >> 2) & 3, w & 3};
      tryPositions(at);
    }
  }
  if (best.error > 0.0f) {
    std::size_t at[3] = {};
    for (std::size_t i = 0; i < 3; ++i) at[i] = kPositionOfIndex[(best.indices >> (2 * few.first[i])) & 3u];
    if (!std::equal(at, at + few.count, fittedAt)) tryPositions(at);
  }
  return best;
}

// A block's sums and its covariance matrix scaled by 256, in exact integers.
struct Moments {
  std::int32_t sr = 0, sg = 0, sb = 0, srr = 0, sgg = 0, sbb = 0, srg = 0, srb = 0, sgb = 0;
};

Moments momentsOf(const LoadedBc1Block& block) {
  Moments m;
  for (std::size_t t = 0; t < 16; ++t) {
    const std::int32_t r = block.ri[t], g = block.gi[t], b = block.bi[t];
    m.sr += r, m.sg += g, m.sb += b;
    m.srr += r * r, m.sgg += g * g, m.sbb += b * b;
    m.srg += r * g, m.srb += r * b, m.sgb += g * b;
  }
  return m;
}

// Whether the block spreads less than kLowSpreadVariance: the general fit serves it from its mean colour.
bool isSmooth(const Moments& m) {
  const auto rr = static_cast<float>(16 * m.srr - m.sr * m.sr), gg = static_cast<float>(16 * m.sgg - m.sg * m.sg);
  const auto bb = static_cast<float>(16 * m.sbb - m.sb * m.sb);
  return rr + gg + bb < 256.0f * kLowSpreadVariance;
}

template <Path kPath>
Bc1Trial fitColorsOn(const LoadedBc1Block& block, const Moments& moments) {
  const auto [sr, sg, sb, srr, sgg, sbb, srg, srb, sgb] = moments;
  const auto rr = static_cast<float>(16 * srr - sr * sr), gg = static_cast<float>(16 * sgg - sg * sg);
  const auto bb = static_cast<float>(16 * sbb - sb * sb), rg = static_cast<float>(16 * srg - sr * sg);
  const auto rb = static_cast<float>(16 * srb - sr * sb), gb = static_cast<float>(16 * sgb - sg * sb);

  Bc1Trial best;
  std::uint32_t fittedTo = 0;  // the selectors the best pair was fitted to, when it was fitted
  bool fitted = false;
  // The mean colour from the single-colour tables: each channel's palette entry 2 as close to the mean
  // as 5:6:5 allows.
  auto meanPair = [&] {
    const auto [color0, color1] = tablePair((sr + 8) >> 4, (sg + 8) >> 4, (sb + 8) >> 4);
    return evaluateOn<kPath>(color0, color1, block);
  };
  if (isSmooth(moments)) {
    best = meanPair();  // a smooth block
  } else {
    // Each texel takes the nearest of four evenly spaced points between the extreme projections on
    // the principal axis (the far end, the largest projection, is colour 0); a second start splits
    // between points an eighth of the range inside them, which keeps outliers from stretching the
    // palette.
    const Color a = principalAxis(rr, gg, bb, rg, rb, gb);
    float projection[16];
    float pmin = 1e30f, pmax = -1e30f;
    for (std::size_t t = 0; t < 16; ++t) {
      projection[t] = static_cast<float>(block.ri[t]) * a.r + static_cast<float>(block.gi[t]) * a.g +
                      static_cast<float>(block.bi[t]) * a.b;
      pmin = std::min(pmin, projection[t]);
      pmax = std::max(pmax, projection[t]);
    }
    if (pmax > pmin) {
      auto split = [&](float low, float high) {
        const float steps = 3.0f / (high - low);
        std::uint32_t indices = 0;
        for (std::size_t t = 0; t < 16; ++t) {
          const float position = std::clamp((projection[t] - low) * steps + 0.5f, 0.0f, 3.0f);
          indices |= kIndexOfBc1Position[static_cast<std::size_t>(position)] << (2 * t);
        }
        return indices;
      };
      const std::uint32_t even = split(pmin, pmax);
      if (fitToSelectors<kPath>(block, even, best)) fittedTo = even, fitted = true;
      const float inset = (pmax - pmin) / 8.0f;
      const std::uint32_t inner = split(pmin + inset, pmax - inset);
      if (inner != even && fitToSelectors<kPath>(block, inner, best)) fittedTo = inner, fitted = true;
    }
    if (!fitted) best = meanPair();  // no split gave two groups (the texels project to one point)
  }
  if (best.error == 0.0f) return best;

  // Refinement: least squares on the best selectors (unless the pair was fitted to them already).
  SelectorSums sums = selectorSums(block, best.indices);
  if (!(fitted && fittedTo == best.indices) && fitToSums<kPath>(block, sums, best)) {
    if (best.error == 0.0f) return best;
    sums = selectorSums(block, best.indices);
  }
  // The same groups with an end group moved in to the next third: the far endpoint then lies beyond
  // the texels and the group is served by an interpolated entry, which 5:6:5 places three times finer
  // than an endpoint.
  if (best.error <= kMoveError) return best;
  if (sums.count[0] > 0) fitToSums<kPath>(block, moved(sums, 0, 1), best);
  if (sums.count[3] > 0) fitToSums<kPath>(block, moved(sums, 3, 2), best);
  return best;
}

}  // namespace bc_codec_local
}  // namespace

// The pairs a level's blocks of two or three colours were given, by their colours and texel counts:
// such blocks recur in flat artwork (text, icons, panels), and a pair depends on those alone.
class FewColourPairs {
 public:
  // The pair for the colours, fitted on first use.
  Bc1Trial pair(const bc_codec_local::FewColours& few) {
    std::uint64_t key[2] = {few.packed[0] | std::uint64_t{few.packed[1]} << 24 |
                                std::uint64_t(few.texels[0]) << 48 | std::uint64_t(few.texels[1]) << 53,
                            few.packed[2] | std::uint64_t(few.texels[2]) << 24 | std::uint64_t(few.count) << 29};
    std::uint64_t hash = (key[0] ^ (key[1] * 0x9E3779B97F4A7C15ull)) * 0xC2B2AE3D27D4EB4Full;
    Entry& entry = entries_[hash >> (64 - kBits)];
    if (!(entry.used && entry.key[0] == key[0] && entry.key[1] == key[1])) {
      const Bc1Trial fitted = bc_codec_local::fitFewColours(few);
      entry = {{key[0], key[1]}, fitted.color0, fitted.color1, {}, true};
      for (std::size_t i = 0; i < 3; ++i)
        entry.index[i] = static_cast<std::uint8_t>((fitted.indices >> (2 * few.first[i])) & 3u);
      return fitted;
    }
    Bc1Trial trial;
    trial.color0 = entry.color0;
    trial.color1 = entry.color1;
    for (std::size_t i = 0; i < 3; ++i) trial.indices |= (entry.index[i] * 0x55555555u) & few.mask[i];
    return trial;
  }

 private:
  static constexpr int kBits = 10;
  struct Entry {
    std::uint64_t key[2];
    std::uint16_t color0, color1;
    std::uint8_t index[3];
    bool used;
  };
  std::vector<Entry> entries_ = std::vector<Entry>(std::size_t{1} << kBits, Entry{});
};

namespace {
namespace bc_codec_local {

// A block's pair: a uniform block's from the single-colour tables, one of two or three colours that
// spread more than a smooth block's from fitFewColours (through the level's pairs, when given), any
// other from the axis fit.
template <Path kPath>
Bc1Trial colourTrialOn(const LoadedBc1Block& block, FewColourPairs* pairs) {
  bool single = true;
  const std::uint32_t first = packedColour(block, 0);
  for (std::size_t t = 1; t < 16; ++t) single &= packedColour(block, t) == first;
  if (single) return encodeBc1SingleColor(block.ri[0], block.gi[0], block.bi[0]);
  const Moments moments = momentsOf(block);
  FewColours few;
  if (!isSmooth(moments) && findFewColours(block, few)) return pairs ? pairs->pair(few) : fitFewColours(few);
  return fitColorsOn<kPath>(block, moments);
}

Bc1Trial colourTrialScalar(const LoadedBc1Block& block, FewColourPairs* pairs) {
  return colourTrialOn<Path::scalar>(block, pairs);
}

#ifdef BC_CODEC_HAS_AVX2_CODE
// All of it compiled for AVX2 (everything it calls inlined into it); its steps are integer or single
// precision without contraction, so it gives the scalar result.
BC_CODEC_AVX2 __attribute__((flatten)) Bc1Trial colourTrialAvx2(const LoadedBc1Block& block, FewColourPairs* pairs) {
  return colourTrialOn<Path::avx2>(block, pairs);
}
#endif

}  // namespace bc_codec_local
}  // namespace

Bc1Trial fitBc1Colors(const LoadedBc1Block& block, Path path, FewColourPairs* pairs) {
#ifdef BC_CODEC_HAS_AVX2_CODE
  if (path == Path::avx2) return bc_codec_local::colourTrialAvx2(block, pairs);
#endif
  (void)path;
  return bc_codec_local::colourTrialScalar(block, pairs);
}

namespace {
namespace bc_codec_local {

void encodeColourBlock(const std::uint32_t (&texels)[16], std::uint8_t* destination, Path path,
                       FewColourPairs* pairs) {
  // A block of one colour (flat areas) skips loading its texels for the fit.
  bool single = true;
  for (std::size_t t = 1; t < 16; ++t) single &= ((texels[t] ^ texels[0]) & 0xFFFFFFu) == 0;
  Bc1Trial best = single ? encodeBc1SingleColor(static_cast<std::int32_t>(texels[0] & 0xFFu),
                                                static_cast<std::int32_t>((texels[0] >> 8) & 0xFFu),
                                                static_cast<std::int32_t>((texels[0] >> 16) & 0xFFu))
                         : fitBc1Colors(loadBc1Block(texels), path, pairs);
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

void encodeBc3BlockWith(const std::uint32_t (&texels)[16], std::uint8_t* destination, Path path,
                        FewColourPairs* pairs) {
  std::uint8_t alpha[16];
  for (std::size_t t = 0; t < 16; ++t) alpha[t] = static_cast<std::uint8_t>(texels[t] >> 24);
  encodeBc4Block(alpha, destination, path);
  encodeColourBlock(texels, destination + 8, path, pairs);
}

}  // namespace bc_codec_local
}  // namespace

void encodeBc1Block(const std::uint32_t (&texels)[16], std::uint8_t* destination, Path path) {
  bc_codec_local::encodeColourBlock(texels, destination, path, nullptr);
}


Bc4Trial evaluateBc4Interpolated(std::int32_t endpoint0, std::int32_t endpoint1, const std::uint8_t (&values)[16],
                                 Path path) {
#ifdef BC_CODEC_HAS_AVX2_CODE
  if (path == Path::avx2) return bc_codec_local::evaluateBc4InterpolatedAvx2(endpoint0, endpoint1, values);
#endif
  (void)path;
  return bc_codec_local::evaluateBc4InterpolatedScalar(endpoint0, endpoint1, values);
}

Bc4Trial evaluateBc4Exhaustive(std::int32_t endpoint0, std::int32_t endpoint1, const std::uint8_t (&values)[16]) {
  const auto palette = bc_codec_local::bc4PaletteSixValues(endpoint0, endpoint1);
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
        auto roundedByte = [](float v) { return static_cast<std::int32_t>(bc_codec_local::clamp255(std::round(v))); };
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
  bc_codec_local::encodeBc3BlockWith(texels, destination, path, nullptr);
}

void encodeBc5Block(const std::uint8_t (&red)[16], const std::uint8_t (&green)[16], std::uint8_t* destination,
                    Path path) {
  encodeBc4Block(red, destination, path);
  encodeBc4Block(green, destination + 8, path);
}

namespace {
namespace bc_codec_local {

// Whether the texels are those of the block whose first texel is pixel (x, y) of the level, a block
// that lies wholly inside it.
bool sameTexels(const std::uint32_t (&texels)[16], const std::uint32_t* pixels, std::uint32_t width,
                std::uint32_t height, std::uint32_t x, std::uint32_t y) {
  if (x + 3 >= width || y + 3 >= height) return false;
  for (std::uint32_t row = 0; row < 4; ++row)
    if (std::memcmp(texels + 4 * row, pixels + static_cast<std::size_t>(y + row) * width + x, 16) != 0) return false;
  return true;
}

}  // namespace bc_codec_local
}  // namespace

void encodeLevel(std::uint8_t format, const std::uint32_t* pixels, std::uint32_t width, std::uint32_t height,
                 std::uint8_t* destination, Path path) {
  const std::uint32_t across = (width + 3) / 4, rows = (height + 3) / 4;
  const std::size_t blockBytes = (format == 1 || format == 4) ? 8 : 16;
  FewColourPairs pairs;
  for (std::uint32_t by = 0; by < rows; ++by) {
    for (std::uint32_t bx = 0; bx < across; ++bx) {
      std::uint32_t texels[16];
      if (4 * bx + 3 < width && 4 * by + 3 < height) {
        for (std::uint32_t row = 0; row < 4; ++row)
          std::memcpy(texels + 4 * row, pixels + static_cast<std::size_t>(4 * by + row) * width + 4 * bx, 16);
      } else {
        for (std::uint32_t t = 0; t < 16; ++t) {
          const std::uint32_t x = std::min(4 * bx + t % 4, width - 1);
          const std::uint32_t y = std::min(4 * by + t / 4, height - 1);
          texels[t] = pixels[static_cast<std::size_t>(y) * width + x];
        }
      }
      std::uint8_t* out = destination + blockBytes * (static_cast<std::size_t>(by) * across + bx);
      // A block whose texels equal those of the block to its left or above it (flat areas, repeated
      // patterns) takes that block's bytes: the encoding depends on the texels alone.
      if (bx > 0 && bc_codec_local::sameTexels(texels, pixels, width, height, 4 * bx - 4, 4 * by)) {
        std::memcpy(out, out - blockBytes, blockBytes);
        continue;
      }
      if (by > 0 && bc_codec_local::sameTexels(texels, pixels, width, height, 4 * bx, 4 * by - 4)) {
        std::memcpy(out, out - blockBytes * across, blockBytes);
        continue;
      }
      switch (format) {
        case 1: bc_codec_local::encodeColourBlock(texels, out, path, &pairs); break;
        case 2: bc_codec_local::encodeBc3BlockWith(texels, out, path, &pairs); break;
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

#undef BC_CODEC_AVX2
#undef BC_CODEC_HAS_AVX2_CODE
