#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "documents/project_settings.h"
#include "navigation/default_framing.h"
#include "navigation/walk_world.h"
#include "scene/asset.h"
#include "support/materials_writer.h"
#include "support/olr_writer.h"
#include "support/scene_extras_writer.h"
#include "support/walk_scene.h"

namespace default_framing_test {

namespace {

namespace fs = std::filesystem;

// One strip mesh placed twice, the second time moved by 10 along x.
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

SceneBox box(Vector3f lo, Vector3f hi) {
  SceneBox b;
  b.minimum = lo;
  b.maximum = hi;
  return b;
}

// A unit cube standing on z = 0 at (x, y).
SceneBox cube(float x, float y) { return box({x, y, 0}, {x + 1, y + 1, 1}); }

void expectBox(const SceneBox& b, Vector3f lo, Vector3f hi, const std::string& what) {
  for (int a = 0; a < 3; ++a) {
    EXPECT_FLOAT_EQ(b.minimum[a], lo[a]) << what << " axis " << a;
    EXPECT_FLOAT_EQ(b.maximum[a], hi[a]) << what << " axis " << a;
  }
}

float distanceBetween(const Vector3f& a, const Vector3f& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

TEST(DefaultFraming, TransformBoundsEnclosesTheTransformedBox) {
  const float turn[12] = {0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0};
  expectBox(transformBounds(turn, box({0, 0, 0}, {1, 2, 3})), {-2, 0, 0}, {0, 1, 3}, "quarter turn");
  EXPECT_FALSE(transformBounds(turn, SceneBox{}).valid());
  EXPECT_FALSE(transformBounds(turn, box({0, 1, 0}, {1, 0, 1})).valid()) << "invalid on y alone";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(transformBounds(turn, box({0, 0, nan}, {1, 1, 1})).valid());
}

// The framed box and the camera for scenes of boxes.
TEST(DefaultFraming, RobustBoundsAndPlacement) {
  struct Case {
    std::string name;
    std::vector<SceneBox> boxes;
    bool giants;
    SceneBox bounds;
  };
  std::vector<Case> cases;
  // Three small boxes and a ground plane: too few to skip the plane.
  cases.push_back({"three boxes and a plane",
                   {cube(0, 0), cube(2, 0), cube(4, 0), box({-500, -500, -0.1f}, {500, 500, 0})},
                   false,
                   box({-500, -500, -0.1f}, {500, 500, 1})});
  // Ten pieces of furniture and a terrain a thousand times larger: the terrain is skipped. The
  // furniture is not trimmed (fewer than 20), so none of it reaches below the framed box, and the
  // skipped terrain takes no part in the lowering.
  {
    Case c{"furniture and a terrain", {}, true, box({0, 0, 0}, {10, 2, 1})};
    for (int i = 0; i < 10; ++i) c.boxes.push_back(cube(static_cast<float>(i), 1.0f * static_cast<float>(i % 2)));
    c.boxes.push_back(box({-5000, -5000, -20}, {5000, 5000, 0}));
    cases.push_back(c);
  }
  // Twenty boxes in a row: the two lowest and two highest centres on x are trimmed (n / 10 = 2); the
  // trimmed box at x = 1 touches the framed box and reaches down to -3.
  {
    Case c{"twenty in a row", {}, false, box({2, 0, -3}, {18, 1, 1})};
    for (int i = 0; i < 20; ++i) c.boxes.push_back(cube(static_cast<float>(i), 0.0f));
    c.boxes[1].minimum[2] = -3.0f;
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    bool giants = !c.giants;
    const SceneBox bounds = robustSceneBounds(c.boxes, giants);
    EXPECT_EQ(giants, c.giants) << c.name;
    expectBox(bounds, c.bounds.minimum, c.bounds.maximum, c.name);

    // The camera stands south-west of the centre at eye height above the box's floor.
    const FramingPlacement p = placeDefaultCamera(bounds, 45.0f, 16.0f / 9.0f);
    EXPECT_TRUE(p.framed) << c.name;
    EXPECT_FLOAT_EQ(p.azimuth, -0.7853982f) << c.name;
    EXPECT_NEAR(p.eye[2], bounds.minimum[2] + 1.6f, 1e-3f) << c.name;
    EXPECT_NEAR(distanceBetween(p.eye, p.focus), p.distance, 1e-3f * p.distance) << c.name;
    EXPECT_LT(p.eye[0], p.focus[0]) << c.name;
    EXPECT_LT(p.eye[1], p.focus[1]) << c.name;
  }

  // The furniture's placement in full: the narrower (vertical) view decides the distance.
  const SceneBox furniture = box({0, 0, 0}, {10, 2, 1});
  const FramingPlacement p = placeDefaultCamera(furniture, 45.0f, 16.0f / 9.0f);
  const float radius = std::sqrt(2.0f * 2.0f + 10.0f * 10.0f + 1.0f) * 0.5f;
  const float halfAngle = std::atan(std::tan(22.5f * 3.14159265f / 180.0f) / (16.0f / 9.0f));
  EXPECT_NEAR(p.distance, radius * 1.1f / std::sin(halfAngle), 1e-3f);
  EXPECT_NEAR(p.elevation, std::asin((1.6f - 0.5f) / p.distance), 1e-5f);
}

// Scenes far taller or far smaller than eye height: the distance grows to |dz| / 0.95 (at most 200)
// and the elevation stays within -10..35 degrees.
TEST(DefaultFraming, TallAndTinyScenes) {
  const FramingPlacement tower = placeDefaultCamera(box({0, 0, 0}, {2, 2, 1000}), 45.0f, 1.0f);
  EXPECT_FLOAT_EQ(tower.distance, 200.0f);
  EXPECT_FLOAT_EQ(tower.elevation, -0.1745329f);
  EXPECT_NEAR(tower.eye[2], 1.6f, 1e-3f);

  const FramingPlacement pebble = placeDefaultCamera(box({0, 0, 0}, {0.01f, 0.01f, 0.01f}), 45.0f, 1.0f);
  EXPECT_NEAR(pebble.distance, (1.6f - 0.005f) / 0.95f, 1e-5f);
  EXPECT_FLOAT_EQ(pebble.elevation, 0.6108652f);
  EXPECT_NEAR(pebble.eye[2], 1.6f, 1e-5f);

  const FramingPlacement none = placeDefaultCamera(SceneBox{}, 45.0f, 1.0f);
  EXPECT_FALSE(none.framed);
  EXPECT_FLOAT_EQ(none.distance, 10.0f);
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
  framed.camera.roll = 0.3f;
  const std::string text = defaultCameraFraming(framed, *asset, 16.0 / 9.0);
  EXPECT_EQ(text.rfind("DEFAULT CAMERA framed=1 giants_skipped=0 bounds=[0.00 0.00 0.00]..[12.00 1.00 0.00] eye=[", 0),
            0u)
      << text;
  EXPECT_NE(text.find(" azimuth_deg=-45.0 (the project names no camera)"), std::string::npos) << text;
  EXPECT_FALSE(framed.frameSceneOnLoad);
  EXPECT_FALSE(framed.camera.explicitVectors);
  EXPECT_EQ(framed.camera.roll, 0.0f);
  EXPECT_FLOAT_EQ(framed.camera.focus[0], 6.0f);
  EXPECT_FLOAT_EQ(framed.camera.azimuth, -0.7853982f);
}

// Without instances of known meshes nothing is framed: the defaults, and a text cut at 319 characters
// because the empty box's corners are long numbers.
TEST(DefaultFraming, NothingToFrame) {
  for (const bool unknownMeshes : {false, true}) {
    std::unique_ptr<Asset> asset = twoInstanceScene();
    if (unknownMeshes) {
      for (InstanceRecord& instance : asset->instances) instance.instanceIdAndMask = 0xFF000007u;
    } else {
      asset->instances.clear();
    }
    ProjectSettings project;
    project.frameSceneOnLoad = true;
    const std::string big = "340282346638528859811704183484516925440.00";
    EXPECT_EQ(defaultCameraFraming(project, *asset, 1.7777778),
              "DEFAULT CAMERA framed=0 giants_skipped=0 bounds=[" + big + " " + big + " " + big + "]..[-" + big +
                  " -" + big + " -" + big + "] eye=[ (the project names no camera)");
    EXPECT_FLOAT_EQ(project.camera.azimuth, -0.7853982f);
    EXPECT_EQ(project.camera.elevation, 0.0f);
    EXPECT_EQ(project.camera.distance, 10.0f);
    EXPECT_EQ(project.camera.focus, (Vector3f{0.0f, 0.0f, 0.0f}));
  }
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

}  // namespace default_framing_test
