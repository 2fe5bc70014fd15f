// The collision-world build: scatter rules and floor cells, malformed scene data, the exclusion
// bytes, the parallel mesh build, failures in its threads, and the world thread's hand-over.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include "navigation/walk_world.h"
#include "platform/processor_count.h"
#include "support/walk_scene.h"

namespace collision_world_build_test {

namespace {

using walk::CollisionWorld;
using walk::Vec3;
using walk_test::translation;
using walk_test::WalkScene;

// The lambda, called on the spot, changes one field and leaves the others at their defaults while
// the result stays const.
const walk::BuildSettings kSettings = [] {
  walk::BuildSettings settings;
  settings.workerThreads = 2;
  return settings;
}();

// Entries 0, 5 and 10 are the diagonal of the three rows of four. The scales are not checked,
// which lets the malformed cases pass in zero or NaN.
walk::Affine scaled(float sx, float sy, float sz, float x = 0.0f, float y = 0.0f) {
  walk::Affine a = translation(x, y, 0.0f);
  a.m[0] = sx;
  a.m[5] = sy;
  a.m[10] = sz;
  return a;
}

// The distance of the first hit straight down from 5 m above (x, y), or nothing.
std::optional<float> downFrom(const CollisionWorld& world, float x, float y) {
  // The height of the surface is 5 minus this distance. Anything above 5 m would go unseen.
  const walk::RayHit hit = world.raycast({x, y, 5.0f}, {0.0f, 0.0f, -1.0f}, 100.0f);
  return hit.hit ? std::optional<float>(hit.distance) : std::nullopt;
}

// One scene with the counters its build must report. A case with floor cells also has them checked
// against the bounds.
struct ScatterCase {
  const char* name;
  std::function<void(WalkScene&)> build;
  // The first number counts instances kept as meshes, the second those taken out as scatter, and
  // the third the cells left in their place.
  std::uint64_t instances, scatterSkipped, floorCells;
  // A ray down at (x, y) and the height it should stop at (NaN: no hit).
  float x, y, top;
};

// count small boxes 0.3 m across, 2 m apart along x (0.1 m off the cell edges, so that rounding
// does not decide the cells they cover).
void smallBoxes(WalkScene& s, int count) {
  // Box k covers 0.1 to 0.4 m within its own 0.5 m cell, in column 4k, so each box yields exactly
  // one cell.
  const std::uint32_t box = s.addBox({0, 0, 0}, {0.3f, 0.3f, 0.3f});
  for (int k = 0; k < count; ++k) s.place(box, translation(2.0f * static_cast<float>(k) + 0.1f, 0.1f, 0.0f));
}

// 16 instances of a field of triangles, 8 m apart along x, each with the transform's scale.
void fields(WalkScene& s, std::uint32_t triangles, bool upright, float scale = 1.0f) {
  // The one field is shared by 16 instances, which reaches the repeat count of the scatter rule;
  // what the cases vary is the triangle count, the height and the size.
  const std::uint32_t field = s.addTriangleField(triangles, upright);
  for (int k = 0; k < 16; ++k) s.place(field, scaled(scale, scale, scale, 8.0f * static_cast<float>(k) + 0.1f, 0.1f));
}

TEST(CollisionWorldBuild, ScatterRulesAndFloorCells) {
  constexpr float kMiss = std::numeric_limits<float>::quiet_NaN();
  // Neighbouring cases sit on either side of a limit: 15 and 16 copies of the small box, 20000 and
  // 20001 triangles in a field. A ray at x = 38.2 meets the last of 20 boxes, which spans 38.1 to
  // 38.4.
  const ScatterCase cases[] = {
      {"20 small on open ground", [](WalkScene& s) { smallBoxes(s, 20); }, 0, 20, 20, 38.2f, 0.2f, 0.3f},
      {"20 small on a floor",
       [](WalkScene& s) {
         smallBoxes(s, 20);
         // With a real floor beneath them the skipped boxes leave no cells, so the ray stops at 0
         // and not at the box tops at 0.3. The quad is the one instance kept.
         s.place(s.addQuad(-50, -50, 50, 50, 0), translation(0, 0, 0));
       },
       1, 20, 0, 38.2f, 0.2f, 0.0f},
      {"15 small", [](WalkScene& s) { smallBoxes(s, 15); }, 15, 0, 0, 28.2f, 0.2f, 0.3f},
      {"16 small", [](WalkScene& s) { smallBoxes(s, 16); }, 0, 16, 16, 30.2f, 0.2f, 0.3f},
      {"16 of 20000 triangles", [](WalkScene& s) { fields(s, 20000, false); }, 16, 0, 0, 0.102f, 0.102f, 0.0f},
      // A footprint from 0.1 to 1.595 by 0.1 to 1.435 m covers 4 by 3 cells.
      {"16 of 20001 triangles", [](WalkScene& s) { fields(s, 20001, false); }, 0, 16, 192, 0.102f, 0.102f, 0.0f},
      {"too tall", [](WalkScene& s) { fields(s, 20001, true); }, 0, 16, 0, 0.102f, 0.1f, kMiss},
      {"too wide", [](WalkScene& s) { fields(s, 20001, false, 4.0f); }, 0, 16, 0, 0.11f, 0.11f, kMiss},
  };
  for (const ScatterCase& c : cases) {
    SCOPED_TRACE(c.name);
    WalkScene scene;
    c.build(scene);
    const std::shared_ptr<CollisionWorld> world = walk::buildCollisionWorld(scene.spans(), kSettings);
    EXPECT_EQ(world->instanceCount, c.instances);
    EXPECT_EQ(world->scatterSkipped, c.scatterSkipped);
    EXPECT_EQ(world->floorCellCount, c.floorCells);
    EXPECT_EQ(world->floorCells.size(), c.floorCells);
    EXPECT_EQ(world->droppedInstances, 0u);
    // There is a visibility byte for each scene instance, skipped ones included, so scene
    // numbering stays valid.
    EXPECT_EQ(world->visibility.size(), scene.instances.size());
    const std::optional<float> hit = downFrom(*world, c.x, c.y);
    // NaN equals nothing, itself included, so the case without a hit has to be picked out with
    // isnan.
    if (std::isnan(c.top)) {
      EXPECT_FALSE(hit);
    } else {
      ASSERT_TRUE(hit);
      EXPECT_NEAR(*hit, 5.0f - c.top, 1e-4f);
    }
    if (c.floorCells > 0) {
      EXPECT_TRUE(world->bounds.valid());
      // Cells extend the bounds even when no mesh is kept. Looking at one cell is enough, because
      // within each of these cases all tops are equal.
      EXPECT_EQ(world->bounds.max.z, world->floorCells.begin()->second.top);
    }
  }
}

TEST(CollisionWorldBuild, TheHigherTopWinsACellAndTheFirstKeepsItAtEqualTops) {
  WalkScene scene;
  const std::uint32_t box = scene.addBox({0, 0, 0}, {0.3f, 0.3f, 0.3f});
  scene.place(box, translation(0.1f, 0.1f, 0.0f));   // 0: cell (0, 0)
  scene.place(box, translation(0.15f, 0.1f, 0.0f));  // 1: same top, later
  scene.place(box, translation(1.1f, 0.1f, 0.0f));   // 2: cell (2, 0)
  scene.place(box, translation(1.15f, 0.1f, 0.2f));  // 3: higher
  scene.place(box, translation(2.1f, 0.1f, 0.2f));   // 4: cell (4, 0)
  scene.place(box, translation(2.15f, 0.1f, 0.0f));  // 5: lower
  // Brings the boxes to 16, the count at which they turn into scatter. Without these ten the six
  // above would stay meshes and there would be no cells to compare.
  for (int k = 0; k < 10; ++k) scene.place(box, translation(10.0f + 2.0f * static_cast<float>(k), 10.0f, 0.0f));
  const std::shared_ptr<CollisionWorld> world = walk::buildCollisionWorld(scene.spans(), kSettings);
  ASSERT_EQ(world->scatterSkipped, 16u);
  EXPECT_EQ(world->cellSize, 0.5f);
  // A missing cell makes at() throw, which fails the test and does not yield a default entry.
  const auto cell = [&](std::int32_t x, std::int32_t y) { return world->floorCells.at(walk::floorCellKey(x, y)); };
  EXPECT_EQ(cell(0, 0).instance, 0u);
  // Instance 3 comes later but its top is at 0.2 + 0.3 = 0.5, above the 0.3 of instance 2, so it
  // takes the cell over. In cell (4, 0) the order is reversed and the earlier, higher one stays.
  EXPECT_EQ(cell(2, 0).instance, 3u);
  EXPECT_NEAR(cell(2, 0).top, 0.5f, 1e-6f);
  EXPECT_EQ(cell(4, 0).instance, 4u);
  EXPECT_NEAR(cell(4, 0).top, 0.5f, 1e-6f);
}

// The spoiling function runs on a scene that already holds one sound box, mesh 0 and instance 0,
// so the expected totals include that box and its 12 triangles.
struct BadDataCase {
  const char* name;
  std::function<void(WalkScene&)> spoil;
  std::uint64_t dropped, excluded, instances, triangles;
};

TEST(CollisionWorldBuild, MalformedDataDropsOnlyWhatItConcerns) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const BadDataCase cases[] = {
      {"nothing wrong", [](WalkScene&) {}, 0, 0, 1, 12},
      {"a NaN in a transform", [&](WalkScene& s) { s.place(0, scaled(1, nan, 1)); }, 1, 0, 1, 12},
      {"a zero scale", [](WalkScene& s) { s.place(0, scaled(1, 0, 1)); }, 1, 0, 1, 12},
      {"a mesh index out of range", [](WalkScene& s) { s.place(7, translation(0, 0, 0)); }, 1, 0, 1, 12},
      {"a mesh range beyond the arrays",
       [](WalkScene& s) {
         // The entry uses the scene's current triangle count, but no triangles or vertices are
         // added for it. It becomes mesh 1, and only the instance placed from it is dropped.
         s.meshes.push_back({0, static_cast<std::uint32_t>(s.indices.size() / 3), 3, 1});
         s.place(1, translation(0, 0, 0));
       },
       1, 0, 1, 12},
      {"vertex indices out of range",
       [](WalkScene& s) {
         // The mesh has vertices 0 to 2, so the triangles naming 3 and 5 go and one of three
         // stays: 12 + 1 = 13. The instance itself is kept.
         s.place(s.addMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2, 0, 1, 3, 5, 1, 2}), translation(0, 0, 3));
       },
       0, 0, 2, 13},
      {"degenerate and non-finite triangles",
       [&](WalkScene& s) {
         // Only the first triangle survives: the second has its corners on one line, the third
         // uses the NaN vertex and the fourth the infinite one.
         s.place(s.addMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {2, 0, 0}, {nan, 0, 0}, {inf, 0, 0}},
                           {0, 1, 2, 0, 1, 3, 0, 1, 4, 0, 2, 5}),
                 translation(0, 0, 3));
       },
       0, 0, 2, 13},
      {"all triangles flagged",
       [](WalkScene& s) {
         const std::uint32_t quad = s.addQuad(0, 0, 1, 1, 2);
         // Sized after the quad is added, so that there is one byte for each triangle and the
         // quad's own entries exist.
         s.excluded.assign(s.indices.size() / 3, 0);
         s.excluded[s.meshes[quad].firstTriangle] = 1;
         s.excluded[s.meshes[quad].firstTriangle + 1] = 1;
         // Two instances are dropped but only two triangles count as excluded: flags are counted
         // once per mesh, not once per instance.
         s.place(quad, translation(0, 0, 0));
         s.place(quad, translation(5, 0, 0));
       },
       2, 2, 1, 12},
  };
  for (const BadDataCase& c : cases) {
    SCOPED_TRACE(c.name);
    WalkScene scene;
    scene.place(scene.addBox({4, -1, 0}, {4.2f, 1, 2.5f}), translation(0, 0, 0));  // a wall across +x
    c.spoil(scene);
    const std::shared_ptr<CollisionWorld> world = walk::buildCollisionWorld(scene.spans(), kSettings);
    EXPECT_EQ(world->droppedInstances, c.dropped);
    EXPECT_EQ(world->excludedTriangles, c.excluded);
    EXPECT_EQ(world->instanceCount, c.instances);
    EXPECT_EQ(world->triangleCount, c.triangles);
    EXPECT_EQ(world->visibility.size(), scene.instances.size());
    ASSERT_TRUE(world->bounds.valid());
    // One NaN or infinite vertex that reached the bounds would show up here.
    EXPECT_TRUE(std::isfinite(world->bounds.min.x) && std::isfinite(world->bounds.max.x));
    // At z = 1 the ray passes below the extra geometry at z = 2 and 3, and must still find the
    // wall at x = 4 as instance 0.
    const walk::RayHit hit = world->raycast({0, 0, 1}, {1, 0, 0}, 100.0f);
    ASSERT_TRUE(hit.hit);
    EXPECT_NEAR(hit.distance, 4.0f, 1e-5f);
    EXPECT_EQ(hit.instance, 0);
  }
}

