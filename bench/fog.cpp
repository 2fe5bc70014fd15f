// Fog in the path tracer: trace samples per second of the sample room (Entrance camera, 320 x 180)
// with the project's lighting, against the same with fog of a 3 m mean free path filling the room
// (single and multiple scattering), the "-fog" kernels loaded before the timing.
//
// Counters: "samples/s" (trace pixels a second), "fog" (1 when the fog kernels traced the frames).

#include <benchmark/benchmark.h>

#include <cstdint>

#include "sample_room.h"
#include "support/tuning_switches.h"

namespace {

constexpr std::uint32_t kWidth = 320, kHeight = 180;

void traceRoom(benchmark::State& state, int fog) {
  bench::SampleRoom room(fog != 0 ? "bench-fog-on" : "bench-fog-off", kWidth, kHeight);
  LightingSettings lighting = room.lighting;
  if (fog != 0) {
    lighting.fogEnabled = 1.0f;
    lighting.fogDistance = 3.0f;
    lighting.fogColorRed = lighting.fogColorGreen = lighting.fogColorBlue = 0.9f;
    lighting.fogAnisotropy = 0.3f;
    lighting.fogMultiple = fog == 2 ? 1.0f : 0.0f;
    room.renderer->ensureAtmosphereKernels(true);
  }
  test_support::setSwitch(*room.renderer, &TuningSwitches::restFinalDepth, false);
  for (int k = 0; k < 2; ++k) room.renderer->draw(room.camera, {0, 0, 0}, lighting);
  std::uint64_t frames = 0;
  for (auto _ : state) {
    room.renderer->draw(room.camera, {0, 0, 0}, lighting);
    ++frames;
  }
  state.counters["samples/s"] =
      benchmark::Counter(static_cast<double>(frames) * kWidth * kHeight, benchmark::Counter::kIsRate);
  state.counters["fog"] = room.renderer->kernelChoice().familyOn(KernelChoice::Family::fog) ? 1.0 : 0.0;
}

void BM_SampleRoomClear(benchmark::State& state) { traceRoom(state, 0); }
void BM_SampleRoomFogSingle(benchmark::State& state) { traceRoom(state, 1); }
void BM_SampleRoomFogMultiple(benchmark::State& state) { traceRoom(state, 2); }
BENCHMARK(BM_SampleRoomClear)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SampleRoomFogSingle)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SampleRoomFogMultiple)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
