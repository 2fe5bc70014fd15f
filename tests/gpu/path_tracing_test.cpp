// The path-tracing kernel on small scenes, checked by what the image must show: a white furnace, the
// energy of a rough conductor with the scene's GGX table or the compiled-in one, the Fresnel
// transmission of a glass slab, noise that falls with the samples, panorama rays, the pick result,
// bands and the displayed pixel, and the moving instance seen and shadowing from its own structure.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

#include "kernels/kernel_registry.h"
#include "kernels/trace_constants.h"
#include "kernels/tone_map.h"
#include "platform/cpu_features.h"
#include "renderer/ggx_energy.h"
#include "trace_rig.h"

namespace path_tracing_test {

using namespace trace_test;
namespace lighting = kernels::lighting;

namespace {

constexpr std::uint32_t kNoHit = 0xffffffffu;
constexpr std::uint32_t kMetal = 1u << 29, kGlass = 1u << 28;

std::uint32_t hitInstance(const Float4& second) {
  std::uint32_t id;
  std::memcpy(&id, &second[2], 4);
  return id;
}

// A unit sphere at the origin seen from 4 units away, filling the middle of the image.
void sphereScene(Rig& rig, std::uint32_t colour, std::uint32_t faceWord) {
  rig.meshes = {sphere(0, 0, 0, 1, colour, faceWord)};
  lookAt(rig.frame, {0, -4, 0}, {0, 0, 0}, 40.0f, rig.width, rig.height);
}

std::vector<std::uint16_t> ggxTable() {
  return readGgxEnergyTable(std::filesystem::path(HALVANE_BINARY_DIR) / "bin" / "ggx-energy.bin");
}

Stats sphereStats(Rig& rig, const std::vector<Float4>& image, int channel = 1) {
  const std::vector<Float4> second = rig.second();
  return channelStats(image, channel, [&](std::size_t i) { return hitInstance(second[i]) != kNoHit; });
}

}  // namespace

TEST(PathTracingTest, AWhiteDiffuseSphereVanishesInAUniformEnvironment) {
  Rig rig(32, 32);
  sphereScene(rig, 0xffffffffu, 0);
  rig.environment = uniformEnvironment(0.5f, 0.5f, 0.5f);
  const std::vector<Float4> image = rig.render(16);
  const Stats sphere = sphereStats(rig, image);
  ASSERT_GT(sphere.n, 200u);
  EXPECT_NEAR(sphere.mean, 0.5, std::max(4.0 * sphere.error, 0.002)) << "error " << sphere.error;
  const std::vector<Float4> second = rig.second();
  const Stats background = channelStats(image, 1, [&](std::size_t i) { return hitInstance(second[i]) == kNoHit; });
  EXPECT_NEAR(background.mean, 0.5, 1e-5);

  // Filmic off, exposure 0: the displayed pixel is the sRGB encode of 0.5 (188).
  const std::vector<std::uint8_t> shown = rig.output();
  double sum = 0;
  for (std::size_t i = 0; i < shown.size(); i += 4) sum += shown[i + 1];
  EXPECT_NEAR(sum / (shown.size() / 4), 188.0, 2.0);
}

// A white metal sphere under a uniform environment returns all of it at every roughness: with the
// scene's table, and with the 1 x 1 default texel bound (the kernels' compiled-in table).
TEST(PathTracingTest, ARoughWhiteConductorKeepsItsEnergyWithTheSceneTableOrTheCompiledInOne) {
  for (const float roughness : {0.3f, 0.6f, 1.0f}) {
    for (const bool withTable : {true, false}) {
      SCOPED_TRACE(std::string(withTable ? "the scene's table" : "default texel") + ", roughness " +
                   std::to_string(roughness));
      Rig rig(32, 32);
      sphereScene(rig, 0xffffffffu, kMetal | 1u);
      rig.layers = defaultLayer();
      const std::vector<std::uint32_t> layer = defaultLayer();
      rig.layers.insert(rig.layers.end(), layer.begin(), layer.end());
      rig.textureTable = {{0, 0, 0, 0}, {0, 0, 0, roughness}};
      rig.environment = uniformEnvironment(1.0f, 1.0f, 1.0f);
      if (withTable) rig.ggxTable = ggxTable();
      const Stats sphere = sphereStats(rig, rig.render(16));
      ASSERT_GT(sphere.n, 200u);
      EXPECT_GE(sphere.mean, 0.95);
      EXPECT_NEAR(sphere.mean, 1.0, std::max(0.03, 4.0 * sphere.error));
    }
  }
}

// The trace kernel built for x86-64-v3 draws what the plain build draws: the same paths (the same
// random numbers, the same decisions but where a fused multiply-add rounds a test the other way), so
// nearly every pixel agrees to float rounding and the image's means agree closely. A rough grey metal
// sphere on a diffuse floor under a uniform environment: glossy and diffuse bounces, GGX sampling.
TEST(PathTracingTest, BothBuildsOfTheTraceKernelDrawTheSameImage) {
  const kernels::KernelFunction newer = kernels::traceKernelBuild(true);
  if (!newer || !platform::processorHasX86_64V3()) GTEST_SKIP() << "no x86-64-v3 build or processor";
  const kernels::KernelInfo registered = *kernels::findKernel("ray");
  const auto draw = [&](kernels::KernelFunction build) {
    kernels::KernelInfo ray = registered;
    ray.function = build;
    kernels::registerKernel(ray);
    Rig rig(32, 32);
    rig.meshes = {sphere(0, 0, 0, 1, colourWord(0.8f, 0.8f, 0.8f), kMetal | 1u),
                  quad({-3, -3, -1}, {6, 0, 0}, {0, 6, 0}, colourWord(0.6f, 0.4f, 0.3f), 0)};
    rig.layers = defaultLayer();
    rig.textureTable = {{0, 0, 0, 0}, {0, 0, 0, 0.5f}};
    rig.ggxTable = ggxTable();
    rig.environment = uniformEnvironment(1.0f, 0.9f, 0.8f);
    lookAt(rig.frame, {0, -4, 1}, {0, 0, 0}, 40.0f, rig.width, rig.height);
    std::vector<Float4> image = rig.render(8);
    kernels::registerKernel(registered);
    return image;
  };
  const std::vector<Float4> plain = draw(kernels::traceKernelBuild(false)), v3 = draw(newer);
  ASSERT_EQ(plain.size(), v3.size());
  for (int channel = 0; channel < 3; ++channel) {
    SCOPED_TRACE(channel);
    const Stats a = channelStats(plain, channel, [](std::size_t) { return true; });
    const Stats b = channelStats(v3, channel, [](std::size_t) { return true; });
    std::size_t agreeing = 0;
    for (std::size_t i = 0; i < plain.size(); ++i) {
      const float x = plain[i][channel], y = v3[i][channel];
      if (std::fabs(x - y) <= 1e-4f * std::max(1.0f, std::fabs(x))) ++agreeing;
    }
    EXPECT_GT(a.mean, 0.1);
    EXPECT_NEAR(b.mean, a.mean, 0.005 * a.mean);
    EXPECT_GE(agreeing, plain.size() * 9 / 10) << "pixels that agree to rounding";
  }
}

TEST(PathTracingTest, AGlassSlabTransmitsWhatTheFresnelOfItsIorLetsThrough) {
  struct Case {
    float ior;
    double expected;  // (1 - R) / (1 + R) at normal incidence, internal reflections included
  };
  for (const Case c : {Case{1.5f, 0.96 / 1.04}, Case{2.4f, (1.0 - 0.169550173) / (1.0 + 0.169550173)}}) {
    SCOPED_TRACE(c.ior);
    Rig rig(16, 16);
    // The slab between y = 0 and y = 0.5, an emitter of radiance 1 behind it, black elsewhere.
    rig.meshes = {quad({-2, 0, -2}, {4, 0, 0}, {0, 0, 4}, 0xffffffffu, kGlass | 1u),
                  quad({-2, 0.5f, -2}, {0, 0, 4}, {4, 0, 0}, 0xffffffffu, kGlass | 1u),
                  quad({-3, 2, -3}, {6, 0, 0}, {0, 0, 6}, 0xff000000u, 2u)};
    rig.layers = defaultLayer();
    std::vector<std::uint32_t> glass = defaultLayer(), emitter = defaultLayer();
    setWord(glass, 0, c.ior);
    for (int w : {4, 5, 6}) setWord(emitter, w, 1.0f);
    emitter[7] = 1;
    rig.layers.insert(rig.layers.end(), glass.begin(), glass.end());
    rig.layers.insert(rig.layers.end(), emitter.begin(), emitter.end());
    lookAt(rig.frame, {0, -5, 0}, {0, 0, 0}, 40.0f, rig.width, rig.height);
    setLighting(rig.lighting, lighting::cameraProjection, 1.0f);  // orthographic
    setLighting(rig.lighting, lighting::orthoWidth, 2.0f);  // 2 units wide
    const std::vector<Float4> image = rig.render(32);
    const Stats s = channelStats(image, 0, [](std::size_t) { return true; });
    EXPECT_NEAR(s.mean, c.expected, std::max(4.0 * s.error, 0.003)) << "error " << s.error;
  }
}

TEST(PathTracingTest, NoiseFallsAsOneOverTheSquareRootOfTheSamples) {
  Rig rig(32, 32);
  rig.meshes = {sphere(0, 0, 0, 1, colourWord(0.7f, 0.7f, 0.7f), 0, 12, 24),
                quad({-5, -5, -1}, {10, 0, 0}, {0, 10, 0}, colourWord(0.5f, 0.5f, 0.5f))};
  lookAt(rig.frame, {0, -5, 1.5f}, {0, 0, -0.3f}, 50.0f, rig.width, rig.height);
  rig.environment = uniformEnvironment(1.0f, 1.0f, 1.0f);
  auto spread = [&](std::uint32_t samples) {
    rig.frame.jitterIndex = 2 * samples + 1;
    const std::vector<Float4> a = rig.render(samples);
    rig.frame.jitterIndex = 2 * samples + 2;
    const std::vector<Float4> b = rig.render(samples);
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i][1] - b[i][1]) * (a[i][1] - b[i][1]);
    return std::sqrt(sum / a.size());
  };
  const double few = spread(4), many = spread(64);
  ASSERT_GT(many, 0.0);
  EXPECT_GT(few / many, 2.8);  // sqrt(64 / 4) = 4
  EXPECT_LT(few / many, 5.7);
}

