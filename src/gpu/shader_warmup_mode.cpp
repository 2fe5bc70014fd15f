/*
 * Queues the kernel files found for the executable's folder on the pipeline registry, waits for
 * the workers, logs the totals and turns them into an exit code. A detached watchdog thread runs
 * beside this work and can end the process first. The normal end and the watchdog's both go
 * through endProcess, while an exception that escapes the run is logged and returned as 1.
 */
#include "gpu/shader_warmup_mode.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "gpu/compute_pipeline.h"
#include "gpu/kernel_sets.h"
#include "gpu/pipeline_registry.h"
#include "package/data_locations.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/log_line.h"
#include "platform/processor_count.h"
#include "platform/text.h"

namespace {
namespace shader_warmup_mode_local {

// 1,200,000,000,000 ns are 1,200 seconds, or 20 minutes; the watchdog's log text states the same
// figure and must change with it.
constexpr std::chrono::nanoseconds kWatchdogLimit{1'200'000'000'000};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(platform::steadyNow() - start).count();
}

// std::_Exit skips static destructors and exit handlers and need not flush streams, so the flushes
// and the package cleanup are called by hand first. Worker threads and the watchdog need no
// joining on this path.
[[noreturn]] void endProcess(int exitCode) {
  std::cout.flush();
  std::cerr.flush();
  k3pkg::cleanupBeforeQuickExit();
  std::_Exit(exitCode);
}

}  // namespace shader_warmup_mode_local
}  // namespace

// For example, 1 hardware thread gives 2 workers, 8 give 6 and 32 give 16. The clamp comes first,
// so the subtraction cannot wrap below zero.
unsigned warmShadersThreadCount(unsigned hardwareThreads) { return std::clamp(hardwareThreads, 4u, 18u) - 2; }

void warmShadersWatchdog() {
  const auto deadline = platform::steadyNow() + shader_warmup_mode_local::kWatchdogLimit;
  for (auto now = platform::steadyNow(); now < deadline; now = platform::steadyNow()) {
    // Waits in slices of at most one second and reads the clock again after each; the last slice
    // is only what remains before the deadline.
    platform::passTime(std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::seconds(1)));
  }
  platform::writeLogLine("SHADER WARMUP stopped after 20 minutes; the first start compiles the rest");
  shader_warmup_mode_local::endProcess(0);
}

double warmNrdPipelines() {
  const ComPtr<ID3D12Device> device = gpu::PipelineRegistry::instance().device();
  if (!device) return -1.0;
  const auto start = platform::steadyNow();
  gpu::compilesInFlight.fetch_add(1);
  // The NRD library is not available on this device, so there are no NRD pipelines to build.
  gpu::compilesInFlight.fetch_sub(1);
  return shader_warmup_mode_local::secondsSince(start);
}

int warmShaders() {
  k3pkg::initDataLocations("player", {});
  std::thread(warmShadersWatchdog).detach();
  try {
    const auto start = platform::steadyNow();
    const std::filesystem::path folder = platform::executablePath().parent_path();
    std::vector<std::filesystem::path> list = gpu::kernelFilesForWarmup(folder, true, true, true, true, 3);
    // Sorting makes the queue order depend on the paths alone, not on the order in which they were
    // listed.
    std::stable_sort(list.begin(), list.end());
    const unsigned threads = warmShadersThreadCount(platform::usableProcessorCount());
    platform::writeLogLine("SHADER WARMUP start pipelines=" + platform::formatUInt(list.size()) +
                           " threads=" + platform::formatUInt(threads));
    gpu::PipelineRegistry::enqueue(list, threads, 0);
    bool nrdFailed = false;
    // The inner catch keeps an NRD failure from skipping the wait and the totals below; the flag
    // still turns the exit code into 1.
    try {
      warmNrdPipelines();
    } catch (const std::exception& e) {
      platform::writeLogLine("SHADER WARMUP FAILED NRD: " + platform::logSafe(e.what()));
      nrdFailed = true;
    }
    gpu::PipelineRegistry::waitAll();
    // A worker counts its job just after the job's future is ready: wait for the counts to be complete,
    // or a failure of the last job could end the run as a success.
    while (gpu::PipelineRegistry::instance().liveWorkers() != 0) platform::passTime(std::chrono::milliseconds(1));
    // Read only after both waits, since the exit code depends on the failed count.
    const gpu::PipelineStats stats = gpu::PipelineRegistry::stats();
    platform::writeLogLine("SHADER WARMUP DONE pipelines=" + platform::formatUInt(stats.done) +
                           " failed=" + platform::formatUInt(stats.failed) +
                           " seconds=" + platform::formatFixed(shader_warmup_mode_local::secondsSince(start), 1) +
                           " cached=" + platform::formatUInt(stats.cacheHits) +
                           " stored=" + platform::formatUInt(stats.cacheStores));
    shader_warmup_mode_local::endProcess(nrdFailed || stats.failed > 0 ? 1 : 0);
  } catch (const std::exception& e) {
    platform::writeLogLine("SHADER WARMUP FAILED: " + platform::logSafe(e.what()));
    return 1;
  }
}
