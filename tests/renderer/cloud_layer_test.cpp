// The cloud layer model: the noise octaves, a clear layer, and the sun's transmittance.

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "renderer/cloud_layer.h"
#include "renderer/daylight_sky.h"
#include "renderer/sky_parameters.h"

namespace cloud_layer_test {

namespace {

SkyParameters cloudySky(float coverage, float density) {
  SkyParameters p;
  p.mode = 1;
  p.cloudsOn = true;
  p.cloudCoverage = coverage;
  p.cloudDensity = density;
  p.sunElevation = 40.0f;
  p.sunAzimuth = 120.0f;
  return p;
}

}  // namespace

TEST(CloudLayer, AFractionalOctaveCountWeightsTheLastOctaveByItsFraction) {
  // From the sums of 1, 2 and 3 whole octaves recover each octave's noise, then 2.5 octaves must be
  // the sum weighted 1, 0.5 and 0.125 over the total weight.
  const std::uint32_t seed = 777u;
  int checked = 0;
  for (double x = 0.13; x < 6.0; x += 0.71) {
    const double y = 2.9 - 0.37 * x;
    const double f1 = fbm2(x, y, 1.0, seed);
    const double f2 = fbm2(x, y, 2.0, seed);
    const double f3 = fbm2(x, y, 3.0, seed);
    if (f1 <= 0.0 || f1 >= 1.0 || f2 <= 0.0 || f2 >= 1.0 || f3 <= 0.0 || f3 >= 1.0) continue;
    const double n0 = (f1 - 0.5) / 0.5;
    const double n1 = ((f2 - 0.5) / 0.5 * 1.5 - n0) / 0.5;
    const double n2 = ((f3 - 0.5) / 0.5 * 1.75 - n0 - 0.5 * n1) / 0.25;
    EXPECT_NEAR(n0, gradientNoise2(x, y, seed), 1e-12);
    const double expected = (n0 + 0.5 * n1 + 0.125 * n2) / 1.625 * 0.5 + 0.5;
    EXPECT_NEAR(fbm2(x, y, 2.5, seed), expected, 1e-12) << x;
    ++checked;
  }
  EXPECT_GT(checked, 4);
  // Fewer than one octave counts as one.
  EXPECT_EQ(fbm2(0.3, 0.4, 0.2, seed), fbm2(0.3, 0.4, 1.0, seed));
}

TEST(CloudLayer, NoiseIsBoundedAndVariesWithTheSeed) {
  double lo = 1.0;
  double hi = -1.0;
  int differ = 0;
  for (int i = 0; i < 400; ++i) {
    const double x = -50.0 + i * 0.377;
    const double y = 13.0 - i * 0.219;
    const double n = gradientNoise2(x, y, 5u);
    const double m = gradientNoise3(x, y, 0.5 * x - y, 5u);
    lo = std::min({lo, n, m});
    hi = std::max({hi, n, m});
    if (gradientNoise2(x, y, 6u) != n) ++differ;
  }
  EXPECT_GE(lo, -1.5);
  EXPECT_LE(hi, 1.5);
  EXPECT_LT(lo, -0.2);
  EXPECT_GT(hi, 0.2);
  EXPECT_GT(differ, 300);
  // Zero at the lattice points.
  EXPECT_EQ(gradientNoise2(3.0, -7.0, 9u), 0.0);
  EXPECT_EQ(gradientNoise3(3.0, -7.0, 2.0, 9u), 0.0);
}

TEST(CloudLayer, AClearLayerLeavesTheSkyAndTheSunAlone) {
  for (const float density : {0.0f, 0.5f}) {
    SkyParameters p = cloudySky(density == 0.0f ? 0.6f : 0.0f, density);
    p.cloudCirrus = 0.0f;
    const DaylightSky sky(p);
    const CloudLighting lighting = cloudLighting(p, sky);
    EXPECT_EQ(lighting.sunTransmittance, 1.0);
    const std::array<std::array<double, 3>, 4> directions{{{0.0, 0.0, 1.0},
                                                           {0.6, 0.0, 0.8},
                                                           {0.0, -0.999, 0.0447},
                                                           {0.3, 0.4, -0.866}}};
    for (const auto& d : directions) {
      EXPECT_EQ(cloudTransmittance(lighting.layer, d, 3.0), 1.0);
      float texel[4] = {0.123456f, 1.5e-3f, 7.25f, 1.0f};
      const float before[4] = {texel[0], texel[1], texel[2], texel[3]};
      cloudComposite(lighting, d, 0.01, 0.37, texel, 1.5);
      for (int c = 0; c < 4; ++c) EXPECT_EQ(texel[c], before[c]) << c;
    }
  }
}

TEST(CloudLayer, TransmittanceTowardTheZenithFallsAsDensityRises) {
  const std::array<double, 3> zenith{0.0, 0.0, 1.0};
  double previous = cloudTransmittance(cloudLayerParameters(cloudySky(1.0f, 0.0f)), zenith, 2.5);
  EXPECT_EQ(previous, 1.0);
  for (const float density : {0.05f, 0.2f, 0.5f, 1.0f, 2.0f, 4.0f}) {
    const double t = cloudTransmittance(cloudLayerParameters(cloudySky(1.0f, density)), zenith, 2.5);
    EXPECT_LT(t, previous) << density;
    EXPECT_GE(t, 0.0);
    previous = t;
  }
  EXPECT_LT(previous, 0.05);  // a dense overcast slab all but blocks the sun
  // Below the horizon nothing is in the way.
  EXPECT_EQ(cloudTransmittance(cloudLayerParameters(cloudySky(1.0f, 4.0f)), {0.0, 1.0, -0.1}, 2.5), 1.0);
}

TEST(CloudLayer, CloudsOverTheSunDimTheGroundAndLightTheSky) {
  SkyParameters clear = cloudySky(0.0f, 1.0f);
  SkyParameters overcast = cloudySky(1.0f, 2.0f);
  const DaylightSky clearSky(clear);
  const DaylightSky overcastSky(overcast);
  const CloudLighting a = cloudLighting(clear, clearSky);
  const CloudLighting b = cloudLighting(overcast, overcastSky);
  EXPECT_LT(b.sunTransmittance, 0.5);
  EXPECT_EQ(b.sunTransmittance,
            cloudTransmittance(b.layer, cloudSunDirection(overcast.sunAzimuth, overcast.sunElevation), 2.5));
  for (int c = 0; c < 3; ++c) {
    EXPECT_LT(b.ground[c], a.ground[c]);
    // The ground term: the sun through the clouds plus 0.6 of the sky's irradiance.
    const double e = a.ambient[c] * 3.14159265358979;
    EXPECT_NEAR(a.ground[c], (a.sunHeight * a.sunEffective[c] + 0.6 * e) * clear.groundAlbedo / 3.14159265358979,
                1e-9 * a.ground[c]);
  }
  // Looking up through the overcast slab shows cloud, not the blue sky: greyer than the clear zenith.
  float sky[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  const std::array<float, 3> l = overcastSky.radiance(0.0, 0.0, 1.0);
  std::copy(l.begin(), l.end(), sky);
  float cloud[4] = {sky[0], sky[1], sky[2], 1.0f};
  cloudComposite(b, {0.0, 0.0, 1.0}, 0.003, 0.5, cloud, 1.0);
  EXPECT_GT(cloud[0] / cloud[2], sky[0] / sky[2]);
}

}  // namespace cloud_layer_test
