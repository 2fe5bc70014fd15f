// Cost of an environment made on the CPU: the daylight sky bake (524,288 texels plus the ground's
// irradiance integral), the alias table built for every baked map, and the cloud layer: the cloud-lit
// environment bake (1024 x 512) against the cloud backdrop (4096 x 1026), per texel, both on 8
// threads (goal: the backdrop's time per texel at most 1.5 times the environment's).

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <vector>

#include "documents/lighting_settings.h"
#include "paired_timing.h"
#include "renderer/cloud_backdrop.h"
#include "renderer/daylight_sky.h"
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

// The daylight sky with the sample package's cloudy mood: half the sky covered, cloud shadows on.
SkyParameters cloudy() {
  LightingSettings s;
  s.skyMode = 1;
  s.sunIntensity = 1;
  s.cloudsEnabled = 1;
  s.cloudCoverage = 0.5f;
  s.cloudDensity = 0.6f;
  s.cloudShadows = 1;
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

// Counters: each bake's median time, its nanoseconds per texel, and the median ratio of the
// backdrop's time per texel to the environment's.
void cloudBackdropPerTexel(benchmark::State& state) {
  const tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 8);
  const SkyParameters p = cloudy();
  std::array<float, 3> ground{};
  const auto environment = [&] {
    std::vector<float> map = bakeSkyWithClouds(p, DaylightSky(p), &ground);
    benchmark::DoNotOptimize(map.data());
  };
  const auto backdrop = [&] {
    std::vector<float> image = bakeCloudBackdrop(p, 4096, ground);
    benchmark::DoNotOptimize(image.data());
  };
  environment();
  bench::paired(state, "environment ms", environment, "backdrop ms", backdrop, "ratio");
  constexpr double kEnvironmentTexels = 1024.0 * 512.0, kBackdropTexels = 4096.0 * 1026.0;
  state.counters["environment ns/texel"] = state.counters["environment ms"] * 1e6 / kEnvironmentTexels;
  state.counters["backdrop ns/texel"] = state.counters["backdrop ms"] * 1e6 / kBackdropTexels;
  state.counters["ratio"] = state.counters["ratio"] * kEnvironmentTexels / kBackdropTexels;
}
BENCHMARK(cloudBackdropPerTexel)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
