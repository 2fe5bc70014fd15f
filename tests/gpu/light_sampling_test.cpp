// Next-event estimation of the path-tracing kernel: the inverse-square law of a point light, the
// environment sampled through its alias table against uniform sampling, a map of one colour lit
// without reading it, the form factor of an emissive quad, multiple importance sampling against each
// strategy alone, transparent shadows.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numbers>

#include "renderer/environment_map.h"
#include "renderer/light_buffer.h"
#include "kernels/trace_math.h"
#include "trace_rig.h"

namespace light_sampling_test {

using namespace trace_test;
namespace lighting = kernels::lighting;

namespace {

constexpr double kPi = std::numbers::pi;

std::vector<std::array<std::uint32_t, 24>> lightRecords(const std::vector<LightRecord>& lights, LightingConstants& l) {
  const LightBufferContents contents = assembleLightBuffer(lights, {}, {}, {}, {});
  std::vector<std::array<std::uint32_t, 24>> out(contents.records.size());
  std::memcpy(out.data(), contents.records.data(), out.size() * 96);
  l.lightCount = contents.lightCount;
  setLighting(l, kernels::lighting::kOutsideTreeLights, static_cast<float>(contents.outsideTreeLightCount));
  return out;
}

LightRecord pointLight(float x, float y, float z, float intensity) {
  LightRecord r{};
  r.position[0] = x;
  r.position[1] = y;
  r.position[2] = z;
  r.type = light_type::point;
  r.colour[0] = r.colour[1] = r.colour[2] = 1.0f;
  r.intensity = intensity;
  r.axisU[0] = 1.0f;
  r.axisV[0] = r.axisV[1] = -2.0f;  // no cone
  r.area = 2.0f;                    // inverse-square decay
  r.direction[2] = -1.0f;
  r.flags = light_flag::castsShadows;
  r.diffuseWeight = r.specularWeight = 1.0f;
  return r;
}

// Emission layer record with radiance le.
std::vector<std::uint32_t> emissionLayer(float le) {
  std::vector<std::uint32_t> l = defaultLayer();
  for (int w : {4, 5, 6}) setWord(l, w, le);
  l[7] = 1;
  return l;
}

// The point-to-rectangle form factor for a rectangle X h by Y h parallel to the receiver, one corner
// straight above it at height h.
double cornerFormFactor(double x, double y) {
  const double a = std::sqrt(1 + x * x), b = std::sqrt(1 + y * y);
  return (x / a * std::atan(y / a) + y / b * std::atan(x / b)) / (2 * kPi);
}

double rmsDifference(const std::vector<Float4>& a, const std::vector<Float4>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i][1] - b[i][1]) * (a[i][1] - b[i][1]);
  return std::sqrt(sum / a.size());
}

}  // namespace

TEST(LightSamplingTest, APointLightFallsOffWithTheSquareOfTheDistanceAndTheCosine) {
  constexpr float kWidth = 8.0f, kIntensity = 10.0f;
  Rig rig(16, 16);
  rig.meshes = {quad({-10, -10, 0}, {20, 0, 0}, {0, 20, 0}, 0xffffffffu)};
  rig.lightBuffer = lightRecords({pointLight(0, 0, 2, kIntensity)}, rig.lighting);
  topView(rig, kWidth);
  const std::vector<Float4> image = rig.render(4);
  for (const auto [x, y] : {std::array<std::uint32_t, 2>{8, 8}, {0, 0}, {15, 3}, {4, 12}}) {
    const std::array<double, 2> p = floorPoint(rig, x, y, kWidth);
    const double r2 = p[0] * p[0] + p[1] * p[1] + 4.0, cosine = 2.0 / std::sqrt(r2);
    const double expected = kIntensity * cosine / r2 / kPi;  // albedo 1
    EXPECT_NEAR(image[y * rig.width + x][1], expected, 0.02 * expected) << x << "," << y;
  }
}

