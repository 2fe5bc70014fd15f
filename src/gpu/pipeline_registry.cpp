#include "gpu/pipeline_registry.h"

#include <mutex>

namespace gpu {

namespace {

std::mutex gMutex;
PipelineStats gStats;

}  // namespace

// The CPU device compiles nothing ahead: a queued kernel is ready at once.
void PipelineRegistry::enqueue(const std::vector<std::filesystem::path>& kernelFiles, int /*priority*/, int /*flags*/) {
  std::lock_guard<std::mutex> lock(gMutex);
  gStats.queued += kernelFiles.size();
  gStats.finished += kernelFiles.size();
}

PipelineStats PipelineRegistry::stats() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gStats;
}

}  // namespace gpu