TEST(CollisionWorldBuild, AnEmptySceneGivesAnEmptyWorld) {
  WalkScene scene;
  const std::shared_ptr<CollisionWorld> world = walk::buildCollisionWorld(scene.spans(), kSettings);
  EXPECT_FALSE(world->bounds.valid());
  EXPECT_TRUE(world->instanceNodes.empty());
  for (const std::uint64_t counter :
       {world->meshCount, world->triangleCount, world->instanceCount, world->droppedInstances, world->scatterSkipped,
        world->excludedTriangles, world->nodeCount, world->byteEstimate, world->floorCellCount,
        world->instancedTriangles}) {
    EXPECT_EQ(counter, 0u);
  }
  // A ray must cope with a world that has no instance nodes at all.
  EXPECT_FALSE(world->raycast({0, 0, 0}, {0, 0, -1}, 1e6f).hit);

  // Meshes without instances stay without hierarchies.
  scene.addBox({0, 0, 0}, {1, 1, 1});
  const std::shared_ptr<CollisionWorld> unused = walk::buildCollisionWorld(scene.spans(), kSettings);
  // The unused mesh keeps its place in the list, so mesh numbers still match the scene; only its
  // nodes are left out.
  EXPECT_EQ(unused->meshes.size(), 1u);
  EXPECT_TRUE(unused->meshes[0].nodes.empty());
  EXPECT_EQ(unused->byteEstimate, 0u);
}

