// Rays and box queries on walk collision worlds: random instanced meshes against brute force, floor
// cells, the cell caps, hidden instances, the virtual floor and the capsule's spheres.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "navigation/collision_queries.h"
#include "support/collision_world_builder.h"

namespace collision_queries_test {

namespace {

using walk::Box;
using walk::CollisionWorld;
using walk::QueryTriangle;
using walk::RayHit;
using walk::SweepHit;
using walk::Vec3;
using walk::WorldQuery;
using walk_test::buildTestWorld;
using walk_test::CellInput;
using walk_test::InstanceInput;
using walk_test::MeshInput;

// Serves twice below: as a broken vertex coordinate, and as the virtualFloorZ that stands for no
// virtual floor.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The tolerance is absolute and applies to each axis on its own, so a mismatch in x does not keep
// y and z from being reported.
void expectNear(Vec3 actual, Vec3 expected, float tolerance = 1e-5f) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
}

// Triangles share no vertices: each gets three of its own, within 0.3 of a centre in the unit
// range, so coordinates stay within 1.3 of the mesh origin. The index list is therefore simply 0,
// 1, 2 and so on.
MeshInput randomMesh(std::mt19937& rng, int triangles) {
  std::uniform_real_distribution<float> centre(-1.0f, 1.0f), offset(-0.3f, 0.3f);
  MeshInput mesh;
  for (int t = 0; t < triangles; ++t) {
    const Vec3 c{centre(rng), centre(rng), centre(rng)};
    for (int k = 0; k < 3; ++k) {
      mesh.indices.push_back(static_cast<std::uint32_t>(mesh.vertices.size()));
      mesh.vertices.push_back(c + Vec3{offset(rng), offset(rng), offset(rng)});
    }
  }
  return mesh;
}

// A general affine map: a random matrix kept well away from singular, and a translation.
walk::Affine randomTransform(std::mt19937& rng) {
  std::uniform_real_distribution<float> entry(-0.6f, 0.6f), shift(-3.0f, 3.0f);
  walk::Affine a;
  for (int row = 0; row < 3; ++row) {
    // The matrix is stored as three rows of four: three linear entries and then the translation.
    // Diagonal entries fall between 0.6 and 1.8, the others between -0.6 and 0.6.
    for (int column = 0; column < 3; ++column) a.m[row * 4 + column] = entry(rng) + (row == column ? 1.2f : 0.0f);
    a.m[row * 4 + 3] = shift(rng);
  }
  return a;
}

// Four meshes (one of 9 triangles), fourteen instances with two stacked copies, a hidden-by-nobody
// scatter instance 16 that owns floor cells; 18 scene instances in all.
struct RandomScene {
  std::vector<MeshInput> meshes;
  std::vector<InstanceInput> instances;
  std::vector<CellInput> cells;
  CollisionWorld world;

  RandomScene() {
    // The fixed seed makes the scene repeatable, but the order of the draws below matters too: an
    // extra draw changes everything after it.
    std::mt19937 rng(2024);
    for (const int triangles : {300, 120, 9, 40}) meshes.push_back(randomMesh(rng, triangles));
    // Meshes are dealt out in turn, so mesh 0 goes to instances 0, 4 and 8 under three different
    // transforms.
    for (std::uint32_t j = 0; j < 12; ++j) instances.push_back({randomTransform(rng), j % 4});
    instances.push_back(instances[3]);  // stacked copies: the same mesh at the same place
    instances.push_back(instances[3]);
    std::uniform_int_distribution<int> cell(-8, 8);
    std::uniform_real_distribution<float> top(-2.0f, 2.0f);
    while (cells.size() < 30) {
      // With 0.5 m cells, the columns -8 to 8 cover -4 m to 4.5 m. Instance 16 has no mesh here,
      // so a hit that reports it must come from a cell.
      const CellInput c{cell(rng), cell(rng), {top(rng), 16}};
      // Repeated positions are redrawn, because the brute force walks this list and would count a
      // cell given twice as two. There are 17 x 17 = 289 positions for 30 cells, so the loop ends
      // quickly.
      if (std::none_of(cells.begin(), cells.end(), [&](const CellInput& o) { return o.x == c.x && o.y == c.y; })) {
        cells.push_back(c);
      }
    }
    // The 18 is the number of scene instances, more than the 14 that carry meshes, so that numbers
    // 16 and 17 have a visibility byte.
    world = buildTestWorld(meshes, instances, 18, 0.5f, cells);
  }

