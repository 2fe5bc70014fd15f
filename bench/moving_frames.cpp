// Frames of the bundled sample as the player makes them, on the device's threads.
//
// - BM_MovingFrames (output width, height, device threads, floor): the view orbits 0.024 rad (4 pixels of a
//   drag) every frame, with the player's switches (the governor and interactive upscaling on, the
//   viewport denoiser on, the project's caustics), frame after frame as a hidden run draws them. After
//   the governor has settled (3 s of frames) frames are timed in rounds. Counters: "fps" (denoised
//   frames a second, the median of the rounds), "cpu ms" (the processor time of a frame on all
//   threads, which a loaded machine distorts less than the wall time), "trace fps" (the same frames
//   over the time of their trace kernel alone), the trace size ("trace w", "trace h"), "scale", "step", "depth cap" and "fsr"
//   of the last frame, and each kernel's share of the frame time ("% <entry>", the device's command
//   times; "host": the time outside any command). With floor 1 the governor aims at 240 frames a
//   second and so holds the trace at its floor on any machine: the same work in every run, for
//   comparing two builds on a shared machine (1280 x 720 also on one thread, for profiles). Goals on 8 threads, traced no smaller than scale
//   0.42 and no shallower than depth cap 2: 1280 x 720 at 30 fps, 1920 x 1080 at 20; on 2 threads
//   1920 x 1080 at 6.
// - BM_MovingImage: what those frames show (640 x 360, 8 threads, the governor at its floor): after 60
//   frames of the orbit, the displayed image against the orbit's last view at rest, without the
//   viewport denoiser, after 128 samples. Counters: the mean of the colour bytes of both ("mean moving",
//   "mean still") and the root-mean-square difference ("rms"); for comparing builds.
// - BM_MovingFramesTraceBuild: BM_MovingFrames at its floor with either build of the trace kernel.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernels/kernel_registry.h"
#include "paired_timing.h"
#include "platform/cpu_features.h"
#include "platform/d3d12/cpu_device_test.h"
#include "platform/text.h"
#include "player_room.h"

namespace {

constexpr int kFramesPerRound = 8;
constexpr double kSettleMs = 3000.0;

// The device's command times over a stretch of frames, by kernel entry, and the wall time.
struct PhaseTimes {
  std::map<std::string, double> seconds;
  double wallSeconds = 0;