TEST(PathTracingTest, PanoramaRaysSeeTheSkyAboveAndTheGroundBelow) {
  Rig rig(32, 16);
  rig.meshes = {quad({0, 0, -1000}, {0.01f, 0, 0}, {0, 0.01f, 0}, 0xffffffffu)};
  rig.environment = uniformEnvironment(0, 0, 1);
  for (std::size_t i = 0; i < environment_map::kTexels / 2; ++i) {
    rig.environment[4 * i] = 1.0f;  // the upper half: red
    rig.environment[4 * i + 2] = 0.0f;
  }
  lookAt(rig.frame, {0, 0, 0}, {1, 0, 0}, 60.0f, rig.width, rig.height);
  setLighting(rig.lighting, lighting::panoramaMode, 1.0f);
  const std::vector<Float4> image = rig.render(1);
  for (std::uint32_t x = 0; x < rig.width; ++x) {
    EXPECT_GT(image[x][0], 0.99f) << x;                                     // top row
    EXPECT_GT(image[(rig.height - 1) * rig.width + x][2], 0.99f) << x;      // bottom row
  }
}

// The displayed pixels of a trace with partial tiles, written into outputs of other sizes and byte
// orders: every pixel inside the output is the one an output of the trace's own size shows (blue and
// red swapped for BGRA), and nothing is written outside it.
TEST(PathTracingTest, TheDisplayedPixelsFitOutputsOfOtherSizesAndByteOrders) {
  auto scene = [](Rig& rig) {
    sphereScene(rig, colourWord(0.8f, 0.3f, 0.1f), 0);
    rig.environment = uniformEnvironment(0.2f, 0.5f, 0.9f);
  };
  Rig reference(20, 12);
  scene(reference);
  reference.render(1);
  const std::vector<std::uint8_t> expected = reference.output();
  struct Case {
    DXGI_FORMAT format;
    std::uint32_t width, height;
  };
  for (const Case& c : {Case{DXGI_FORMAT_B8G8R8A8_UNORM, 20, 12}, Case{DXGI_FORMAT_R8G8B8A8_UNORM, 13, 9},
                        Case{DXGI_FORMAT_B8G8R8A8_UNORM, 7, 5}, Case{DXGI_FORMAT_R8G8B8A8_UNORM, 24, 16}}) {
    SCOPED_TRACE(::testing::Message() << "format " << c.format << " " << c.width << " x " << c.height);
    Rig rig(20, 12);
    scene(rig);
    rig.outputFormat = c.format;
    rig.outputWidth = c.width;
    rig.outputHeight = c.height;
    rig.render(1);
    EXPECT_EQ(rig.gpu.device->GetDeviceRemovedReason(), S_OK);
    const std::vector<std::uint8_t> shown = rig.output();
    ASSERT_EQ(shown.size(), std::size_t{4} * c.width * c.height);
    const bool swapped = c.format == DXGI_FORMAT_B8G8R8A8_UNORM;
    int differing = 0;
    for (std::uint32_t y = 0; y < c.height; ++y) {
      for (std::uint32_t x = 0; x < c.width; ++x) {
        const std::uint8_t* got = &shown[4 * (std::size_t{y} * c.width + x)];
        if (x >= 20 || y >= 12) {
          differing += got[0] != 0 || got[1] != 0 || got[2] != 0 || got[3] != 0;  // never written
          continue;
        }
        const std::uint8_t* want = &expected[4 * (std::size_t{y} * 20 + x)];
        differing += got[0] != want[swapped ? 2 : 0] || got[1] != want[1] || got[2] != want[swapped ? 0 : 2] ||
                     got[3] != want[3];
      }
    }
    EXPECT_EQ(differing, 0);
  }
}