  // The world triangle t of instance j.
  std::array<Vec3, 3> worldTriangle(std::size_t j, std::size_t t) const {
    const MeshInput& mesh = meshes[instances[j].mesh];
    std::array<Vec3, 3> v;
    // Reads the input mesh rather than the built one, so t counts triangles in input order and
    // does not depend on the hierarchy.
    for (int k = 0; k < 3; ++k) v[k] = walk::transformPoint(instances[j].transform, mesh.vertices[mesh.indices[3 * t + k]]);
    return v;
  }
};

// Built at the first call and shared by the tests as const. A test that changes visibility has to
// work on a copy of the world.
const RandomScene& randomScene() {
  static const RandomScene scene;
  return scene;
}

// The nearest hit over every triangle and floor cell, in world coordinates.
struct BruteHit {
  float distance;
  std::int32_t instance;
  // Unit length and turned against the ray, so that it can be compared directly with the normal a
  // raycast reports.
  Vec3 normal;
};
// Returns all hits within the range, unsorted, and not just the nearest, because the caller must
// accept whichever of several equally near instances the world reports.
std::vector<BruteHit> bruteForceHits(const RandomScene& scene, const CollisionWorld& world, Vec3 origin, Vec3 direction,
                                     float maxDistance) {
  std::vector<BruteHit> hits;
  for (std::size_t j = 0; j < scene.instances.size(); ++j) {
    // The position in the instance list doubles as the scene instance number that the visibility
    // bytes use.
    if (!world.instanceVisible(static_cast<std::uint32_t>(j))) continue;
    const std::size_t count = scene.meshes[scene.instances[j].mesh].indices.size() / 3;
    for (std::size_t t = 0; t < count; ++t) {
      const auto v = scene.worldTriangle(j, t);
      const float d = walk::rayTriangleDistance(origin, direction, v[0], v[1], v[2]);
      // Hits closer than 1e-6 count as starting on the surface and are left out. Written as a
      // negation, the test also rejects a distance that is not a number.
      if (!(d > 1e-6f && d < maxDistance)) continue;
      Vec3 n = walk::normalizedOrZero(walk::cross(v[1] - v[0], v[2] - v[0]));
      // The winding decides which way the cross product points. Flipping it makes both sides of a
      // triangle report a normal that faces the ray's start.
      if (walk::dot(n, direction) > 0) n = -n;
      hits.push_back({d, static_cast<std::int32_t>(j), n});
    }
  }
  // A ray this close to horizontal runs parallel to the cells, and the division below would blow
  // up.
  if (std::abs(direction.z) >= 1e-12f) {
    for (const CellInput& c : scene.cells) {
      if (!world.instanceVisible(c.cell.instance)) continue;
      const float t = (c.cell.top - origin.z) / direction.z;
      const Vec3 p = origin + direction * t;
      // Cell c.x spans c.x * 0.5 to (c.x + 1) * 0.5 with both edges included: column -3 covers
      // -1.5 to -1.0.
      if (t > 1e-6f && t < maxDistance && p.x >= c.x * 0.5f && p.x <= (c.x + 1) * 0.5f && p.y >= c.y * 0.5f &&
          p.y <= (c.y + 1) * 0.5f) {
        hits.push_back({t, static_cast<std::int32_t>(c.cell.instance), {0, 0, direction.z > 0 ? -1.0f : 1.0f}});
      }
    }
  }
  return hits;
}

// Returns the number of rays that hit a floor cell.
int expectRaysMatchBruteForce(const RandomScene& scene, const CollisionWorld& world, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-5.0f, 5.0f);
  int hits = 0, cellHits = 0;
  for (int i = 0; i < 1500; ++i) {
    const Vec3 origin{u(rng), u(rng), u(rng)};
    // Every fourth ray is vertical, so that the floor cells are reached from both sides.
    const Vec3 direction = i % 4 == 0 ? Vec3{0, 0, u(rng) > 0 ? 1.0f : -1.0f}
                                      : walk::normalizedOrZero({u(rng), u(rng), u(rng)});
    const RayHit hit = world.raycast(origin, direction, 10.0f);
    const std::vector<BruteHit> expected = bruteForceHits(scene, world, origin, direction, 10.0f);
    if (expected.empty()) {
      EXPECT_FALSE(hit.hit) << "ray " << i;
      // A miss still fills the result: the distance is exactly the maximum passed in, and the
      // instance is -1.
      EXPECT_EQ(hit.distance, 10.0f);
      EXPECT_EQ(hit.instance, -1);
      continue;
    }
    EXPECT_TRUE(hit.hit) << "ray " << i;
    float nearest = 1e30f;
    for (const BruteHit& b : expected) nearest = std::min(nearest, b.distance);
    // The tolerance grows with the distance beyond 1 m: a hit at 8 m may be off by 0.8 mm.
    EXPECT_NEAR(hit.distance, nearest, 1e-4f * std::max(1.0f, nearest)) << "ray " << i;
    // Equal distances (stacked copies) may be reported by either instance.
    bool matched = false;
    for (const BruteHit& b : expected) {
      // Instance, distance and normal must all agree with one and the same brute-force hit; a
      // right distance paired with the wrong instance fails.
      if (b.instance == hit.instance && std::abs(b.distance - hit.distance) <= 1e-4f * std::max(1.0f, nearest) &&
          walk::length(b.normal - hit.normal) < 1e-3f) {
        matched = true;
      }
    }
    EXPECT_TRUE(matched) << "ray " << i << " instance " << hit.instance;
    ++hits;
    if (hit.instance == 16) ++cellHits;
  }
  // Keeps the comparison from passing on misses alone: more than 200 of the 1500 rays have to hit
  // something.
  EXPECT_GT(hits, 200);
  return cellHits;
}

