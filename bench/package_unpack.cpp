// Opening a 1 GiB package archive (verify while unpacking into the package cache) against "unzip"
// followed by "sha256sum" over the unpacked files. The goal: faster than the two in sequence.

#include <benchmark/benchmark.h>

#include "package/package_open.h"
#include "package_bench_fixture.h"
#include "support/program_run.h"

namespace {

namespace fs = benchfixture::fs;

// Both benchmarks unpack the same archive, which the first call of package() writes, each into its
// own folder under the scratch root. Each iteration times one whole unpack, then settles the
// output folder with the clock paused.
constexpr int kFiles = 8;

// The static local makes the write happen once; both benchmarks call this before their loops, so
// it is never timed.
const fs::path& package() {
  static const fs::path archive = benchfixture::writePackage("eight-entries.halvane", kFiles, benchfixture::kGiB / kFiles);
  return archive;
}

void BM_OpenPackageUnpack(benchmark::State& state) {
  const fs::path& archive = package();
  const fs::path cache = benchfixture::scratch().root() / "cache";
  k3pkg::OpenOptions options;
  options.cacheFolder = cache;
  for (auto _ : state) {
    const k3pkg::OpenedPackage opened = k3pkg::openPackage(archive, options);
    // A hit would mean that an earlier iteration's result was reused, so the time would not be
    // that of an unpack.
    if (opened.cacheHit) state.SkipWithError("unexpected cache hit");
    state.PauseTiming();
    benchfixture::settle(cache);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * benchfixture::kGiB));
}

void BM_UnzipThenSha256sum(benchmark::State& state) {
  const fs::path& archive = package();
  const fs::path out = benchfixture::scratch().root() / "unzipped";
  std::vector<std::string> sumArgs;
  // These names must match the archive's entries, part1.bin to part7.bin after the project, or
  // sha256sum exits non-zero.
  for (int i = 0; i < kFiles; ++i)
    sumArgs.push_back((out / (i == 0 ? "scene/project.ostudio" : "scene/part" + std::to_string(i) + ".bin")).string());
  for (auto _ : state) {
    // With -o, unzip overwrites existing files instead of prompting.
    const testsupport::ProgramResult unzip =
        testsupport::runProgram("/usr/bin/unzip", {"-q", "-o", archive.string(), "-d", out.string()});
    const testsupport::ProgramResult sums = testsupport::runProgram("/usr/bin/sha256sum", sumArgs);
    if (unzip.exitCode != 0 || sums.exitCode != 0) state.SkipWithError("unzip or sha256sum failed");
    state.PauseTiming();
    benchfixture::settle(out);
    state.ResumeTiming();
  }
  // Counted once per iteration although the data is also read back for hashing, so both rates
  // compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * benchfixture::kGiB));
}

// Wall time is needed because unzip and sha256sum work in child processes, outside this process's
// CPU time.
BENCHMARK(BM_OpenPackageUnpack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UnzipThenSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
