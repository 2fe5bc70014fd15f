#include "textures/bc_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/cpu_features.h"
#include "support/bc_decode.h"

namespace bc_codec_test {

namespace {

using bc_codec::Path;

std::uint32_t rgba(int r, int g, int b, int a = 255) {
  return static_cast<std::uint32_t>(r) | static_cast<std::uint32_t>(g) << 8 | static_cast<std::uint32_t>(b) << 16 |
         static_cast<std::uint32_t>(a) << 24;
}

std::string hex(const std::uint8_t* bytes, std::size_t count) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += ' ';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

std::vector<Path> paths() {
  std::vector<Path> list{Path::scalar};
  if (platform::processorHasAvx2()) list.push_back(Path::avx2);
  return list;
}

struct BlockCase {
  const char* name;
  std::uint8_t format;
  std::vector<std::uint32_t> texels;  // 16
  const char* bytes;
};

TEST(BcCodec, KnownBlocksEncodeByteForByte) {
  auto uniform = [](std::uint32_t colour) { return std::vector<std::uint32_t>(16, colour); };
  std::vector<std::uint32_t> halves(16, rgba(255, 255, 255));
  std::fill(halves.begin(), halves.begin() + 8, rgba(0, 0, 0));
  std::vector<std::uint32_t> steps(16, rgba(100, 0, 0));
  std::fill(steps.begin(), steps.begin() + 8, rgba(0, 0, 0));
  const BlockCase cases[] = {
      {"white", 1, uniform(rgba(255, 255, 255)), "FF FF FF FF 00 00 00 00"},
      {"black", 1, uniform(rgba(0, 0, 0)), "00 00 00 00 00 00 00 00"},
      {"grey 128", 1, uniform(rgba(128, 128, 128)), "10 84 EF 7B AA AA AA AA"},
      {"(100, 150, 200)", 1, uniform(rgba(100, 150, 200)), "B9 64 B7 64 AA AA AA AA"},
      {"half black, half white", 1, halves, "FF FF 00 00 55 55 00 00"},
      {"bc4 of 128", 4, uniform(rgba(128, 0, 0)), "80 80 00 00 00 00 00 00"},
      {"bc4 of 0 and 100", 4, steps, "64 00 49 92 24 00 00 00"},
      {"bc3 opaque white", 2, uniform(rgba(255, 255, 255)), "FF FF 00 00 00 00 00 00 FF FF FF FF 00 00 00 00"},
      {"bc5 of 0 and 100 twice", 3,
       [] {
         std::vector<std::uint32_t> t(16, rgba(100, 100, 0));
         std::fill(t.begin(), t.begin() + 8, rgba(0, 0, 0));
         return t;
       }(),
       "64 00 49 92 24 00 00 00 64 00 49 92 24 00 00 00"},
  };
  for (const BlockCase& c : cases) {
    for (const Path path : paths()) {
      std::uint8_t out[16] = {};
      bc_codec::encodeLevel(c.format, c.texels.data(), 4, 4, out, path);
      EXPECT_EQ(hex(out, (c.format == 1 || c.format == 4) ? 8 : 16), c.bytes)
          << c.name << (path == Path::avx2 ? " (avx2)" : " (scalar)");
    }
  }
}

TEST(BcCodec, SingleColourTablesAndTheirErrors) {
  const auto& tables = bc_codec::singleColorTables();
  EXPECT_EQ(tables.five[128], 16 | 15 << 8);
  EXPECT_EQ(tables.six[128], 32 | 31 << 8);
  // Palette entry 2 of every table pair comes within 1 of its value in 6 bits, within 4 in 5 bits.
  for (int v = 0; v < 256; ++v) {
    const int k5 = tables.five[static_cast<std::size_t>(v)] & 0xFF, l5 = tables.five[static_cast<std::size_t>(v)] >> 8;
    const int a5 = (k5 << 3) | (k5 >> 2), b5 = (l5 << 3) | (l5 >> 2);
    EXPECT_LE(std::abs((2 * a5 + b5 + 1) / 3 - v), 4) << v;
    const int k6 = tables.six[static_cast<std::size_t>(v)] & 0xFF, l6 = tables.six[static_cast<std::size_t>(v)] >> 8;
    const int a6 = (k6 << 2) | (k6 >> 4), b6 = (l6 << 2) | (l6 >> 4);
    EXPECT_LE(std::abs((2 * a6 + b6 + 1) / 3 - v), 1) << v;
  }
  // The grey block: the table pair (error 32) beats the plain quantized colour (error 576).
  std::uint32_t grey[16];
  std::fill(std::begin(grey), std::end(grey), rgba(128, 128, 128));
  const auto block = bc_codec::loadBc1Block(grey);
  EXPECT_EQ(bc_codec::encodeBc1SingleColor(128, 128, 128).error, 32.0f);
  const std::uint16_t q = bc_codec::quantize565({128, 128, 128});
  EXPECT_EQ(bc_codec::evaluateBc1Endpoints(q, q, block, Path::scalar).error, 576.0f);
}

TEST(BcCodec, Bc4TiesAndModes) {
  // Eight-value mode: a value halfway between two entries goes to the one nearer endpoint 0.
  std::uint8_t values[16];
  std::fill(std::begin(values), std::end(values), 0);
  values[0] = 7;  // endpoints 14 and 0: entries 14, 12, ..., 0; 7 lies between 8 (index 4) and 6 (index 5)
  for (const Path path : paths()) {
    const auto interpolated = bc_codec::evaluateBc4Interpolated(14, 0, values, path);
    EXPECT_EQ(interpolated.indices & 7u, 4u);
    EXPECT_EQ(interpolated.error, 1.0f);
  }
  // Six-value mode: the tie goes to the lower index (endpoints 0 and 10: 0 at index 0 and index 6).
  const auto exhaustive = bc_codec::evaluateBc4Exhaustive(0, 10, values);
  EXPECT_EQ(exhaustive.indices >> 3 & 7u, 0u);  // value 0: entry 0 (index 0) before the constant 0 (index 6)
  EXPECT_EQ(exhaustive.indices & 7u, 4u);       // value 7: between 6 (index 4) and 8 (index 5)
  // A block holding 0, 255 and values between is kept exact by the six-value mode where possible.
  std::uint8_t extremes[16];
  for (int t = 0; t < 16; ++t) extremes[t] = t < 4 ? 0 : t < 8 ? 255 : static_cast<std::uint8_t>(100 + (t % 2) * 40);
  std::uint8_t out[8];
  bc_codec::encodeBc4Block(extremes, out, Path::scalar);
  std::uint8_t decoded[16];
  testsupport::decodeBc4Values(out, decoded);
  EXPECT_LE(out[0], out[1]) << "six-value mode";
  for (int t = 0; t < 8; ++t) EXPECT_EQ(decoded[t], extremes[t]) << t;
  for (int t = 8; t < 16; ++t) EXPECT_EQ(decoded[t], extremes[t]) << t;
}

// Levels of every kind a texture holds: smooth, noisy, hard-edged, translucent, and with 0 and 255.
std::vector<std::uint32_t> generatedLevel(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> byte(0, 255), small(-6, 6);
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t region = (x / 8 + y / 8 + seed) % 6;
      int r, g, b, a;
      switch (region) {
        case 0: r = byte(random), g = byte(random), b = byte(random), a = byte(random); break;
        case 1:
          r = static_cast<int>(x * 7 % 256), g = static_cast<int>(y * 5 % 256), b = 128 + small(random);
          a = 255;
          break;
        case 2: r = g = b = ((x + y) % 3 == 0) ? 255 : 0, a = (x % 2) ? 0 : 255; break;
        case 3: {
          const int base = byte(random) / 4;
          r = std::clamp(base + small(random), 0, 255), g = std::clamp(2 * base + small(random), 0, 255);
          b = std::clamp(3 * base + small(random), 0, 255), a = 255 - base;
          break;
        }
        case 4: r = (x % 4 == 0) ? 0 : 255 - static_cast<int>(y), g = 255, b = 0, a = 128; break;
        default:  // smooth: within a step or two of 5:6:5 across a block
          r = 100 + static_cast<int>(x) / 3, g = 50 + static_cast<int>(y) / 4, b = 80 + static_cast<int>(x + y) / 5;
          a = 200 + static_cast<int>(x % 3);
          break;
      }
      pixels[static_cast<std::size_t>(y) * width + x] = rgba(r & 255, g & 255, b & 255, a & 255);
    }
  }
  return pixels;
}