// A scene of many instanced meshes of different sizes, some instances shared, a few flagged faces.
WalkScene mixedScene() {
  // The mesh sizes run from 50 to 4450 triangles, giving the workers uneven jobs. Each mesh has
  // one to four instances, 30 in all, too few copies for the scatter rule to remove any.
  WalkScene scene;
  for (int m = 0; m < 12; ++m) {
    const std::uint32_t mesh = scene.addTriangleField(static_cast<std::uint32_t>(50 + 400 * m), m % 3 == 0);
    for (int k = 0; k <= m % 4; ++k) {
      scene.place(mesh, translation(3.0f * static_cast<float>(m), 3.0f * static_cast<float>(k), 0.0f));
    }
  }
  // Must follow the last mesh, since the array needs a byte for each triangle of the scene.
  scene.excluded.assign(scene.indices.size() / 3, 0);
  for (std::size_t t = 0; t < scene.excluded.size(); t += 97) scene.excluded[t] = 1;
  return scene;
}

TEST(CollisionWorldBuild, StatisticsAndEstimateAddUpAndWorkersDoNotChangeTheWorld) {
  const WalkScene scene = mixedScene();
  walk::BuildSettings one = kSettings;
  one.workerThreads = 1;
  walk::BuildSettings many = kSettings;
  many.workerThreads = 0;  // all hardware threads
  const std::shared_ptr<CollisionWorld> a = walk::buildCollisionWorld(scene.spans(), one);
  const std::shared_ptr<CollisionWorld> b = walk::buildCollisionWorld(scene.spans(), many);

  std::uint64_t flagged = 0, instanced = 0, bytes = 0;
  for (const std::uint8_t e : scene.excluded) flagged += e;
  // A mesh's remaining triangles count once for each instance that uses it, unlike triangleCount,
  // which counts them once.
  for (const walk::InstanceShape& instance : a->instances) instanced += a->meshes[instance.mesh].indices.size() / 3;
  for (const walk::MeshShape& mesh : a->meshes) {
    // Three floats for a vertex, 32 bytes for a node and 4 for an index.
    bytes += 12 * mesh.vertices.size() + 32 * mesh.nodes.size() + 4 * mesh.indices.size();
    EXPECT_FALSE(mesh.nodes.empty());
  }
  // That is 4 bytes for each order entry, 32 for each instance node and 104 for each instance,
  // plus one visibility byte per scene instance.
  bytes += 4 * (a->instanceOrder.size() + 8 * a->instanceNodes.size() + 26 * a->instances.size()) + scene.instances.size();
  EXPECT_EQ(a->excludedTriangles, flagged);
  // Flagged triangles are gone from the count, and nothing else in this scene is dropped.
  EXPECT_EQ(a->triangleCount, scene.indices.size() / 3 - flagged);
  EXPECT_EQ(a->instancedTriangles, instanced);
  EXPECT_EQ(a->byteEstimate, bytes);
  EXPECT_EQ(a->meshCount, 12u);
  EXPECT_EQ(a->instanceCount, scene.instances.size());
  EXPECT_GE(a->buildSeconds, 0.0);

  EXPECT_EQ(b->triangleCount, a->triangleCount);
  EXPECT_EQ(b->nodeCount, a->nodeCount);
  EXPECT_EQ(b->byteEstimate, a->byteEstimate);
  EXPECT_EQ(b->excludedTriangles, a->excludedTriangles);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> x(-1.0f, 36.0f), y(-1.0f, 10.0f);
  for (int r = 0; r < 200; ++r) {
    const Vec3 origin{x(random), y(random), 3.0f};
    // Equal totals could hide meshes stored under the wrong number, so 200 rays also compare which
    // instance each world reports.
    const walk::RayHit ha = a->raycast(origin, {0, 0, -1}, 10.0f), hb = b->raycast(origin, {0, 0, -1}, 10.0f);
    EXPECT_EQ(ha.hit, hb.hit);
    EXPECT_EQ(ha.instance, hb.instance);
  }
}

