// Loading a generated scene.olr of about 2 GB against reading the same file once from start to end
// with `cat file > /dev/null`. Both read a file that is in the page cache after the first round;
// the goal is cat time / load time of 0.7 or better.
//
// HALVANE_BENCH_OLR_MB sets the file size (default 2048).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "scene/scene_geometry.h"
#include "support/olr_writer.h"

namespace {

std::filesystem::path benchFile() {
  static const std::filesystem::path path = [] {
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path folder = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "halvane-bench-scene";
    std::filesystem::create_directories(folder);
    const char* mbText = std::getenv("HALVANE_BENCH_OLR_MB");
    const std::uint64_t mb = mbText ? std::strtoull(mbText, nullptr, 10) : 2048;
    // Meshes of 100,000 triangles (about 2.8 MB each) and 100,000 instances.
    const std::uint32_t triangles = 100000;
    const std::uint64_t meshBytes = 8 + 12ull * (triangles + 2) + 16ull * triangles;
    const auto meshes = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, mb * 1048576 / meshBytes));
    const std::filesystem::path file = folder / "scene.olr";
    testsupport::writeLargeOlr(file, meshes, triangles, 100000);
    return file;
  }();
  return path;
}

void BM_CatToDevNull(benchmark::State& state) {
  const std::filesystem::path path = benchFile();
  const std::string command = "cat '" + path.string() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(path)));
}

void BM_LoadScene(benchmark::State& state) {
  const std::filesystem::path path = benchFile();
  const bool parallel = state.range(0) != 0;
  const bool countRelease = state.range(1) != 0;
  for (auto _ : state) {
    auto geometry = std::make_unique<SceneGeometry>();
    readSceneFile(path, *geometry, [](const SceneCounts&) {}, nullptr, parallel);
    benchmark::DoNotOptimize(geometry->positions.data());
    if (!countRelease) state.PauseTiming();  // giving the memory back happens when the scene closes
    geometry.reset();
    if (!countRelease) state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(path)));
}

}  // namespace

BENCHMARK(BM_CatToDevNull)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
// Arguments: parallel reader, release of the arrays counted.
BENCHMARK(BM_LoadScene)->Args({1, 0})->Args({1, 1})->Args({0, 0})->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK_MAIN();