TEST(BcCodec, Avx2GivesTheScalarBlocksOnEveryFormatAndSize) {
  if (!platform::processorHasAvx2()) GTEST_SKIP() << "this processor has no AVX2";
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{67, 45}, {64, 64}, {2, 2}, {1, 1}, {5, 3}};
  for (std::uint8_t format = 1; format <= 4; ++format) {
    for (const auto& [width, height] : sizes) {
      for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        const auto pixels = generatedLevel(width, height, seed * 31 + format);
        const std::size_t bytes = ((width + 3) / 4) * ((height + 3) / 4) * ((format == 1 || format == 4) ? 8 : 16);
        std::vector<std::uint8_t> scalar(bytes), avx2(bytes);
        bc_codec::encodeLevel(format, pixels.data(), width, height, scalar.data(), Path::scalar);
        bc_codec::encodeLevel(format, pixels.data(), width, height, avx2.data(), Path::avx2);
        ASSERT_EQ(scalar, avx2) << "format " << int(format) << ", " << width << " x " << height << ", seed " << seed;
      }
    }
  }
}

TEST(BcCodec, SmallLevelsRepeatTheirLastColumnAndRow) {
  // 2 x 2: texels 0, 1, 4 and 5 are the pixels; the block equals the 4 x 4 level made by repetition.
  const std::uint32_t level[4] = {rgba(10, 200, 30), rgba(250, 20, 90), rgba(60, 60, 160), rgba(0, 255, 0)};
  const std::uint32_t texels[16] = {level[0], level[1], level[1], level[1], level[2], level[3], level[3], level[3],
                                    level[2], level[3], level[3], level[3], level[2], level[3], level[3], level[3]};
  for (std::uint8_t format = 1; format <= 4; ++format) {
    std::uint8_t small[16] = {}, full[16] = {};
    bc_codec::encodeLevel(format, level, 2, 2, small, Path::scalar);
    bc_codec::encodeLevel(format, texels, 4, 4, full, Path::scalar);
    EXPECT_EQ(hex(small, 16), hex(full, 16)) << int(format);
  }
  // 1 x 1 bc4: a constant block.
  const std::uint32_t one = rgba(77, 1, 2);
  std::uint8_t out[8];
  bc_codec::encodeLevel(4, &one, 1, 1, out, Path::scalar);
  EXPECT_EQ(hex(out, 8), "4D 4D 00 00 00 00 00 00");
}