  template <typename F>
  double time(F&& work) {
    platform::cpu_device::takeCommandTimes();
    platform::cpu_device::timeCommands(true);
    const double ms = bench::elapsedMs(work);
    platform::cpu_device::timeCommands(false);
    double commands = 0;
    for (const auto& [label, s] : platform::cpu_device::takeCommandTimes()) {
      seconds[label] += s;
      commands += s;
    }
    seconds["host"] += ms / 1000.0 - commands;
    wallSeconds += ms / 1000.0;
    return ms;
  }
  double of(const std::string& label) const {
    const auto it = seconds.find(label);
    return it == seconds.end() ? 0.0 : it->second;
  }
  // "% <label>" for every label that takes at least half a percent.
  void report(benchmark::State& state) const {
    for (const auto& [label, s] : seconds) {
      const double share = 100.0 * s / std::max(wallSeconds, 1e-9);
      if (share >= 0.5) state.counters["% " + label] = share;
    }
  }
};

void BM_MovingFrames(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0)), height = static_cast<std::uint32_t>(state.range(1));
  bench::PlayerRoom player("bench-moving-frames", width, height, static_cast<std::uint32_t>(state.range(2)), state.range(3) != 0);
  Renderer& r = *player.renderer;
  // The start (pipelines, the denoiser's pools) and the governor's settling stay out of the timing.
  double settled = 0;
  while (settled < kSettleMs) settled += bench::elapsedMs([&] { player.draw(); });

  PhaseTimes phases;
  std::vector<double> fps, traceFps, cpuMs;
  std::uint32_t denoised = 0, frames = 0;
  for (auto _ : state) {
    const double traceBefore = phases.of("ray");
    const double cpuBefore = bench::cpuSeconds();
    const double ms = phases.time([&] {
      for (int k = 0; k < kFramesPerRound; ++k) {
        player.draw();
        ++frames;
        if (r.denoiserEnabled() && !r.idleImage().active()) ++denoised;
      }
    });
    cpuMs.push_back(1000.0 * (bench::cpuSeconds() - cpuBefore) / kFramesPerRound);
    fps.push_back(1000.0 * kFramesPerRound / ms);
    traceFps.push_back(kFramesPerRound / std::max(phases.of("ray") - traceBefore, 1e-9));
  }
  const AdaptiveStatus status = r.adaptiveStatus();
  state.counters["fps"] = bench::medianOf(fps);
  state.counters["trace fps"] = bench::medianOf(traceFps);
  state.counters["cpu ms"] = bench::medianOf(cpuMs);
  state.counters["denoised"] = frames > 0 ? static_cast<double>(denoised) / frames : 0.0;
  state.counters["trace w"] = r.traceSizeGovernor().traceSize()[0];
  state.counters["trace h"] = r.traceSizeGovernor().traceSize()[1];
  state.counters["scale"] = status.scale;
  state.counters["step"] = status.step;
  state.counters["depth cap"] = status.depthCap;
  state.counters["fsr"] = r.upscaler().inUse() ? 1 : 0;
  phases.report(state);
}
BENCHMARK(BM_MovingFrames)
    ->ArgNames({"w", "h", "threads", "floor"})
    ->ArgsProduct({{640}, {360}, {2, 4, 8}, {0}})
    ->ArgsProduct({{1280}, {720}, {2, 4, 8}, {0}})
    ->ArgsProduct({{1920}, {1080}, {2, 4, 8}, {0}})
    ->ArgsProduct({{640}, {360}, {8}, {1}})
    ->ArgsProduct({{1280}, {720}, {8}, {1}})
    ->ArgsProduct({{1920}, {1080}, {2, 8}, {1}})
    ->ArgsProduct({{1280}, {720}, {1}, {1}})
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// BM_MovingFrames with the trace kernel's plain x86-64 build (v3 0) or its x86-64-v3 build (v3 1), which
// the player picks where the processor has it: the two in one process, one after the other, so that a
// loaded machine weighs on both alike.
void BM_MovingFramesTraceBuild(benchmark::State& state) {
  const kernels::KernelInfo registered = *kernels::findKernel("ray");
  kernels::KernelInfo ray = registered;
  ray.function = kernels::traceKernelBuild(state.range(4) != 0);
  if (!ray.function || (state.range(4) != 0 && !platform::processorHasX86_64V3())) {
    state.SkipWithError("no such build of the trace kernel here");
    return;
  }
  kernels::registerKernel(ray);
  BM_MovingFrames(state);
  kernels::registerKernel(registered);
}
BENCHMARK(BM_MovingFramesTraceBuild)
    ->ArgNames({"w", "h", "threads", "floor", "v3"})
    ->ArgsProduct({{1280}, {720}, {1, 8}, {1}, {0, 1}})
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_MovingImage(benchmark::State& state) {
  bench::PlayerRoom player("bench-moving-image", 640, 360, 8, true);
  for (auto _ : state) {
    for (int k = 0; k < 60; ++k) player.draw();
  }
  const std::vector<unsigned char> moving = bench::displayed(*player.renderer);
  const CameraState last = player.orbitAt(player.frame - 1);
  bench::PlayerRoom still("bench-moving-image-still", 640, 360, 8, false, false);
  still.renderer->setAdaptiveEnabled(false);
  for (int i = 0; i < 128; ++i) still.renderer->draw(last, {0, 0, 0}, still.room->lighting);
  const std::vector<unsigned char> reference = bench::displayed(*still.renderer);
  state.counters["mean moving"] = bench::meanOf(moving);
  state.counters["mean still"] = bench::meanOf(reference);
  state.counters["rms"] = bench::rmsError(moving, reference);
}
BENCHMARK(BM_MovingImage)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
