// The walk collision-world build of a generated scene of about two million triangles in 400 meshes
// of 1,000 to 9,000 triangles, each placed one to four times: the world thread's worker count (half
// the hardware threads) against one worker. Goal: at least 2.5 times faster on 4 or more workers.
// The two sides run one after the other in alternating order; the counters are the medians of their
// times and of the per-pair ratio (one worker's time over the workers').

#include <benchmark/benchmark.h>

#include <random>

#include "navigation/walk_world.h"
#include "paired_timing.h"
#include "support/walk_scene.h"

namespace {

const walk_test::WalkScene& generatedScene() {
  static const walk_test::WalkScene scene = [] {
    walk_test::WalkScene s;
    std::mt19937 random(11);
    std::uniform_int_distribution<std::uint32_t> size(1000, 9000), copies(1, 4);
    std::uint64_t triangles = 0;
    for (int m = 0; triangles < 2000000; ++m) {
      const std::uint32_t count = size(random);
      const std::uint32_t mesh = s.addTriangleField(count, m % 2 == 1);
      const std::uint32_t placed = copies(random);
      for (std::uint32_t k = 0; k < placed; ++k) {
        s.place(mesh, walk_test::translation(3.0f * static_cast<float>(m % 40), 3.0f * static_cast<float>(m / 40),
                                             3.0f * static_cast<float>(k)));
      }
      triangles += count;
    }
    return s;
  }();
  return scene;
}

void BM_WorldBuildWorkersPaired(benchmark::State& state) {
  const walk_test::WalkScene& scene = generatedScene();
  const walk::BuildSettings workers = walk::worldThreadSettings();
  walk::BuildSettings one = workers;
  one.workerThreads = 1;
  std::uint64_t built = 0;
  bench::paired(
      state, "workers_ms", [&] { built = walk::buildCollisionWorld(scene.spans(), workers)->triangleCount; }, "one_ms",
      [&] { walk::buildCollisionWorld(scene.spans(), one); }, "speedup");
  state.counters["workers"] = workers.workerThreads;
  state.counters["triangles"] = static_cast<double>(built);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * built));
}

}  // namespace

BENCHMARK(BM_WorldBuildWorkersPaired)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

BENCHMARK_MAIN();