// Each byte says whether its triangle's face is a cut-out: a textured face whose layer cuts, or whose
// layer has no texture and whose colour's alpha is below 128 (every other face collides).
TEST(CollisionWorldBuild, ExclusionBytesMarkTheCutOutFaces) {
  // Layers 0 to 3 in order. The faces below also use layer 4, which the table does not cover and
  // which is expected to behave like layer 3.
  const FaceCutouts cutouts({LayerAlpha::opaque, LayerAlpha::opaque, LayerAlpha::cuts, LayerAlpha::faceColour});
  // The threshold itself is still handled in one chunk; one record more splits the work.
  for (const std::size_t records : {walk::kExclusionChunkThreshold, walk::kExclusionChunkThreshold + 1}) {
    SCOPED_TRACE(records);
    std::vector<std::uint32_t> words(4 * records);
    std::vector<std::uint32_t> colours(records - 1);  // the last triangle has none: it counts as opaque
    std::mt19937 random(static_cast<unsigned>(records));
    for (std::uint32_t& w : words) w = random();
    // Keeps the random upper half, with the textured bit, and puts a layer from 0 to 4 into the
    // lower 16 bits of each record's fourth word.
    for (std::size_t k = 0; k < records; ++k) words[4 * k + 3] = (words[4 * k + 3] & 0xFFFF0000u) | (k % 5);
    for (std::uint32_t& c : colours) c = random();
    // Makes the last face textured and dependent on its colour, the very colour that is missing,
    // so its byte must be 0.
    words[4 * (records - 1) + 3] = kFaceTexturedBit | 3u;
    std::vector<std::uint8_t> bytes;
    const unsigned chunks = walk::fillExclusionBytes({words, colours, &cutouts}, bytes);
    ASSERT_EQ(bytes.size(), records);
    std::size_t wrong = 0, excluded = 0;
    for (std::size_t k = 0; k < records; ++k) {
      const std::uint32_t word = words[4 * k + 3], layer = word & 0xFFFFu;
      const bool textured = (word & kFaceTexturedBit) != 0;
      const bool cut = textured && (layer == 2 || ((layer == 3 || layer == 4) && k < colours.size() &&
                                                   (colours[k] >> 24) < 128));
      // Differences are summed up, so that a broken rule gives one failure and not one for each
      // record.
      wrong += bytes[k] != (cut ? 1u : 0u);
      excluded += bytes[k];
    }
    EXPECT_EQ(wrong, 0u);
    // Half the faces are textured; of these one fifth has layer 2 and two fifths depend on an
    // alpha that is low half the time. That makes about 0.5 * (0.2 + 0.2) = 0.2 of all, well above
    // a tenth.
    EXPECT_GT(excluded, records / 10);
    EXPECT_EQ(bytes[records - 1], 0u);
    // Above the threshold there is one chunk per usable processor up to 8: 4 processors give 4
    // chunks, 16 give 8.
    const unsigned expected = records > walk::kExclusionChunkThreshold
                                  ? std::min(platform::usableProcessorCount(), 8u)
                                  : 1u;
    EXPECT_EQ(chunks, expected);
  }
}

