// The glare point-spread function: the aperture polygon and its obstacles, the transforms, the
// normalised pattern and its pyramid, and the packed record.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <numeric>
#include <stdexcept>
#include <string>

#include "renderer/glare_psf.h"

namespace glare_psf_test {

namespace {

// The 0.0 start value makes accumulate add in double; a 0.0f start would round at each of the
// million or so additions over a mask.
double sum(const std::vector<float>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

TEST(GlarePsf, ApertureIsTheRegularPolygonInscribedInRadius256) {
  struct Case {
    std::int32_t blades, sides;
  };
  // The last two cases pin the clamp on the blade count: 2 blades give a triangle and 40 give 16
  // sides.
  for (const Case c : {Case{3, 3}, Case{6, 6}, Case{16, 16}, Case{2, 3}, Case{40, 16}}) {
    SCOPED_TRACE(c.blades);
    GlarePsfParams params;
    params.blades = c.blades;
    const std::vector<float> mask = buildApertureMask(params);
    ASSERT_EQ(mask.size(), 1024u * 1024u);
    // A regular n-gon of circumradius R covers n/2 * R^2 * sin(2 pi / n): for six sides, 3 * 65536
    // * 0.866, about 170268 texels. The 1% tolerance leaves room for how edge texels are counted.
    const double area = 0.5 * c.sides * 256.0 * 256.0 * std::sin(2.0 * std::numbers::pi / c.sides);
    EXPECT_NEAR(sum(mask) / area, 1.0, 0.01);
    // Open at the centre; one flat edge faces +x at the apothem.
    EXPECT_EQ(mask[512 * 1024 + 512], 1.0f);
    const double apothem = 256.0 * std::cos(std::numbers::pi / c.sides);
    // Three texels either side of the edge keep the check clear of any partly covered texel. For a
    // triangle the apothem is 128, so columns 637 and 643 are read.
    const int inside = 512 + static_cast<int>(apothem) - 3, outside = 512 + static_cast<int>(apothem) + 3;
    EXPECT_EQ(mask[511 * 1024 + inside], 1.0f);
    EXPECT_EQ(mask[511 * 1024 + outside], 0.0f);
  }
}

TEST(GlarePsf, ObstaclesAreDeterministicAndOnlyBlockLight) {
  GlarePsfParams open;
  const double openSum = sum(buildApertureMask(open));
  for (std::int32_t kind : {1, 2, 3}) {
    SCOPED_TRACE(kind);
    GlarePsfParams params;
    params.obstacleKind = kind;
    const std::vector<float> first = buildApertureMask(params);
    // Exact equality, so any randomness in placing obstacles must repeat from the same parameters.
    EXPECT_EQ(first, buildApertureMask(params));
    const double blocked = sum(first);
    EXPECT_LT(blocked, openSum * 0.999);
    EXPECT_GT(blocked, openSum * 0.5);
  }
  // An unknown kind and an image kind without an image leave the aperture open.
  for (std::int32_t kind : {4, 9}) {
    GlarePsfParams params;
    params.obstacleKind = kind;
    EXPECT_EQ(sum(buildApertureMask(params)), openSum);
  }
}

TEST(GlarePsf, ImageObstacleBlocksWhereItIsDarkAndABlackImageBlocksEverything) {
  GlarePsfParams params;
  params.obstacleKind = 4;
  params.imageWidth = 2;
  params.imageHeight = 1;
  // Four values per pixel, so a 2 by 1 image needs eight.
  params.imagePixels = {0, 0, 0, 1, 1, 1, 1, 1};  // black on the left, white on the right
  const std::vector<float> mask = buildApertureMask(params);
  // Columns 300 and 700 lie on either side of the centre column 512, one under each image pixel.
  EXPECT_EQ(mask[512 * 1024 + 300], 0.0f);
  EXPECT_EQ(mask[512 * 1024 + 700], 1.0f);

  params.imagePixels = {0, 0, 0, 1, 0, 0, 0, 1};
  try {
    buildGlarePsf(params);
    FAIL() << "a blocked aperture gave a pattern";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "The glare aperture is fully blocked");
  }
  // The input must be a full 1024 by 1024 mask; 16 values are refused.
  EXPECT_THROW(apertureDiffraction(std::vector<float>(16, 1.0f)), std::runtime_error);
}

TEST(GlarePsf, TransformsInvertAndTheImpulseIsFlat) {
  std::vector<std::complex<float>> values(8 * 4);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = {static_cast<float>(i % 5), static_cast<float>(i % 3)};
  const auto original = values;
  fft2d(values, 8, 4, false);
  fft2d(values, 8, 4, true);
  // Neither direction scales its result, so a round trip multiplies by the element count, 8 * 4 =
  // 32.
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(std::abs(values[i] / 32.0f - original[i]), 0.0f, 1e-5f);

  std::vector<std::complex<float>> impulse(16);
  impulse[0] = 1.0f;
  fft1d(impulse.data(), 16, 1, false);
  for (const auto& v : impulse) EXPECT_NEAR(std::abs(v - std::complex<float>(1.0f, 0.0f)), 0.0f, 1e-6f);
  // The 32 values do not match a 4 by 4 grid.
  EXPECT_THROW(fft2d(values, 4, 4, false), std::runtime_error);
}

TEST(GlarePsf, PatternSumsToOneCentredAndPacksIntoTheRecord) {
  GlarePsfParams params;
  const std::vector<float> pattern = apertureDiffraction(buildApertureMask(params));
  EXPECT_NEAR(sum(pattern), 1.0, 1e-4);
  // The zero frequency is the brightest value and lies at (512, 512).
  const auto peak = std::max_element(pattern.begin(), pattern.end()) - pattern.begin();
  EXPECT_EQ(peak, 512 * 1024 + 512);

  const std::vector<std::vector<float>> pyramid = buildPsfPyramid(pattern);
  // Sides run 1024, 512, 256, 128, 64, 32, which add up to the 1397760 texels expected in the
  // record below.
  ASSERT_EQ(pyramid.size(), 6u);
  for (std::size_t level = 1; level < pyramid.size(); ++level) {
    EXPECT_EQ(pyramid[level].size(), pyramid[level - 1].size() / 4);
    // Each level averages the one before, keeping the mean, so a quarter of the texels gives a
    // quarter of the sum.
    EXPECT_NEAR(sum(pyramid[level]), sum(pyramid[level - 1]) / 4, 1e-6);
  }

  const std::vector<float> record = packSpectralPsf(pyramid);
  ASSERT_EQ(record.size(), 84u + 1397760u);
  EXPECT_EQ(record[0], 1024.0f);
  EXPECT_EQ(record[1], 6.0f);
  EXPECT_EQ(record[2], 16.0f);
  EXPECT_EQ(record[3], 0.0f);
  // Entries sit four floats apart from index 4, and hold 550 nm over the wavelength. The 16
  // samples run from 400 to 700 nm in steps of 20.
  EXPECT_FLOAT_EQ(record[4], 550.0f / 400.0f);
  EXPECT_FLOAT_EQ(record[4 + 4 * 15], 550.0f / 700.0f);
  // Level 0 starts right after the 84 leading floats and is stored unscaled.
  EXPECT_EQ(record[84 + 512 * 1024 + 512], pattern[512 * 1024 + 512]);
  EXPECT_EQ(record, buildGlarePsf(params));
}

TEST(GlarePsf, SpectralWeightsAreNormalisedAndFollowTheEye) {
  const GlareSpectralWeights w = glareSpectralWeights();
  for (const auto* table : {&w.red, &w.green, &w.blue, &w.luminance}) {
    EXPECT_NEAR(std::accumulate(table->begin(), table->end(), 0.0), 1.0, 1e-6);
    for (float v : *table) EXPECT_GE(v, 0.0f);
  }
  // Blue peaks at short wavelengths, red at long ones, luminance at 560 nm (index 8).
  EXPECT_LT(std::max_element(w.blue.begin(), w.blue.end()) - w.blue.begin(), 4);
  // An index above 9 means 600 nm or longer, as sample i lies at 400 + 20 * i nm.
  EXPECT_GT(std::max_element(w.red.begin(), w.red.end()) - w.red.begin(), 9);
  EXPECT_EQ(std::max_element(w.luminance.begin(), w.luminance.end()) - w.luminance.begin(), 8);
}

}  // namespace

}  // namespace glare_psf_test