TEST(PathTracingTest, BandsPicksAndThePostPassDecideWhatTheKernelWrites) {
  Rig rig(32, 32);
  sphereScene(rig, 0xffffffffu, 0);
  rig.environment = uniformEnvironment(0.5f, 0.5f, 0.5f);
  rig.frame.pickPixel = 16 + 65536u * 16;
  rig.lighting.optionWord = 1;
  rig.lighting.bandStart = 8u * 65536u;
  rig.lighting.bandEnd = 24u * 65536u + rig.width;
  rig.lighting.featureFlags = kernels::kFeaturePostActive;
  const std::vector<Float4> image = rig.render(1);
  for (std::uint32_t y = 0; y < rig.height; ++y) {
    const bool inside = y >= 8 && y < 24;
    EXPECT_EQ(image[y * rig.width][3], inside ? 1.0f : 0.0f) << y;
  }
  // The pick: the sphere (instance 0) at depth 3 along the pinhole ray.
  const std::vector<Float4> second = rig.second();
  const std::size_t pixels = std::size_t{rig.width} * rig.height;
  EXPECT_EQ(hitInstance({0, 0, second[pixels][0], 0}), 0u);
  EXPECT_NEAR(second[pixels + 1][0], 3.0f, 0.01f);
  // With the post pass on the ray output still shows the graded image (no post pass may follow), here
  // inside the band only.
  const std::vector<std::uint8_t> shown = rig.output();
  for (std::uint32_t y = 0; y < rig.height; ++y) {
    const bool inside = y >= 8 && y < 24;
    EXPECT_EQ(shown[(y * rig.width) * 4 + 3], inside ? 255 : 0) << y;
  }
}