TEST(BcCodec, ColourBlocksOfFourPaletteColoursDecodeExactly) {
  // Texels drawn from the palette of two 5:6:5 endpoints come back unchanged.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> colour(0, 0xFFFF), pick(0, 3);
  int exact = 0;
  for (int n = 0; n < 200; ++n) {
    auto c0 = static_cast<std::uint16_t>(colour(random)), c1 = static_cast<std::uint16_t>(colour(random));
    if (c0 == c1) continue;
    const auto palette = bc_codec::bc1Palette(c0, c1);
    std::uint32_t texels[16];
    for (auto& t : texels) {
      const auto& p = palette[static_cast<std::size_t>(pick(random))];
      t = rgba(p[0], p[1], p[2]);
    }
    std::uint8_t out[8];
    bc_codec::encodeBc1Block(texels, out, Path::scalar);
    std::uint32_t decoded[16];
    testsupport::decodeBcBlock(1, out, decoded);
    exact += std::equal(std::begin(texels), std::end(texels), std::begin(decoded)) ? 1 : 0;
  }
  EXPECT_GE(exact, 190) << "of 200 blocks";
}

TEST(BcCodec, DecodedLevelsStayWithinTheFormatsErrorBounds) {
  // A smooth image loses little; BC4 keeps each block's RMS error within half a palette step.
  const std::uint32_t size = 64;
  std::vector<std::uint32_t> smooth(size * size);
  for (std::uint32_t y = 0; y < size; ++y)
    for (std::uint32_t x = 0; x < size; ++x)
      smooth[y * size + x] = rgba(static_cast<int>(x * 4), static_cast<int>(y * 4), static_cast<int>((x + y) * 2),
                                  static_cast<int>(255 - x * 2));
  struct Expect {
    std::uint8_t format;
    std::uint32_t channels;
    double minimumPsnr;
  };
  for (const Expect e : {Expect{1, 3, 38.0}, Expect{2, 4, 38.0}, Expect{3, 2, 45.0}, Expect{4, 1, 45.0}}) {
    std::vector<std::uint8_t> blocks(size * size);
    encodeBcBlocks(e.format, smooth.data(), size, size, blocks.data());
    const auto decoded = testsupport::decodeBcLevel(e.format, blocks.data(), size, size);
    EXPECT_GT(testsupport::levelPsnr(smooth, decoded, e.channels), e.minimumPsnr) << int(e.format);
  }

  std::mt19937 random(11);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int n = 0; n < 500; ++n) {
    std::uint8_t values[16];
    const int lo = byte(random), hi = std::min(255, lo + byte(random) / (1 + n % 4));
    std::uniform_int_distribution<int> inside(lo, hi);
    for (auto& v : values) v = static_cast<std::uint8_t>(inside(random));
    std::uint8_t out[8], decoded[16];
    bc_codec::encodeBc4Block(values, out, Path::scalar);
    testsupport::decodeBc4Values(out, decoded);
    double sum = 0;
    for (int t = 0; t < 16; ++t) sum += double(values[t] - decoded[t]) * double(values[t] - decoded[t]);
    const int low = *std::min_element(std::begin(values), std::end(values));
    const int high = *std::max_element(std::begin(values), std::end(values));
    EXPECT_LE(std::sqrt(sum / 16), (high - low) / 14.0 + 0.6) << "block " << n;
  }
}


