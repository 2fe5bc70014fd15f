// The forms of the path-tracing kernel: section cuts ("-ld-clip") remove the geometry in front of
// their plane, and the low-discrepancy stream ("-ld") comes closer to a converged image than the
// xorshift stream with the same number of samples.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "kernels/sample_streams.h"
#include "kernels/trace_constants.h"
#include "trace_rig.h"

namespace trace_variants_test {

using namespace trace_test;

namespace {

constexpr std::uint32_t kNoHit = 0xffffffffu;

std::uint32_t hitInstance(const Float4& second) {
  std::uint32_t id;
  std::memcpy(&id, &second[2], 4);
  return id;
}

// A clip block of one clipper with the given flags, planes [nx, ny, nz, d] and index in the
// effective list.
std::array<std::uint8_t, kernels::kClipBlockBytes> clipBlock(std::uint32_t flags,
                                                            const std::vector<std::array<float, 4>>& planes,
                                                            std::uint32_t index = 0) {
  std::array<std::uint32_t, kernels::kClipBlockBytes / 4> w{};
  w[0] = 1;
  w[1] = flags;
  w[2] = static_cast<std::uint32_t>(planes.size()) + 2;
  w[4] = flags;
  w[5] = static_cast<std::uint32_t>(planes.size());
  w[11] = index;
  for (std::size_t p = 0; p < planes.size(); ++p) std::memcpy(&w[4 * (3 + p)], planes[p].data(), 16);
  std::array<std::uint8_t, kernels::kClipBlockBytes> bytes{};
  std::memcpy(bytes.data(), w.data(), bytes.size());
  return bytes;
}

// Where the ray through the centre of pixel (x, y) meets the plane y = planeY, and how far along
// the ray that is.
struct PlanePoint {
  float x = 0, z = 0, distance = 0;
};
PlanePoint planePoint(const Rig& rig, const std::array<float, 3>& eye, std::uint32_t x, std::uint32_t y,
                      float planeY) {
  const float px = (x + 0.5f) / rig.width * 2 - 1, py = (y + 0.5f) / rig.height * 2 - 1;
  std::array<float, 3> d{};
  for (int k = 0; k < 3; ++k) {
    d[k] = rig.frame.forward[k] +
           (rig.frame.right[k] * px - rig.frame.up[k] * (py / rig.frame.aspect)) * rig.frame.tanHalfFov;
  }
  const float t = (planeY - eye[1]) / d[1];
  return {eye[0] + d[0] * t, eye[2] + d[2] * t, t * std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2])};
}

}  // namespace

