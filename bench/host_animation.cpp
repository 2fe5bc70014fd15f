// Reading a project's animation whose host tracks each hold one sample repeated to the end of a
// 100,000-frame range (which trimming drops again): 65 tracks (4.7 KB of text), 4,096 tracks (298 KB)
// and 65,536 tracks (4.8 MB, the most instance tracks an animation may have). Counters: the samples
// kept and the milliseconds of a read.

#include <benchmark/benchmark.h>

#include <string>

#include "timeline/timeline_reader.h"
#include "support/timeline_document.h"

namespace {

void BM_RepeatsToTheEnd(benchmark::State& state) {
  const std::string document = testsupport::repeatToTheEndDocument(static_cast<std::size_t>(state.range(0)));
  std::size_t kept = 0;
  for (auto _ : state) {
    const Timeline timeline = readTimeline(document);
    kept = 0;
    for (const HostInstanceTrack& track : timeline.host.instances) kept += track.samples.size();
    benchmark::DoNotOptimize(kept);
  }
  state.counters["samples_kept"] = static_cast<double>(kept);
  state.counters["text_kb"] = static_cast<double>(document.size()) / 1000.0;
}
BENCHMARK(BM_RepeatsToTheEnd)->Arg(65)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
