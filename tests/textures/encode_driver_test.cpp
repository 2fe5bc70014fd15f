/*
 * Checks the conversions below the texture encoder and then encodeBitmap itself. The sRGB and
 * half-float tests come first, since later expectations are computed with those functions. The
 * encoding tests build a small source image and an identity, run them through encodeBitmap, and
 * compare level layout, stored bytes, flags and mean colour; block formats are unpacked again with
 * the test decoder and compared within a tolerance. Expected bytes are mostly worked out by hand
 * from uniform images, where resizing and halving can't change the value.
 */
#include "textures/encode_driver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "support/bc_decode.h"

namespace encode_driver_test {

namespace {

using namespace texsvc;

// Repeats one pixel over the whole image, i % 4 picking its channel. A zero edge gives an image
// without pixels, which the refusal test uses.
SourceImage bytesImage(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> pixel) {
  SourceImage image;
  image.width = width;
  image.height = height;
  for (std::size_t i = 0; i < std::size_t{width} * height * 4; ++i) image.pixels8.push_back(pixel[i % 4]);
  return image;
}

// Sets isFloat, which goes with values in pixelsFloat; pixels8 stays empty.
SourceImage floatImage(std::uint32_t width, std::uint32_t height, std::array<float, 4> pixel) {
  SourceImage image;
  image.width = width;
  image.height = height;
  image.isFloat = true;
  for (std::size_t i = 0; i < std::size_t{width} * height * 4; ++i) image.pixelsFloat.push_back(pixel[i % 4]);
  return image;
}

// The default transfer of 0 means that source bytes are linear values, so a test with sRGB bytes
// has to pass 2.
BitmapIdentity identity(std::uint8_t format, std::uint8_t use, std::uint8_t transfer = 0) {
  BitmapIdentity id;
  id.format = format;
  id.use = use;
  id.transfer = transfer;
  return id;
}

MipSet encoded(const SourceImage& source, const BitmapIdentity& id) {
  MipSet mips;
  std::string reason;
  EXPECT_TRUE(encodeBitmap(source, id, mips, reason)) << reason;
  return mips;
}

// A threshold separates two neighbouring codes: thresholds[0] lies between 0 and 1,
// thresholds[254] between 254 and 255. A value exactly on one belongs to the upper code, and the
// next smaller float to the lower.
TEST(SrgbTables, EncodingInvertsDecodingAndThresholdsRoundUp) {
  for (int c = 0; c < 256; ++c) EXPECT_EQ(linearToSrgb8(srgbToLinear(static_cast<std::uint8_t>(c))), c) << c;
  const auto& t = srgbTables();
  EXPECT_EQ(linearToSrgb8(t.thresholds[0]), 1);  // on a threshold: the upper code
  EXPECT_EQ(linearToSrgb8(std::nextafter(t.thresholds[0], 0.0f)), 0);
  EXPECT_EQ(linearToSrgb8(t.thresholds[254]), 255);
  // Values outside 0 to 1 are clamped, and NaN becomes 0, so any float gives a valid code.
  EXPECT_EQ(linearToSrgb8(-1.0f), 0);
  EXPECT_EQ(linearToSrgb8(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(linearToSrgb8(2.0f), 255);
  EXPECT_DOUBLE_EQ(t.toLinear[255], 1.0);
  EXPECT_NEAR(t.toLinear[128], 0.21586, 1e-5);
}

TEST(HalfFloat, RoundsToNearestEvenAndSaturatesToInfinity) {
  struct Case {
    float value;
    std::uint16_t half;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Ties go to the half whose last bit is 0. For 1 + 3 x 2^-11 the neighbours are 0x3C01 and
  // 0x3C02, and the even one is above; for 1 + 2^-11 it is 0x3C00, below. NaN keeps its sign bit
  // but has one fixed pattern otherwise.
  const Case cases[] = {
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {65504.0f, 0x7BFF},
      {65519.0f, 0x7BFF},                     // below the halfway point to 65536
      {65520.0f, 0x7C00},                     // the halfway point rounds to even: beyond the largest half
      {1e6f, 0x7C00},
      {-inf, 0xFC00},
      {std::ldexp(1.0f, -24), 0x0001},        // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},        // halfway to it: ties to even (zero)
      {std::ldexp(1.5f, -24), 0x0002},        // 1.5 units: ties to even (2)
      {std::ldexp(1.0f, -26), 0x0000},
      {-std::ldexp(1.0f, -26), 0x8000},       // signed zero
      {1.0f + std::ldexp(1.0f, -11), 0x3C00},  // halfway between 1 and its neighbour: even
      {1.0f + std::ldexp(3.0f, -11), 0x3C02},
      {std::numeric_limits<float>::quiet_NaN(), 0x7E00},
      {-std::numeric_limits<float>::quiet_NaN(), 0xFE00},
  };
  for (const Case& c : cases) EXPECT_EQ(floatToHalf(c.value), c.half) << c.value;
  // Goes through all 65536 half patterns. Widening to float is exact, so narrowing must give back
  // the same bits, including subnormals, infinities and negative zero.
  for (std::uint32_t h = 0; h < 0x10000; ++h) {
    const auto bits = static_cast<std::uint16_t>(h);
    const float widened = halfToFloat(bits);
    if (std::isnan(widened)) {
      // NaN patterns don't survive the round trip, as floatToHalf gives them one payload, so only
      // their exponent bits, all set, are checked.
      EXPECT_EQ(bits & 0x7C00, 0x7C00);
      continue;
    }
    ASSERT_EQ(floatToHalf(widened), bits) << h;
  }
}

TEST(EncodeBitmap, LevelSizesFollowFormatAndMaximumEdge) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    std::uint8_t format, use;
    std::uint16_t maxEdge;
    std::uint32_t levelWidth, levelHeight, mipCount;
  };
  // Block formats need edges that are multiples of 4, so 6 x 6 becomes 8 x 8 with levels 8, 4, 2,
  // 1, and 1 x 1 becomes 4 x 4 with 3 levels. A maximum edge halves the image until it fits: 4096
  // x 1024 goes to 2048 x 512 and then 1024 x 256, which has 11 levels. A maximum of 0 means no
  // limit.
  const Case cases[] = {
      {"6 x 6 bc1 resized to whole blocks", 6, 6, 1, bitmap_use::albedo, 0, 8, 8, 4},
      {"6 x 6 rgba8 keeps its size", 6, 6, 7, bitmap_use::normal, 0, 6, 6, 3},
      {"5 x 5 r8", 5, 5, 5, bitmap_use::grey, 0, 5, 5, 3},
      {"maximum edge halves twice", 4096, 1024, 5, bitmap_use::grey, 1024, 1024, 256, 11},
      {"no maximum edge", 4096, 1024, 5, bitmap_use::grey, 0, 4096, 1024, 13},
      {"1 x 1", 1, 1, 4, bitmap_use::grey, 0, 4, 4, 3},
      {"1 x 1 r16", 1, 1, 6, bitmap_use::grey, 0, 1, 1, 1},
  };
  for (const Case& c : cases) {
    BitmapIdentity id = identity(c.format, c.use);
    id.maxEdge = c.maxEdge;
    const MipSet mips = encoded(bytesImage(c.width, c.height, {90, 90, 90, 255}), id);
    EXPECT_EQ(mips.width, c.levelWidth) << c.name;
    EXPECT_EQ(mips.height, c.levelHeight) << c.name;
    EXPECT_EQ(mips.mipCount, c.mipCount) << c.name;
    ASSERT_EQ(mips.levelOffsets.size(), c.mipCount) << c.name;
    std::uint64_t next = 0;
    // In memory the levels follow each other without gaps; the rounding of offsets to 16 bytes
    // belongs to the cache file only.
    for (std::uint32_t i = 0; i < c.mipCount; ++i) {
      EXPECT_EQ(mips.levelOffsets[i], next) << c.name << " level " << i;
      EXPECT_EQ(mips.levelSizes[i], mipLevelBytes(c.format, c.levelWidth, c.levelHeight, i));
      next += mips.levelSizes[i];
    }
    EXPECT_EQ(mips.ownedBytes.size(), next) << c.name;
    // An encoded set points into its own bytes, while one opened from the cache points into a
    // mapping; readers use data in both cases.
    EXPECT_EQ(mips.data, mips.ownedBytes.data());
  }
}

TEST(EncodeBitmap, HalvingRoundsTiesToEvenAndDropsTheOddEdge) {
  MipImage image;
  image.width = 2;
  image.height = 2;
  // Copies the byte into all four channels, so one comparison covers the whole pixel.
  auto pixel = [](std::uint8_t v) { return std::uint32_t{v} * 0x01010101u; };
  image.rgba8 = {pixel(0), pixel(0), pixel(0), pixel(2)};
  EXPECT_EQ(halveImage(image, bitmap_format::rgba8).rgba8[0], 0u);  // 0.5 rounds to 0
  image.rgba8 = {pixel(1), pixel(1), pixel(2), pixel(2)};
  EXPECT_EQ(halveImage(image, bitmap_format::rgba8).rgba8[0], pixel(2));  // 1.5 rounds to 2

  // 5 x 5 r8: the fifth row and column do not reach the 2 x 2 level.
  image.width = image.height = 5;
  image.rgba8.assign(25, pixel(10));
  // Fills the last row (indices 20 to 24) and the last column (4, 9, 14, 19, 24) with 250. If any
  // of them entered an average, the result would no longer be 10.
  for (int i = 0; i < 5; ++i) image.rgba8[static_cast<std::size_t>(4 * 5 + i)] = image.rgba8[static_cast<std::size_t>(i * 5 + 4)] = pixel(250);
  const MipImage half = halveImage(image, bitmap_format::r8);
  EXPECT_EQ(half.width, 2u);
  EXPECT_EQ(half.height, 2u);
  for (std::uint32_t p : half.rgba8) EXPECT_EQ(p, pixel(10));

  // sRGB formats average in linear light: black and white give the sRGB code of 0.5 (188).
  image.width = 2;
  // A height of 1 stays 1, so only the two pixels side by side are averaged.
  image.height = 1;
  image.rgba8 = {pixel(0), pixel(255)};
  EXPECT_EQ(halveImage(image, bitmap_format::rgba8Srgb).rgba8[0] & 0xFFu, 188u);
  EXPECT_EQ(halveImage(image, bitmap_format::rgba8Srgb).rgba8[0] >> 24, 128u);  // alpha on the bytes, ties even

  // Half floats keep values above 1.
  MipImage hdr;
  hdr.width = 2;
  hdr.height = 1;
  // Four halves per pixel, in the order red, green, blue, alpha. Red averages 4 and 8 to 6, so
  // nothing is clamped at 1 on the way.
  hdr.halves = {floatToHalf(4.0f), 0, 0, floatToHalf(1.0f), floatToHalf(8.0f), 0, 0, floatToHalf(1.0f)};
  EXPECT_EQ(halfToFloat(halveImage(hdr, bitmap_format::rgba16f).halves[0]), 6.0f);
}

TEST(EncodeBitmap, TransferDecidesHowBytesAreRead) {
  // rgba8-srgb shows the converted bytes as they are; bc1-srgb keeps them up to its block error.
  struct Case {
    std::uint8_t transfer;
    std::uint8_t expected;
  };
  // Transfer 2 takes 128 as an sRGB code already, and the sRGB format stores it unchanged.
  // Transfer 0 takes it as the linear value 128 / 255 = 0.502, whose sRGB code is 188.
  for (const Case c : {Case{2, 128}, Case{0, 188}}) {
    const MipSet plain = encoded(bytesImage(4, 4, {128, 128, 128, 255}), identity(8, bitmap_use::albedo, c.transfer));
    EXPECT_EQ(plain.ownedBytes[0], c.expected) << int(c.transfer);
    const MipSet bc1 = encoded(bytesImage(4, 4, {128, 128, 128, 255}), identity(1, bitmap_use::albedo, c.transfer));
    std::uint32_t texels[16];
    testsupport::decodeBcBlock(1, bc1.ownedBytes.data(), texels);
    // A bc1 block stores its end colours with 5 or 6 bits per channel, so the exact byte can't be
    // expected back.
    EXPECT_NEAR(static_cast<int>(texels[0] & 0xFF), c.expected, 2) << int(c.transfer);
  }
  // r16 with transfer 0: v x 257.
  for (const auto& [byte, value] : {std::pair<std::uint8_t, std::uint16_t>{255, 65535}, {1, 257}}) {
    const MipSet r16 = encoded(bytesImage(1, 1, {byte, 0, 0, 255}), identity(6, bitmap_use::grey));
    std::uint16_t stored;
    std::memcpy(&stored, r16.ownedBytes.data(), 2);
    EXPECT_EQ(stored, value);
  }
  // Power law: (128 / 255) ^ 2 x 255 = 64.25 gives 64 in a linear format.
  BitmapIdentity gamma = identity(5, bitmap_use::grey, 1);
  gamma.gamma = 2.0f;
  EXPECT_EQ(encoded(bytesImage(1, 1, {128, 0, 0, 255}), gamma).ownedBytes[0], 64);
}

TEST(EncodeBitmap, ChannelSelectionAndFlagsDescribeTheSource) {
  // Alpha as grey: the result is opaque, the flags still tell a grey, translucent source.
  BitmapIdentity alpha = identity(8, bitmap_use::albedo, 2);
  // Channel 4 copies alpha, 200, into the three colours and sets alpha to 255. The flags are taken
  // from the pixels before this step, where the colours are equal and alpha is below 255.
  alpha.channel = 4;
  const MipSet mips = encoded(bytesImage(1, 1, {50, 50, 50, 200}), alpha);
  EXPECT_EQ(mips.ownedBytes, (std::vector<std::uint8_t>{200, 200, 200, 255}));
  EXPECT_EQ(mips.flags, mip_flags::grey | mip_flags::translucent);
  // The mean of red, green and blue (10 + 20 + 31) / 3 = 20.33 gives 20; the source is not grey.
  BitmapIdentity mean = identity(7, bitmap_use::normal);
  mean.channel = 5;
  const MipSet averaged = encoded(bytesImage(1, 1, {10, 20, 31, 255}), mean);
  EXPECT_EQ(averaged.ownedBytes, (std::vector<std::uint8_t>{20, 20, 20, 255}));
  EXPECT_EQ(averaged.flags, 0u);
}

TEST(EncodeBitmap, FloatSourcesKeepTheirRangeInHalfFloats) {
  // The three colours differ and alpha is 0.25, so the only flag is translucent. 70000 lies above
  // 65520, from where halves round to infinity.
  const MipSet mips = encoded(floatImage(1, 1, {65504.0f, 3.5f, 70000.0f, 0.25f}), identity(9, bitmap_use::hdr));
  std::uint16_t halves[4];
  std::memcpy(halves, mips.ownedBytes.data(), 8);
  EXPECT_EQ(halves[0], 0x7BFF);  // the largest finite half stays finite
  EXPECT_EQ(halfToFloat(halves[1]), 3.5f);
  EXPECT_EQ(halves[2], 0x7C00);  // beyond it: infinity
  EXPECT_EQ(halfToFloat(halves[3]), 0.25f);
  EXPECT_EQ(mips.meanColour[1], 3.5f);
  EXPECT_EQ(mips.flags, mip_flags::translucent);
  // Into a byte format a float source is clamped and encoded: 0.5 linear is sRGB 188.
  const MipSet bytes = encoded(floatImage(1, 1, {0.5f, 2.0f, -1.0f, 1.0f}), identity(8, bitmap_use::albedo));
  // Alpha is not sRGB-encoded: 1.0 gives 255 directly. The colours 2.0 and -1.0 are clamped to 255
  // and 0.
  EXPECT_EQ(bytes.ownedBytes, (std::vector<std::uint8_t>{188, 255, 0, 255}));
}

TEST(EncodeBitmap, MeanColourComesFromTheLastLevel) {
  struct Case {
    std::uint8_t format, use;
    std::array<float, 4> mean;
  };
  const float linear128 = srgbToLinear(128);
  // The mean is in the linear values a shader would read: sRGB colours are decoded, while alpha
  // and linear formats are only divided by their largest code. One-channel formats give 0 for
  // green and blue and 1 for alpha. The r16 row is 128 x 257 / 65535, which equals 128 / 255.
  const Case cases[] = {
      {8, bitmap_use::albedo, {linear128, linear128, linear128, 128 / 255.0f}},
      {7, bitmap_use::normal, {128 / 255.0f, 128 / 255.0f, 128 / 255.0f, 128 / 255.0f}},
      {5, bitmap_use::grey, {128 / 255.0f, 0, 0, 1}},
      {6, bitmap_use::grey, {(128 * 257) / 65535.0f, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    // The last argument gives transfer 2 to format 8 and 0 to the others, so the byte 128 is
    // stored unchanged in the byte formats and the expected means can be read off it.
    const MipSet mips = encoded(bytesImage(3, 2, {128, 128, 128, 128}), identity(c.format, c.use, 0 + (c.format == 8) * 2));
    for (std::size_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(mips.meanColour[i], c.mean[i]) << int(c.format) << " " << i;
  }
  const MipSet bc5 = encoded(bytesImage(8, 8, {255, 0, 9, 7}), identity(3, bitmap_use::normal));
  // bc5 holds two channels, so the source's blue 9 and alpha 7 are lost and come back as 0 and 1.
  EXPECT_EQ(bc5.meanColour, (std::array<float, 4>{1.0f, 0.0f, 0.0f, 1.0f}));
  const MipSet bc1 = encoded(bytesImage(8, 8, {255, 255, 255, 7}), identity(1, bitmap_use::albedo, 2));
  // The mean alpha is 1 although the source has 7, because bc1-srgb is stored without it.
  EXPECT_EQ(bc1.meanColour[3], 1.0f);
}

TEST(EncodeBitmap, RefusalsLeaveTheMipSetUntouched) {
  struct Case {
    SourceImage source;
    BitmapIdentity id;
    const char* reason;
  };
  BitmapIdentity badChannel = identity(1, bitmap_use::albedo);
  badChannel.channel = 6;
  SourceImage shortSource = bytesImage(2, 2, {1, 2, 3, 4});
  // Leaves 15 of the 16 bytes that 2 x 2 pixels need.
  shortSource.pixels8.pop_back();
  // The 16385-wide source has no pixels at all and still gives "bad source size", so the edges are
  // checked before the amount of data. Formats and uses without a name are printed as "?".
  const Case cases[] = {
      {bytesImage(1, 1, {0, 0, 0, 255}), identity(1, bitmap_use::normal), "format bc1-srgb does not fit use normal"},
      {bytesImage(1, 1, {0, 0, 0, 255}), identity(12, 9), "format ? does not fit use ?"},
      {bytesImage(0, 1, {0, 0, 0, 255}), identity(1, bitmap_use::albedo), "bad source size"},
      {SourceImage{16385, 1, {}, {}, false}, identity(1, bitmap_use::albedo), "bad source size"},
      {bytesImage(1, 1, {0, 0, 0, 255}), badChannel, "bad channel"},
      {shortSource, identity(1, bitmap_use::albedo), "short source"},
      {[] {
         SourceImage s = floatImage(1, 1, {0, 0, 0, 1});
         s.pixelsFloat.pop_back();
         return s;
       }(),
       identity(9, bitmap_use::hdr), "short source"},
  };
  for (const Case& c : cases) {
    MipSet mips;
    // A marker value: encodeBitmap must not write to the caller's set unless it succeeds.
    // openCacheFile differs here and resets its result on failure.
    mips.width = 77;
    std::string reason;
    EXPECT_FALSE(encodeBitmap(c.source, c.id, mips, reason));
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(mips.width, 77u);
  }
}

TEST(EncodeBitmap, BlockLevelsHoldTheImage) {
  // A 6 x 6 gradient in bc1-srgb (one line through colour space, which a block holds well).
  SourceImage source;
  source.width = source.height = 6;
  // Red runs from 0 to 200 and green from 0 to 100 across the columns, while blue stays 90, so all
  // colours lie on one line.
  for (std::uint32_t y = 0; y < 6; ++y)
    for (std::uint32_t x = 0; x < 6; ++x)
      for (const std::uint32_t v : {40 * x, 20 * x, 90u, 255u}) source.pixels8.push_back(static_cast<std::uint8_t>(v));
  const MipSet mips = encoded(source, identity(1, bitmap_use::albedo, 2));
  // The 6 x 6 source is stored as 8 x 8, so index 7 is the end of the first row and 63 the last
  // pixel.
  const auto level0 = testsupport::decodeBcLevel(1, mips.ownedBytes.data(), 8, 8);
  EXPECT_NEAR(static_cast<int>(level0[0] & 0xFF), 0, 8);
  EXPECT_NEAR(static_cast<int>(level0[7] & 0xFF), 200, 8);  // the resize reaches the last column
  EXPECT_NEAR(static_cast<int>((level0[63] >> 8) & 0xFF), 100, 8);
  // Level 3 is 1 x 1 but still takes a whole block. Blue is the same everywhere, so averaging
  // can't move it and a tolerance of 3 is enough.
  const auto last = testsupport::decodeBcLevel(1, mips.ownedBytes.data() + mips.levelOffsets[3], 1, 1);
  EXPECT_NEAR(static_cast<int>((last[0] >> 16) & 0xFF), 90, 3);
}

}  // namespace

}  // namespace encode_driver_test