// Lights of small angular size straight above the floor give it their irradiance, also where the
// cosine of their angular radius rounds to 1 in single precision: a directional light of a single
// direction, of a radius of 1e-5 and of 0.01 radians, and a sphere of 1 mm ten metres up.
TEST(LightSamplingTest, LightsOfTinyAngularSizeGiveTheFloorTheirIrradiance) {
  struct Case {
    std::uint32_t type;
    float radius, height, intensity;
    double irradiance;  // on the floor straight below
  };
  const Case cases[] = {{light_type::directional, 0.0f, 1.0f, 2.0f, 2.0},
                        {light_type::directional, 1e-5f, 1.0f, 2.0f, 2.0},
                        {light_type::directional, 0.01f, 1.0f, 2.0f, 2.0},
                        {light_type::sphere, 1e-3f, 10.0f, 1e8f, kPi * 1e8 * 1e-6 / 100.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << ", radius " << c.radius);
    Rig rig(16, 16);
    rig.meshes = {quad({-10, -10, 0}, {20, 0, 0}, {0, 20, 0}, 0xffffffffu)};
    LightRecord light{};
    light.type = c.type;
    light.position[2] = c.height;
    light.colour[0] = light.colour[1] = light.colour[2] = 1.0f;
    light.intensity = c.intensity;
    light.radius = c.radius;
    light.direction[2] = c.type == light_type::directional ? 1.0f : -1.0f;  // towards a directional light
    light.flags = light_flag::castsShadows;
    light.diffuseWeight = light.specularWeight = 1.0f;
    rig.lightBuffer = lightRecords({light}, rig.lighting);
    topView(rig, 1.0f);  // within 0.7 m of the point below the sphere: under 1 % less than there
    const Stats floor = channelStats(rig.render(4), 1, [](std::size_t) { return true; });
    EXPECT_NEAR(floor.mean, c.irradiance / kPi, 0.02 * c.irradiance / kPi);  // albedo 1
  }
}

TEST(LightSamplingTest, TheEnvironmentSampledThroughItsAliasTableConvergesToTheUniformlySampledMean) {
  std::vector<float> map = uniformEnvironment(0.2f, 0.2f, 0.2f);
  for (std::uint32_t row = 100; row < 140; ++row) {
    for (std::uint32_t column = 300; column < 340; ++column) {
      for (int c = 0; c < 3; ++c) map[4 * (row * environment_map::kColumns + column) + c] = 40.0f;
    }
  }
  auto render = [&](bool importance) {
    Rig rig(24, 24);
    rig.meshes = {sphere(0, 0, 0.6f, 0.6f, colourWord(0.8f, 0.8f, 0.8f), 0, 12, 24),
                  quad({-4, -4, 0}, {8, 0, 0}, {0, 8, 0}, colourWord(0.5f, 0.5f, 0.5f))};
    lookAt(rig.frame, {0, -4, 2.5f}, {0, 0, 0.4f}, 45.0f, rig.width, rig.height);
    rig.environment = map;
    if (importance) {
      rig.alias = buildCloudAliasTable(map);
      rig.lighting.environmentWord = 1;
    }
    return rig.render(48);
  };
  const std::vector<Float4> sampled = render(true), uniform = render(false);
  std::vector<Float4> difference(sampled.size());
  for (std::size_t i = 0; i < sampled.size(); ++i) difference[i][1] = sampled[i][1] - uniform[i][1];
  const Stats d = channelStats(difference, 1, [](std::size_t) { return true; });
  const Stats level = channelStats(uniform, 1, [](std::size_t) { return true; });
  EXPECT_NEAR(d.mean, 0.0, 4.0 * d.error) << "mean " << level.mean;
  EXPECT_GT(level.mean, 0.2);  // the bright patch lights the scene
}