// A probe that fails one mesh's build.
std::uint32_t failingMesh = 0;
void throwOnMesh(std::uint32_t mesh) {
  if (mesh == failingMesh) throw std::runtime_error("mesh build failed on purpose");
}
// Throws an int, which is no std::exception and carries no message, to reach the fallback text.
void throwSomethingElse(std::uint32_t) { throw 42; }

struct ProbeReset {
  // Runs however the test ends, early return from an ASSERT included. A probe left in place would
  // make later builds in this process throw.
  ~ProbeReset() { walk::setMeshBuildProbe(nullptr); }
};

TEST(CollisionWorldBuild, AFailureInAWorkerFailsTheBuild) {
  ProbeReset reset;
  const WalkScene scene = mixedScene();
  walk::BuildSettings settings = kSettings;
  settings.workerThreads = 4;
  walk::setMeshBuildProbe(throwOnMesh);
  // The first and the last mesh, so a failure must come through whether it happens at the start or
  // the end of the list.
  for (std::uint32_t mesh : {0u, 11u}) {
    failingMesh = mesh;
    try {
      // The exception is thrown in a worker but has to arrive here, on the calling thread, with
      // its type and message intact.
      walk::buildCollisionWorld(scene.spans(), settings);
      ADD_FAILURE() << "the build went through";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "mesh build failed on purpose");
    }
  }
}