using TriangleKey = std::array<float, 9>;
// Callback for the box traversal; the context is the vector to fill. It returns false each time,
// and the traversal is then expected to return false as well. Nine floats in an array compare
// lexicographically, which lets the callers sort and compare the lists.
bool recordTriangle(void* context, const QueryTriangle& t) {
  static_cast<std::vector<TriangleKey>*>(context)->push_back(
      {t.p0.x, t.p0.y, t.p0.z, t.p1.x, t.p1.y, t.p1.z, t.p2.x, t.p2.y, t.p2.z});
  return false;
}

Box triangleBox(Vec3 a, Vec3 b, Vec3 c) {
  Box box;
  box.grow(a);
  box.grow(b);
  box.grow(c);
  return box;
}

// What the box traversal must hand over: every triangle whose box overlaps the query box in its
// instance's frame and in query coordinates, and both halves of every floor cell in range.
std::vector<TriangleKey> bruteForceBox(const RandomScene& scene, const CollisionWorld& world, const Box& box, Vec3 origin) {
  std::vector<TriangleKey> found;
  // The query box is relative to the origin, while instances and cells are placed in world
  // coordinates.
  const Box worldBox{box.min + origin, box.max + origin};
  for (std::size_t j = 0; j < scene.instances.size(); ++j) {
    if (!world.instanceVisible(static_cast<std::uint32_t>(j))) continue;
    const walk::InstanceShape& shape = world.instances[j];
    // The box around the turned query box is larger than the query box itself, so this first test
    // lets through triangles that the second one, in query coordinates, must drop.
    const Box localBox = walk::transformBox(shape.inverse, worldBox);
    const MeshInput& mesh = scene.meshes[shape.mesh];
    for (std::size_t t = 0; t < mesh.indices.size() / 3; ++t) {
      const Vec3 a = mesh.vertices[mesh.indices[3 * t]], b = mesh.vertices[mesh.indices[3 * t + 1]],
                 c = mesh.vertices[mesh.indices[3 * t + 2]];
      if (!walk::overlaps(triangleBox(a, b, c), localBox)) continue;
      // The lists are later compared for exact equality, so the corners are worked out in this
      // order, transform first and then minus the origin. Another order could round differently
      // and fail the test.
      const QueryTriangle q{walk::transformPoint(shape.transform, a) - origin,
                            walk::transformPoint(shape.transform, b) - origin,
                            walk::transformPoint(shape.transform, c) - origin, {}};
      if (walk::overlaps(triangleBox(q.p0, q.p1, q.p2), box)) recordTriangle(&found, q);
    }
  }
  for (const CellInput& c : scene.cells) {
    const float x0 = c.x * 0.5f, y0 = c.y * 0.5f;
    // A cell whose top lies exactly on the lower or upper face of the box still counts.
    if (!world.instanceVisible(c.cell.instance) || c.cell.top < worldBox.min.z || c.cell.top > worldBox.max.z) continue;
    // The range is taken in whole columns: a box from x = -0.7 to 0.6 gives floor(-1.4) = -2 to
    // floor(1.2) = 1. A box that ends exactly at 0.5 still includes column 1.
    if (std::floor(worldBox.max.x / 0.5f) < c.x || std::floor(worldBox.min.x / 0.5f) > c.x) continue;
    if (std::floor(worldBox.max.y / 0.5f) < c.y || std::floor(worldBox.min.y / 0.5f) > c.y) continue;
    const float z = c.cell.top - origin.z;
    const Vec3 a{x0 - origin.x, y0 - origin.y, z}, b{x0 + 0.5f - origin.x, y0 - origin.y, z},
        d{x0 + 0.5f - origin.x, y0 + 0.5f - origin.y, z}, e{x0 - origin.x, y0 + 0.5f - origin.y, z};
    // Both halves share the diagonal from a to d. The corner order is part of the key, so swapping
    // corners here would break the match.
    recordTriangle(&found, {a, b, d, {}});
    recordTriangle(&found, {a, d, e, {}});
  }
  return found;
}

