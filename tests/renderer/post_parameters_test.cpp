// The post parameter block, tone curves, watermark placement and the FFT glare grid.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "documents/lighting_settings.h"
#include "kernels/glare_fft_layout.h"
#include "kernels/post_parameters.h"

namespace post_parameters_test {

namespace {

// Reads four bytes at a byte offset, so the tests pin the block's memory layout and not its field
// names. The memcpy avoids aliasing trouble. The offset must be at most the block's size minus
// four.
float at(const PostParameters& p, std::size_t offset) {
  float v;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(&p) + offset, 4);
  return v;
}

// The two zeros are the watermark image's width and height, so blocks built here have no watermark
// rectangle.
PostParameters build(const LightingSettings& s, const PostBlockOffsets& offsets = {}) {
  return buildPostParameters(s, offsets, 0, 0, 1920, 1080, glareFftLayout(1920, 1080, false));
}

TEST(GlareFftLayout, GridAndBufferSizes) {
  struct Case {
    std::uint32_t w, h;
    bool high;
    std::uint32_t downsample, gridW, gridH, fftW, fftH, log2W, log2H;
    float radius;
    std::uint64_t elements;
  };
  // Elements are the grid plus two transform-sized planes: 480 * 270 + 2 * 1024 * 512 = 1178176.
  // The transform sides are powers of two with room for the grid plus the radius, as 270 + 240 =
  // 510 fits in 512. An empty frame still gets a grid of one cell.
  const Case cases[] = {
      {1920, 1080, false, 4, 480, 270, 1024, 512, 10, 9, 240.0f, 1178176},
      {1920, 1080, true, 2, 960, 540, 2048, 1024, 11, 10, 480.0f, 4712704},
      {3840, 2160, false, 8, 480, 270, 1024, 512, 10, 9, 240.0f, 1178176},
      {16, 16, false, 1, 16, 16, 32, 32, 5, 5, 8.0f, 256 + 2 * 1024},
      {0, 0, false, 1, 1, 1, 4, 4, 2, 2, 0.5f, 1 + 2 * 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << (c.high ? " high" : ""));
    const GlareFftLayout l = glareFftLayout(c.w, c.h, c.high);
    EXPECT_EQ(l.downsample, c.downsample);
    EXPECT_EQ(l.gridWidth, c.gridW);
    EXPECT_EQ(l.gridHeight, c.gridH);
    EXPECT_EQ(l.fftWidth, c.fftW);
    EXPECT_EQ(l.fftHeight, c.fftH);
    EXPECT_EQ(l.log2FftWidth, c.log2W);
    EXPECT_EQ(l.log2FftHeight, c.log2H);
    EXPECT_EQ(l.radius, c.radius);
    EXPECT_EQ(glareFftBufferElements(l), c.elements);
  }
  EXPECT_EQ(glareStreakBufferElements(1920, 1080), 2073600u);
  EXPECT_EQ(glareStreakBufferElements(3, 3), 16u);
  // The FFT never exceeds 2048 even for a very wide image at high resolution.
  EXPECT_EQ(glareFftLayout(16384, 16, true).fftWidth, 2048u);
}

TEST(PostParameters, NeutralSettingsLeaveEveryFlagOff) {
  // With no offsets given there is no point-spread function, so the grid width at byte 248 stays 0
  // although build passes a 480 by 270 layout.
  const PostParameters p = build(LightingSettings{});
  EXPECT_EQ(at(p, 0), 0.0f);
  EXPECT_EQ(at(p, 60), 1.0f);
  EXPECT_EQ(at(p, 76), 0.0f);  // glare mode 2 without a point-spread function
  EXPECT_EQ(at(p, 216), 1.0f);
  EXPECT_EQ(at(p, 228), 1.0f);
  EXPECT_EQ(at(p, 232), 1.0f);
  EXPECT_EQ(at(p, 248), 0.0f);
  EXPECT_EQ(at(p, 192), 0.0f);
  EXPECT_EQ(at(p, 288 + 4 * 200), 0.0f);  // no table without curves
}

TEST(PostParameters, GradingTermsAndGamma) {
  LightingSettings s;
  s.balanceShadowsRed = 0.5f;
  s.displayGamma = 2.2f;
  s.gradeLightness = 3.0f;
  s.mixAquaSaturation = 0.25f;
  const PostParameters p = build(s);
  // The flags are bits summed into one float: four settings left their defaults, and their four
  // bits add up to 71.
  EXPECT_EQ(at(p, 0), 1.0f + 2.0f + 4.0f + 64.0f);
  // Red rises by 0.075 relative to green and blue, then all three shift down by about 0.0159. With
  // the Rec. 709 red weight of 0.2126 the luminance change is close to zero.
  EXPECT_NEAR(at(p, 16), 0.0591f, 1e-4f);
  EXPECT_NEAR(at(p, 20), -0.0159f, 1e-4f);
  EXPECT_NEAR(at(p, 24), -0.0159f, 1e-4f);
  for (std::size_t o : {32u, 36u, 40u, 48u, 52u, 56u}) EXPECT_EQ(at(p, o), 1.0f) << o;
  EXPECT_NEAR(at(p, 60), 1.0f / 2.2f, 1e-6f);
  EXPECT_EQ(at(p, 28), 1.0f);
  EXPECT_EQ(at(p, 112 + 4 * 4), 0.25f);  // aqua is the fifth range
  s.displayGamma = 5.0f;
  // The block stores the reciprocal of the gamma. A gamma of 5 gives 0.4 = 1 / 2.5, so the setting
  // is capped at 2.5 before the division.
  EXPECT_FLOAT_EQ(at(build(s), 60), 0.4f);
}

TEST(PostParameters, BlockOffsetsFlagsAndFftValues) {
  LightingSettings s;
  s.glareMode = 2.0f;
  s.glareAngle = 90.0f;
  s.glareSize = 10.0f;  // clamped to 4
  s.glareIntensity = 9.0f;
  s.watermarkPosition = 8.0f;
  s.watermarkSize = 0.15f;
  s.watermarkMargin = 0.02f;
  s.watermarkOpacity = 2.0f;
  // These four offsets come back as floats at bytes 4, 8, 12 and 212. Having them set also lets
  // glare mode 2 stand at byte 76, where the neutral block holds 0.
  const PostBlockOffsets offsets{274, 300, 400, 500};
  const PostParameters p = buildPostParameters(s, offsets, 400, 100, 1920, 1080, glareFftLayout(1920, 1080, false));
  EXPECT_EQ(at(p, 0), 8.0f + 16.0f + 32.0f);
  EXPECT_EQ(at(p, 4), 274.0f);
  EXPECT_EQ(at(p, 8), 300.0f);
  EXPECT_EQ(at(p, 12), 400.0f);
  EXPECT_EQ(at(p, 76), 2.0f);
  EXPECT_EQ(at(p, 212), 500.0f);
  EXPECT_EQ(at(p, 216), 4.0f);
  EXPECT_EQ(at(p, 220), 240.0f);
  EXPECT_EQ(at(p, 224), 5.0f);
  EXPECT_FLOAT_EQ(at(p, 228), 480.0f / (480.0f * 4.0f));
  // Bytes 232 and 236 hold the cosine and sine of the glare angle. The cosine of 90 degrees in
  // floating point need not be exactly 0, hence the tolerance.
  EXPECT_NEAR(at(p, 232), 0.0f, 1e-7f);
  EXPECT_FLOAT_EQ(at(p, 236), 1.0f);
  // 10 and 9 match the base-two logarithms of the 1024 by 512 transform; the glare size setting,
  // also 10, went to byte 216 as 4.
  EXPECT_EQ(at(p, 240), 10.0f);
  EXPECT_EQ(at(p, 244), 9.0f);
  EXPECT_EQ(at(p, 248), 480.0f);
  EXPECT_EQ(at(p, 252), 270.0f);
  // Size and margin are both fractions of the frame width: 0.15 * 1920 = 288 wide, 0.02 * 1920 =
  // 38.4 from the edges. The right edge is 1920 - 38.4 = 1881.6, and the 400 by 100 image makes
  // the height 288 / 4 = 72.
  EXPECT_FLOAT_EQ(at(p, 192), 1593.6f);
  EXPECT_FLOAT_EQ(at(p, 196), 969.6f);
  EXPECT_FLOAT_EQ(at(p, 200), 1881.6f);
  EXPECT_FLOAT_EQ(at(p, 204), 1041.6f);
  // An opacity of 2 is capped at 1.
  EXPECT_EQ(at(p, 208), 1.0f);
}

// The result is left, top, right, bottom in pixels. Cell 0 is the top left, 4 the centre and 8 the
// bottom right. An empty frame or image gives four zeros.
TEST(PostParameters, WatermarkCells) {
  EXPECT_EQ(watermarkRect(0.0f, 100.0f, 10, 10, 0, 0.5f, 0.0f), (std::array<float, 4>{}));
  EXPECT_EQ(watermarkRect(100.0f, 100.0f, 0, 10, 0, 0.5f, 0.0f), (std::array<float, 4>{}));
  EXPECT_EQ(watermarkRect(200.0f, 100.0f, 10, 10, 0, 0.1f, 0.1f), (std::array<float, 4>{20, 20, 40, 40}));
  // The centre cell ignores the margin: (200 - 20) / 2 = 90 and (100 - 20) / 2 = 40.
  EXPECT_EQ(watermarkRect(200.0f, 100.0f, 10, 10, 4, 0.1f, 0.1f), (std::array<float, 4>{90, 40, 110, 60}));
  // Cell, size and margin are clamped.
  EXPECT_EQ(watermarkRect(200.0f, 100.0f, 10, 10, 12, 0.1f, 1.0f), watermarkRect(200.0f, 100.0f, 10, 10, 8, 0.1f, 0.25f));
  // A size of 0.001 would be 0.2 pixels wide here; the lower limit makes it 4.
  EXPECT_EQ(watermarkRect(200.0f, 100.0f, 10, 10, 0, 0.001f, 0.0f)[2], 4.0f);
}

TEST(ToneCurves, PointsActivityAndSpline) {
  ToneCurve identity;
  identity.count = 2.0f;
  identity.x = {0.0f, 1.0f};
  identity.y = {0.0f, 1.0f};
  // A straight line from (0,0) to (1,1) changes nothing, so it counts as inactive, as do default
  // curves.
  EXPECT_FALSE(toneCurvesActive({identity, {}, {}, {}}));

  ToneCurve lifted = identity;
  lifted.count = 3.0f;
  lifted.x[2] = 0.5f;  // unsorted on purpose
  lifted.y[2] = 0.6f;
  EXPECT_TRUE(toneCurvesActive({{}, {}, lifted, {}}));
  const CurvePoints points = normaliseCurvePoints(lifted);
  ASSERT_EQ(points.count, 3u);
  // Sorting by x moved the third point into the middle.
  EXPECT_EQ(points.points[1][0], 0.5f);
  EXPECT_NEAR(evaluateToneCurve(points, 128.0f / 255.0f), 0.60f, 0.01f);
  EXPECT_EQ(evaluateToneCurve(points, 0.5f), 0.6f);  // through its points
  // Input below the first point returns that point's y instead of extending the spline.
  EXPECT_EQ(evaluateToneCurve(points, -3.0f), 0.0f);

  // The natural spline through (0,0), (0.5,0.6), (1,1) is a cubic on each half; at x = 0.25:
  // M1 = -1.2, S(0.25) = -1.2 * 0.25^3 / 3 + (0.6 / 0.5 + 1.2 * 0.5 / 6) * 0.25.
  const double expected = -1.2 * 0.015625 / 3.0 + (1.2 + 0.1) * 0.25;
  // The sum is -0.00625 + 0.325 = 0.31875, while straight segments would give 0.3, so this tells a
  // spline from linear interpolation.
  EXPECT_NEAR(evaluateToneCurve(points, 0.25f), expected, 1e-6);

  ToneCurve close;
  close.count = 3.0f;
  close.x = {0.0f, 0.30000f, 0.30005f};
  close.y = {0.0f, 0.2f, 0.9f};
  const CurvePoints merged = normaliseCurvePoints(close);
  // Points only 0.00005 apart in x merge into one that keeps the first x and the last y. Left
  // apart, they would make a nearly vertical step.
  ASSERT_EQ(merged.count, 2u);
  EXPECT_EQ(merged.points[1][0], 0.30000f);
  EXPECT_EQ(merged.points[1][1], 0.9f);

  ToneCurve single;
  single.count = 1.0f;
  // One point defines no curve, so normalising drops it, and evaluating an empty set returns the
  // input unchanged.
  EXPECT_EQ(normaliseCurvePoints(single).count, 0u);
  EXPECT_EQ(evaluateToneCurve(normaliseCurvePoints(single), 0.3f), 0.3f);

  // The table: the inactive curves return x, the active green one its spline.
  const std::array<float, 1024> table = buildToneCurveTable({identity, {}, lifted, {}});
  // The table has 256 entries of four floats in the order master, red, green, blue, so the index
  // is 4 * entry + channel. Entry 51 stands for x = 51 / 255 = 0.2.
  EXPECT_EQ(table[4 * 255 + 0], 1.0f);
  EXPECT_FLOAT_EQ(table[4 * 51 + 1], 0.2f);
  EXPECT_NEAR(table[4 * 128 + 2], 0.60f, 0.01f);
}

TEST(PostParameters, ActiveCurvesFillTheTable) {
  LightingSettings s;
  s.curveMasterCount = 3.0f;
  s.curveMasterX1 = 1.0f;
  s.curveMasterY1 = 1.0f;
  s.curveMasterX2 = 0.5f;
  s.curveMasterY2 = 0.6f;
  const PostParameters p = build(s);
  EXPECT_EQ(at(p, 0), 128.0f);
  // The table starts at byte 288 with 16 bytes per entry, and the master curve comes first in
  // each.
  EXPECT_NEAR(at(p, 288 + 16 * 128), 0.60f, 0.01f);
  EXPECT_FLOAT_EQ(at(p, 288 + 16 * 128 + 4), 128.0f / 255.0f);  // red stays x
  EXPECT_EQ(at(p, 288 + 16 * 255 + 12), 1.0f);
}

}  // namespace

}  // namespace post_parameters_test