// The squared error of an encoded colour block against its texels, and the largest channel difference.
struct BlockError {
  int sum = 0, largest = 0;
};
BlockError colourError(const std::uint32_t (&texels)[16], const std::uint8_t* block) {
  std::uint32_t decoded[16];
  testsupport::decodeBcBlock(1, block, decoded);
  BlockError e;
  for (int t = 0; t < 16; ++t)
    for (int c = 0; c < 3; ++c) {
      const int d = static_cast<int>((texels[t] >> (8 * c)) & 255) - static_cast<int>((decoded[t] >> (8 * c)) & 255);
      e.sum += d * d;
      e.largest = std::max(e.largest, std::abs(d));
    }
  return e;
}

// The smallest error of any four-colour pair whose endpoints lie within the texels' range widened by
// half of it and two codes on each side, in every channel: the best the block can be given (an
// endpoint beyond the texels lets an interpolated entry serve them).
int bestPairError(const std::uint32_t (&texels)[16]) {
  std::vector<std::pair<std::uint32_t, int>> distinct;  // colour and number of texels
  int low[3] = {255, 255, 255}, high[3] = {0, 0, 0};
  for (const std::uint32_t t : texels) {
    const std::uint32_t rgb = t & 0xFFFFFFu;
    auto found = std::find_if(distinct.begin(), distinct.end(), [&](const auto& d) { return d.first == rgb; });
    if (found == distinct.end()) distinct.push_back({rgb, 1});
    else ++found->second;
    for (int c = 0; c < 3; ++c) {
      low[c] = std::min(low[c], static_cast<int>((t >> (8 * c)) & 255));
      high[c] = std::max(high[c], static_cast<int>((t >> (8 * c)) & 255));
    }
  }
  const int top[3] = {31, 63, 31};
  int first[3], last[3];
  for (int c = 0; c < 3; ++c) {
    const int widen = (high[c] - low[c]) / 2;
    first[c] = std::max(0, (low[c] - widen) * top[c] / 255 - 2);
    last[c] = std::min(top[c], (high[c] + widen) * top[c] / 255 + 3);
  }
  std::vector<std::uint16_t> codes;
  for (int r = first[0]; r <= last[0]; ++r)
    for (int g = first[1]; g <= last[1]; ++g)
      for (int b = first[2]; b <= last[2]; ++b) codes.push_back(static_cast<std::uint16_t>(r << 11 | g << 5 | b));
  int best = 1 << 30;
  std::sort(codes.begin(), codes.end());
  for (std::size_t i = 0; i < codes.size(); ++i)
    for (std::size_t j = 0; j < i; ++j) {
      const auto palette = bc_codec::bc1Palette(codes[i], codes[j]);
      int sum = 0;
      for (const auto& [rgb, count] : distinct) {
        int nearest = 1 << 30;
        for (const auto& p : palette) {
          int d = 0;
          for (int c = 0; c < 3; ++c) {
            const int x = static_cast<int>((rgb >> (8 * c)) & 255) - p[static_cast<std::size_t>(c)];
            d += x * x;
          }
          nearest = std::min(nearest, d);
        }
        sum += count * nearest;
      }
      best = std::min(best, sum);
    }
  return best;
}

