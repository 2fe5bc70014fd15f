// The extension blocks of the layer records in the path-tracing kernel, checked by what the image must
// show: a clear coat reflects the Fresnel of its index and takes it from the layer below; rough glass
// lets about as much light through as smooth glass and spreads it; rough glass and coloured water keep
// their energy; absorption in glass follows Beer's law; a self-illuminated panel lights a floor as an equal emitter does; water waves move the image
// of a lamp seen through the water.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

#include "kernels/trace_constants.h"
#include "renderer/material_override_edits.h"
#include "trace_rig.h"

namespace material_blocks_test {

using namespace trace_test;
namespace lighting = kernels::lighting;

namespace {

constexpr std::uint32_t kNoHit = 0xffffffffu;
constexpr std::uint32_t kGlass = 1u << 28;
constexpr std::uint32_t kCoat = 0x40, kRough = 0x10, kAbsorbing = 0x20, kGlow = 0x1000;

std::uint32_t hitInstance(const Float4& second) {
  std::uint32_t id;
  std::memcpy(&id, &second[2], 4);
  return id;
}

std::uint32_t bitsOf(float f) { return std::bit_cast<std::uint32_t>(f); }

// Appends a block of 64 zero words to the records, linked from record `layer`, and returns its first word.
std::size_t addBlock(std::vector<std::uint32_t>& records, std::uint32_t layer, std::uint32_t flags) {
  const std::size_t first = records.size();
  records.resize(first + 64, 0u);
  records[first] = flags;
  records[28 * layer + 24] = static_cast<std::uint32_t>(first / 4) << 10 | (records[28 * layer + 24] & 0x3ffu);
  return first;
}

std::vector<std::uint32_t> layers(std::size_t count) {
  std::vector<std::uint32_t> records;
  for (std::size_t i = 0; i < count; ++i) {
    const std::vector<std::uint32_t> l = defaultLayer();
    records.insert(records.end(), l.begin(), l.end());
  }
  return records;
}

// Fresnel reflectance of an unpolarised ray arriving from air at cosine c on a medium of index n.
double fresnel(double c, double n) {
  const double s2 = (1 - c * c) / (n * n), t = std::sqrt(1 - s2);
  const double rs = (c - n * t) / (c + n * t), rp = (n * c - t) / (n * c + t);
  return 0.5 * (rs * rs + rp * rp);
}

// A camera 5 units along -y looking at the origin, orthographic and 2 units wide.
void orthographicView(Rig& rig) {
  lookAt(rig.frame, {0, -5, 0}, {0, 0, 0}, 40.0f, rig.width, rig.height);
  setLighting(rig.lighting, lighting::cameraProjection, 1.0f);
  setLighting(rig.lighting, lighting::orthoWidth, 2.0f);
}

// A glass slab between y = 0 and y = 0.5 (layer 1) and an emitter of radiance 1 behind it (layer 2),
// from x = emitterLeft on; black elsewhere.
void slabScene(Rig& rig, float emitterLeft) {
  rig.meshes = {quad({-2, 0, -2}, {4, 0, 0}, {0, 0, 4}, 0xffffffffu, kGlass | 1u),
                quad({-2, 0.5f, -2}, {0, 0, 4}, {4, 0, 0}, 0xffffffffu, kGlass | 1u),
                quad({emitterLeft, 2, -3}, {3 - emitterLeft, 0, 0}, {0, 0, 6}, 0xff000000u, 2u)};
  rig.layers = layers(3);
  setWord(rig.layers, 28, 1.5f);
  for (int w : {4, 5, 6}) setWord(rig.layers, 56 + w, 1.0f);
  rig.layers[56 + 7] = 1;
  orthographicView(rig);
}

Stats columnStats(const Rig& rig, const std::vector<Float4>& image, int channel, std::uint32_t x0, std::uint32_t x1) {
  return channelStats(image, channel, [&](std::size_t i) {
    const std::uint32_t x = static_cast<std::uint32_t>(i % rig.width);
    return x >= x0 && x < x1;
  });
}

// The green channel over the ball of the rig's meshes in a uniform environment of radiance 1, seen
// orthographically (32 samples).
Stats ballInWhiteLight(Rig& rig) {
  rig.environment = uniformEnvironment(1.0f, 1.0f, 1.0f);
  orthographicView(rig);
  const std::vector<Float4> image = rig.render(32);
  const std::vector<Float4> second = rig.second();
  return channelStats(image, 1, [&](std::size_t i) { return hitInstance(second[i]) != kNoHit; });
}

}  // namespace

TEST(MaterialBlocksTest, ACoatReflectsTheFresnelOfItsIndexAndTakesItFromTheLayerBelow) {
  struct Case {
    const char* name;
    std::uint32_t base;  // face colour
    float ior, roughness;
    bool furnace;  // white below: the sphere must nearly vanish, else black: the coat's Fresnel alone
  };
  const Case cases[] = {{"black, 1.5, smooth", 0xff000000u, 1.5f, 0.0f, false},
                        {"black, 2.5, smooth", 0xff000000u, 2.5f, 0.0f, false},
                        {"white, 1.5, smooth", 0xffffffffu, 1.5f, 0.0f, true},
                        {"white, 1.6, rough", 0xffffffffu, 1.6f, 0.5f, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(32, 32);
    rig.meshes = {sphere(0, 0, 0, 1, c.base, 1u)};
    rig.layers = layers(2);
    const std::size_t b = addBlock(rig.layers, 1, kCoat);
    rig.layers[b + 2] = bitsOf(1.0f);
    rig.layers[b + 7] = bitsOf(c.ior);
    for (int k : {8, 9, 10}) rig.layers[b + k] = bitsOf(1.0f);
    rig.layers[b + 11] = bitsOf(c.roughness);
    const std::array<float, 4> response = coatResponse(c.roughness, c.ior);
    for (std::size_t k = 0; k < 4; ++k) rig.layers[b + 20 + k] = bitsOf(response[k]);
    const Stats s = ballInWhiteLight(rig);
    ASSERT_GT(s.n, 600u);
    if (c.furnace) {
      EXPECT_GT(s.mean, 0.93);
      EXPECT_LT(s.mean, 1.0 + std::max(4.0 * s.error, 0.02));
    } else {
      // Seen orthographically, the disc's cosines spread as 2 mu d mu.
      double expected = 0;
      constexpr int kSteps = 2000;
      for (int k = 0; k < kSteps; ++k) {
        const double mu = (k + 0.5) / kSteps;
        expected += fresnel(mu, c.ior) * 2 * mu / kSteps;
      }
      EXPECT_NEAR(s.mean, expected, std::max(4.0 * s.error, 0.12 * expected)) << "error " << s.error;
    }
  }
}

TEST(MaterialBlocksTest, RoughGlassLetsAboutAsMuchLightThroughAsSmoothGlassAndSpreadsIt) {
  // The emitter covers the right half of the view (x >= 0), 1.5 units behind the slab.
  std::array<std::vector<Float4>, 2> images;
  std::array<Rig, 2> rigs{Rig(32, 16), Rig(32, 16)};
  for (int rough = 0; rough < 2; ++rough) {
    Rig& rig = rigs[static_cast<std::size_t>(rough)];
    slabScene(rig, 0.0f);
    if (rough) {
      const std::size_t b = addBlock(rig.layers, 1, kRough);
      rig.layers[b + 15] = bitsOf(0.4f);
    }
    images[static_cast<std::size_t>(rough)] = rig.render(64);
  }
  // Through the whole slab: what reaches the emitter.
  const Stats smooth = columnStats(rigs[0], images[0], 0, 16, 32), rough = columnStats(rigs[1], images[1], 0, 0, 32);
  const Stats smoothAll = columnStats(rigs[0], images[0], 0, 0, 32);
  EXPECT_NEAR(smooth.mean, 0.96 / 1.04, std::max(4.0 * smooth.error, 0.003));
  EXPECT_LT(rough.mean, smoothAll.mean + std::max(4.0 * rough.error, 0.01));
  EXPECT_GT(rough.mean, 0.9 * smoothAll.mean);
  // Beside the emitter's edge (x in -0.25 .. -0.06): dark through smooth glass, lit through rough.
  EXPECT_LT(columnStats(rigs[0], images[0], 0, 12, 15).mean, 0.002);
  EXPECT_GT(columnStats(rigs[1], images[1], 0, 12, 15).mean, 0.05);
}

// Rough glass and water that sends some of its light back make no light, and lose only what single
// scattering between microfacets loses (more at greater roughness, over the many reflections inside a
// ball): a ball of either fades into a uniform environment.
TEST(MaterialBlocksTest, RoughGlassAndColouredWaterKeepTheirEnergyInAUniformEnvironment) {
  struct Case {
    const char* name;
    float roughness;
    float waterColour;
    double least;
  };
  for (const Case c : {Case{"rough 0.3", 0.3f, 0.0f, 0.9}, Case{"rough 0.6", 0.6f, 0.0f, 0.6},
                       Case{"grey water", 0.0f, 0.5f, 0.95}}) {
    SCOPED_TRACE(c.name);
    Rig rig(32, 32);
    rig.meshes = {sphere(0, 0, 0, 1, 0xffffffffu, kGlass | 1u)};
    rig.layers = layers(2);
    setWord(rig.layers, 28, 1.5f);
    if (c.roughness > 0.0f) {
      const std::size_t b = addBlock(rig.layers, 1, kRough);
      rig.layers[b + 15] = bitsOf(c.roughness);
    } else {
      ASSERT_EQ(applyWaterType(rig.layers, 1, 2, 1, 7, 52) & kWaterAppended, kWaterAppended);
      const std::size_t b = (rig.layers[28 + 24] >> 10) * 4;
      rig.layers[b + 176] = 0;
      for (int k : {184, 185, 186}) rig.layers[b + static_cast<std::size_t>(k)] = bitsOf(c.waterColour);
      for (int k : {188, 189, 190}) rig.layers[b + static_cast<std::size_t>(k)] = 0;
    }
    const Stats s = ballInWhiteLight(rig);
    ASSERT_GT(s.n, 600u);
    EXPECT_GT(s.mean, c.least);
    EXPECT_LT(s.mean, 1.0 + std::max(4.0 * s.error, 0.01)) << "error " << s.error;
  }
}

TEST(MaterialBlocksTest, AbsorptionInGlassFollowsBeersLaw) {
  Rig rig(16, 16);
  slabScene(rig, -3.0f);
  const std::size_t b = addBlock(rig.layers, 1, kAbsorbing);
  const std::array<float, 3> sigma{0.0f, 1.0f, 2.0f};  // per unit; the slab is 0.5 thick
  for (std::size_t k = 0; k < 3; ++k) rig.layers[b + 16 + k] = bitsOf(sigma[k]);
  const std::vector<Float4> image = rig.render(32);
  const double r = fresnel(1.0, 1.5);
  for (int channel = 0; channel < 3; ++channel) {
    SCOPED_TRACE(channel);
    // Every pass through the slab keeps tau; internal reflections included.
    const double tau = std::exp(-0.5 * sigma[static_cast<std::size_t>(channel)]);
    const double expected = (1 - r) * (1 - r) * tau / (1 - r * r * tau * tau);
    const Stats s = channelStats(image, channel, [](std::size_t) { return true; });
    EXPECT_NEAR(s.mean, expected, std::max(4.0 * s.error, 0.004)) << "error " << s.error;
  }
}

TEST(MaterialBlocksTest, ASelfIlluminatedPanelLightsAFloorAsAnEqualEmitterDoes) {
  // A white floor (layer 2) at z = 0 under a black panel facing down at z = 1 (layer 1); a tiny, faint
  // emitter far away (layer 3) keeps the emitter table from being empty. The camera looks under the
  // panel from the side.
  std::array<double, 2> floor{};
  std::array<double, 2> error{};
  std::array<double, 2> panel{};
  for (int glow = 0; glow < 2; ++glow) {
    Rig rig(32, 32);
    rig.meshes = {quad({-1, -1, 1}, {0, 2, 0}, {2, 0, 0}, 0xff000000u, 1u),
                  quad({-4, -4, 0}, {8, 0, 0}, {0, 8, 0}, 0xffffffffu, 2u),
                  quad({50, 50, 50}, {0.01f, 0, 0}, {0, 0.01f, 0}, 0xffffffffu, 3u)};
    rig.layers = layers(4);
    const std::array<float, 3> colour{0.5f, 0.25f, 0.125f};
    for (int w : {4, 5, 6}) setWord(rig.layers, 84 + w, 0.01f);
    rig.layers[84 + 7] = 1;
    if (glow) {
      const std::size_t b = addBlock(rig.layers, 1, kGlow);
      for (std::size_t k = 0; k < 3; ++k) rig.layers[b + 60 + k] = bitsOf(colour[k]);
      rig.emitters = emitterTable(rig.meshes[2], 2);
    } else {
      for (std::size_t k = 0; k < 3; ++k) setWord(rig.layers, 28 + 4 + static_cast<int>(k), colour[k]);
      rig.layers[28 + 7] = 1;
      rig.emitters = emitterTable(rig.meshes[0], 0);
    }
    lookAt(rig.frame, {0, -4, 0.5f}, {0, 0, 0.3f}, 50.0f, rig.width, rig.height);
    const std::vector<Float4> image = rig.render(64);
    const std::vector<Float4> second = rig.second();
    const Stats f = channelStats(image, 0, [&](std::size_t i) { return hitInstance(second[i]) == 1u; });
    const Stats p = channelStats(image, 0, [&](std::size_t i) { return hitInstance(second[i]) == 0u; });
    ASSERT_GT(f.n, 50u);
    ASSERT_GT(p.n, 4u);
    floor[static_cast<std::size_t>(glow)] = f.mean;
    error[static_cast<std::size_t>(glow)] = f.error;
    panel[static_cast<std::size_t>(glow)] = p.mean;
  }
  EXPECT_NEAR(panel[1], 0.5, 1e-4);  // seen directly: its radiance
  EXPECT_GT(floor[0], 0.02);
  EXPECT_NEAR(floor[1], floor[0], std::max(4.0 * std::hypot(error[0], error[1]), 0.05 * floor[0]));
}

TEST(MaterialBlocksTest, WaterWavesMoveTheImageOfALampSeenThroughTheWater) {
  // Looking straight down at a water surface (layer 1) at z = 0 over a small lamp (layer 2) at z = -1.
  std::array<std::vector<Float4>, 3> images;
  const float strengths[3] = {0.0f, 0.0f, 0.6f};
  for (int run = 0; run < 3; ++run) {
    Rig rig(32, 32);
    rig.meshes = {quad({-3, -3, 0}, {6, 0, 0}, {0, 6, 0}, 0xffffffffu, kGlass | 1u),
                  quad({-0.4f, -0.4f, -1}, {0.8f, 0, 0}, {0, 0.8f, 0}, 0xffffffffu, 2u)};
    rig.layers = layers(3);
    for (int w : {4, 5, 6}) setWord(rig.layers, 56 + w, 1.0f);
    rig.layers[56 + 7] = 1;
    if (run > 0) {
      // A pool as the water type makes it, clear and colourless, with the waves asked for.
      ASSERT_EQ(applyWaterType(rig.layers, 1, 3, 1, 0x1234, 52) & kWaterAppended, kWaterAppended);
      const std::size_t b = (rig.layers[28 + 24] >> 10) * 4;
      rig.layers[b + 176] = bitsOf(strengths[run]);
      for (int k : {184, 185, 186, 188, 189, 190}) rig.layers[b + static_cast<std::size_t>(k)] = 0;
    } else {
      setWord(rig.layers, 28, 1.333f);
    }
    lookAt(rig.frame, {0, 0, 5}, {0, 0, 0}, 40.0f, rig.width, rig.height);
    setLighting(rig.lighting, lighting::cameraProjection, 1.0f);
    setLighting(rig.lighting, lighting::orthoWidth, 2.0f);
    images[static_cast<std::size_t>(run)] = rig.render(16);
  }
  // Without waves the water is a plain 1.333 surface: the lamp shows through with 1 - F(1.333).
  const double transmitted = 1.0 - fresnel(1.0, 1.333);
  std::size_t moved = 0;
  for (std::size_t i = 0; i < images[0].size(); ++i) {
    EXPECT_NEAR(images[1][i][0], images[0][i][0], 1e-5) << i;
    if (std::abs(images[2][i][0] - images[0][i][0]) > 0.3f) ++moved;
  }
  const Stats lamp = channelStats(images[0], 0, [&](std::size_t i) { return images[0][i][0] > 0.5f; });
  EXPECT_GT(lamp.n, 100u);
  EXPECT_NEAR(lamp.mean, transmitted, std::max(4.0 * lamp.error, 0.003)) << "error " << lamp.error;
  EXPECT_GT(moved, lamp.n / 10);
}

}  // namespace material_blocks_test
