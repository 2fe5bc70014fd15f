// A 1280 x 720 caustic frame (the clear and photon passes and the "-ld-caus" trace) against the plain
// "-ld" frame of the same scene: a glass ball over a floor under the zenith sun, seen from the side.
// The counters give both times and their ratio (the goal: at most 1.5).

#include <benchmark/benchmark.h>

#include <chrono>

#include "gpu/caustic_rig.h"

using namespace caustic_rig;

namespace {

constexpr std::uint32_t kWidth = 1280, kHeight = 720;
constexpr std::uint32_t kFrames = 3;

void view(Rig& rig) {
  floorAndBall(rig, true);
  trace_test::lookAt(rig.frame, {3.0f, -2.0f, 2.0f}, {0.0f, 0.0f, 0.5f}, 50.0f, rig.width, rig.height);
}

void BM_CausticFrame(benchmark::State& state) {
  for (auto _ : state) {
    Rig plain(kWidth, kHeight);
    view(plain);
    plain.variants = {"ld"};
    plain.render(1, 1);  // the first dispatch builds the scene
    auto start = std::chrono::steady_clock::now();
    for (std::uint32_t s = 2; s < 2 + kFrames; ++s) plain.dispatch(1, s);
    const double off = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kFrames;

    Rig rig(kWidth, kHeight);
    view(rig);
    CausticRun run(rig, {ballSphere()});
    run.passes(1);
    rig.dispatch(1, 1);
    start = std::chrono::steady_clock::now();
    for (std::uint32_t s = 2; s < 2 + kFrames; ++s) {
      run.passes(s);
      rig.dispatch(1, s);
    }
    const double on = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kFrames;
    state.counters["plain_s"] = off;
    state.counters["caustic_s"] = on;
    state.counters["ratio"] = off > 0 ? on / off : 0.0;
  }
}
BENCHMARK(BM_CausticFrame)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