TEST(TraceVariantsTest, ASectionPlaneRemovesTheGeometryInFrontOfIt) {
  struct Case {
    const char* name;
    std::uint32_t flags;
    std::vector<std::array<float, 4>> planes;
    float centreDistance;  // of the first hit at the middle pixel, 0 for none
  };
  // A unit sphere at the origin, the camera 4 units in front of it (on -Y). Where the ray enters the
  // kept part inside the sphere it sees the cap on the plane, unless caps are off (flag 32).
  const std::vector<Case> cases = {
      {"no clipper", 0, {}, 3.0f},
      {"plane through the centre, facing the camera", 1, {{0, -1, 0, 0}}, 4.0f},
      {"plane through the centre, facing the camera, no caps", 1 | 32, {{0, -1, 0, 0}}, 5.0f},
      {"plane behind the sphere, facing the camera", 1, {{0, -1, 0, 2}}, 0.0f},
      {"plane facing away", 1, {{0, 1, 0, 0}}, 3.0f},
      {"box clipper removing its inside", 1 | 64, {{0, -1, 0, -0.5f}, {0, 1, 0, -2}, {1, 0, 0, -2}, {-1, 0, 0, -2},
                                                   {0, 0, 1, -2}, {0, 0, -1, -2}}, 3.0f},
      {"box clipper keeping its inside", 1, {{0, -1, 0, -0.5f}, {0, 1, 0, -2}, {1, 0, 0, -2}, {-1, 0, 0, -2},
                                            {0, 0, 1, -2}, {0, 0, -1, -2}}, 3.5f},
      {"box clipper keeping its inside, no caps", 1 | 32, {{0, -1, 0, -0.5f}, {0, 1, 0, -2}, {1, 0, 0, -2},
                                                         {-1, 0, 0, -2}, {0, 0, 1, -2}, {0, 0, -1, -2}}, 5.0f},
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

// A cap faces the camera in the clipper's colour, in the cut object's material (flag 4) or in its cap
// layer's texture: the cap of a sphere cut through its centre sees nothing but the uniform sky, so it
// shows its albedo.
TEST(TraceVariantsTest, ACapShowsTheClippersColourTheCutObjectsMaterialOrItsLayer) {
  auto capColour = [](std::uint32_t flags, std::uint32_t layer = 0) {
    Rig rig(16, 16);
    if (layer != 0) {
      // Layer 1: an albedo texture of one colour, linear (0.2, 0.5, 0.1) in sRGB bytes.
      TextureArray green{DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, 4, 1, 1, {}};
      for (int k = 0; k < 16; ++k) green.bytes.insert(green.bytes.end(), {124, 188, 89, 255});
      rig.albedoArrays = {green};
    }
    rig.variants = {"ld", "clip"};
    rig.meshes = {sphere(0, 0, 0, 1, colourWord(0.5f, 0.5f, 0.5f))};
    rig.environment = uniformEnvironment(1.0f, 1.0f, 1.0f);
    lookAt(rig.frame, {0, -4, 0}, {0, 0, 0}, 30.0f, rig.width, rig.height);
    rig.clip = clipBlock(flags, {{0, -1, 0, 0}});
    const float colour[3] = {0.6f, 0.03f, 0.03f}, scale = 0.5f;
    std::memcpy(rig.clip.data() + 32, colour, 12);  // the clipper's second row
    std::memcpy(rig.clip.data() + 24, &layer, 4);   // its first row: cap layer and scale
    std::memcpy(rig.clip.data() + 28, &scale, 4);
    const std::vector<Float4> image = rig.render(16);
    std::array<double, 3> mean{};
    for (std::uint32_t y = 6; y < 10; ++y) {
      for (std::uint32_t x = 6; x < 10; ++x) {
        for (int c = 0; c < 3; ++c) mean[static_cast<std::size_t>(c)] += image[y * rig.width + x][c] / 16.0;
      }
    }
    return mean;
  };
  const std::array<double, 3> coloured = capColour(1), material = capColour(1 | 4), layered = capColour(1, 1);
  EXPECT_NEAR(coloured[0], 0.6, 0.04);
  EXPECT_NEAR(coloured[1], 0.03, 0.02);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(material[static_cast<std::size_t>(c)], 0.5, 0.04) << c;
  const double texture[3] = {0.2, 0.5, 0.1};
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(layered[static_cast<std::size_t>(c)], texture[c], 0.03) << c;
}

// A box with a sphere inside it, both cut by one plane: each solid's cut shows its own cap, so the
// ring of the plane just outside the sphere's cut is the box's cap, also where the camera's rays go
// on into the sphere's kept part, which bulges beyond its cut.
TEST(TraceVariantsTest, EverySolidCutByThePlaneShowsItsCapAroundTheSolidsInsideIt) {
  Rig rig(32, 32);
  rig.variants = {"ld", "clip"};
  const std::uint32_t box = colourWord(0.6f, 0.03f, 0.03f), ball = colourWord(0.03f, 0.6f, 0.03f);
  // The box from -2 to 2 on every axis, faces wound outward; a unit sphere inside it, its centre 0.5
  // behind the plane y = 0, so that its cut has the radius 0.866.
  Mesh cube;
  auto face = [&](std::array<float, 3> c, std::array<float, 3> a, std::array<float, 3> b) {
    const Mesh q = quad(c, a, b, box);
    const auto first = static_cast<std::uint32_t>(cube.positions.size() / 3);
    cube.positions.insert(cube.positions.end(), q.positions.begin(), q.positions.end());
    for (const std::uint32_t index : q.indices) cube.indices.push_back(first + index);
    cube.colours.insert(cube.colours.end(), q.colours.begin(), q.colours.end());
    cube.faceWords.insert(cube.faceWords.end(), q.faceWords.begin(), q.faceWords.end());
  };
  face({-2, -2, -2}, {0, 4, 0}, {4, 0, 0});  // bottom (-z)
  face({-2, -2, 2}, {4, 0, 0}, {0, 4, 0});   // top
  face({-2, -2, -2}, {4, 0, 0}, {0, 0, 4});  // -y
  face({-2, 2, -2}, {0, 0, 4}, {4, 0, 0});   // +y
  face({-2, -2, -2}, {0, 0, 4}, {0, 4, 0});  // -x
  face({2, -2, -2}, {0, 4, 0}, {0, 0, 4});   // +x
  rig.meshes = {cube, sphere(0, 0.5f, 0, 1, ball)};
  rig.environment = uniformEnvironment(1.0f, 1.0f, 1.0f);
  // From in front of the plane and above it.
  const std::array<float, 3> eye{0, -4, 2.5f};
  lookAt(rig.frame, eye, {0, 0, 0}, 50.0f, rig.width, rig.height);
  rig.clip = clipBlock(1 | 4, {{0, -1, 0, 0}});  // removes y < 0; caps of the cut objects' materials
  rig.render(1);
  const std::vector<Float4> second = rig.second();
  // Where each pixel's ray meets the plane: the ring 0.92 to 1.5 from the axis, and the sphere's cut.
  std::size_t ring = 0, ringCapped = 0, disc = 0, discCapped = 0;
  for (std::uint32_t y = 0; y < rig.height; ++y) {
    for (std::uint32_t x = 0; x < rig.width; ++x) {
      const PlanePoint at = planePoint(rig, eye, x, y, 0.0f);
      const float r = std::sqrt(at.x * at.x + at.z * at.z);
      const Float4& s = second[y * rig.width + x];
      const bool atPlane = std::abs(s[1] - at.distance) < 0.02f;
      if (r > 0.92f && r < 1.5f) {
        ++ring;
        ringCapped += atPlane && hitInstance(s) == 0u;
      } else if (r < 0.8f) {
        ++disc;
        discCapped += atPlane && hitInstance(s) == 1u;
      }
    }
  }
  ASSERT_GT(ring, 40u);
  ASSERT_GT(disc, 40u);
  EXPECT_EQ(ringCapped, ring) << "ring pixels showing the box's cap";
  EXPECT_EQ(discCapped, disc) << "disc pixels showing the sphere's cap";
}

// A ball of radius 1.5 holding a ball of radius 1 (two closed shells, faces wound outward), cut by
// a plane or by a slab between two planes, seen from either side: every pixel whose ray meets the
// cut within the ring between the two shells shows the outer ball's cap on the plane, and every pixel
// within the inner ball's cut shows the inner ball's cap, on the half of the ring nearer the eye as on
// the farther one. Through a slab thinner than the balls, the rays leave the slab inside a ball
// before they meet its back.
TEST(TraceVariantsTest, NestedShellsShowTheirCapsOverTheWholeRingOnBothSides) {
  struct Case {
    const char* name;
    std::vector<std::array<float, 4>> planes;  // of one clipper
    std::array<float, 3> eye;
    float capY;  // the plane y = capY the eye sees the caps on
  };
  const std::vector<Case> cases = {
      {"a plane, seen from in front", {{0, -1, 0, 0}}, {0, -4, 2.5f}, 0.0f},
      {"a plane facing the other way, seen from behind", {{0, 1, 0, -0.3f}}, {0, 4, 2.5f}, 0.3f},
      {"a slab, seen from in front", {{0, -1, 0, 0}, {0, 1, 0, -0.6f}}, {0, -4, 2.5f}, 0.0f},
      {"a slab, seen from behind", {{0, -1, 0, 0}, {0, 1, 0, -0.6f}}, {0, 4.6f, -2.5f}, 0.6f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(48, 48);
    rig.variants = {"ld", "clip"};
    const std::uint32_t grey = colourWord(0.5f, 0.5f, 0.5f);
    rig.meshes = {sphere(0, 0, 0, 1.5f, grey), sphere(0, 0, 0, 1.0f, grey)};
    rig.environment = uniformEnvironment(1.0f, 1.0f, 1.0f);
    lookAt(rig.frame, c.eye, {0, c.capY, 0}, 60.0f, rig.width, rig.height);
    rig.clip = clipBlock(1, c.planes);
    rig.render(1);
    const std::vector<Float4> second = rig.second();
    // Per half of the image's rows (nearer and farther half of the ring), the pixels and the capped ones.
    std::array<std::size_t, 2> ring{}, ringCapped{}, disc{}, discCapped{};
    // The radii of the two balls' cuts, less a margin for their facets.
    const float outer = std::sqrt(1.5f * 1.5f - c.capY * c.capY), inner = std::sqrt(1.0f - c.capY * c.capY);
    for (std::uint32_t y = 0; y < rig.height; ++y) {
      for (std::uint32_t x = 0; x < rig.width; ++x) {
        const PlanePoint at = planePoint(rig, c.eye, x, y, c.capY);
        const float r = std::sqrt(at.x * at.x + at.z * at.z);
        const Float4& s = second[y * rig.width + x];
        const bool onPlane = std::abs(s[1] - at.distance) < 0.02f;
        const std::size_t half = at.z > 0.0f ? 0 : 1;
        if (r > inner + 0.06f && r < outer - 0.06f) {
          ++ring[half];
          ringCapped[half] += onPlane && hitInstance(s) == 0u;
        } else if (r < inner - 0.06f) {
          ++disc[half];
          discCapped[half] += onPlane && hitInstance(s) == 1u;
        }
      }
    }
    for (std::size_t half = 0; half < 2; ++half) {
      ASSERT_GT(ring[half], 30u) << half;
      ASSERT_GT(disc[half], 30u) << half;
      EXPECT_EQ(ringCapped[half], ring[half]) << "ring pixels showing the outer ball's cap, half " << half;
      EXPECT_EQ(discCapped[half], disc[half]) << "disc pixels showing the inner ball's cap, half " << half;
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

// A clipper whose instance list applies cuts the instances whose clip mask has its bit, and only
// those: in what the camera sees and in the shadows they cast.
TEST(TraceVariantsTest, AClipperLimitedToInstancesCutsOnlyThoseInstances) {
  constexpr std::uint32_t kInstanceList = 8;
  const std::uint32_t grey = colourWord(0.5f, 0.5f, 0.5f);
  // Two unit spheres at x = -1.5 (instance 0, mask bit 0) and x = 1.5 (instance 1, no bits), the
  // camera 6 units in front of them; the plane through their centres removes their near halves.
  auto centreDistances = [&](std::uint32_t flags, std::uint32_t index) {
    Rig rig(64, 16);
    rig.variants = {"ld", "clip"};
    rig.meshes = {sphere(-1.5f, 0, 0, 1, grey), sphere(1.5f, 0, 0, 1, grey)};
    rig.instances = {{Instance{}.transform, 0, 1u}, {Instance{}.transform, 1, 0u}};
    rig.environment = uniformEnvironment(1.0f, 1.0f, 1.0f);
    lookAt(rig.frame, {0, -6, 0}, {0, 0, 0}, 20.0f, rig.width, rig.height);
    rig.clip = clipBlock(flags, {{0, -1, 0, 0}}, index);
    rig.render(1);
    const std::vector<Float4> second = rig.second();
    // The pixel columns through the spheres' centres: x = -1.5 and 1.5 at distance 6.
    const float half = std::tan(20.0f * 3.14159265f / 360.0f) * 6.0f * 4.0f;  // half the view's width at 6
    auto column = [&](float x) { return static_cast<std::size_t>((x / half * 0.5f + 0.5f) * rig.width); };
    return std::array<Float4, 2>{second[8 * rig.width + column(-1.5f)], second[8 * rig.width + column(1.5f)]};
  };
  const float front = std::sqrt(1.5f * 1.5f + 36.0f) - 1.0f, back = front + 2.0f;
  struct Case {
    const char* name;
    std::uint32_t flags, index;
    float left, right;  // the first hits' distances
  };
  const Case cases[] = {{"list applies, clipper 0", 1 | kInstanceList, 0, back, front},
                        {"list applies, clipper 1", 1 | kInstanceList, 1, front, front},
                        {"every instance, no caps", 1 | 32, 0, back, back}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::array<Float4, 2> d = centreDistances(c.flags, c.index);
    ASSERT_EQ(hitInstance(d[0]), 0u);
    ASSERT_EQ(hitInstance(d[1]), 1u);
    EXPECT_NEAR(d[0][1], c.left, 0.1f);
    EXPECT_NEAR(d[1][1], c.right, 0.1f);
  }

  // A roof over a floor, above the plane z = 1: cut, it casts no shadow; left out of the list, it does.
  auto meanFloor = [&](bool roof, std::uint32_t roofMask, const char* form) {
    Rig rig(16, 16);
    rig.variants = {form, "ld", "clip"};
    if (std::string(form).empty()) rig.variants.erase(rig.variants.begin());
    rig.meshes = {quad({-8, -8, 0}, {16, 0, 0}, {0, 16, 0}, grey)};
    rig.instances = {{Instance{}.transform, 0, 0u}};
    if (roof) {
      rig.meshes.push_back(quad({-8, -8, 2}, {16, 0, 0}, {0, 16, 0}, grey));
      rig.instances.push_back({Instance{}.transform, 1, roofMask});
    }
    rig.environment = uniformEnvironment(1.0f, 1.0f, 1.0f);
    rig.lighting = defaultLighting(2.0f);
    lookAt(rig.frame, {0, -3, 1}, {0, 0, 0}, 40.0f, rig.width, rig.height);
    rig.clip = clipBlock(1 | kInstanceList, {{0, 0, 1, -1}});
    const std::vector<Float4> image = rig.render(64);
    double sum = 0;
    for (const Float4& p : image) sum += p[1];
    return sum / static_cast<double>(image.size());
  };
  for (const char* form : {"", "shadow"}) {
    SCOPED_TRACE(form);
    const double open = meanFloor(false, 0, form);
    EXPECT_NEAR(meanFloor(true, 1u, form), open, 0.05 * open);
    EXPECT_LT(meanFloor(true, 0u, form), 0.8 * open);
  }
}

// An emissive square above a floor, in the part a section plane removes: its light still reaches the
// floor unless the clipper clips lights (flag 16).
TEST(TraceVariantsTest, AClipperThatClipsLightsTakesAwayTheLightOfEmittersItRemoves) {
  auto floorLight = [](std::uint32_t flags) {
    Rig rig(8, 8);
    rig.variants = {"ld", "clip"};
    rig.meshes = {quad({-10, -10, 0}, {20, 0, 0}, {0, 20, 0}, 0xffffffffu),
                  quad({-0.5f, -0.5f, 1}, {0, 1, 0}, {1, 0, 0}, 0xff000000u, 1u)};
    rig.layers = defaultLayer();
    std::vector<std::uint32_t> emitter = defaultLayer();
    for (int w : {4, 5, 6}) setWord(emitter, w, 2.0f);
    emitter[7] = 1;  // emissive
    rig.layers.insert(rig.layers.end(), emitter.begin(), emitter.end());
    rig.emitters = emitterTable(rig.meshes[1], 1);
    // Straight down on the floor under the light, orthographic.
    lookAt(rig.frame, {0, 0, 5}, {0, 0, 0}, 40.0f, rig.width, rig.height);
    setLighting(rig.lighting, kernels::lighting::cameraProjection, 1.0f);
    setLighting(rig.lighting, kernels::lighting::orthoWidth, 0.02f);
    rig.clip = clipBlock(flags, {{0, 0, 1, -0.5f}});  // removes everything above z = 0.5
    double sum = 0;
    for (const Float4& p : rig.render(16)) sum += p[1];
    return sum / 64.0;
  };
  EXPECT_GT(floorLight(1), 0.2);
  EXPECT_LT(floorLight(1 | 16), 0.01);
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

// A bounce's numbers drawn at once (four pairs of dimensions side by side) are the numbers of its
// dimensions drawn one by one, for either stream, at any bounce, pixel and sample.
TEST(TraceVariantsTest, ABouncesNumbersAtOnceAreItsDimensionsOneByOne) {
  for (const bool lowDiscrepancy : {false, true}) {
    for (const std::uint32_t pixel : {0u, 1u, 4097u, 921599u}) {
      for (const std::uint32_t sample : {1u, 2u, 3u, 64u, 1000u}) {
        for (std::uint32_t bounce = 0; bounce < 9; ++bounce) {
          kernels::trace::PathSampler together(pixel, sample, 5, lowDiscrepancy), apart(pixel, sample, 5, lowDiscrepancy);
          float a[8], b[8];
          together.bounceNumbers(bounce, a, 7);
          a[7] = together.uniform();
          apart.startBounce(bounce);
          for (float& v : b) v = apart.uniform();
          for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(a[k], b[k]) << lowDiscrepancy << " pixel " << pixel << " sample " << sample << " bounce " << bounce << " dimension " << k;
          }
        }
      }
    }
  }
}

// The second Sobol dimension with its bits reversed, computed without tables, is the bit-reversed
// dimension of the direction-number tables: both are linear over XOR, so every single bit and a few
// mixed words settle it. A batch of paths draws each path's bounce numbers as the path alone does.
TEST(TraceVariantsTest, TheReversedSecondSobolDimensionAndTheBatchDrawAgreeWithThePlainOnes) {
  using kernels::trace::reverseBits;
  for (std::uint32_t bit = 0; bit < 32; ++bit) {
    EXPECT_EQ(kernels::trace::sobolSecondReversed(1u << bit), reverseBits(kernels::trace::sobolSecond(1u << bit))) << bit;
  }
  for (const std::uint32_t x : {0u, 0xffffffffu, 0x9e3779b9u, 0x12345678u}) {
    EXPECT_EQ(kernels::trace::sobolSecondReversed(x), reverseBits(kernels::trace::sobolSecond(x))) << x;
  }
  for (const bool lowDiscrepancy : {false, true}) {
    for (const std::uint32_t bounce : {0u, 3u, 7u, 8u}) {
      std::vector<kernels::trace::PathSampler> batch, alone;
      for (std::uint32_t pixel = 0; pixel < 5; ++pixel) {
        batch.emplace_back(pixel * 977u, 3u + pixel, 5, lowDiscrepancy);
        alone.push_back(batch.back());
      }
      const std::uint32_t which[] = {4, 0, 2, 1, 3};
      std::array<float, 8> drawn[5];
      kernels::trace::PathSampler::bounceNumbers(batch.data(), which, 5, bounce, drawn);
      for (std::uint32_t k = 0; k < 5; ++k) {
        float own[7];
        alone[which[k]].bounceNumbers(bounce, own, 7);
        for (int d = 0; d < 7; ++d) EXPECT_EQ(drawn[k][d], own[d]) << lowDiscrepancy << " bounce " << bounce << " path " << k;
        EXPECT_EQ(batch[which[k]].uniform(), alone[which[k]].uniform()) << lowDiscrepancy << " bounce " << bounce << " path " << k;
      }
    }
  }
}

// Batches of every size up to a few dozen paths (eight, four, two and one at a time, and any mix of
// them) draw each path's bounce numbers as the path alone does, in both streams.
TEST(TraceVariantsTest, BatchesOfEverySizeDrawWhatEachPathDrawsAlone) {
  for (std::uint32_t m = 2; m <= 2 * 23; ++m) {
    const std::uint32_t n = m / 2;
    const bool lowDiscrepancy = m % 2 != 0;
    std::vector<kernels::trace::PathSampler> batch, alone;
    std::vector<std::uint32_t> which;
    for (std::uint32_t k = 0; k < n; ++k) {
      batch.emplace_back(k * 7919u + n, 1u + k % 5, 5, lowDiscrepancy);
      alone.push_back(batch.back());
      which.push_back((n - 1 - k + 3) % n);
    }
    std::vector<std::array<float, 8>> drawn(n);
    const std::uint32_t bounce = n % 4;
    kernels::trace::PathSampler::bounceNumbers(batch.data(), which.data(), n, bounce, drawn.data());
    for (std::uint32_t k = 0; k < n; ++k) {
      float own[7];
      alone[which[k]].bounceNumbers(bounce, own, 7);
      for (int d = 0; d < 7; ++d) EXPECT_EQ(drawn[k][d], own[d]) << lowDiscrepancy << " batch " << n << " path " << k;
      EXPECT_EQ(batch[which[k]].uniform(), alone[which[k]].uniform()) << lowDiscrepancy << " batch " << n << " path " << k;
    }
  }
}

}  // namespace trace_variants_test
