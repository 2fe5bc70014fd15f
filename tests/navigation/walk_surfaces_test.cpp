// Walking on the surfaces of a loaded scene: plain floors and walls, textured ones whose texture is
// opaque, and textured ones whose texture's alpha cuts (which stay out of collision and still let the
// view through their holes), and the bundled sample's floor boards.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "documents/lighting_settings.h"
#include "navigation/walk_world.h"
#include "platform/files.h"
#include "renderer/renderer.h"
#include "scene/asset.h"
#include "support/cpu_renderer.h"
#include "support/materials_writer.h"
#include "support/olr_writer.h"
#include "support/sample_package.h"
#include "support/scene_extras_writer.h"
#include "support/walk_scene.h"

namespace walk_surfaces_test {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kSide = 512;  // texture layer size
constexpr std::uint32_t kOpaqueLayer = 1, kHoledLayer = 2;

fs::path freshFolder(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path folder = fs::path(tmp != nullptr ? tmp : "/tmp") / "walk-surfaces" / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// A floor of 4 x 4 m at z = 0 (mesh 0, texture coordinates u = (x + 2) / 4, v = (y + 2) / 4) and a
// wall across it at x = 1.5 (mesh 1), every face with the face word; layer 1 a grey texture, layer 2
// the same with no alpha where u < 0.5 (the floor's half at x < 0).
fs::path writeRoom(const std::string& name, std::uint32_t faceWord) {
  const fs::path folder = freshFolder(name);
  testsupport::OlrSpec olr;
  testsupport::OlrMesh floor;
  floor.positions = {{-2, -2, 0}, {2, -2, 0}, {2, 2, 0}, {-2, 2, 0}};
  floor.triangles = {{0, 1, 2}, {0, 2, 3}};
  floor.colours = {0xFF808080u, 0xFF808080u};
  testsupport::OlrMesh wall;
  wall.positions = {{1.5f, -2, 0}, {1.5f, 2, 0}, {1.5f, 2, 3}, {1.5f, -2, 3}};
  wall.triangles = {{0, 1, 2}, {0, 2, 3}};
  wall.colours = floor.colours;
  olr.meshes = {floor, wall};
  olr.instances = {testsupport::OlrInstance{0}, testsupport::OlrInstance{1}};

  testsupport::MaterialsSpec materials;
  materials.faces = 4;
  materials.size = kSide;
  materials.layers = 2;
  materials.faceFlags.assign(4, faceWord);
  const auto uv = [](float x, float y) { return testsupport::uvWord((x + 2) / 4, (y + 2) / 4); };
  materials.faceUvs = {{uv(-2, -2), uv(2, -2), uv(2, 2)}, {uv(-2, -2), uv(2, 2), uv(-2, 2)}, {}, {}};
  materials.texels.assign(2 * std::size_t{kSide} * kSide, 0xFF808080u);
  for (std::uint32_t y = 0; y < kSide; ++y) {
    for (std::uint32_t x = 0; x < kSide / 2; ++x) materials.texels[std::size_t{kSide} * kSide + y * kSide + x] = 0x00808080u;
  }
  platform::writeFileAtomically(folder / "scene.olr", testsupport::buildOlr(olr));
  platform::writeFileAtomically(folder / "materials.bin", testsupport::buildMaterials(materials));
  for (const auto& [file, bytes] : testsupport::requiredSceneCompanions(materials))
    platform::writeFileAtomically(folder / file, bytes);
  return folder / "scene.olr";
}

// The collision world of the asset, built as the load does (the asset's arrays move out).
std::shared_ptr<walk::CollisionWorld> walkWorld(Asset& asset) {
  const std::shared_ptr<walk::WorldJob> job = walk::buildWorldInBackground(asset);
  EXPECT_TRUE(walk_test::waitForWorld(*job));
  EXPECT_TRUE(job->world) << job->error;
  return job->world;
}

// Mean brightness of the left and right halves of the floor as a camera high above its middle sees it.
std::array<double, 2> floorHalves(Renderer& renderer) {
  CameraState camera;
  camera.azimuth = 0.0f;
  camera.elevation = 1.5f;
  camera.distance = 3.0f;
  camera.focus = {0.0f, 0.0f, 0.0f};
  LightingSettings lighting;
  lighting.fieldOfView = 60.0f;
  for (int f = 0; f < 8; ++f) renderer.draw(camera, {0, 0, 0}, lighting);
  const std::vector<std::uint8_t> bgra = renderer.readImagePixels();
  const std::uint32_t w = renderer.width(), h = renderer.height();
  std::array<double, 2> sum{}, count{};
  for (std::uint32_t y = h / 4; y < 3 * h / 4; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      if (x >= 3 * w / 8 && x < 5 * w / 8) continue;  // the seam
      const std::size_t i = 4 * (std::size_t{y} * w + x);
      const int half = x < w / 2 ? 0 : 1;
      sum[half] += bgra[i] + bgra[i + 1] + bgra[i + 2];
      count[half] += 3;
    }
  }
  return {sum[0] / count[0], sum[1] / count[1]};
}

TEST(WalkSurfaces, OpaqueFloorsAndWallsCarryTheWalkerAndCutOutsLetThroughWalkerAndView) {
  struct Case {
    const char* what;
    std::uint32_t faceWord;
    bool collides;
  };
  const Case cases[] = {
      {"plain", 0, true},
      {"textured with an opaque layer", kFaceTexturedBit | kOpaqueLayer, true},
      {"textured with a layer whose alpha cuts", kFaceTexturedBit | kHoledLayer, false},
  };
  std::array<double, 2> opaqueHalves{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Asset asset(writeRoom("room", c.faceWord));
    Renderer renderer(nullptr, asset, test_support::builtKernelPath(), 32, 32);
    ASSERT_EQ(renderer.accelerationScenes.meshOpaque().size(), 2u);
    EXPECT_EQ(renderer.accelerationScenes.meshOpaque()[0] != 0, c.collides);
    EXPECT_EQ(renderer.accelerationScenes.meshOpaque()[1] != 0, c.collides);
    const std::array<double, 2> halves = floorHalves(renderer);
    if (c.faceWord == (kFaceTexturedBit | kOpaqueLayer)) opaqueHalves = halves;

    const std::shared_ptr<walk::CollisionWorld> world = walkWorld(asset);
    ASSERT_TRUE(world);
    EXPECT_EQ(world->excludedTriangles, c.collides ? 0u : 4u);
    // Standing over the floor, looking down; at eye height, looking at the wall.
    const walk::RayHit down = world->raycast({-1.0f, 0.5f, 1.6f}, {0, 0, -1}, 10.0f);
    const walk::RayHit ahead = world->raycast({0.0f, 0.5f, 1.6f}, {1, 0, 0}, 10.0f);
    EXPECT_EQ(down.hit, c.collides);
    EXPECT_EQ(ahead.hit, c.collides);
    if (c.collides) {
      EXPECT_NEAR(down.distance, 1.6f, 1e-3f);
      EXPECT_NEAR(ahead.distance, 1.5f, 1e-3f);
    } else {
      // The view goes through the texture's holes (left half) and stops on its opaque half (right):
      // the halves differ, where the opaque texture shows both alike.
      EXPECT_NEAR(opaqueHalves[0], opaqueHalves[1], 0.15 * opaqueHalves[1]);
      EXPECT_GT(std::abs(halves[0] - halves[1]), 0.3 * std::max(halves[0], halves[1]))
          << halves[0] << " " << halves[1];
      EXPECT_NEAR(halves[1], opaqueHalves[1], 0.2 * opaqueHalves[1]);
    }
  }
}

// The bundled sample's floor boards (a block-compressed texture) carry a walker without anything
// under them: a ray down from the Entrance camera stands on the floor.
TEST(WalkSurfaces, TheSamplesFloorBoardsCarryTheWalker) {
  const fs::path folder = freshFolder("sample");
  testsupport::samplePackageManifest().writeFolder(folder / "package");
  Asset asset(folder / "package" / "scene" / "scene.olr");
  EXPECT_EQ(asset.faceCutouts.layer(1), LayerAlpha::opaque);
  const std::shared_ptr<walk::CollisionWorld> world = walkWorld(asset);
  ASSERT_TRUE(world);
  EXPECT_EQ(world->excludedTriangles, 0u);
  const std::array<float, 3> eye = testsupport::sampleScene().cameras[0].eye;
  const walk::RayHit down = world->raycast({eye[0], eye[1], eye[2]}, {0, 0, -1}, 10.0f);
  ASSERT_TRUE(down.hit);
  EXPECT_NEAR(down.distance, eye[2], 1e-3f);  // the boards at z = 0, nothing below them
  const walk::RayHit under = world->raycast({eye[0], eye[1], -0.0005f}, {0, 0, -1}, 10.0f);
  EXPECT_FALSE(under.hit);
}

}  // namespace

}  // namespace walk_surfaces_test