TEST(WorldThread, HandsOverTheWorldOrTheErrorAndReleasesTheSceneArrays) {
  ProbeReset reset;
  const WalkScene scene = mixedScene();
  // Built before a probe is set, as the reference for the run that succeeds.
  const std::shared_ptr<CollisionWorld> direct = walk::buildCollisionWorld(scene.spans(), kSettings);

  struct Run {
    walk::MeshBuildProbe probe;
    const char* error;
  };
  // The first run succeeds and expects an empty error text; the other two fail with and without a
  // message of their own.
  for (const Run& run : {Run{nullptr, ""}, Run{throwOnMesh, "mesh build failed on purpose"},
                         Run{throwSomethingElse, "unknown error"}}) {
    SCOPED_TRACE(run.error);
    failingMesh = 3;
    walk::setMeshBuildProbe(run.probe);
    auto job = std::make_shared<walk::WorldJob>();
    std::shared_ptr<walk::Owned> owned = scene.toOwned();
    // Watches the arrays without keeping them alive, so it can tell whether the world thread let
    // go of them.
    const std::weak_ptr<walk::Owned> watch = owned;
    // Called directly and not on a thread of its own, so all its results are in place on return.
    // Moving the pointer in matters: a reference kept here would stop the watch from expiring.
    walk::worldThread(job, std::move(owned));
    // The flag must be set after a failure too, or whoever waits for the job would wait forever.
    EXPECT_TRUE(job->done.load());
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(job->error, run.error);
    if (run.probe) {
      EXPECT_FALSE(job->world);
      continue;
    }
    ASSERT_TRUE(job->world);
    EXPECT_EQ(job->world->excludedTriangles, direct->excludedTriangles);
    EXPECT_EQ(job->world->triangleCount, direct->triangleCount);
    EXPECT_EQ(job->world->instanceCount, direct->instanceCount);
    EXPECT_EQ(job->world->byteEstimate, direct->byteEstimate);
  }
}

}  // namespace

}  // namespace collision_world_build_test
