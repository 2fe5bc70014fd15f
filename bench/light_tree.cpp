// Build time of the light tree over random lights of every kind: the binned build should grow about
// as n log n (12 bins on three axes per node, closed-form cone merges).

#include <benchmark/benchmark.h>

#include "renderer/light_fixtures.h"
#include "renderer/light_tree.h"

namespace {

void BM_BuildLightTree(benchmark::State& state) {
  const std::vector<LightRecord> lights = light_fixtures::randomLights(static_cast<std::size_t>(state.range(0)), 7);
  for (auto _ : state) benchmark::DoNotOptimize(buildLightTree(lights));
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BuildLightTree)->RangeMultiplier(4)->Range(256, 65536)->Complexity(benchmark::oNLogN);

}  // namespace

BENCHMARK_MAIN();