// A map the frame calls one colour is not read: its first texel's colour, times the intensity, lights
// the scene. A white sphere in it vanishes, with or without the map's alias table.
TEST(LightSamplingTest, AWhiteSphereVanishesInAMapOfOneColour) {
  const std::array<float, 3> colour{0.25f, 0.5f, 0.75f};
  for (const bool table : {false, true}) {
    SCOPED_TRACE(table ? "with the alias table, intensity 2" : "without a table, intensity 1");
    const float intensity = table ? 2.0f : 1.0f;
    Rig rig(32, 32);
    rig.meshes = {sphere(0, 0, 0, 1, 0xffffffffu)};
    lookAt(rig.frame, {0, -4, 0}, {0, 0, 0}, 40.0f, rig.width, rig.height);
    rig.environment = uniformEnvironment(colour[0], colour[1], colour[2]);
    rig.lighting.optionWord |= kernels::kOptionOneColourEnvironment;
    setLighting(rig.lighting, lighting::environmentIntensity, intensity);
    if (table) {
      rig.alias = buildCloudAliasTable(rig.environment);
      rig.lighting.environmentWord = 1;
    }
    const std::vector<Float4> image = rig.render(16);
    const std::vector<Float4> second = rig.second();
    for (int c = 0; c < 3; ++c) {
      const Stats s = channelStats(image, c, [&](std::size_t i) { return std::bit_cast<std::uint32_t>(second[i][2]) == 0u; });
      ASSERT_GT(s.n, 200u);
      const double expected = colour[c] * intensity;
      EXPECT_NEAR(s.mean, expected, std::max(4.0 * s.error, 0.002 * expected)) << "channel " << c;
      const Stats background =
          channelStats(image, c, [&](std::size_t i) { return std::bit_cast<std::uint32_t>(second[i][2]) != 0u; });
      EXPECT_NEAR(background.mean, expected, 1e-5 * expected) << "channel " << c;
    }
  }
}

// Lit by a map of one colour, a sphere over a floor (shadows, light between them) is the image the
// map's texels give: sample for sample when both sample the sphere of directions uniformly, within
// the noise against the alias table's samples.
TEST(LightSamplingTest, AMapOfOneColourGivesTheImageItsTexelsGive) {
  auto render = [](bool oneColour, bool table) {
    Rig rig(24, 24);
    rig.meshes = {sphere(0, 0, 0.6f, 0.6f, colourWord(0.8f, 0.8f, 0.8f), 0, 12, 24),
                  quad({-4, -4, 0}, {8, 0, 0}, {0, 8, 0}, colourWord(0.5f, 0.5f, 0.5f))};
    lookAt(rig.frame, {0, -4, 2.5f}, {0, 0, 0.4f}, 45.0f, rig.width, rig.height);
    rig.environment = uniformEnvironment(0.4f, 0.6f, 0.9f);
    if (oneColour) rig.lighting.optionWord |= kernels::kOptionOneColourEnvironment;
    if (table) {
      rig.alias = buildCloudAliasTable(rig.environment);
      rig.lighting.environmentWord = 1;
    }
    return rig.render(32);
  };
  const std::vector<Float4> texels = render(false, false);
  for (const bool table : {false, true}) {
    const std::vector<Float4> notRead = render(true, table);
    for (std::size_t i = 0; i < texels.size(); ++i) {
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(notRead[i][c], texels[i][c], 1e-5 + 1e-4 * texels[i][c]) << i << " " << table;
    }
  }
  const std::vector<Float4> importance = render(false, true);
  std::vector<Float4> difference(texels.size());
  for (std::size_t i = 0; i < texels.size(); ++i) difference[i][1] = importance[i][1] - texels[i][1];
  const Stats d = channelStats(difference, 1, [](std::size_t) { return true; });
  EXPECT_NEAR(d.mean, 0.0, 4.0 * d.error);
}

TEST(LightSamplingTest, AnEmissiveQuadLightsTheFloorAsItsFormFactorSays) {
  constexpr float kHeight = 1.0f, kHalf = 0.5f, kRadiance = 2.0f;
  Rig rig(16, 16);
  rig.meshes = {quad({-10, -10, 0}, {20, 0, 0}, {0, 20, 0}, 0xffffffffu),
                quad({-kHalf, -kHalf, kHeight}, {0, 2 * kHalf, 0}, {2 * kHalf, 0, 0}, 0xff000000u, 1u)};
  rig.layers = defaultLayer();
  const std::vector<std::uint32_t> emitter = emissionLayer(kRadiance);
  rig.layers.insert(rig.layers.end(), emitter.begin(), emitter.end());
  rig.emitters = emitterTable(rig.meshes[1], 1);
  topView(rig, 0.02f);
  rig.frame.eye[2] = 0.5f;  // below the light
  const std::vector<Float4> image = rig.render(64);
  const Stats s = channelStats(image, 1, [](std::size_t) { return true; });
  const double expected = kRadiance * 4 * cornerFormFactor(kHalf / kHeight, kHalf / kHeight);
  EXPECT_NEAR(s.mean, expected, 0.03 * expected) << "error " << s.error;
}

