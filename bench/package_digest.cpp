// SHA-256 of a 1 GiB file against "openssl dgst -sha256", and extracting a 1 GiB stored entry
// (hashing while writing) against "cp" of the same amount of data. Run the pairs and compare the
// real times: the goal for the hash is 0.95 of openssl's speed or better.

#include <benchmark/benchmark.h>

#include "package/sha256.h"
#include "package/zip_reader.h"
#include "package_bench_fixture.h"
#include "support/program_run.h"

namespace {

using benchfixture::fs::path;

// The function-local static writes the archive on the first call, and the later benchmarks reuse
// it. Each caller fetches it before its timing loop, so making the package is not timed. With a
// count of 1, the only generated entry is scene/project.ostudio.
const path& bigPackage() {
  static const path archive = benchfixture::writePackage("one-entry.halvane", 1, benchfixture::kGiB);
  return archive;
}

void BM_Sha256File(benchmark::State& state) {
  const path& file = bigPackage();
  for (auto _ : state) {
    std::uint64_t counter = 0;
    benchmark::DoNotOptimize(k3pkg::sha256File(file, {}, counter, 0));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * benchfixture::fs::file_size(file)));
}

// The time includes starting the openssl process, which is small beside hashing 1 GiB.
void BM_OpensslDgst(benchmark::State& state) {
  const path& file = bigPackage();
  for (auto _ : state) {
    const testsupport::ProgramResult r = testsupport::runProgram("/usr/bin/openssl", {"dgst", "-sha256", file.string()});
    if (r.exitCode != 0) state.SkipWithError("openssl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * benchfixture::fs::file_size(file)));
}

void BM_ExtractEntry(benchmark::State& state) {
  const path& file = bigPackage();
  const k3pkg::ZipReader zip(file);
  // The name has to match the one writePackage gives its first file, as the result of find is
  // dereferenced unchecked.
  const k3pkg::ZipEntry& entry = *zip.find("scene/project.ostudio");
  const path target = benchfixture::scratch().root() / "extracted.bin";
  for (auto _ : state) {
    benchmark::DoNotOptimize(zip.extract(entry, target, {}));
    // Removing the output and syncing stay outside the measured time, yet happen before the next
    // run, which then starts without the target file and without this run's pending write-back.
    state.PauseTiming();
    benchfixture::settle(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * entry.size));
}

void BM_Cp(benchmark::State& state) {
  const path& file = bigPackage();
  const path target = benchfixture::scratch().root() / "copied.bin";
  for (auto _ : state) {
    const testsupport::ProgramResult r = testsupport::runProgram("/usr/bin/cp", {file.string(), target.string()});
    if (r.exitCode != 0) state.SkipWithError("cp failed");
    state.PauseTiming();
    benchfixture::settle(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * benchfixture::fs::file_size(file)));
}

// Real time is what makes the pairs comparable: openssl and cp work in child processes, whose
// processor time is not counted as this process's own.
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExtractEntry)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