void expectBoxesMatchBruteForce(const RandomScene& scene, const CollisionWorld& world, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-5.0f, 5.0f), size(0.05f, 2.5f);
  std::size_t total = 0;
  for (int i = 0; i < 300; ++i) {
    const Vec3 origin{u(rng), u(rng), u(rng)};
    const Vec3 corner{u(rng) * 0.5f, u(rng) * 0.5f, u(rng) * 0.5f};
    // The corner is within 2.5 m of the query origin on each axis and the sides are 0.05 to 2.5 m
    // long, which mixes boxes that find nothing with boxes that find many triangles.
    const Box box{corner, corner + Vec3{size(rng), size(rng), size(rng)}};
    std::vector<TriangleKey> found;
    std::uint64_t tests = 0;
    EXPECT_FALSE(world.forEachTriangleInBox(box, origin, tests, recordTriangle, &found));
    // The counter counts the triangles handed to the callback, not the candidates rejected on the
    // way.
    EXPECT_EQ(tests, found.size());
    std::vector<TriangleKey> expected = bruteForceBox(scene, world, box, origin);
    // The traversal promises no order, so both lists are sorted. Duplicates stay in and are
    // compared too, because the stacked copies hand over equal triangles.
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected) << "box " << i;
    total += found.size();
  }
  // Guards against 300 boxes that agree only because they are empty.
  EXPECT_GT(total, 1000u);
}

TEST(CollisionQueries, RandomInstancedMeshesMatchBruteForce) {
  const RandomScene& scene = randomScene();
  // More than five of the nearest hits must be floor cells, or the cell path would go untested.
  EXPECT_GT(expectRaysMatchBruteForce(scene, scene.world, 1), 5);
  expectBoxesMatchBruteForce(scene, scene.world, 2);
}

TEST(CollisionQueries, HiddenInstancesPassRaysAndBoxQueriesUntilShownAgain) {
  const RandomScene& scene = randomScene();
  // A copy, so that hiding instances does not leak into the other tests through the shared scene.
  CollisionWorld world = scene.world;
  world.setInstanceVisibility(2, 3, 0);   // instances 2, 3, 4
  // The range 16 to 24 reaches past the 18 scene instances, so only 16 and 17 are hidden.
  world.setInstanceVisibility(16, 9, 0);  // clipped at the last scene instance: the cells' instance
  // The first instance is out of range, and first plus count would wrap to 1 in 32 bits, which
  // could hide instance 0. The count of 5 below, for 2, 3, 4, 16 and 17, shows that nothing else
  // changed.
  world.setInstanceVisibility(0xFFFFFFFFu, 2, 0);
  EXPECT_EQ(std::count(world.visibility.begin(), world.visibility.end(), 0), 5);
  EXPECT_EQ(world.visibility[17], 0);
  EXPECT_EQ(expectRaysMatchBruteForce(scene, world, 3), 0);  // the brute force leaves the hidden ones out too
  expectBoxesMatchBruteForce(scene, world, 4);

  // A ray straight at a hidden instance's triangle goes through.
  const auto v = scene.worldTriangle(2, 0);
  const Vec3 centre = (v[0] + v[1] + v[2]) * (1.0f / 3.0f);
  const Vec3 normal = walk::normalizedOrZero(walk::cross(v[1] - v[0], v[2] - v[0]));
  // The ray starts 1 cm off the triangle and is 2 cm long, so it just reaches it. Only a hit is
  // required, not instance 2, because another instance may lie in between.
  EXPECT_NE(scene.world.raycast(centre + normal * 0.01f, -normal, 0.02f).instance, -1);
  EXPECT_FALSE(world.raycast(centre + normal * 0.01f, -normal, 0.02f).hit);

  world.showAllInstances();
  EXPECT_EQ(world.visibility, scene.world.visibility);
  EXPECT_TRUE(world.raycast(centre + normal * 0.01f, -normal, 0.02f).hit);
}

