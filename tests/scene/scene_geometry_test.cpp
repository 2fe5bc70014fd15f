/*
 * Writes small OLR1 scene files into a fresh folder and checks what readSceneFile makes of them,
 * reading sequentially and in parallel. Several tests start from mixedScene, alter it or leave it
 * as it is, and then compare the error text from readError or the loaded arrays through
 * expectSameGeometry. Two others step in through the callback that receives the scene's counts
 * before the payload is read. The last test covers nested load stages, which supply the file name
 * in error texts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/environment.h"
#include "scene/load_stage.h"
#include "scene/scene_geometry.h"
#include "scene_test_util.h"
#include "support/olr_writer.h"

namespace scene_geometry_test {

using namespace testsupport;

namespace {

void noCheck(const SceneCounts&) {}

// Returns the word accepted when nothing is thrown, so one table can hold refused and valid files.
// noCheck lets all counts pass, so a refusal comes from the reader itself.
std::string readError(const std::filesystem::path& path, bool parallel) {
  SceneGeometry g;
  try {
    readSceneFile(path, g, noCheck, nullptr, parallel);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "accepted";
}

// Strips of 5, 1 and 17 triangles have 7, 3 and 19 vertices, so each mesh starts at its own offset
// in the shared arrays. The refusal cases depend on these numbers and on the seven instances.
// Transform values count upwards, so a misplaced instance shows: instance 4 uses mesh 4 % 3 = 1
// and ends with 4 * 12 + 11 = 59.
OlrSpec mixedScene() {
  OlrSpec s;
  s.meshes = {stripMesh(5, 1.0f), stripMesh(1, 2.0f), stripMesh(17, 3.0f)};
  s.meshes[1].colours = {0xDEADBEEF};
  for (std::uint32_t i = 0; i < 7; ++i) {
    OlrInstance inst;
    inst.mesh = i % 3;
    for (int k = 0; k < 12; ++k) inst.transform[static_cast<std::size_t>(k)] = static_cast<float>(i * 12 + static_cast<std::uint32_t>(k));
    s.instances.push_back(inst);
  }
  s.movingInstance = 6;
  return s;
}

// Sizes are asserted before each memcmp because the length comes from a alone, and a shorter b
// would be read past its end. A failed ASSERT leaves just this helper; the calling test goes on.
void expectSameGeometry(const SceneGeometry& a, const SceneGeometry& b) {
  ASSERT_EQ(a.positions.size(), b.positions.size());
  EXPECT_EQ(0, std::memcmp(a.positions.data(), b.positions.data(), a.positions.size() * sizeof(Float3)));
  EXPECT_EQ(a.indices, b.indices);
  EXPECT_EQ(a.faceColours, b.faceColours);
  ASSERT_EQ(a.meshes.size(), b.meshes.size());
  EXPECT_EQ(0, std::memcmp(a.meshes.data(), b.meshes.data(), a.meshes.size() * sizeof(MeshRange)));
  ASSERT_EQ(a.instances.size(), b.instances.size());
  EXPECT_EQ(0, std::memcmp(a.instances.data(), b.instances.data(), a.instances.size() * sizeof(InstanceRecord)));
  EXPECT_EQ(a.movingInstance, b.movingInstance);
}

}  // namespace

TEST(SceneGeometry, SingleTriangleIs128BytesAndLoads) {
  const auto folder = scenetest::freshFolder("olr");
  const std::string data = buildOlr(singleTriangleScene());
  // 16 header bytes, 8 for the mesh's two counts, 3 * 12 for positions, 16 for the triangle with
  // its colour and 52 for the instance.
  ASSERT_EQ(data.size(), 128u);
  scenetest::writeBytes(folder / "scene.olr", data);
  for (bool parallel : {false, true}) {
    SceneGeometry g;
    SceneCounts seen;
    readSceneFile(folder / "scene.olr", g, [&](const SceneCounts& c) { seen = c; }, nullptr, parallel);
    EXPECT_EQ(seen.meshes, 1u);
    EXPECT_EQ(seen.instances, 1u);
    EXPECT_EQ(seen.vertices, 3u);
    EXPECT_EQ(seen.triangles, 1u);
    EXPECT_EQ(seen.largestMesh, 1u);
    ASSERT_EQ(g.instances.size(), 1u);
    EXPECT_EQ(g.instances[0].instanceIdAndMask, 0xFF000000u);
    EXPECT_EQ(g.instances[0].transform[5], 1.0f);
    EXPECT_EQ(g.instances[0].contributionAndFlags, 0u);
    EXPECT_EQ(g.instances[0].accelerationStructure, 0u);
    EXPECT_EQ(g.faceColours, SceneArray<std::uint32_t>{0x100});
    EXPECT_EQ(currentLoadStage().text, nullptr);  // the stage ended
  }
  const std::string lengthText = "Incomplete scene file (mesh / instance sizes do not match its length) (scene.olr)";
  scenetest::writeBytes(folder / "scene.olr", data + "x");
  EXPECT_EQ(readError(folder / "scene.olr", true), lengthText);
  scenetest::writeBytes(folder / "scene.olr", data.substr(0, 127));
  EXPECT_EQ(readError(folder / "scene.olr", false), lengthText);
}

TEST(SceneGeometry, HeaderAndPayloadRefusals) {
  struct Case {
    const char* name;
    std::function<void(OlrSpec&)> change;
    std::string message;
  };
  // The limits follow from mixedScene: with 3 meshes and 7 instances, mesh 3 and moving instance 7
  // are the first invalid numbers. The last mesh has 19 vertices, so index 19 is refused and 18
  // accepted. Both sit in its last triangle, which makes the check reach the end of the indices.
  const std::vector<Case> cases = {
      {"magic", [](auto& s) { s.magic = "OLR2"; }, "Invalid OLR1 header (scene.olr)"},
      {"no meshes", [](auto& s) { s.meshCountOverride = 0; }, "Invalid OLR1 header (scene.olr)"},
      {"too many meshes", [](auto& s) { s.meshCountOverride = 16777217; }, "Invalid OLR1 header (scene.olr)"},
      {"no instances", [](auto& s) { s.instanceCountOverride = 0; }, "Invalid OLR1 header (scene.olr)"},
      {"moving instance = I", [](auto& s) { s.movingInstance = 7; }, "Invalid OLR1 header (scene.olr)"},
      {"vertex count 0", [](auto& s) { s.meshes[1].vertexCountOverride = 0; }, "Invalid mesh size (scene.olr)"},
      {"triangle count 0", [](auto& s) { s.meshes[2].triangleCountOverride = 0; }, "Invalid mesh size (scene.olr)"},
      {"index = V", [](auto& s) { s.meshes[2].triangles[16][2] = 19; }, "Invalid mesh indices (scene.olr)"},
      {"index far out", [](auto& s) { s.meshes[0].triangles[0][0] = 0xFFFFFFFF; }, "Invalid mesh indices (scene.olr)"},
      {"instance names mesh M", [](auto& s) { s.instances[3].mesh = 3; }, "Invalid instance (scene.olr)"},
      {"index V - 1", [](auto& s) { s.meshes[2].triangles[16][2] = 18; }, "accepted"},
  };
  const auto folder = scenetest::freshFolder("olr");
  for (const Case& c : cases) {
    OlrSpec spec = mixedScene();
    c.change(spec);
    scenetest::writeBytes(folder / "scene.olr", buildOlr(spec));
    for (bool parallel : {false, true})
      EXPECT_EQ(readError(folder / "scene.olr", parallel), c.message) << c.name << " parallel=" << parallel;
  }
  // A header whose mesh blocks run past the end: the header pass reads past the file.
  OlrSpec spec = mixedScene();
  // The file holds three meshes and, with the instances cleared, nothing after them, so reading
  // the fourth mesh's counts hits the end. Left in, the instances would be read as those counts.
  // Seven declared instances keep moving instance 6 valid, or the header would be refused first.
  spec.meshCountOverride = 4;
  spec.instanceCountOverride = 7;
  spec.instances.clear();
  scenetest::writeBytes(folder / "scene.olr", buildOlr(spec));
  EXPECT_EQ(readError(folder / "scene.olr", true),
            "Incomplete scene file: " + (folder / "scene.olr").string() +
                " (the file ends while reading the scene geometry (OLR1 meshes and instances)). The export is "
                "truncated or from an incompatible version; export the scene again.");
  EXPECT_EQ(readError(folder / "missing.olr", true),
            "Cannot open scene file: " + (folder / "missing.olr").string() +
                " (needed for the scene geometry (OLR1 meshes and instances)). Check that the file exists, or export "
                "the scene again.");
}

TEST(SceneGeometry, ParallelReadEqualsSequential) {
  const auto folder = scenetest::freshFolder("olr");
  scenetest::writeBytes(folder / "scene.olr", buildOlr(mixedScene()));
  SceneGeometry sequential, parallel;
  readSceneFile(folder / "scene.olr", sequential, noCheck, nullptr, false);
  int marks = 0;
  readSceneFile(folder / "scene.olr", parallel, noCheck, [&] { ++marks; }, true);
  expectSameGeometry(sequential, parallel);
  // One call is expected from a parallel read and none where parallel reading is switched off, so
  // the test holds in both settings.
  EXPECT_EQ(marks, parallelSceneReadEnabled() ? 1 : 0);
  ASSERT_EQ(sequential.meshes.size(), 3u);
  // Mesh 2 starts after 7 + 3 vertices and 5 + 1 triangles.
  EXPECT_EQ(sequential.meshes[2].firstVertex, 10u);
  EXPECT_EQ(sequential.meshes[2].firstTriangle, 6u);
  EXPECT_EQ(sequential.meshes[2].vertexCount, 19u);
  EXPECT_EQ(sequential.faceColours[5], 0xDEADBEEFu);
  EXPECT_EQ(sequential.instances[4].instanceIdAndMask, 0xFF000001u);
  EXPECT_EQ(sequential.instances[4].transform[11], 59.0f);
  EXPECT_EQ(sequential.movingInstance, 6u);
}

TEST(SceneGeometry, LargeMeshReadInSeveralPositionJobs) {
  // 2,796,203 vertices are more than one 32 MiB position job holds.
  const auto folder = scenetest::freshFolder("olr");
  OlrSpec spec;
  OlrMesh mesh;
  // At 12 bytes a position, 2,796,203 vertices take 33,554,436 bytes, 4 more than 32 MiB. The 5
  // extra raise the excess to 64 bytes.
  const std::uint32_t v = 2796203 + 5;
  mesh.positions.resize(v);
  for (std::uint32_t i = 0; i < v; ++i) mesh.positions[i] = {static_cast<float>(i), static_cast<float>(i) * 0.5f, 1.0f};
  mesh.triangles = {{0, v - 1, v / 2}};
  spec.meshes = {mesh, stripMesh(2)};
  spec.instances = {OlrInstance{0, {}}, OlrInstance{1, {}}};
  scenetest::writeBytes(folder / "scene.olr", buildOlr(spec));
  SceneGeometry sequential, parallel;
  readSceneFile(folder / "scene.olr", sequential, noCheck, nullptr, false);
  // Both start as true, so the checks below prove that the reader clears them.
  bool badIndex = true, badInstance = true;
  // Called directly with the counts of each mesh and the instance count. No moving instance is
  // passed in, so the comparison below needs the file's value to equal SceneGeometry's default.
  ASSERT_TRUE(readSceneFileParallel(folder / "scene.olr", {{v, 1}, {4, 2}}, 2, parallel.meshes, parallel.positions,
                                    parallel.indices, parallel.faceColours, parallel.instances, badIndex, badInstance));
  EXPECT_FALSE(badIndex);
  EXPECT_FALSE(badInstance);
  expectSameGeometry(sequential, parallel);
  EXPECT_EQ(parallel.positions[v - 1].x, static_cast<float>(v - 1));
}

TEST(SceneGeometry, FileChangedBetweenPassesIsIncomplete) {
  const auto folder = scenetest::freshFolder("olr");
  const auto path = folder / "scene.olr";
  scenetest::writeBytes(path, buildOlr(mixedScene()));
  SceneGeometry g;
  try {
    // The callback runs after the counts are read and before the payload, so cutting the file here
    // makes counts that were already accepted untrue.
    readSceneFile(path, g, [&](const SceneCounts&) { std::filesystem::resize_file(path, 100); }, nullptr, true);
    FAIL() << "accepted";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Incomplete scene file: " + path.string(), 0), 0u) << e.what();
  }
  bool badIndex = false, badInstance = false;
  EXPECT_FALSE(readSceneFileParallel(folder / "gone.olr", {{3, 1}}, 1, g.meshes, g.positions, g.indices,
                                     g.faceColours, g.instances, badIndex, badInstance));
}

TEST(SceneGeometry, CapacityCheckRunsBeforeThePayloadOfASparseFile) {
  // One mesh of 600,000,000 triangles: about 9.6 GB, all of it a hole in the file.
  const auto folder = scenetest::freshFolder("olr");
  const auto path = folder / "scene.olr";
  const std::uint64_t v = 3, t = 600000000;
  std::string head = buildOlr(singleTriangleScene()).substr(0, 16);
  std::string counts(8, '\0');
  const std::uint32_t vt[2] = {static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(t)};
  std::memcpy(counts.data(), vt, 8);
  scenetest::writeBytes(path, head + counts);
  // The length agrees with the counts, so the file cannot be refused for its size and the load
  // gets as far as the callback.
  std::filesystem::resize_file(path, 16 + 8 + 12 * v + 16 * t + 52);
  SceneGeometry g;
  SceneCounts seen;
  EXPECT_THROW(readSceneFile(path, g, [&](const SceneCounts& c) {
    seen = c;
    throw std::runtime_error("stop");
  }, nullptr), std::runtime_error);
  // The reader's own refusals can be runtime errors too; the recorded counts show that the
  // callback was reached.
  EXPECT_EQ(seen.triangles, t);
  EXPECT_EQ(seen.largestMesh, t);
  EXPECT_TRUE(g.positions.empty());
  EXPECT_EQ(g.positions.capacity(), 0u);
}

TEST(SceneGeometry, StagesNestAndRestore) {
  {
    LoadStage outer("/a/outer.bin", stage_text::kLights);
    {
      LoadStage inner("/a/inner.bin", stage_text::kNormals);
      // The newest stage is the current one and its destructor brings back the one before, so
      // stages have to end in reverse order, as these blocks ensure.
      EXPECT_EQ(currentLoadStage().path, "/a/inner.bin");
      EXPECT_STREQ(stagedRuntimeError("Bad").what(), "Bad (inner.bin)");
    }
    EXPECT_STREQ(currentLoadStage().text, stage_text::kLights);
  }
  EXPECT_TRUE(currentLoadStage().path.empty());
  EXPECT_STREQ(stagedRuntimeError("Bad").what(), "Bad");
  EXPECT_EQ(sceneFileErrorText(true),
            "Incomplete scene file. The export is truncated or from an incompatible version; export the scene again.");
}

}  // namespace scene_geometry_test