TEST(LightSamplingTest, MultipleImportanceSamplingHasLessNoiseThanEitherStrategyAlone) {
  auto noise = [](const std::vector<std::string>& variants, double& level) {
    Rig rig(24, 24);
    // A glossy coated floor under a square light: the highlight favours BSDF sampling, the diffuse
    // base light sampling.
    rig.meshes = {quad({-4, -4, 0}, {8, 0, 0}, {0, 8, 0}, colourWord(0.5f, 0.5f, 0.5f), 1u),
                  quad({-0.5f, -0.5f, 1.0f}, {0, 1, 0}, {1, 0, 0}, 0xff000000u, 2u)};
    std::vector<std::uint32_t> coat = defaultLayer();
    coat[24] = 1;  // reflection on
    rig.layers = defaultLayer();
    rig.layers.insert(rig.layers.end(), coat.begin(), coat.end());
    const std::vector<std::uint32_t> emitter = emissionLayer(5.0f);
    rig.layers.insert(rig.layers.end(), emitter.begin(), emitter.end());
    rig.textureTable = {{0, 0, 0, 0}, {0, 0, 0, 0.15f}, {0, 0, 0, 0.5f}};
    rig.emitters = emitterTable(rig.meshes[1], 1);
    rig.variants = variants;
    lookAt(rig.frame, {0, -2.5f, 0.8f}, {0, 0.6f, 0}, 60.0f, rig.width, rig.height);
    rig.frame.jitterIndex = 1;
    const std::vector<Float4> a = rig.render(8);
    rig.frame.jitterIndex = 2;
    const std::vector<Float4> b = rig.render(8);
    level = channelStats(a, 1, [](std::size_t) { return true; }).mean;
    return rmsDifference(a, b);
  };
  double mis = 0, light = 0, bsdf = 0;
  const double misNoise = noise({}, mis), lightNoise = noise({"strategy-light"}, light),
               bsdfNoise = noise({"strategy-bsdf"}, bsdf);
  EXPECT_LT(misNoise, lightNoise);
  EXPECT_LT(misNoise, bsdfNoise);
  // All three estimate the same image.
  EXPECT_NEAR(light, mis, 0.1 * mis);
  EXPECT_NEAR(bsdf, mis, 0.1 * mis);
}

TEST(LightSamplingTest, ShadowRaysPassGlassWithAShadowRecordOnlyInTheShadowForms) {
  // A point light above a glass pane with a shadow record (transmission 0.5) above the floor.
  constexpr float kWidth = 0.2f;
  const std::uint32_t kFloor = colourWord(0.1f, 0.1f, 0.1f);
  const double albedo = kernels::trace::srgbToLinear((kFloor & 0xffu) / 255.0f);
  auto render = [&](const std::vector<std::string>& variants) {
    Rig rig(8, 8);
    // A dark floor, so that light the pane reflects back down adds next to nothing.
    rig.meshes = {quad({-10, -10, 0}, {20, 0, 0}, {0, 20, 0}, kFloor),
                  quad({-3, -3, 1}, {6, 0, 0}, {0, 6, 0}, 0xffffffffu, (1u << 28) | 1u)};
    std::vector<std::uint32_t> glass = defaultLayer();
    for (int w : {16, 17, 18}) setWord(glass, w, 0.5f);
    glass[19] = 1;
    rig.layers = defaultLayer();
    rig.layers.insert(rig.layers.end(), glass.begin(), glass.end());
    rig.lightBuffer = lightRecords({pointLight(0, 0, 2, 4.0f)}, rig.lighting);
    rig.variants = variants;
    topView(rig, kWidth);
    rig.frame.eye[2] = 0.5f;  // below the pane
    return channelStats(rig.render(1), 1, [](std::size_t) { return true; }).mean;
  };
  const double open = albedo * 4.0 / 4.0 / kPi;  // albedo I cos / r^2 / pi at the centre, r = 2
  const double shadowed = render({"shadow"});
  EXPECT_NEAR(shadowed, 0.5 * open, 0.03 * open) << shadowed;
  EXPECT_EQ(render({}), 0.0);
}