// One floor cell (0, 0) at height 1 owned by scene instance 0, nothing else.
CollisionWorld oneCellWorld() { return buildTestWorld({}, {}, 1, 0.5f, {{0, 0, {1.0f, 0}}}); }

TEST(CollisionQueries, FloorCellsAreHitVerticallyFromBothSidesButNeverHorizontally) {
  CollisionWorld world = oneCellWorld();
  const RayHit down = world.raycast({0.25f, 0.25f, 5}, {0, 0, -1}, 100);
  EXPECT_TRUE(down.hit);
  // From z = 5 down to the top at 1. The upward ray below starts at -5 and so travels 6.
  EXPECT_FLOAT_EQ(down.distance, 4);
  expectNear(down.normal, {0, 0, 1});
  EXPECT_EQ(down.instance, 0);
  const RayHit up = world.raycast({0.25f, 0.25f, -5}, {0, 0, 1}, 100);
  EXPECT_FLOAT_EQ(up.distance, 6);
  expectNear(up.normal, {0, 0, -1});
  // This ray runs exactly in the plane of the cell and still passes. The miss reports the default
  // normal, straight up.
  const RayHit sideways = world.raycast({-1, 0.25f, 1}, {1, 0, 0}, 100);
  EXPECT_FALSE(sideways.hit);
  EXPECT_EQ(sideways.distance, 100);
  expectNear(sideways.normal, {0, 0, 1});
  EXPECT_EQ(sideways.instance, -1);
  EXPECT_FALSE(world.raycast({0.75f, 0.25f, 5}, {0, 0, -1}, 100).hit);  // the next cell is empty
  EXPECT_FALSE(world.raycast({0.25f, 0.25f, 5}, {0, 0, -1}, 3.5f).hit);  // beyond the maximum
  EXPECT_FALSE(world.raycast({0.25f, 0.25f, 1}, {0, 0, -1}, 100).hit);  // starting on it

  // A cell follows the visibility of the instance that owns it.
  world.setInstanceVisibility(0, 1, 0);
  EXPECT_FALSE(world.raycast({0.25f, 0.25f, 5}, {0, 0, -1}, 100).hit);
}

TEST(CollisionQueries, CellCapsSkipTheFloorCellsOfLongRaysAndLargeBoxes) {
  const CollisionWorld world = oneCellWorld();
  // A 45-degree ray from column -2 reaches the cell's top inside cell (0, 0); its footprint ends in
  // column 4093 (4096 cells) or 4094 (4097 cells) depending on the maximum distance.
  const Vec3 origin{-0.75f, 0.25f, 2.0f};
  const Vec3 direction = walk::normalizedOrZero({1, 0, -1});
  // At 45 degrees, 2895.6 m covers 2047.5 m in x and ends at 2046.75, in column 4093; 2896.3 m
  // ends at 2047.24, in column 4094. The cell lies only 1.41 m along the ray, but one column over
  // the cap loses it.
  EXPECT_TRUE(world.raycast(origin, direction, 2895.6f).hit);
  EXPECT_FALSE(world.raycast(origin, direction, 2896.3f).hit);

  // 256 x 256 cells are visited, 256 x 257 are not.
  for (const auto& [maxY, triangles] : std::vector<std::pair<float, std::uint64_t>>{{127.9f, 2}, {128.2f, 0}}) {
    std::vector<TriangleKey> found;
    std::uint64_t tests = 0;
    // In x the box covers columns 0 to 255. A maxY of 127.9 ends in row 255 and 128.2 in row 256,
    // one row too many. The 2 expected triangles are the halves of the single cell.
    world.forEachTriangleInBox({{0, 0, 0}, {127.9f, maxY, 2}}, {}, tests, recordTriangle, &found);
    EXPECT_EQ(found.size(), triangles) << maxY;
  }
}

