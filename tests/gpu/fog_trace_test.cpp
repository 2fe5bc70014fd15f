// The "-fog" forms of the path tracer on small scenes, checked by physics: what a slab of absorbing fog
// lets through is exp(-optical depth) for every shape of the medium (box, height layer with its fall,
// start distance, aerial perspective); a white sphere in non-absorbing fog under a uniform sky is a
// white furnace; the light the camera ray meets itself, which the viewport denoiser leaves as it is,
// converges; with fog off the fog forms trace the plain kernel's image exactly.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kernels/bindings.h"
#include "kernels/trace_constants.h"
#include "trace_rig.h"

namespace fog_trace_test {

using namespace trace_test;
namespace lighting = kernels::lighting;

namespace {

constexpr std::size_t kFogEnabled = 432, kFogDistance = 436, kFogColor = 440, kFogAnisotropy = 452, kFogHeight = 456,
                      kFogFalloff = 460, kFogStart = 464, kFogMultiple = 472, kFogBoxMin = 476, kFogBoxMax = 488,
                      kAerialEnabled = 500, kAerialVisibility = 504, kAerialHeight = 508, kAerialInscatter = 512;

void fogBox(Rig& rig, std::array<float, 3> lo, std::array<float, 3> hi) {
  for (int k = 0; k < 3; ++k) {
    setLighting(rig.lighting, kFogBoxMin + 4 * k, lo[k]);
    setLighting(rig.lighting, kFogBoxMax + 4 * k, hi[k]);
  }
}

void fogOn(Rig& rig, float distance, float albedo) {
  setLighting(rig.lighting, kFogEnabled, 1.0f);
  setLighting(rig.lighting, kFogDistance, distance);
  for (int k = 0; k < 3; ++k) setLighting(rig.lighting, kFogColor + 4 * k, albedo);
  setLighting(rig.lighting, kFogHeight, 1e6f);
}

// An emitter of radiance 1 facing the camera, with its layer records.
void emitterScene(Rig& rig, Mesh emitter) {
  rig.meshes = {std::move(emitter)};
  rig.layers = defaultLayer();
  std::vector<std::uint32_t> layer = defaultLayer();
  for (int w : {4, 5, 6}) setWord(layer, w, 1.0f);
  layer[7] = 1;
  rig.layers.insert(rig.layers.end(), layer.begin(), layer.end());
}

}  // namespace

TEST(FogTraceTest, AbsorbingFogLetsThroughTheExponentialOfItsOpticalDepth) {
  struct Case {
    const char* name;
    bool down;  // the camera looks down from z = 5 at the emitter on the floor; else along +y at z = 0
    void (*set)(Rig&);
    double depth;
  };
  const Case cases[] = {
      {"box of 2 m, mean free path 1 m", true,
       [](Rig& r) { fogOn(r, 1.0f, 0.0f), fogBox(r, {-3, -3, 1}, {3, 3, 3}); }, 2.0},
      {"box of 2 m, mean free path 0.5 m", true,
       [](Rig& r) { fogOn(r, 0.5f, 0.0f), fogBox(r, {-3, -3, 1}, {3, 3, 3}); }, 4.0},
      {"layer up to 2 m, falling with 0.5 m", true,
       [](Rig& r) {
         fogOn(r, 1.0f, 0.0f);
         setLighting(r.lighting, kFogHeight, 2.0f);
         setLighting(r.lighting, kFogFalloff, 0.5f);
       },
       2.0 + 0.5 * (1.0 - std::exp(-6.0))},
      {"layer ending sharply at 2 m", true,
       [](Rig& r) {
         fogOn(r, 1.0f, 0.0f);
         setLighting(r.lighting, kFogHeight, 2.0f);
       },
       2.0},
      {"starting 4 m from the eye", true,
       [](Rig& r) {
         fogOn(r, 1.0f, 0.0f);
         setLighting(r.lighting, kFogStart, 4.0f);
       },
       1.0},
      {"level ray 1 m above a layer's top, scale height 2 m", false,
       [](Rig& r) {
         fogOn(r, 1.0f, 0.0f);
         setLighting(r.lighting, kFogHeight, -1.0f);
         setLighting(r.lighting, kFogFalloff, 2.0f);
       },
       5.0 * std::exp(-0.5)},
      {"aerial perspective alone", true,
       [](Rig& r) {
         setLighting(r.lighting, kAerialEnabled, 1.0f);
         setLighting(r.lighting, kAerialVisibility, 3.912f);
         setLighting(r.lighting, kAerialHeight, 1.0f);
         setLighting(r.lighting, kAerialInscatter, 0.0f);
       },
       1.0 - std::exp(-5.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(32, 32);
    if (c.down) {
      emitterScene(rig, quad({-3, -3, 0}, {6, 0, 0}, {0, 6, 0}, 0xffffffffu, 1u));
      lookAt(rig.frame, {0, 0, 5}, {0, 0.001f, 0}, 40.0f, rig.width, rig.height);
    } else {
      emitterScene(rig, quad({-3, 5, -3}, {6, 0, 0}, {0, 0, 6}, 0xffffffffu, 1u));
      lookAt(rig.frame, {0, 0, 0}, {0, 1, 0}, 40.0f, rig.width, rig.height);
    }
    setLighting(rig.lighting, lighting::cameraProjection, 1.0f);  // orthographic, a thin bundle of rays
    setLighting(rig.lighting, lighting::orthoWidth, 0.02f);
    rig.variants = {"fog"};
    c.set(rig);
    const std::vector<Float4> image = rig.render(16);
    const Stats s = channelStats(image, 1, [](std::size_t) { return true; });
    const double expected = std::exp(-c.depth);
    EXPECT_NEAR(s.mean, expected, std::max(4.0 * s.error, 0.002)) << "error " << s.error;
  }
}

TEST(FogTraceTest, AWhiteSphereInNonAbsorbingFogUnderAUniformSkyStaysWhite) {
  struct Case {
    std::vector<std::string> variants;
    float anisotropy;
  };
  for (const Case& c : {Case{{"fog"}, 0.0f}, Case{{"fog"}, 0.7f}, Case{{"shadow", "fog"}, -0.5f}}) {
    SCOPED_TRACE(c.anisotropy);
    Rig rig(32, 32);
    rig.meshes = {sphere(0, 0, 0, 1, 0xffffffffu, 0)};
    lookAt(rig.frame, {0, -4, 0}, {0, 0, 0}, 60.0f, rig.width, rig.height);
    rig.environment = uniformEnvironment(1.0f, 1.0f, 1.0f);
    rig.variants = c.variants;
    fogOn(rig, 1.0f, 1.0f);
    fogBox(rig, {-2, -2, -2}, {2, 2, 2});
    setLighting(rig.lighting, kFogAnisotropy, c.anisotropy);
    const std::vector<Float4> image = rig.render(24);
    const Stats s = channelStats(image, 1, [](std::size_t) { return true; });
    EXPECT_NEAR(s.mean, 1.0, std::max(4.0 * s.error, 0.01)) << "error " << s.error;
  }
}

// A black sphere emitting radiance 1 under a sky of 1, seen from inside a box of non-absorbing fog: a
// furnace. The denoiser takes what the camera ray meets itself (the sphere's emission, the sky) as it
// stands, so that must not flicker from sample to sample: on the sphere it is the transmittance to its
// surface in every sample, and where the ray leaves the scene the pixel's mean, whose spread between
// the pixels falls as samples accumulate.
TEST(FogTraceTest, TheLightTheCameraRayMeetsItselfDoesNotFlickerInFog) {
  constexpr std::uint32_t kSize = 16, kSamples = 16;
  constexpr float kDistance = 1.0f;
  Rig rig(kSize, kSize);
  emitterScene(rig, sphere(0, 0, 0, 0.6f, colourWord(0, 0, 0), 1u, 8, 16));
  lookAt(rig.frame, {0, -1.8f, 0}, {0, 0, 0}, 90.0f, rig.width, rig.height);
  rig.environment = uniformEnvironment(1.0f, 1.0f, 1.0f);
  rig.variants = {"shadow", "fog"};
  fogOn(rig, kDistance, 1.0f);
  fogBox(rig, {-2, -2, -2}, {2, 2, 2});
  setLighting(rig.lighting, kFogAnisotropy, 0.3f);
  const std::size_t pixels = std::size_t{kSize} * kSize;
  const ComPtr<ID3D12Resource> records = rig.gpu.writable(pixels * sizeof(kernels::NrdPixelRecord));
  const ComPtr<ID3D12Resource> surfaces = rig.gpu.writable(pixels * sizeof(kernels::NrdSurfaceRecord));
  rig.rootUavs = {{kernels::kRootGuide1, records}, {kernels::kRootGuide2, surfaces}};
  rig.frame.denoiserKind = 3;  // the per-pixel records alone

  std::vector<Float4> image;
  std::vector<double> skySpread;
  std::size_t onSphere = 0;
  for (std::uint32_t s = 1; s <= kSamples; ++s) {
    image = rig.render(1, s);
    const std::vector<Float4> second = rig.second();
    const auto direct = rig.gpu.read<kernels::NrdPixelRecord>(records.Get(), pixels);
    std::vector<Float4> sky;
    for (std::size_t i = 0; i < pixels; ++i) {
      if (direct[i].channel == kernels::kNrdChannelNone) {
        sky.push_back({direct[i].direct[0], direct[i].direct[1], direct[i].direct[2], 1.0f});
        continue;
      }
      ++onSphere;
      const float transmittance = std::exp(-second[i][1] / kDistance);
      ASSERT_NEAR(direct[i].direct[1], transmittance, 1e-4f) << "sample " << s << ", pixel " << i;
    }
    ASSERT_GT(sky.size(), pixels / 4);
    const Stats st = channelStats(sky, 1, [](std::size_t) { return true; });
    skySpread.push_back(st.error * std::sqrt(static_cast<double>(st.n)));
    if (s == kSamples) {
      EXPECT_NEAR(st.mean, 1.0, std::max(4.0 * st.error, 0.02)) << "error " << st.error;
    }
  }
  EXPECT_GT(onSphere, kSamples * pixels / 16);
  // Sixteen samples: a quarter of one sample's spread.
  EXPECT_LT(skySpread.back(), 0.5 * skySpread.front()) << skySpread.front() << " -> " << skySpread.back();
  const Stats all = channelStats(image, 1, [](std::size_t) { return true; });
  EXPECT_NEAR(all.mean, 1.0, std::max(4.0 * all.error, 0.02)) << "error " << all.error;
}

TEST(FogTraceTest, SingleScatteringKeepsLessOfTheFurnaceThanMultipleScattering) {
  auto mean = [](float multiple) {
    Rig rig(16, 16);
    rig.meshes = {sphere(0, 0, 0, 0.2f, 0xffffffffu, 0)};
    lookAt(rig.frame, {0, -4, 0}, {0, 0, 0}, 60.0f, rig.width, rig.height);
    rig.environment = uniformEnvironment(1.0f, 1.0f, 1.0f);
    rig.variants = {"fog"};
    fogOn(rig, 1.0f, 1.0f);
    fogBox(rig, {-2, -2, -2}, {2, 2, 2});
    setLighting(rig.lighting, kFogMultiple, multiple);
    const std::vector<Float4> image = rig.render(16);
    return channelStats(image, 1, [](std::size_t) { return true; }).mean;
  };
  const double single = mean(0.0f), multiple = mean(1.0f);
  EXPECT_NEAR(multiple, 1.0, 0.03);
  EXPECT_LT(single, multiple - 0.1);
}

TEST(FogTraceTest, WithFogOffTheFogFormsTraceThePlainImage) {
  auto render = [](std::vector<std::string> variants, bool aerialOnly) {
    Rig rig(16, 16);
    rig.meshes = {sphere(0, 0, 0, 1, colourWord(0.7f, 0.5f, 0.3f), 0, 12, 24),
                  quad({-5, -5, -1}, {10, 0, 0}, {0, 10, 0}, colourWord(0.5f, 0.5f, 0.5f))};
    lookAt(rig.frame, {0, -5, 1.5f}, {0, 0, -0.3f}, 50.0f, rig.width, rig.height);
    rig.environment = uniformEnvironment(1.0f, 0.9f, 0.8f);
    setLighting(rig.lighting, lighting::sunIntensity, 1.0f);
    // Fog fields set but the fog switched off (and aerial perspective with no visibility).
    setLighting(rig.lighting, kFogDistance, 0.5f);
    setLighting(rig.lighting, kAerialEnabled, aerialOnly ? 1.0f : 0.0f);
    setLighting(rig.lighting, kAerialVisibility, 0.0f);
    rig.variants = std::move(variants);
    return rig.render(4);
  };
  const std::vector<Float4> plain = render({}, false);
  for (const bool aerial : {false, true}) {
    const std::vector<Float4> fog = render({"fog"}, aerial);
    ASSERT_EQ(fog.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(fog[i], plain[i]) << i;
  }
}

// The fog pass fills its cells (every pixel a fine and a coarse cell here) and the "-fogi" trace takes
// the camera segment's and the later segments' in-scatter from them: the furnace stays white too.
TEST(FogTraceTest, TheFogPassCellsCarryTheInScatterOfTheFurnace) {
  namespace fog_word = kernels::fog_word;
  for (const bool passRuns : {true, false}) {
    SCOPED_TRACE(passRuns ? "with the pass" : "cells left empty");
    Rig rig(16, 16);
    rig.meshes = {sphere(0, -40, 0, 0.1f, 0xffffffffu, 0, 6, 12)};  // behind the eye, never seen
    lookAt(rig.frame, {0, -4, 0}, {0, 0, 0}, 60.0f, rig.width, rig.height);
    rig.environment = uniformEnvironment(1.0f, 1.0f, 1.0f);
    fogOn(rig, 1.0f, 1.0f);
    fogBox(rig, {-2, -2, -2}, {2, 2, 2});
    const std::uint32_t pixels = rig.width * rig.height;
    const ComPtr<ID3D12Resource> cells = rig.gpu.writable(std::uint64_t{2} * pixels * kernels::kFogCellBytes);
    rig.rootUavs = {{kernels::kRootFogInscatter, cells}};
    rig.variants = {"fogi"};
    rig.build();
    const ComPtr<ID3D12PipelineState> pass = rig.gpu.pipeline("ray", {"fogpass"});
    // Block and coarse exponents 0 (one pixel a cell), the deepest walk and the most samples.
    const std::uint32_t word = (15u << fog_word::kDepthShift) | (3u << fog_word::kSamplesShift);
    std::vector<Float4> image;
    for (std::uint32_t s = 1; s <= 8; ++s) {
      rig.frame.sampleCount = s;
      if (passRuns) {
        rig.dispatchKernel(pass.Get(), word);
        rig.dispatchKernel(pass.Get(), word | fog_word::kCoarsePass);
      }
      image = rig.render(1, s);
    }
    const std::vector<std::array<float, 8>> stored = rig.gpu.read<std::array<float, 8>>(cells.Get(), 2 * pixels);
    std::size_t filled = 0;
    for (const auto& c : stored) filled += c[4] > 0.0f ? 1 : 0;
    EXPECT_EQ(filled, passRuns ? 2u * pixels : 0u);
    const Stats s = channelStats(image, 1, [](std::size_t) { return true; });
    // Without the pass the trace takes no in-scatter from the empty cells: the fog only dims.
    if (passRuns) {
      EXPECT_NEAR(s.mean, 1.0, std::max(4.0 * s.error, 0.03)) << "error " << s.error;
    } else {
      EXPECT_LT(s.mean, 0.9);
    }
  }
}

}  // namespace fog_trace_test
