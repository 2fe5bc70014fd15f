// The forms of the path-tracing kernel: section cuts ("-ld-clip") remove the geometry in front of
// their plane, and the low-discrepancy stream ("-ld") comes closer to a converged image than the
// xorshift stream with the same number of samples.

#include <gtest/gtest.h>

#include <cmath>

#include "kernels/trace_constants.h"
#include "trace_rig.h"

using namespace trace_test;

namespace {

constexpr std::uint32_t kNoHit = 0xffffffffu;

std::uint32_t hitInstance(const Float4& second) {
  std::uint32_t id;
  std::memcpy(&id, &second[2], 4);
  return id;
}

// A clip block of one clipper with the given flags and planes [nx, ny, nz, d].
std::array<std::uint8_t, kernels::kClipBlockBytes> clipBlock(std::uint32_t flags,
                                                            const std::vector<std::array<float, 4>>& planes) {
  std::array<std::uint32_t, kernels::kClipBlockBytes / 4> w{};
  w[0] = 1;
  w[1] = flags;
  w[2] = static_cast<std::uint32_t>(planes.size()) + 2;
  w[4] = flags;
  w[5] = static_cast<std::uint32_t>(planes.size());
  for (std::size_t p = 0; p < planes.size(); ++p) std::memcpy(&w[4 * (3 + p)], planes[p].data(), 16);
  std::array<std::uint8_t, kernels::kClipBlockBytes> bytes{};
  std::memcpy(bytes.data(), w.data(), bytes.size());
  return bytes;
}

}  // namespace

TEST(TraceVariantsTest, ASectionPlaneRemovesTheGeometryInFrontOfIt) {
  struct Case {
    const char* name;
    std::uint32_t flags;
    std::vector<std::array<float, 4>> planes;
    float centreDistance;  // of the first hit at the middle pixel, 0 for none
  };
  // A unit sphere at the origin, the camera 4 units in front of it (on -Y).
  const std::vector<Case> cases = {
      {"no clipper", 0, {}, 3.0f},
      {"plane through the centre, facing the camera", 1, {{0, -1, 0, 0}}, 5.0f},
      {"plane behind the sphere, facing the camera", 1, {{0, -1, 0, 2}}, 0.0f},
      {"plane facing away", 1, {{0, 1, 0, 0}}, 3.0f},
      {"box clipper removing its inside", 1 | 64, {{0, -1, 0, -0.5f}, {0, 1, 0, -2}, {1, 0, 0, -2}, {-1, 0, 0, -2},
                                                   {0, 0, 1, -2}, {0, 0, -1, -2}}, 3.0f},
      {"box clipper keeping its inside", 1, {{0, -1, 0, -0.5f}, {0, 1, 0, -2}, {1, 0, 0, -2}, {-1, 0, 0, -2},
                                            {0, 0, 1, -2}, {0, 0, -1, -2}}, 5.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(16, 16);
    rig.variants = {"ld", "clip"};
    rig.meshes = {sphere(0, 0, 0, 1, colourWord(0.5f, 0.5f, 0.5f))};
    rig.environment = uniformEnvironment(1.0f, 1.0f, 1.0f);
    lookAt(rig.frame, {0, -4, 0}, {0, 0, 0}, 30.0f, rig.width, rig.height);
    if (c.flags) rig.clip = clipBlock(c.flags, c.planes);
    rig.render(1);
    const Float4 centre = rig.second()[8 * rig.width + 8];
    if (c.centreDistance == 0.0f) {
      EXPECT_EQ(hitInstance(centre), kNoHit);
    } else {
      ASSERT_NE(hitInstance(centre), kNoHit);
      EXPECT_NEAR(centre[1], c.centreDistance, 0.05f);
    }
  }
}

// Geometry a section plane removes casts no shadow, in the forms with transparent shadows as in the
// others: a roof above a floor, cut away, leaves the floor as bright as an open floor.
TEST(TraceVariantsTest, GeometryRemovedByASectionPlaneCastsNoShadow) {
  auto meanFloor = [](const std::vector<std::string>& variants, bool roof) {
    Rig rig(16, 16);
    rig.variants = variants;
    const std::uint32_t grey = colourWord(0.5f, 0.5f, 0.5f);
    rig.meshes = {quad({-8, -8, 0}, {16, 0, 0}, {0, 16, 0}, grey)};
    if (roof) rig.meshes.push_back(quad({-8, -8, 2}, {16, 0, 0}, {0, 16, 0}, grey));
    rig.environment = uniformEnvironment(1.0f, 1.0f, 1.0f);
    rig.lighting = defaultLighting(2.0f);
    lookAt(rig.frame, {0, -3, 1}, {0, 0, 0}, 40.0f, rig.width, rig.height);
    rig.clip = clipBlock(1, {{0, 0, 1, -1}});  // removes everything above z = 1
    const std::vector<Float4> image = rig.render(64);
    double sum = 0;
    for (const Float4& p : image) sum += p[1];
    return sum / static_cast<double>(image.size());
  };
  const double open = meanFloor({"ld", "clip"}, false);
  for (const std::vector<std::string>& variants : {std::vector<std::string>{"ld", "clip"},
                                                  std::vector<std::string>{"shadow", "ld", "clip"}}) {
    SCOPED_TRACE(variants.front());
    EXPECT_NEAR(meanFloor(variants, true), open, 0.05 * open);
  }
}

TEST(TraceVariantsTest, TheLowDiscrepancyStreamComesCloserToTheConvergedImage) {
  // A sphere resting on a floor under a uniform sky: soft shadows and one diffuse bounce.
  auto scene = [](Rig& rig) {
    const std::uint32_t grey = colourWord(0.7f, 0.7f, 0.7f);
    rig.meshes = {sphere(0, 0, 1, 1, grey), quad({-8, -8, 0}, {16, 0, 0}, {0, 16, 0}, grey)};
    rig.environment = uniformEnvironment(1.0f, 1.0f, 1.0f);
    rig.lighting = defaultLighting(2.0f);
    lookAt(rig.frame, {0, -5, 3}, {0, 0, 0.6f}, 40.0f, rig.width, rig.height);
  };
  Rig reference(16, 16);
  scene(reference);
  reference.frame.jitterIndex = 99;  // a stream of its own
  const std::vector<Float4> converged = reference.render(2048);

  auto error = [&](const std::vector<std::string>& variants) {
    Rig rig(16, 16);
    scene(rig);
    rig.variants = variants;
    const std::vector<Float4> image = rig.render(16);
    double sum = 0;
    for (std::size_t i = 0; i < image.size(); ++i) {
      for (int c = 0; c < 3; ++c) sum += (image[i][c] - converged[i][c]) * double{image[i][c] - converged[i][c]};
    }
    return std::sqrt(sum / (3.0 * image.size()));
  };
  const double xorshift = error({}), lowDiscrepancy = error({"ld"});
  EXPECT_LT(lowDiscrepancy, 0.8 * xorshift) << "xorshift " << xorshift << ", low-discrepancy " << lowDiscrepancy;
}