TEST(BcCodec, ColourBlocksComeWithinTheirBestPairsError) {
  struct Case {
    const char* name;
    std::function<std::uint32_t(int)> texel;  // of texel t
    int bestError;                            // of the best pair; -1: found by searching
    int largestDifference;                    // in any channel of any texel
  };
  // The palette of colour 0 (24, 40, 8) and colour 1 (8, 16, 24), one entry per column.
  const auto palette = bc_codec::bc1Palette(24 << 11 | 40 << 5 | 8, 8 << 11 | 16 << 5 | 24);
  const std::size_t column[4] = {1, 3, 2, 0};
  const Case cases[] = {
      {"two-colour gradient on the palette",
       [&](int t) {
         const auto& p = palette[column[t % 4]];
         return rgba(p[0], p[1], p[2]);
       },
       0, 0},
      {"grey ramp 100 to 115", [](int t) { return rgba(100 + t, 100 + t, 100 + t); }, -1, 3},
      {"one colour", [](int) { return rgba(100, 150, 200); }, 16, 2},
      // Within a step of 5:6:5: the two greys quantize to one code, the thirds of a pair reach between.
      {"greys 128 and 130", [](int t) { return t % 2 ? rgba(128, 128, 128) : rgba(130, 130, 130); }, -1, 1},
      // An edge between two colours off the 5:6:5 grid: the window colour is best served by an
      // interpolated entry, the far endpoint beyond it.
      {"edge of brick and window", [](int t) { return t < 4 ? rgba(176, 109, 87) : rgba(61, 76, 95); }, -1, 3},
      {"edge of black and white", [](int t) { return t % 4 < 2 ? rgba(0, 0, 0) : rgba(255, 255, 255); }, 0, 0},
  };
  for (const Case& c : cases) {
    std::uint32_t texels[16];
    for (int t = 0; t < 16; ++t) texels[t] = c.texel(t);
    const int best = c.bestError >= 0 ? c.bestError : bestPairError(texels);
    for (const Path path : paths()) {
      std::uint8_t out[8];
      bc_codec::encodeBc1Block(texels, out, path);
      const BlockError e = colourError(texels, out);
      EXPECT_LE(e.sum, best + best / 10) << c.name << (path == Path::avx2 ? " (avx2)" : "");
      EXPECT_LE(e.largest, c.largestDifference) << c.name;
    }
  }
  // The edge's endpoints alone (each colour quantized) err more than three times as much.
  std::uint32_t edge[16];
  for (int t = 0; t < 16; ++t) edge[t] = t < 4 ? rgba(176, 109, 87) : rgba(61, 76, 95);
  std::uint8_t out[8];
  bc_codec::encodeBc1Block(edge, out, Path::scalar);
  const auto plain = bc_codec::evaluateBc1Endpoints(bc_codec::quantize565({176, 109, 87}),
                                                    bc_codec::quantize565({61, 76, 95}), bc_codec::loadBc1Block(edge),
                                                    Path::scalar);
  EXPECT_GT(plain.error, 3.0f * static_cast<float>(colourError(edge, out).sum));
}


// The least error any four-colour pair can give a block of at most three distinct colours. Texels of
// one colour share their nearest entry, and for a given entry per colour the channels are independent:
// the best is the smallest, over the ways of giving each colour an entry, of each channel's best pair
// of codes for those entries, searched over all codes.
int exactBestError(const std::uint32_t (&texels)[16]) {
  std::vector<std::pair<std::uint32_t, int>> distinct;
  for (const std::uint32_t t : texels) {
    const std::uint32_t rgb = t & 0xFFFFFFu;
    auto found = std::find_if(distinct.begin(), distinct.end(), [&](const auto& d) { return d.first == rgb; });
    if (found == distinct.end()) distinct.push_back({rgb, 1});
    else ++found->second;
  }
  const std::size_t n = distinct.size();
  int best = 1 << 30;
  for (int ways = 0; ways < (1 << (2 * n)); ++ways) {
    int total = 0;
    for (int c = 0; c < 3; ++c) {
      const int top = c == 1 ? 63 : 31;
      int channelBest = 1 << 30;
      for (int k = 0; k <= top; ++k)
        for (int l = 0; l <= top; ++l) {
          const int a = c == 1 ? (k << 2) | (k >> 4) : (k << 3) | (k >> 2);
          const int b = c == 1 ? (l << 2) | (l >> 4) : (l << 3) | (l >> 2);
          const int entries[4] = {a, b, (2 * a + b + 1) / 3, (a + 2 * b + 1) / 3};
          int sum = 0;
          for (std::size_t i = 0; i < n; ++i) {
            const int d = static_cast<int>((distinct[i].first >> (8 * c)) & 255) - entries[(ways >> (2 * i)) & 3];
            sum += distinct[i].second * d * d;
          }
          channelBest = std::min(channelBest, sum);
        }
      total += channelBest;
    }
    best = std::min(best, total);
  }
  return best;
}

