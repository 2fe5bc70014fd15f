// The walk collision geometry on one thread, beside the ray-tracing library on the same triangles:
// - the hierarchy of one mesh of about a million triangles (triangle boxes, the build and the index
//   order) against the library's build of the same triangles on a device with one thread; goal: half
//   its speed or more;
// - a million random rays through the collision world against the library's rtcIntersect1 on a scene
//   of the same mesh; goal: a quarter of its throughput or more;
// - capsule sweeps (radius 0.25 m, height 1.65 m) over a mesh of about 100,000 triangles against
//   sweeping every sphere of the capsule against every triangle; goal: 50 times faster or more.
// Each paired benchmark times both sides one after the other in alternating order and reports the
// medians of their times and of the per-pair ratio.

#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "navigation/collision_queries.h"
#include "paired_timing.h"
#include "support/collision_world_builder.h"

namespace {

using bench::paired;
using walk::Vec3;

// A wavy terrain 100 m across with n x n quads, Z up: 2 n^2 triangles.
struct Terrain {
  walk_test::MeshInput mesh;
  float step;
  explicit Terrain(std::uint32_t n) : step(100.0f / static_cast<float>(n)) {
    for (std::uint32_t y = 0; y <= n; ++y) {
      for (std::uint32_t x = 0; x <= n; ++x) {
        const float fx = static_cast<float>(x) * step, fy = static_cast<float>(y) * step;
        mesh.vertices.push_back({fx, fy, height(fx, fy)});
      }
    }
    for (std::uint32_t y = 0; y < n; ++y) {
      for (std::uint32_t x = 0; x < n; ++x) {
        const std::uint32_t a = y * (n + 1) + x, b = a + 1, c = a + n + 1, d = c + 1;
        mesh.indices.insert(mesh.indices.end(), {a, b, d, a, d, c});
      }
    }
  }
  static float height(float x, float y) { return 0.5f * std::sin(0.4f * x) * std::cos(0.37f * y); }
  std::uint32_t triangleCount() const { return static_cast<std::uint32_t>(mesh.indices.size() / 3); }
};

const Terrain& millionTriangles() {
  static const Terrain terrain(708);  // 1,002,528 triangles
  return terrain;
}
const Terrain& hundredThousandTriangles() {
  static const Terrain terrain(224);  // 100,352 triangles
  return terrain;
}

// What the world build does for one mesh: the triangle boxes, the hierarchy, the indices in its order.
std::size_t buildOurs(const walk_test::MeshInput& mesh) {
  const std::size_t count = mesh.indices.size() / 3;
  std::vector<walk::Box> boxes(count);
  for (std::size_t t = 0; t < count; ++t) {
    for (int c = 0; c < 3; ++c) boxes[t].grow(mesh.vertices[mesh.indices[3 * t + c]]);
  }
  std::vector<std::uint32_t> order, indices(mesh.indices.size());
  std::vector<walk::BvhNode> nodes;
  walk::buildMeshBvh(boxes, order, nodes, 8, 8);
  for (std::size_t k = 0; k < order.size(); ++k) {
    std::memcpy(&indices[3 * k], &mesh.indices[3 * static_cast<std::size_t>(order[k])], 12);
  }
  benchmark::DoNotOptimize(indices.data());
  return nodes.size();
}

struct Library {
  RTCDevice device = rtcNewDevice("threads=1");
  RTCScene scene = nullptr;
  ~Library() {
    if (scene) rtcReleaseScene(scene);
    rtcReleaseDevice(device);
  }
  void build(const walk_test::MeshInput& mesh) {
    if (scene) rtcReleaseScene(scene);
    scene = rtcNewScene(device);
    RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    void* v = rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 12, mesh.vertices.size());
    void* i = rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, mesh.indices.size() / 3);
    std::memcpy(v, mesh.vertices.data(), mesh.vertices.size() * 12);
    std::memcpy(i, mesh.indices.data(), mesh.indices.size() * 4);
    rtcCommitGeometry(g);
    rtcAttachGeometry(scene, g);
    rtcReleaseGeometry(g);
    rtcCommitScene(scene);
  }
};

// ratio: library time over ours (1 = as fast as the library; goal 0.5 or more).
void BM_MeshBvhBuildPaired(benchmark::State& state) {
  const Terrain& terrain = millionTriangles();
  Library library;
  library.build(terrain.mesh);
  buildOurs(terrain.mesh);
  paired(state, "ours_ms", [&] { buildOurs(terrain.mesh); }, "library_ms", [&] { library.build(terrain.mesh); },
         "ratio");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * terrain.triangleCount());
}

