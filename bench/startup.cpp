// Start-up cost of the program: wall time of `halvane-player --version` (the loader mapping and
// relocating the program's shared libraries, then the early mode), beside /bin/true as the floor.
// Run with --benchmark_repetitions=N to see the median.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/program_run.h"

namespace {

std::string playerPath() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "halvane-player").string();
}

void run(benchmark::State& state, const std::string& program, const std::vector<std::string>& args) {
  for (auto _ : state) {
    const testsupport::ProgramResult r = testsupport::runProgram(program, args);
    if (r.exitCode != 0) {
      state.SkipWithError("the program failed");
      break;
    }
  }
}

void BM_PlayerVersion(benchmark::State& state) { run(state, playerPath(), {"--version"}); }
void BM_TrueFloor(benchmark::State& state) { run(state, "/bin/true", {}); }

}  // namespace

BENCHMARK(BM_PlayerVersion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_TrueFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

BENCHMARK_MAIN();
