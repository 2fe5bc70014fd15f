// - BM_CausticFrame: a 1280 x 720 caustic frame (the clear and photon passes and the "-ld-caus"
//   trace) against the plain "-ld" frame of the same scene: a glass ball over a floor under the zenith
//   sun, seen from the side. Both scenes are built first; the frames then run one after the other in
//   alternating order (the machine may be shared). Counters: the medians of both frame times, of the
//   caustic frame's passes before its trace (rows, clear, photons) and of the paired ratios (the goal:
//   at most 1.5).
// - BM_CausticPasses: the passes before the trace alone, frame after frame (for profiles of them);
//   counter: the processor time of a frame's passes.

#include <benchmark/benchmark.h>

#include <vector>

#include "gpu/caustic_rig.h"
#include "paired_timing.h"

using namespace caustic_rig;

namespace {

constexpr std::uint32_t kWidth = 1280, kHeight = 720;
constexpr std::uint32_t kRounds = 7;

void view(Rig& rig) {
  floorAndBall(rig, true);
  trace_test::lookAt(rig.frame, {3.0f, -2.0f, 2.0f}, {0.0f, 0.0f, 0.5f}, 50.0f, rig.width, rig.height);
}

void BM_CausticFrame(benchmark::State& state) {
  Rig plain(kWidth, kHeight);
  view(plain);
  plain.variants = {"ld"};
  plain.render(1, 1);  // the first dispatch builds the scene

  Rig rig(kWidth, kHeight);
  view(rig);
  CausticRun run(rig, {ballSphere()});
  run.passes(1);
  rig.dispatch(1, 1);

  std::vector<double> passMs;
  std::uint32_t plainSample = 2, causticSample = 2;
  bench::paired(
      state, "plain_ms", [&] { plain.dispatch(1, plainSample++); }, "caustic_ms",
      [&] {
        passMs.push_back(bench::elapsedMs([&] { run.passes(causticSample); }));
        rig.dispatch(1, causticSample++);
      },
      "ratio");
  state.counters["passes_ms"] = bench::medianOf(passMs);
}
BENCHMARK(BM_CausticFrame)->Iterations(kRounds)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CausticPasses(benchmark::State& state) {
  Rig rig(kWidth, kHeight);
  view(rig);
  CausticRun run(rig, {ballSphere()});
  run.passes(1);
  std::uint32_t sample = 2;
  const double cpuBefore = bench::cpuSeconds();
  for (auto _ : state) run.passes(sample++);
  state.counters["cpu_ms"] = 1e3 * (bench::cpuSeconds() - cpuBefore) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CausticPasses)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
