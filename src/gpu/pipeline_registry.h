#pragma once

// The registry of compute pipelines compiled in the background (shader warm-up).

#include <cstdint>
#include <filesystem>
#include <vector>

namespace gpu {

struct PipelineStats {
  std::uint64_t queued = 0;
  std::uint64_t finished = 0;
  std::uint64_t failed = 0;
  std::uint64_t runningWorkers = 0;
  std::uint64_t cacheHits = 0;
  std::uint64_t cacheBytes = 0;
};

class PipelineRegistry {
 public:
  // Queues the kernel files for background compilation into the pipeline cache.
  static void enqueue(const std::vector<std::filesystem::path>& kernelFiles, int priority, int flags);
  // A snapshot of the counters; fewer finished than queued means an unfinished warm-up.
  static PipelineStats stats();
};

}  // namespace gpu