// A banded frame whose band misses the pick pixel answers the pick with one more group that traces
// that pixel alone: the pick record is the whole trace's, and no pixel of the image changes.
TEST(PathTracingTest, APickOnlyPassWritesThePickRecordAndNothingElse) {
  Rig rig(32, 32);
  sphereScene(rig, 0xffffffffu, 0);
  rig.environment = uniformEnvironment(0.5f, 0.5f, 0.5f);
  rig.frame.pickPixel = 16 + 65536u * 16;
  rig.lighting.optionWord = 1;
  rig.lighting.bandStart = 0;
  rig.lighting.bandEnd = 8u * 65536u + rig.width;
  rig.dispatch(1);
  const std::size_t pixels = std::size_t{rig.width} * rig.height;
  const std::vector<Float4> secondBefore = rig.second();
  const std::vector<std::uint8_t> shownBefore = rig.output();
  EXPECT_EQ(secondBefore[pixels + 1][0], 0.0f) << "the band does not reach the pick pixel";

  rig.dispatchTrace(kernels::kPickOnlyPass, 1);
  const std::vector<Float4> second = rig.second();
  EXPECT_EQ(hitInstance({0, 0, second[pixels][0], 0}), 0u);
  EXPECT_NEAR(second[pixels + 1][0], 3.0f, 0.01f);
  for (std::size_t i = 0; i < pixels; ++i) {
    ASSERT_EQ(std::memcmp(&second[i], &secondBefore[i], sizeof(Float4)), 0) << i;
  }
  EXPECT_EQ(rig.output(), shownBefore);
}

