// The idle denoiser's filter at 1280 x 720 for each quality (0 high, 1 balanced, 2 fast), on our own
// library beside the benchmark: a noisy shaded checker with albedo and normal, four floats per pixel,
// run on reused filters as the idle-denoise worker runs it.

#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <random>
#include <vector>

#include "denoise/oidn_denoiser.h"

namespace {

constexpr int kWidth = 1280, kHeight = 720;

void BM_OidnFilter(benchmark::State& state) {
  const std::size_t pixels = static_cast<std::size_t>(kWidth) * kHeight;
  std::vector<float> color(pixels * 4, 1.0f), albedo(pixels * 4, 1.0f), normal(pixels * 4, 0.0f);
  std::mt19937 random(2);
  std::normal_distribution<float> gauss(0.0f, 0.25f);
  for (std::size_t i = 0; i < pixels; ++i) {
    const int x = static_cast<int>(i % kWidth), y = static_cast<int>(i / kWidth);
    const float a = ((x / 32) + (y / 32)) % 2 ? 0.8f : 0.2f;
    for (int c = 0; c < 3; ++c) {
      albedo[i * 4 + c] = a;
      color[i * 4 + c] = a * (0.5f + 0.3f * std::sin(x * 0.01f)) * (1.0f + gauss(random));
    }
    normal[i * 4 + 2] = 1.0f;
  }
  OidnDenoiser denoiser;
  std::string note, error;
  double ms = 0;
  if (!denoiser.createDevice(note, ms)) return state.SkipWithError(note.c_str());
  OidnFilterRequest request;
  request.width = kWidth;
  request.height = kHeight;
  request.color = color.data();
  request.albedo = albedo.data();
  request.normal = normal.data();
  request.colorChannels = request.albedoChannels = request.normalChannels = 4;
  request.cleanAux = true;
  request.quality = static_cast<std::int32_t>(state.range(0));
  std::vector<float> out;
  OidnTimings timings;
  // The warm run builds the filters, as the worker's first job does; the timed runs reuse them.
  if (!denoiser.run(request, out, timings, error)) return state.SkipWithError(error.c_str());
  double processorSeconds = 0.0;
  for (auto _ : state) {
    const std::clock_t start = std::clock();
    if (!denoiser.run(request, out, timings, error)) return state.SkipWithError(error.c_str());
    processorSeconds += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["execute_ms"] = timings.execute;
  // Processor time of every thread of the process per run.
  state.counters["cpu_ms"] = 1000.0 * processorSeconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OidnFilter)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
