// Caustic photons on the scene rig: the clear and photon passes and the "-ld-caus" trace, with the
// set-up rows the renderer builds, under a sun at the zenith.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "caustic_rig.h"
#include "renderer/light_buffer.h"

namespace caustics_test {

namespace {

using trace_test::Float4;
using trace_test::Rig;
using namespace caustic_rig;

constexpr float kPi = 3.14159265358979f;

double centreMean(const std::vector<Float4>& image, std::uint32_t w, std::uint32_t h) {
  double sum = 0;
  int n = 0;
  for (std::uint32_t y = h / 2 - 2; y < h / 2 + 2; ++y) {
    for (std::uint32_t x = w / 2 - 2; x < w / 2 + 2; ++x) {
      sum += image[y * w + x][1];
      ++n;
    }
  }
  return sum / n;
}

TEST(CausticsTest, TheSpotUnderAGlassBallOutshinesTheOpenFloor) {
  Rig lit(16, 16), open(16, 16);
  floorAndBall(lit, true);
  floorAndBall(open, false);
  const caustics::Sphere around = ballSphere();
  CausticRun run(lit, {around});
  const double spot = centreMean(run.render(8), 16, 16);
  CausticRun none(open, {around});
  const double floor = centreMean(none.render(8), 16, 16);
  // The open floor: albedo / pi x the sun's irradiance.
  EXPECT_NEAR(floor, 0.8 / kPi * kSunGreen, 0.05);
  EXPECT_GT(spot, 2.0 * floor);
}

TEST(CausticsTest, TheBallBringsMostOfTheSunPowerThroughItsSilhouetteToTheFloor) {
  Rig rig(8, 8);
  floorAndBall(rig, true);
  CausticRun run(rig, {ballSphere()});
  double power = 0;
  for (std::uint32_t s = 1; s <= 4; ++s) power += run.storedPower(s)[0] / 4;
  const double through = kSunGreen * kPi * 0.25;
  EXPECT_GE(power, 0.75 * through);
  EXPECT_LE(power, 1.0 * through);
}

// The light buffer of the lights as the frame binds it.
std::vector<std::array<std::uint32_t, 24>> lightRecords(const std::vector<LightRecord>& lights,
                                                        kernels::LightingConstants& l) {
  const LightBufferContents contents = assembleLightBuffer(lights, {}, {}, {}, {});
  std::vector<std::array<std::uint32_t, 24>> out(contents.records.size());
  std::memcpy(out.data(), contents.records.data(), out.size() * 96);
  l.lightCount = contents.lightCount;
  trace_test::setLighting(l, kernels::lighting::kOutsideTreeLights, static_cast<float>(contents.outsideTreeLightCount));
  return out;
}

// A white light above the ball's centre at height 3, sending its light down.
LightRecord lightAbove(std::uint32_t type, float intensity) {
  LightRecord r{};
  r.position[2] = 3.0f;
  r.type = type;
  r.colour[0] = r.colour[1] = r.colour[2] = 1.0f;
  r.intensity = intensity;
  r.axisU[0] = 0.05f;  // a disc's half-axes
  r.axisV[1] = 0.05f;
  if (type == light_type::point) r.axisV[0] = r.axisV[1] = -2.0f;  // no spot cone
  r.area = type == light_type::point ? 2.0f : 0.0f;                // inverse-square decay
  r.direction[2] = type == light_type::directional ? 1.0f : -1.0f;  // towards the light; a disc's normal
  r.flags = light_flag::castsShadows;
  r.diffuseWeight = r.specularWeight = 1.0f;
  return r;
}

TEST(CausticsTest, EveryKindOfSourceBringsMostOfItsPowerThroughTheBallToTheFloor) {
  // The ball (radius 0.5 at height 1) seen from a light 2 above its centre fills this solid angle.
  const double cone = 2 * kPi * (1 - std::sqrt(1 - 0.25 / 4.0));
  const double discArea = kPi * 0.05 * 0.05;
  struct Case {
    const char* name;
    std::uint32_t kind;  // 0 the sun, 1 a local light, 2 a directional light
    LightRecord light;
    std::vector<caustics::Sphere> spheres;
    double through;  // the power (green) that the light sends into the ball
  };
  const caustics::Sphere around = ballSphere();
  const std::vector<Case> cases = {
      // Spheres that overlap: the light through their common part is counted once.
      {"sun, overlapping spheres", 0, {}, {around, {0, 0, 1, 1.5f}, {0.3f, 0, 1, 0.7f}}, kSunGreen * kPi * 0.25},
      {"directional", 2, lightAbove(light_type::directional, 2.0f), {around}, 2.0 * kPi * 0.25},
      {"point", 1, lightAbove(light_type::point, 4.0f), {around}, 4.0 * cone},
      {"disc", 1, lightAbove(light_type::disc, 400.0f), {around}, 400.0 * discArea * cone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(8, 8);
    floorAndBall(rig, true);
    caustics::CausticSource source;
    source.kind = c.kind;
    source.power = 1.0f;
    if (c.kind != 0) {
      trace_test::setLighting(rig.lighting, kernels::lighting::sunIntensity, 0.0f);
      rig.lightBuffer = lightRecords({c.light}, rig.lighting);
    } else {
      source.power = kSunGreen;
    }
    CausticRun run(rig, c.spheres, {source});
    double power = 0;
    for (std::uint32_t s = 1; s <= 4; ++s) power += run.storedPower(s)[0] / 4;
    EXPECT_GE(power, 0.75 * c.through);
    EXPECT_LE(power, 1.0 * c.through);
  }
}

TEST(CausticsTest, AMirrorThrowsAPatchOfItsReflectanceTimesTheSun) {
  // A 1 x 1 m mirror at 45 degrees sends the zenith sun along -x onto a wall at x = -2.
  Rig rig(8, 8);
  using trace_test::quad;
  const float s = std::sqrt(0.5f);
  rig.meshes = {quad({-2, -3, 0}, {0, 6, 0}, {0, 0, 4}, trace_test::colourWord(0.8f, 0.8f, 0.8f)),  // wall, +x
                quad({0, -0.5f, 1}, {0, 1, 0}, {s, 0, s}, 0xffffffffu, 1u)};  // mirror, normal (-s, 0, s)
  rig.layers = trace_test::defaultLayer();
  std::vector<std::uint32_t> mirror = trace_test::defaultLayer();
  mirror[24] = 1u << 6;  // a delta mirror
  const float reflectance = 0.7f;
  for (int w : {20, 21, 22}) trace_test::setWord(mirror, w, reflectance);
  rig.layers.insert(rig.layers.end(), mirror.begin(), mirror.end());
  zenithSun(rig);
  trace_test::lookAt(rig.frame, {2, 0, 1}, {-2, 0, 1.3f}, 30.0f, rig.width, rig.height);
  CausticRun run(rig, {caustics::Sphere{s / 2, 0, 1 + s / 2, 0.8f}});
  // The patch on the wall is the beam's cross-section, the mirror as the sun sees it (1 m x s): its
  // irradiance is the stored power over that area.
  double power = 0, cells = 0;
  for (std::uint32_t k = 1; k <= 4; ++k) {
    const std::array<double, 2> p = run.storedPower(k);
    power += p[0] / 4;
    cells += p[1] / 4;
  }
  ASSERT_GT(cells, 100);
  const double patchArea = 1.0 * s;  // the beam's cross-section: the mirror seen from above
  EXPECT_NEAR(power / patchArea, reflectance * kSunGreen, 0.1 * reflectance * kSunGreen);
  // The header's box is the patch's (x = -2, y from -0.5 to 0.5, z from 1 to 1 + s), which is all the
  // trace looks photons up in.
  const std::array<float, 6> box = run.storedBox();
  const std::array<float, 6> patch{-2.0f, -0.5f, 1.0f, -2.0f, 0.5f, 1.0f + s};
  for (std::size_t i = 0; i < box.size(); ++i) EXPECT_NEAR(box[i], patch[i], 0.03f) << "box word " << i;
}

}  // namespace

}  // namespace caustics_test