TEST(PathTracingTest, TheToneMapScalesByTheExposureAndItsCurvesAreMonotone) {
  kernels::LightingConstants l = defaultLighting();
  const float base = kernels::toneMap(l, {0.1f, 0.1f, 0.1f})[0];
  setLighting(l, lighting::exposure, 1.0f);
  EXPECT_NEAR(kernels::toneMap(l, {0.1f, 0.1f, 0.1f})[0], 2.0f * base, 1e-6f);
  setLighting(l, lighting::filmicEnabled, 1.0f);
  for (const float curve : {0.0f, 1.0f, 2.0f}) {
    SCOPED_TRACE(curve);
    setLighting(l, lighting::tonemapCurve, curve);
    EXPECT_EQ(kernels::toneMap(l, {0, 0, 0})[0], 0.0f);
    float previous = 0.0f;
    for (float v = 0.01f; v < 100.0f; v *= 1.5f) {
      const float mapped = kernels::toneMap(l, {v, v, v})[0];
      EXPECT_GE(mapped, previous) << v;
      EXPECT_LE(mapped, 1.0f);
      previous = mapped;
    }
  }
}

// The moving instance lives in its own top-level structure: a floor that is only there must still
// be seen, lit by the sky, and keep the sky from the ground beneath its edges.
TEST(PathTracingTest, TheMovingInstanceIsSeenAndCastsItsShadow) {
  const auto render = [](std::array<float, 12> floorPlace, std::vector<Float4>& firstHits) {
    Rig rig(32, 32);
    rig.meshes = {quad({-2, -2, 0}, {4, 0, 0}, {0, 4, 0}, 0xffffffffu),    // the floor, moving
                  quad({-2.5f, -2.5f, -1}, {5, 0, 0}, {0, 5, 0}, 0xffffffffu)};  // the ground just below
    rig.instances = {{floorPlace, 0}, {Instance{}.transform, 1}};
    rig.moving = {0};
    rig.lighting = defaultLighting(1.0f);  // direct light only: no light between the white surfaces
    rig.environment = uniformEnvironment(1, 1, 1);  // a white sky above, black below the horizon
    for (std::size_t i = environment_map::kTexels / 2; i < environment_map::kTexels; ++i) {
      for (int c = 0; c < 3; ++c) rig.environment[4 * i + c] = 0.0f;
    }
    lookAt(rig.frame, {0, -8, 6}, {0, 0, -1}, 35.0f, rig.width, rig.height);
    const std::vector<Float4> image = rig.render(32);
    firstHits = rig.second();
    return image;
  };
  std::vector<Float4> hits, hitsAway;
  const std::vector<Float4> image = render(Instance{}.transform, hits);
  const std::vector<Float4> away = render(translation(0, 0, -1000), hitsAway);  // the floor moved out of sight

  // The floor's top sees the whole white sky: radiance 1.
  const Stats floor = channelStats(image, 1, [&](std::size_t i) { return hitInstance(hits[i]) == 0; });
  ASSERT_GT(floor.n, 100u) << "the moving floor is not in the image";
  EXPECT_NEAR(floor.mean, 1.0, std::max(4.0 * floor.error, 0.02));

  // The same ground pixels with the floor in place and moved away: the floor takes part of their sky.
  const auto ground = [&](std::size_t i) { return hitInstance(hits[i]) == 1 && hitInstance(hitsAway[i]) == 1; };
  const Stats shaded = channelStats(image, 1, ground), open = channelStats(away, 1, ground);
  ASSERT_GT(shaded.n, 40u);
  EXPECT_NEAR(open.mean, 1.0, std::max(4.0 * open.error, 0.02));
  EXPECT_LT(shaded.mean, 0.9 * open.mean) << "the moving floor casts no shadow";
}

}  // namespace path_tracing_test
