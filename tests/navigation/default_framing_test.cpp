#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "documents/project_settings.h"
#include "navigation/default_framing.h"
#include "navigation/walk_world.h"
#include "scene/asset.h"
#include "support/materials_writer.h"
#include "support/olr_writer.h"
#include "support/scene_extras_writer.h"
#include "support/walk_scene.h"

namespace {

namespace fs = std::filesystem;

// A scene of one strip mesh placed twice, the second time moved by 10 along x.
std::unique_ptr<Asset> twoInstanceScene() {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path folder = fs::path(tmp ? tmp : "/tmp") / "framing-scene";
  fs::remove_all(folder);
  fs::create_directories(folder);
  testsupport::OlrSpec olr;
  olr.meshes = {testsupport::stripMesh(4)};
  testsupport::OlrInstance moved;
  moved.transform = {1, 0, 0, 10, 0, 1, 0, 0, 0, 0, 1, 0};
  olr.instances = {testsupport::OlrInstance{}, moved};
  testsupport::MaterialsSpec materials;
  materials.faces = 4;
  std::ofstream(folder / "scene.olr", std::ios::binary) << testsupport::buildOlr(olr);
  std::ofstream(folder / "materials.bin", std::ios::binary) << testsupport::buildMaterials(materials);
  for (const auto& [name, bytes] : testsupport::requiredSceneCompanions(materials))
    std::ofstream(folder / name, std::ios::binary) << bytes;
  return std::make_unique<Asset>(folder / "scene.olr");
}

TEST(DefaultFraming, OnlyWhenTheProjectNamesNoCamera) {
  std::unique_ptr<Asset> asset = twoInstanceScene();
  ProjectSettings named;
  const CameraState before = named.camera;
  EXPECT_EQ(defaultCameraFraming(named, *asset, 16.0 / 9.0), "");
  EXPECT_EQ(named.camera, before);

  ProjectSettings framed;
  framed.frameSceneOnLoad = true;
  framed.camera.explicitVectors = true;
  EXPECT_EQ(defaultCameraFraming(framed, *asset, 0.0), "");
  // The box spans both instances: its centre lies half way along the moved copy.
  float minX = 1e30f, maxX = -1e30f;
  for (const Float3& p : asset->positions) {
    minX = std::min(minX, p.x);
    maxX = std::max(maxX, p.x);
  }
  EXPECT_FLOAT_EQ(framed.camera.focus[0], (minX + maxX + 10.0f) * 0.5f);
  EXPECT_FALSE(framed.camera.explicitVectors);
  EXPECT_GE(framed.camera.distance, 1.0f);
  EXPECT_LE(framed.camera.distance, 200.0f);

  // A narrow view needs a longer distance than a wide one.
  ProjectSettings narrow = framed;
  ProjectSettings wide = framed;
  defaultCameraFraming(narrow, *asset, 0.25);
  defaultCameraFraming(wide, *asset, 4.0);
  EXPECT_GE(narrow.camera.distance, wide.camera.distance);
}

TEST(WalkWorld, TakesTheGeometryAndBuildsInTheBackground) {
  std::unique_ptr<Asset> asset = twoInstanceScene();
  const std::size_t meshes = asset->meshes.size();
  std::shared_ptr<walk::WorldJob> job = walk::buildWorldInBackground(*asset);
  EXPECT_TRUE(asset->positions.empty());
  EXPECT_TRUE(asset->indices.empty());
  EXPECT_TRUE(asset->faceRecords.empty());
  EXPECT_TRUE(asset->instances.empty());
  EXPECT_EQ(asset->meshes.size(), meshes);  // copied
  asset.reset();  // the build does not read the asset
  ASSERT_TRUE(walk_test::waitForWorld(*job));
  ASSERT_TRUE(job->world) << job->error;
  EXPECT_EQ(job->world->instanceCount, 2u);
  EXPECT_EQ(job->world->meshCount, 1u);
  EXPECT_EQ(job->world->triangleCount, 4u);
  EXPECT_EQ(job->world->instancedTriangles, 8u);
  // The moved copy collides 10 along x.
  EXPECT_TRUE(job->world->raycast({10.5f, 0.25f, 5.0f}, {0, 0, -1}, 100.0f).hit);
}

}  // namespace