// A 20 m square floor at z = 0 and a wall in the plane x = 2.
CollisionWorld roomWorld() {
  MeshInput floor{{{-10, -10, 0}, {10, -10, 0}, {10, 10, 0}, {-10, 10, 0}}, {0, 1, 2, 0, 2, 3}};
  MeshInput wall{{{2, -10, 0}, {2, 10, 0}, {2, 10, 3}, {2, -10, 3}}, {0, 1, 2, 0, 2, 3}};
  return buildTestWorld({floor, wall}, {{walk::Affine{}, 0}, {walk::Affine{}, 1}});
}

// The base is the capsule's lowest point, not its centre, so the box extends by the radius
// sideways but not below the base.
Box capsuleBox(Vec3 base, float radius, float height) {
  return {{base.x - radius, base.y - radius, base.z}, {base.x + radius, base.y + radius, base.z + height}};
}

TEST(CollisionQueries, CapsuleQueriesOnAFloorAndAWall) {
  const CollisionWorld world = roomWorld();
  WorldQuery query;
  query.world = &world;
  // The capsule at (-100, -200, 0) therefore stands at the world's origin. If a query forgot to
  // apply this offset, it would look far outside the 20 m floor.
  query.origin = {100, 200, 0};  // query coordinates are relative to it
  const Vec3 standing{-100, -200, 0};
  // The overlap queries are given a base and a radius but no list of spheres, so the heights have
  // to be in the query before they run.
  walk::sampleCapsuleHeights(0.25f, 1.65f, query.sphereOffsets);

  // Standing exactly on the floor is not an overlap; 1 cm into it is.
  EXPECT_FALSE(query.overlapsCapsule(capsuleBox(standing, 0.25f, 1.65f), {&query, standing, 0.25f}));
  const Vec3 sunk{-100, -200, -0.01f};
  EXPECT_TRUE(query.overlapsCapsule(capsuleBox(sunk, 0.25f, 1.65f), {&query, sunk, 0.25f}));

  // The deepest overlap of a capsule 10 cm into the floor pushes it up by 10.2 cm.
  float deepest = 0;
  Vec3 pushOut;
  const Vec3 deep{-100, -200, -0.1f};
  // The lowest centre is 0.15 m above the floor, which leaves 0.25 - 0.15 = 0.1 m of overlap. The
  // push is 2 mm longer than that depth, so the capsule ends up clear of the floor.
  query.deepestPenetration(capsuleBox(deep, 0.25f, 1.65f), {&query, deep, 0.25f, &deepest, &pushOut});
  EXPECT_NEAR(deepest, 0.1f, 1e-5f);
  expectNear(pushOut, {0, 0, 0.102f});

  // A ray down inside a box finds the floor; one along the floor towards the wall finds the wall.
  float nearest = 5;
  bool hit = false;
  Vec3 normal;
  // The nearest distance works both ways: it goes in as the limit, here 5, and comes out as the
  // hit distance. It and the hit flag must be reset before the next ray.
  query.castRayInBox({{-101, -201, -1}, {-99, -199, 2}}, {{0, 0, -1}, {-100, -200, 1}, &nearest, &hit, &normal});
  EXPECT_TRUE(hit);
  EXPECT_FLOAT_EQ(nearest, 1);
  expectNear(normal, {0, 0, 1});
  nearest = 5;
  hit = false;
  // The box has to reach past the wall: -97 is x = 3 in the world, and the wall stands at 2.
  query.castRayInBox({{-101, -201, 0}, {-97, -199, 2}}, {{1, 0, 0}, {-100, -200, 1}, &nearest, &hit, &normal});
  EXPECT_FLOAT_EQ(nearest, 2);
  expectNear(normal, {-1, 0, 0});

  // A sphere at the query origin dropped onto the floor; a capsule walked into the wall.
  WorldQuery above = query;
  above.origin = {0, 0, 1};
  SweepHit drop;
  above.sweepSphere({{-0.5f, -0.5f, -2}, {0.5f, 0.5f, 0.5f}}, {0.25f, {0, 0, -2}, &drop});
  EXPECT_TRUE(drop.hit);
  // The floor is 1 m below the centre and contact comes 0.25 m earlier, so 0.75 m of the 2 m
  // motion is used: 0.375.
  EXPECT_NEAR(drop.timeOfImpact, 0.375f, 1e-6f);
  SweepHit wallHit;
  walk::sweepCapsule(0.25f, wallHit, query, standing, {3, 0, 0}, 1.65f);
  EXPECT_TRUE(wallHit.hit);
  // The capsule's side meets the wall once its axis is at 2 - 0.25 = 1.75 m of the 3 m motion.
  // Sliding along the floor it already touches must not count as an earlier impact.
  EXPECT_NEAR(wallHit.timeOfImpact, 1.75f / 3.0f, 1e-5f);
  expectNear(wallHit.normal, {-1, 0, 0});
  // The dropped sphere was counted in the copy, and overlap and ray queries do not count as
  // sweeps, which leaves the one capsule sweep.
  EXPECT_EQ(query.sweeps, 1u);
  EXPECT_GT(query.triangleTests, 0u);

  walk::releaseQueryBuffer(query);
  // The memory itself must go; clearing the vector would leave its capacity in place.
  EXPECT_EQ(query.sphereOffsets.capacity(), 0u);
}

