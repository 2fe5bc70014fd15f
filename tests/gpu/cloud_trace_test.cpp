// The cloud layer in the path-tracing kernel: the backdrop that camera rays and delta-only paths see
// where they leave the scene, the environment map every other path keeps, and the sun that the
// clouds dim on the floor.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "documents/lighting_settings.h"
#include "platform/half_float.h"
#include "renderer/cloud_layer.h"
#include "renderer/daylight_sky.h"
#include "renderer/environment_map.h"
#include "renderer/post_constants.h"
#include "renderer/sky_bake.h"
#include "renderer/sky_parameters.h"
#include "trace_rig.h"

namespace cloud_trace_test {

using namespace trace_test;
namespace lighting = kernels::lighting;

namespace {

constexpr double kPi = std::numbers::pi;
constexpr std::uint32_t kGlass = 1u << 28;

// A shared-exponent word: mantissas 0..511 and the biased exponent.
std::uint32_t sharedWord(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t exponent) {
  return r | g << 9 | b << 18 | exponent << 27;
}
double sharedValue(std::uint32_t word, int k) {
  return std::ldexp(static_cast<double>((word >> (9 * k)) & 511u), static_cast<int>(word >> 27) - 24);
}

// A backdrop of width w where every texel is one value.
std::vector<std::uint32_t> flatBackdrop(std::uint32_t w, std::uint32_t word) {
  return std::vector<std::uint32_t>(std::size_t{w} * (w / 4 + 2), word);
}

// The floor point of a pixel of topView.
std::array<double, 2> floorPointOf(const Rig& rig, std::size_t pixel, float width) {
  return floorPoint(rig, static_cast<std::uint32_t>(pixel % rig.width), static_cast<std::uint32_t>(pixel / rig.width), width);
}

}  // namespace

// Looking up from the ground, each pixel shows the backdrop texel of its direction (the map's azimuth
// convention and rotation, nearest texel); with the state's bit 0 clear the same pixels show the map.
TEST(CloudTraceTest, ACameraLookingUpShowsTheBackdropTexelsOfItsPixelsDirections) {
  constexpr std::uint32_t kW = 64, kH = kW / 4 + 2;
  Rig rig(40, 40);
  rig.meshes = {quad({-10, -10, -1}, {20, 0, 0}, {0, 20, 0}, 0xffffffffu)};  // under the camera, out of view
  lookAt(rig.frame, {0, 0, 0}, {0, 0, 1}, 110.0f, rig.width, rig.height);
  rig.environment = uniformEnvironment(0.3f, 0.3f, 0.3f);
  rig.cloudBackdropWidth = kW;
  for (std::uint32_t row = 0; row < kH; ++row) {
    for (std::uint32_t column = 0; column < kW; ++column) {
      rig.cloudBackdrop.push_back(sharedWord(4 * column + 1, 16 * row + 3, 100, 20));
    }
  }
  constexpr float kRotation = 40.0f;
  setLighting(rig.lighting, lighting::environmentRotation, kRotation);
  setLighting(rig.lighting, lighting::kCloudState, 1.0f);
  const std::vector<Float4> image = rig.render(1);

  const double tanHalf = rig.frame.tanHalfFov, aspect = rig.frame.aspect;
  std::size_t checked = 0;
  for (std::size_t i = 0; i < image.size(); ++i) {
    const double px = (i % rig.width + 0.5) / rig.width * 2 - 1, py = (i / rig.width + 0.5) / rig.height * 2 - 1;
    std::array<double, 3> d{};
    for (int k = 0; k < 3; ++k) {
      d[k] = rig.frame.forward[k] + (rig.frame.right[k] * px - rig.frame.up[k] * py / aspect) * tanHalf;
    }
    const double norm = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    const double rowAt = std::acos(d[2] / norm) / kPi * (kW / 2);
    double turn = std::atan2(d[1], d[0]) / (2 * kPi) + 0.5 + kRotation / 360.0;
    turn -= std::floor(turn);
    const double columnAt = turn * kW;
    // Pixels whose direction lies on a texel's edge may go either way.
    const auto nearEdge = [](double v) { return std::abs(v - std::round(v)) < 0.02; };
    if (nearEdge(rowAt) || nearEdge(columnAt)) continue;
    const std::uint32_t word = rig.cloudBackdrop[static_cast<std::size_t>(rowAt) * kW + static_cast<std::size_t>(columnAt)];
    for (int k = 0; k < 3; ++k) EXPECT_EQ(image[i][k], static_cast<float>(sharedValue(word, k))) << i << " " << k;
    ++checked;
  }
  EXPECT_GT(checked, image.size() * 9 / 10);

  setLighting(rig.lighting, lighting::kCloudState, 0.0f);
  for (const Float4& pixel : rig.render(1)) EXPECT_EQ(pixel[1], 0.3f);
}

// Paths that followed only delta lobes (a mirror, a glass slab) see the backdrop; a diffuse floor's
// paths keep the environment map, so the floor under a map of 1 converges to its albedo 1 however the
// backdrop differs.
TEST(CloudTraceTest, OnlyDeltaPathsSeeTheBackdropAndTheOthersKeepTheMap) {
  Rig rig(48, 16);
  std::vector<std::uint32_t> mirror = defaultLayer();
  mirror[24] = 1u | 1u << 6;  // reflection on, delta mirror
  rig.layers = defaultLayer();
  rig.layers.insert(rig.layers.end(), mirror.begin(), mirror.end());
  rig.meshes = {quad({-3, -1, 0}, {2, 0, 0}, {0, 2, 0}, 0xffffffffu, 1),  // the mirror, x < -1
                quad({-1, -1, 0.1f}, {2, 0, 0}, {0, 2, 0}, 0xffffffffu, kGlass),  // the glass slab's top
                quad({-1, -1, 0}, {0, 2, 0}, {2, 0, 0}, 0xffffffffu, kGlass),     // and its bottom
                quad({1, -1, 0}, {2, 0, 0}, {0, 2, 0}, 0xffffffffu)};  // white diffuse floor, x > 1
  topView(rig, 6.0f);
  rig.environment = uniformEnvironment(1.0f, 1.0f, 1.0f);
  rig.cloudBackdropWidth = 32;
  rig.cloudBackdrop = flatBackdrop(32, sharedWord(256, 256, 256, 14));  // 0.25 everywhere
  setLighting(rig.lighting, lighting::kCloudState, 1.0f);
  const std::vector<Float4> image = rig.render(16);
  const auto region = [&](double from, double to) {
    return channelStats(image, 1, [&](std::size_t i) {
      const double x = floorPointOf(rig, i, 6.0f)[0];
      return x > from + 0.1 && x < to - 0.1;
    });
  };
  const Stats mirrored = region(-3, -1), glass = region(-1, 1), diffuse = region(1, 3);
  ASSERT_GT(mirrored.n, 50u);
  EXPECT_NEAR(mirrored.mean, 0.25, 1e-6);
  EXPECT_NEAR(mirrored.error, 0.0, 1e-6);
  EXPECT_NEAR(glass.mean, 0.25, 1e-5);  // reflected or passed through, every sample escapes by delta lobes
  EXPECT_NEAR(diffuse.mean, 1.0, std::max(4.0 * diffuse.error, 0.01)) << "error " << diffuse.error;

  // Without the state's bit 0 the mirror shows the map.
  setLighting(rig.lighting, lighting::kCloudState, 0.0f);
  const std::vector<Float4> plain = rig.render(1);
  EXPECT_NEAR(channelStats(plain, 1, [&](std::size_t i) { return floorPointOf(rig, i, 6.0f)[0] < -1.1; }).mean, 1.0, 1e-6);
}

// With clouds over the sun, the floor's direct sun (the sunlit floor minus the floor in the shadow of a
// plate held high, which hides next to nothing of the sky) is the clear sky's value times the clouds'
// transmittance at the sun. The sky of each case is its own baked environment.
TEST(CloudTraceTest, CloudsOverTheSunDimTheFloorsDirectSunByTheirTransmittance) {
  LightingSettings clear;
  clear.skyMode = 1;
  clear.sunIntensity = 1.0f;
  clear.sunAzimuth = 0.0f;  // the sun in +X, 45 degrees up: the plate's shadow lies 18 units along -X
  clear.sunElevation = 45.0f;
  LightingSettings cloudy = clear;
  cloudy.cloudsEnabled = 1.0f;
  cloudy.cloudCoverage = 0.5f;
  cloudy.cloudDensity = 0.05f;  // about half the sun comes through
  cloudy.cloudShadows = 1.0f;
  const CloudLayer layer = cloudLayerParameters(makeSkyParameters(cloudy, 1));
  const double transmittance = cloudTransmittance(layer, cloudSunDirection(0.0, 45.0), cloudy.skyTurbidity);
  ASSERT_GT(transmittance, 0.15);
  ASSERT_LT(transmittance, 0.85);

  constexpr float kWidth = 6.0f, kCentre = -3.0f;  // the view: x from -6 to 0, y from -3 to 3
  const auto directSun = [&](const LightingSettings& s) {
    Rig rig(32, 32);
    rig.meshes = {quad({-30, -30, 0}, {60, 0, 0}, {0, 60, 0}, 0xffffffffu),
                  quad({13.5f, -1.5f, 18}, {3, 0, 0}, {0, 3, 0}, 0xff000000u)};  // black, above the camera
    const SkyParameters p = makeSkyParameters(s, 1);
    rig.environment = p.cloudsOn ? bakeSkyWithClouds(p, DaylightSky(p), nullptr) : bakeSky(p);
    rig.alias = buildCloudAliasTable(rig.environment);
    const PostConstants post = fillPostConstants(s, 0, 1, false);
    std::memcpy(static_cast<void*>(&rig.lighting), &post, sizeof(post));
    topView(rig, kWidth);
    rig.frame.eye[0] = kCentre;
    const std::vector<Float4> image = rig.render(128);
    // The shadow's core (under the eye), and the floor well away from it.
    const auto region = [&](bool inShadow) {
      return channelStats(image, 1, [&](std::size_t i) {
        const std::array<double, 2> q = floorPointOf(rig, i, kWidth);
        const double x = std::abs(q[0]), y = std::abs(q[1]);
        return inShadow ? x < 1.2 && y < 1.2 : x > 1.8 || y > 1.8;
      });
    };
    const Stats lit = region(false), shadow = region(true);
    EXPECT_GT(shadow.n, 100u);
    return lit.mean - shadow.mean;
  };
  const double open = directSun(clear);
  const double dimmed = directSun(cloudy);
  EXPECT_GT(open, 0.5);
  EXPECT_NEAR(dimmed, open * transmittance, 0.03 * open * transmittance) << "T " << transmittance;
}

// With the cloud state's bit 1 the floor's direct sun follows the cloud shadow map where each floor
// point's sun ray meets the cloud base: a map dark (0.25) on one side of a line and clear on the other
// splits a sunlit floor at the line's image on the floor, in the ratio of the map's values; the line
// moves with the sun's slant; without the bit the map is not read.
TEST(CloudTraceTest, TheFloorsDirectSunFollowsTheCloudShadowMap) {
  constexpr std::uint32_t kMap = 64;
  constexpr float kExtent = 40.0f, kBase = 1000.0f;
  std::vector<std::uint16_t> map(kMap * kMap);
  for (std::uint32_t y = 0; y < kMap; ++y) {
    for (std::uint32_t x = 0; x < kMap; ++x) map[y * kMap + x] = platform::floatToHalf(x < kMap / 2 ? 0.25f : 1.0f);
  }
  // The sun's slant moves the line on the floor by base x cot(elevation) along the sun's azimuth.
  struct Case {
    float elevation, originX;
  };
  for (const Case c : {Case{90.0f, 0.0f}, Case{60.0f, static_cast<float>(kBase / std::tan(60.0 * kPi / 180.0))}}) {
    Rig rig(32, 32);
    rig.meshes = {quad({-30, -30, 0}, {60, 0, 0}, {0, 60, 0}, 0xffffffffu)};
    topView(rig, 6.0f);
    rig.cloudShadow = map;
    rig.cloudShadowWidth = kMap;
    setLighting(rig.lighting, lighting::sunIntensity, 1.0f);
    setLighting(rig.lighting, lighting::sunAzimuth, 0.0f);
    setLighting(rig.lighting, lighting::sunElevation, c.elevation);
    setLighting(rig.lighting, lighting::kCloudShadow, c.originX);
    setLighting(rig.lighting, lighting::kCloudShadow + 4, 0.0f);
    setLighting(rig.lighting, lighting::kCloudShadow + 8, 1.0f / kExtent);
    setLighting(rig.lighting, lighting::kCloudShadow + 12, kBase);
    setLighting(rig.lighting, lighting::kCloudState, 2.0f);
    const std::vector<Float4> image = rig.render(16);
    const auto side = [&](bool dark) {
      return channelStats(image, 1, [&](std::size_t i) {
        const double x = floorPointOf(rig, i, 6.0f)[0];
        return dark ? x < -0.5 : x > 0.5;
      });
    };
    const Stats dark = side(true), lit = side(false);
    ASSERT_GT(dark.n, 100u);
    EXPECT_GT(lit.mean, 0.05);
    EXPECT_NEAR(dark.mean / lit.mean, 0.25, 0.01) << c.elevation;

    setLighting(rig.lighting, lighting::kCloudState, 0.0f);
    const std::vector<Float4> plain = rig.render(16);
    const double ratio = channelStats(plain, 1, [&](std::size_t i) { return floorPointOf(rig, i, 6.0f)[0] < -0.5; }).mean /
                         channelStats(plain, 1, [&](std::size_t i) { return floorPointOf(rig, i, 6.0f)[0] > 0.5; }).mean;
    EXPECT_NEAR(ratio, 1.0, 0.01) << c.elevation;
  }
}

}  // namespace cloud_trace_test