// The sun lights the scene in every sky mode: a white floor beside a black post, seen from above,
// takes the sun's irradiance times cos(elevation) / pi where the sun reaches it and nothing in the
// post's shadow, with no environment at all. So does a sun of the smallest radius the documents allow,
// whose cone is narrower than single precision tells from a single direction.
TEST(LightSamplingTest, TheSunLightsTheFloorBesideThePostsShadowInEverySkyMode) {
  constexpr float kWidth = 6.0f, kHalf = 0.3f, kPost = 2.0f;
  struct Sun {
    float skyMode, radius;
  };
  for (const Sun sun : {Sun{0.0f, 0.266f}, Sun{1.0f, 0.266f}, Sun{2.0f, 0.266f}, Sun{1.0f, 0.03f}, Sun{1.0f, 0.01f}}) {
    SCOPED_TRACE(testing::Message() << "sky mode " << sun.skyMode << ", sun radius " << sun.radius);
    const float skyMode = sun.skyMode;
    Rig rig(32, 32);
    const std::uint32_t black = 0xff000000u;
    // The floor, and a post of four sides and a top, wound outward.
    rig.meshes = {quad({-10, -10, 0}, {20, 0, 0}, {0, 20, 0}, 0xffffffffu),
                  quad({-kHalf, -kHalf, 0}, {2 * kHalf, 0, 0}, {0, 0, kPost}, black),
                  quad({kHalf, kHalf, 0}, {-2 * kHalf, 0, 0}, {0, 0, kPost}, black),
                  quad({kHalf, -kHalf, 0}, {0, 2 * kHalf, 0}, {0, 0, kPost}, black),
                  quad({-kHalf, kHalf, 0}, {0, -2 * kHalf, 0}, {0, 0, kPost}, black),
                  quad({-kHalf, -kHalf, kPost}, {2 * kHalf, 0, 0}, {0, 2 * kHalf, 0}, black)};
    topView(rig, kWidth);
    setLighting(rig.lighting, lighting::skyMode, skyMode);
    setLighting(rig.lighting, lighting::sunIntensity, 1.0f);
    setLighting(rig.lighting, lighting::sunAzimuth, 0.0f);  // the sun in +X: the shadow falls along -X
    setLighting(rig.lighting, lighting::sunElevation, 45.0f);
    setLighting(rig.lighting, lighting::sunTemperature, 5500.0f);
    setLighting(rig.lighting, lighting::sunRadius, sun.radius);
    const std::vector<Float4> image = rig.render(8);
    auto region = [&](auto inside) {
      return channelStats(image, 1, [&](std::size_t i) {
        const std::array<double, 2> p = floorPoint(rig, static_cast<std::uint32_t>(i % rig.width),
                                                   static_cast<std::uint32_t>(i / rig.width), kWidth);
        return inside(p[0], p[1]);
      });
    };
    const Stats lit = region([](double x, double y) { return x > 0.8 || std::abs(y) > 1.0; });
    const Stats shadow = region([](double x, double y) { return x < -0.6 && x > -1.7 && std::abs(y) < 0.15; });
    ASSERT_GT(shadow.n, 4u);
    const double expected = 3.45 * std::cos(kPi / 4) / kPi;  // green: 3.45 x intensity at 5500 K
    EXPECT_NEAR(lit.mean, expected, 0.03 * expected) << "error " << lit.error;
    EXPECT_LT(shadow.mean, 0.1 * expected);
  }
}

}  // namespace light_sampling_test