TEST(CollisionQueries, DownwardCapsuleSweepStopsOnTheVirtualFloorOnlyWhenThereIsOne) {
  const CollisionWorld empty = buildTestWorld({}, {});
  WorldQuery query;
  query.world = &empty;
  query.origin = {10, 20, 5};
  // The height is in world coordinates: with the origin at z = 5 it lies at -2 in query
  // coordinates, halfway through the 4 m motion.
  query.virtualFloorZ = 3;  // 2 m below the start
  SweepHit hit;
  const SweepHit result = walk::sweepCapsule(0.25f, hit, query, {0, 0, 0}, {0, 0, -4}, 1.65f);
  EXPECT_TRUE(result.hit);
  EXPECT_NEAR(result.timeOfImpact, 0.5f, 1e-6f);
  expectNear(result.normal, {0, 0, 1});
  expectNear(result.contactPoint, {0, 0, -2});
  // The world is empty, so both counted triangles belong to the virtual floor.
  EXPECT_EQ(query.triangleTests, 2u);

  query.virtualFloorZ = kNaN;
  // The hit passed in still holds the previous impact, yet the result must be a miss with the full
  // motion, 1.0.
  const SweepHit none = walk::sweepCapsule(0.25f, hit, query, {0, 0, 0}, {0, 0, -4}, 1.65f);
  EXPECT_FALSE(none.hit);
  EXPECT_EQ(none.timeOfImpact, 1.0f);
  EXPECT_EQ(query.sweeps, 2u);
}

TEST(CollisionQueries, DegenerateAndBrokenTrianglesAreNeverHit) {
  // A zero-area triangle and triangles with a coordinate that is not a number, across the path.
  MeshInput broken{{{-1, 0, 0}, {1, 0, 0}, {2, 0, 0}, {-1, -1, 0}, {1, -1, 0}, {kNaN, 1, 0}, {0, kNaN, 0}, {1, 1, kNaN}},
                   {0, 1, 2, 3, 4, 5, 3, 6, 4, 7, 3, 4}};
  const CollisionWorld world = buildTestWorld({broken}, {{walk::Affine{}, 0}});
  // The nine rays cross the area on both sides of the zero-area triangle along y = 0 and straight
  // on it.
  for (const float x : {-0.5f, 0.0f, 0.5f}) {
    for (const float y : {-0.5f, 0.0f, 0.5f}) EXPECT_FALSE(world.raycast({x, y, 1}, {0, 0, -1}, 10).hit);
  }
  WorldQuery query;
  query.world = &world;
  SweepHit hit;
  EXPECT_FALSE(walk::sweepCapsule(0.25f, hit, query, {0, -0.3f, 1}, {0, 0, -2}, 1.65f).hit);
  // Relies on the sphere heights that the sweep above left in the query. The lowest centre is at
  // -0.25, so the capsule reaches through the plane of the triangles.
  EXPECT_FALSE(query.overlapsCapsule(capsuleBox({0, -0.3f, -0.5f}, 0.25f, 1.65f), {&query, {0, -0.3f, -0.5f}, 0.25f}));
  float deepest = 0;
  Vec3 pushOut;
  query.deepestPenetration(capsuleBox({0.5f, -0.5f, -0.2f}, 0.25f, 1.65f),
                           {&query, {0.5f, -0.5f, -0.2f}, 0.25f, &deepest, &pushOut});
  EXPECT_EQ(deepest, 0.0f);
}