struct Ray {
  Vec3 origin, direction;
};
std::vector<Ray> randomRays(std::size_t count) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> xy(0.0f, 100.0f), z(-1.0f, 10.0f), d(-1.0f, 1.0f);
  std::vector<Ray> rays(count);
  for (Ray& ray : rays) {
    ray.origin = {xy(rng), xy(rng), z(rng)};
    do ray.direction = {d(rng), d(rng), d(rng)};
    while (walk::length(ray.direction) < 0.1f);
    ray.direction = walk::normalizedOrZero(ray.direction);
  }
  return rays;
}

// ratio: library time over ours for the same million rays (goal 0.25 or more).
void BM_RaycastPaired(benchmark::State& state) {
  const Terrain& terrain = millionTriangles();
  const walk::CollisionWorld world = walk_test::buildTestWorld({terrain.mesh}, {{walk::Affine{}, 0}});
  Library library;
  library.build(terrain.mesh);
  const std::vector<Ray> rays = randomRays(1 << 20);
  std::uint64_t oursHits = 0, libraryHits = 0;
  paired(
      state, "ours_ms",
      [&] {
        for (const Ray& ray : rays) oursHits += world.raycast(ray.origin, ray.direction, 1e7f).hit;
      },
      "library_ms",
      [&] {
        RTCIntersectContext context;
        rtcInitIntersectContext(&context);
        for (const Ray& ray : rays) {
          RTCRayHit rh{};
          rh.ray.org_x = ray.origin.x;
          rh.ray.org_y = ray.origin.y;
          rh.ray.org_z = ray.origin.z;
          rh.ray.dir_x = ray.direction.x;
          rh.ray.dir_y = ray.direction.y;
          rh.ray.dir_z = ray.direction.z;
          rh.ray.tnear = 1e-6f;
          rh.ray.tfar = 1e7f;
          rh.ray.mask = 0xFFFFFFFFu;
          rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
          rtcIntersect1(library.scene, &context, &rh);
          libraryHits += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
        }
      },
      "ratio");
  state.counters["ours_hits"] = static_cast<double>(oursHits);
  state.counters["library_hits"] = static_cast<double>(libraryHits);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rays.size()));
}

// ratio: brute-force time over ours for the same sweeps (goal 50 or more).
void BM_CapsuleSweepPaired(benchmark::State& state) {
  const Terrain& terrain = hundredThousandTriangles();
  const walk::CollisionWorld world = walk_test::buildTestWorld({terrain.mesh}, {{walk::Affine{}, 0}});
  struct Sweep {
    Vec3 base, motion;
  };
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> xy(5.0f, 95.0f), step(-0.1f, 0.1f);
  std::vector<Sweep> sweeps(200);
  for (Sweep& s : sweeps) {
    const float x = xy(rng), y = xy(rng);
    s.base = {x, y, Terrain::height(x, y) + 0.05f};
    s.motion = {step(rng), step(rng), -0.1f};  // a walking step with gravity
  }
  walk::WorldQuery query;
  query.world = &world;
  std::uint64_t oursHits = 0, bruteHits = 0;
  paired(
      state, "ours_ms",
      [&] {
        for (const Sweep& s : sweeps) {
          query.origin = s.base;
          walk::SweepHit hit;
          oursHits += walk::sweepCapsule(0.25f, hit, query, {}, s.motion, 1.65f).hit;
        }
      },
      "brute_ms",
      [&] {
        std::vector<float> offsets;
        walk::sampleCapsuleHeights(0.25f, 1.65f, offsets);
        const walk_test::MeshInput& mesh = terrain.mesh;
        for (const Sweep& s : sweeps) {
          walk::SweepHit hit;
          for (std::size_t t = 0; t < mesh.indices.size(); t += 3) {
            const Vec3 p0 = mesh.vertices[mesh.indices[t]] - s.base, p1 = mesh.vertices[mesh.indices[t + 1]] - s.base,
                       p2 = mesh.vertices[mesh.indices[t + 2]] - s.base;
            for (const float offset : offsets) walk::sweepSphereTriangle({0, 0, offset}, 0.25f, s.motion, p0, p1, p2, hit);
          }
          bruteHits += hit.hit;
        }
      },
      "ratio");
  state.counters["ours_hits"] = static_cast<double>(oursHits);
  state.counters["brute_hits"] = static_cast<double>(bruteHits);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * sweeps.size()));
}

}  // namespace

BENCHMARK(BM_MeshBvhBuildPaired)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_RaycastPaired)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);
BENCHMARK(BM_CapsuleSweepPaired)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

BENCHMARK_MAIN();
