// Caustic photons on the scene rig: the clear and photon passes and the "-ld-caus" trace, with the
// set-up rows the renderer builds, under a sun at the zenith.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "caustic_rig.h"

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
}

}  // namespace
