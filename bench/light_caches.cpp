// Time to a fixed error, cache on against cache off, in the lamp-lit room of the cache tests at 64 x 64:
// the light cache (viewport form, walls of albedo 0.7) and the NEE visibility cache (dark walls, the
// sun and the sky outside). The error is the RMS difference of the green channel from a long plain
// render; the target is half the plain render's error after 4 samples. Each run adds samples until it
// is at or below the target; the counters give both times, both sample counts and the ratio on / off
// (the goals: at most 0.7 for the light cache, at most 0.8 for NEE visibility).

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>

#include "gpu/cache_rig.h"

using namespace trace_test;
using namespace cache_rig;

namespace {

constexpr std::uint32_t kSize = 64;
constexpr std::uint32_t kMaxSamples = 1024;

struct Reached {
  double seconds = 0;
  std::uint32_t samples = 0;
};

// Adds samples (sample(s) returns the accumulation after sample s) until the error is at most target.
Reached timeTo(double target, const std::vector<Float4>& truth,
               const std::function<std::vector<Float4>(std::uint32_t)>& sample) {
  Reached r;
  double spent = 0;
  for (std::uint32_t s = 1; s <= kMaxSamples; ++s) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<Float4> image = sample(s);
    spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rmsError(image, truth) <= target) {
      r.samples = s;
      break;
    }
  }
  r.seconds = spent;
  return r;
}

void report(benchmark::State& state, const Reached& off, const Reached& on) {
  state.counters["off_s"] = off.seconds;
  state.counters["on_s"] = on.seconds;
  state.counters["off_samples"] = off.samples;
  state.counters["on_samples"] = on.samples;
  state.counters["ratio"] = off.seconds > 0 ? on.seconds / off.seconds : 0.0;
}

// The plain render's time to the target against the cached one's (onRun makes the cached sampler for a
// rig of the room).
void compare(benchmark::State& state, const std::function<void(Rig&)>& room,
             const std::function<std::function<std::vector<Float4>(std::uint32_t)>(Rig&)>& onRun) {
  for (auto _ : state) {
    Rig deep(kSize, kSize);
    room(deep);
    const std::vector<Float4> truth = deep.render(2048);
    Rig first(kSize, kSize);
    room(first);
    const double target = 0.5 * rmsError(first.render(4), truth);

    Rig plain(kSize, kSize);
    room(plain);
    const Reached off = timeTo(target, truth, [&](std::uint32_t s) { return plain.render(1, s); });
    Rig rig(kSize, kSize);
    room(rig);
    const Reached on = timeTo(target, truth, onRun(rig));
    report(state, off, on);
  }
}

void BM_LightCacheTimeToError(benchmark::State& state) {
  std::unique_ptr<LightCacheRun> run;
  compare(
      state,
      [](Rig& rig) {
        buildRoom(rig, 0.7f, 4.0f);
        rig.lighting = defaultLighting(3.0f);
      },
      [&](Rig& rig) {
        LightCacheSettings settings;
        settings.cellSize = 8.0f;  // a 64-pixel image: cells of 8 pixels' footprint
        run = std::make_unique<LightCacheRun>(rig, settings, 0);
        return [&](std::uint32_t s) { return run->sample(s); };
      });
}
BENCHMARK(BM_LightCacheTimeToError)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_NeeVisibilityTimeToError(benchmark::State& state) {
  std::unique_ptr<NeeVisibilityRun> run;
  compare(
      state,
      [](Rig& rig) {
        buildRoom(rig, 0.3f, 4.0f);
        rig.lighting = defaultLighting(2.0f);
        sunAndSky(rig);
      },
      [&](Rig& rig) {
        run = std::make_unique<NeeVisibilityRun>(rig, NeeVisibilitySettings{});
        return [&](std::uint32_t s) { return run->sample(s); };
      });
}
BENCHMARK(BM_NeeVisibilityTimeToError)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