// A capsule sweep over the random scene finds the earliest impact that sweeping every sphere against
// every triangle finds.
TEST(CollisionQueries, CapsuleSweepsMatchBruteForce) {
  const RandomScene& scene = randomScene();
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-4.0f, 4.0f), m(-2.0f, 2.0f);
  int hits = 0;
  for (int i = 0; i < 300; ++i) {
    WorldQuery query;
    query.world = &scene.world;
    query.origin = {u(rng), u(rng), u(rng)};
    const Vec3 start{0.1f * u(rng), 0.1f * u(rng), 0.1f * u(rng)}, motion{m(rng), m(rng), m(rng)};
    SweepHit hit;
    // Also fills query.sphereOffsets, which the loops below read; it has to run before them.
    walk::sweepCapsule(0.25f, hit, query, start, motion, 1.2f);
    SweepHit expected;
    for (std::size_t j = 0; j < scene.instances.size(); ++j) {
      for (std::size_t t = 0; t < scene.meshes[scene.instances[j].mesh].indices.size() / 3; ++t) {
        const auto v = scene.worldTriangle(j, t);
        for (const float offset : query.sphereOffsets) {
          // The same result goes into each call, so it ends up holding the earliest impact over
          // all spheres, triangles and cell halves. The triangles are moved into query coordinates
          // because the sweep runs there.
          walk::sweepSphereTriangle({start.x, start.y, start.z + offset}, 0.25f, motion, v[0] - query.origin,
                                    v[1] - query.origin, v[2] - query.origin, expected);
        }
      }
    }
    for (const CellInput& c : scene.cells) {
      const Vec3 o = query.origin;
      const float z = c.cell.top - o.z, x0 = c.x * 0.5f - o.x, x1 = (c.x + 1) * 0.5f - o.x, y0 = c.y * 0.5f - o.y,
                  y1 = (c.y + 1) * 0.5f - o.y;
      for (const float offset : query.sphereOffsets) {
        const Vec3 centre{start.x, start.y, start.z + offset};
        walk::sweepSphereTriangle(centre, 0.25f, motion, {x0, y0, z}, {x1, y0, z}, {x1, y1, z}, expected);
        walk::sweepSphereTriangle(centre, 0.25f, motion, {x0, y0, z}, {x1, y1, z}, {x0, y1, z}, expected);
      }
    }
    // Stops at the first sweep that differs. Only the hit flag and the time are compared, since
    // several triangles may be touched at the same moment.
    ASSERT_EQ(hit.hit, expected.hit) << "sweep " << i;
    ASSERT_NEAR(hit.timeOfImpact, expected.timeOfImpact, 1e-5f) << "sweep " << i;
    hits += hit.hit;
  }
  EXPECT_GT(hits, 50);
}

TEST(CollisionQueries, CapsuleSphereHeights) {
  // Eight stale values go in, so the call must replace the contents and not append to them.
  std::vector<float> offsets{9, 9, 9, 9, 9, 9, 9, 9};
  walk::sampleCapsuleHeights(0.25f, 1.65f, offsets);
  ASSERT_EQ(offsets.size(), 6u);
  // The centres run from 0.25 to 1.65 - 0.25 = 1.40. Four steps over 1.15 m would be 0.2875 each,
  // more than the radius, so there are five of 0.23.
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(offsets[i], 0.25f + 0.23f * i, 1e-5f);
  // At a height of twice the radius both end centres coincide, and both are kept.
  walk::sampleCapsuleHeights(0.25f, 0.5f, offsets);
  EXPECT_EQ(offsets, (std::vector<float>{0.25f, 0.25f}));
  walk::sampleCapsuleHeights(0.25f, 0.9f, offsets);  // k = 2: 0.25, 0.45, 0.65
  ASSERT_EQ(offsets.size(), 3u);
  EXPECT_NEAR(offsets[1], 0.45f, 1e-6f);
  // With a zero radius no step length can be derived from it, so just the two ends remain.
  walk::sampleCapsuleHeights(0.0f, 1.0f, offsets);
  EXPECT_EQ(offsets, (std::vector<float>{0.0f, 1.0f}));
}

}  // namespace

}  // namespace collision_queries_test
