// Cost of an environment made on the CPU: the daylight sky bake (524,288 texels plus the ground's
// irradiance integral) and the alias table built for every baked map.

#include <benchmark/benchmark.h>

#include <vector>

#include "documents/lighting_settings.h"
#include "renderer/environment_map.h"
#include "renderer/sky_bake.h"
#include "renderer/sky_parameters.h"

namespace {

SkyParameters daylight() {
  LightingSettings s;
  s.skyMode = 1;
  s.physicalSunSky = 1;
  return makeSkyParameters(s, 1);
}

void daylightBake(benchmark::State& state) {
  const SkyParameters p = daylight();
  for (auto _ : state) {
    std::vector<float> map = bakeSky(p);
    benchmark::DoNotOptimize(map.data());
  }
}
BENCHMARK(daylightBake)->Unit(benchmark::kMillisecond)->UseRealTime();

void aliasTable(benchmark::State& state) {
  const std::vector<float> map = bakeSky(daylight());
  for (auto _ : state) {
    std::vector<EnvironmentAliasRecord> table = buildCloudAliasTable(map);
    benchmark::DoNotOptimize(table.data());
  }
}
BENCHMARK(aliasTable)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