TEST(BcCodec, BlocksOfTwoOrThreeColoursGetTheirBestPair) {
  // Text on a light panel: background, ink and the grey fringe of an anti-aliased stroke; corners of
  // tiles in colours far apart.
  const std::uint32_t panel = rgba(243, 243, 243), ink = rgba(30, 33, 43), fringe = rgba(168, 169, 173);
  const std::uint32_t blue = rgba(224, 64, 32), cream = rgba(208, 232, 240), black = rgba(16, 16, 16);
  struct Case {
    const char* name;
    std::function<std::uint32_t(int)> texel;  // of texel t (row t / 4, column t % 4)
  };
  const Case cases[] = {
      {"stem and bar of a glyph", [&](int t) { return t % 4 == 1 || t / 4 == 2 ? ink : panel; }},
      {"stem with its fringe", [&](int t) { return t % 4 == 1 ? ink : t % 4 == 2 ? fringe : panel; }},
      {"two tiles across a diagonal", [&](int t) { return t % 4 + t / 4 < 3 ? blue : black; }},
      {"three tiles at a corner", [&](int t) { return t % 4 < 2 ? (t / 4 < 2 ? blue : cream) : black; }},
  };
  for (const Case& c : cases) {
    std::uint32_t texels[16];
    for (int t = 0; t < 16; ++t) texels[t] = c.texel(t);
    const int best = exactBestError(texels);
    for (const Path path : paths()) {
      std::uint8_t out[8];
      bc_codec::encodeBc1Block(texels, out, path);
      const int error = colourError(texels, out).sum;
      EXPECT_EQ(error, best) << c.name << (path == Path::avx2 ? " (avx2)" : "");
    }
  }
}

TEST(BcCodec, ALevelGivesEachBlockTheBytesItGetsAlone) {
  // Blocks of a few colours that recur with the same and with other counts, and blocks equal to their
  // neighbours: each comes out as when it is encoded on its own.
  const std::uint32_t colours[] = {rgba(243, 243, 243), rgba(30, 33, 43), rgba(168, 169, 173), rgba(60, 110, 190)};
  const std::uint32_t width = 64, height = 32;
  std::vector<std::uint32_t> level(width * height);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t block = (x / 4) * 7 % 5 + (y / 4) % 3;
      level[y * width + x] = colours[(x % 4 == block % 4 ? 1 : y % 4 == block % 3 ? 2 + block % 2 : 0)];
    }
  for (const std::uint8_t format : {std::uint8_t{1}, std::uint8_t{2}}) {
    const std::size_t blockBytes = format == 1 ? 8 : 16;
    for (const Path path : paths()) {
      std::vector<std::uint8_t> blocks(width / 4 * height / 4 * blockBytes);
      bc_codec::encodeLevel(format, level.data(), width, height, blocks.data(), path);
      for (std::uint32_t b = 0; b < width / 4 * height / 4; ++b) {
        std::uint32_t texels[16];
        for (std::uint32_t t = 0; t < 16; ++t)
          texels[t] = level[(b / (width / 4) * 4 + t / 4) * width + b % (width / 4) * 4 + t % 4];
        std::uint8_t alone[16];
        if (format == 1) bc_codec::encodeBc1Block(texels, alone, path);
        else bc_codec::encodeBc3Block(texels, alone, path);
        ASSERT_EQ(hex(blocks.data() + b * blockBytes, blockBytes), hex(alone, blockBytes))
            << "format " << int(format) << ", block " << b;
      }
    }
  }
}

}  // namespace

}  // namespace bc_codec_test
