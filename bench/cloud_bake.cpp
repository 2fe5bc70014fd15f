// The GPU cloud bake on the CPU device, on 8 threads: one interactive band of the backdrop (132 rows of
// 8192 texels, at three heights of the sky, and the last band, down to the horizon) against one 640 x 360
// trace frame at path depth 4 (goal: the band's time at most the frame's), the time of a full
// high-quality bake (noise, map, ground, the whole 8192 x 2050 backdrop and the shadow map), and the
// full bake that entering a cloudy mood records outside the high-quality mode (noise, map, ground and
// shadow map: goal well under 250 ms, the player answering input within a quarter of a second).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "documents/lighting_settings.h"
#include "paired_timing.h"
#include "platform/folders.h"
#include "renderer/cloud_gpu_baker.h"
#include "renderer/renderer.h"
#include "renderer/sky_parameters.h"
#include "support/cpu_renderer.h"
#include "support/frame_request_edit.h"
#include "trace_rig.h"

namespace {

using namespace trace_test;

constexpr std::uint32_t kWidth = 640, kHeight = 360, kDepth = 4;

// The sample package's cloudy mood.
LightingSettings cloudyMood() {
  LightingSettings s;
  s.skyMode = 1;
  s.sunIntensity = 1;
  s.cloudsEnabled = 1;
  s.cloudCoverage = 0.5f;
  s.cloudDensity = 0.6f;
  s.cloudShadows = 1;
  return s;
}

// The device's threads, set before the first device is made.
const bool kThreads = [] { return setenv("HALVANE_CPU_DEVICE_THREADS", "8", 1) == 0; }();

// A renderer whose baker has made its noise, map and shadow map.
struct BakedRenderer {
  std::unique_ptr<Renderer> r = test_support::makeCpuRenderer();
  cloud_gpu::CloudBakeParameters p;
  BakedRenderer() {
    r->kernelSets().setSource(platform::executableFolder(), false, false);
    const LightingSettings s = cloudyMood();
    r->resetCommandList();
    r->updateEnvironmentForSky(s);
    r->submitAndWait();
    p.sky = makeSkyParameters(s, 1);
    p.backdropPass = true;
  }
  void band(std::uint32_t first, std::int32_t rows, std::int32_t quality) {
    p.firstRow = first;
    p.rowCount = rows;
    p.quality = quality;
    r->resetCommandList();
    r->clouds.baker()->record(r->commandList.Get(), p, r->uploadStaging);
    r->submitAndWait();
  }
};

// The trace side: a 5 x 5 grid of spheres on a floor under a uniform sky and the sun.
struct TraceFrame {
  Rig rig{kWidth, kHeight};
  std::uint32_t sample = 1;
  TraceFrame() {
    for (int i = 0; i < 5; ++i) {
      for (int j = 0; j < 5; ++j) {
        rig.meshes.push_back(sphere(-4.0f + 2.0f * i, -4.0f + 2.0f * j, 0.8f, 0.8f, colourWord(0.7f, 0.7f, 0.7f), 0, 16, 34));
      }
    }
    rig.meshes.push_back(quad({-20, -20, 0}, {40, 0, 0}, {0, 40, 0}, colourWord(0.7f, 0.7f, 0.7f)));
    rig.lighting = defaultLighting(static_cast<float>(kDepth));
    setLighting(rig.lighting, kernels::lighting::sunIntensity, 1.0f);
    setLighting(rig.lighting, kernels::lighting::sunElevation, 45.0f);
    rig.environment = uniformEnvironment(1.0f, 1.0f, 1.0f);
    lookAt(rig.frame, {0, -11, 6}, {0, 0, 0}, 45.0f, kWidth, kHeight);
    rig.build();
    rig.dispatch(1, sample++);
  }
  void frame() { rig.dispatch(1, sample++); }
};

// Argument: the band's first row (0 at the zenith, 924 a few degrees above the horizon, 1980 the last
// band, 70 rows down to the horizon, where the march through the layer is longest).
void BM_InteractiveBandAgainstTraceFrame(benchmark::State& state) {
  benchmark::DoNotOptimize(kThreads);
  BakedRenderer baked;
  TraceFrame trace;
  const auto first = static_cast<std::uint32_t>(state.range(0));
  // Beside the wall times, the processor time of each side (all threads), which a loaded machine
  // disturbs less.
  std::vector<double> frameCpu, bandCpu;
  const auto cpuTimed = [](std::vector<double>& out, auto work) {
    const double before = bench::cpuSeconds();
    work();
    out.push_back((bench::cpuSeconds() - before) * 1e3);
  };
  bench::paired(
      state, "frame ms", [&] { cpuTimed(frameCpu, [&] { trace.frame(); }); }, "band ms",
      [&] { cpuTimed(bandCpu, [&] { baked.band(first, 132, 0); }); }, "band/frame");
  state.counters["frame cpu ms"] = bench::medianOf(frameCpu);
  state.counters["band cpu ms"] = bench::medianOf(bandCpu);
  state.counters["band/frame cpu"] = bench::medianOf(bandCpu) / bench::medianOf(frameCpu);
}
BENCHMARK(BM_InteractiveBandAgainstTraceFrame)->Arg(0)->Arg(528)->Arg(924)->Arg(1980)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// A full bake at high quality, noise included (a fresh baker each time).
void BM_FullHighQualityBake(benchmark::State& state) {
  benchmark::DoNotOptimize(kThreads);
  for (auto _ : state) {
    auto r = test_support::makeCpuRenderer();
    r->kernelSets().setSource(platform::executableFolder(), false, false);
    test_support::editFrameRequest(*r, [&](FrameRequest& q) { q.highQualityFrame = true; });
    r->resetCommandList();
    r->updateEnvironmentForSky(cloudyMood());
    r->submitAndWait();
  }
}
BENCHMARK(BM_FullHighQualityBake)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The interactive full bake, noise included (a fresh baker each time), with the device's time of each
// pass (median over the iterations).
void BM_FullInteractiveBake(benchmark::State& state) {
  benchmark::DoNotOptimize(kThreads);
  std::array<std::vector<double>, 6> passes;
  for (auto _ : state) {
    state.PauseTiming();
    auto r = test_support::makeCpuRenderer();
    r->kernelSets().setSource(platform::executableFolder(), false, false);
    state.ResumeTiming();
    r->resetCommandList();
    r->updateEnvironmentForSky(cloudyMood());
    r->submitAndWait();
    const std::array<double, 6> t = r->clouds.baker()->readTimings();
    for (std::size_t k = 0; k < t.size(); ++k) passes[k].push_back(t[k]);
  }
  const char* names[6] = {"noise ms", "map ms", "ground ms", "backdrop ms", "shadow ms", "total ms"};
  for (std::size_t k = 0; k < passes.size(); ++k) {
    if (k != 3) state.counters[names[k]] = bench::medianOf(passes[k]);
  }
}
BENCHMARK(BM_FullInteractiveBake)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
