/*
 * Queues the material-record twins of an opened scene on a background thread, once the scene's own
 * kernels are done. startOpenWarmup gathers the twin paths and the futures of the scene kernels
 * into a job, and a detached thread runs openWarmupJob on it. The job owns all it needs, so the
 * thread does not depend on the asset or the caller's lists.
 */
#include "gpu/open_warmup.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "gpu/kernel_sets.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "scene/asset.h"

namespace gpu {

bool startOpenWarmup(const std::filesystem::path& kernelFolder, const Asset& asset, bool transparentShadows,
                     const std::vector<std::filesystem::path>& sceneKernels) {
  if (!asset.records) return false;
  const std::string value = platform::environmentString("HALVANE_OPEN_WARMUP", 4);
  if (!value.empty() && value[0] == '0') return false;
  PipelineRegistry& registry = PipelineRegistry::instance();
  registry.lowerBackgroundWorkers();
  auto job = std::make_unique<OpenWarmupJob>();
  // Versions 5 to 7 count as oct and versions from 8 as oct and diffuse; both give an empty twin
  // list, so a thread starts only for version 4 or lower.
  job->twins = hmrTwinFiles(kernelFolder, asset.materialVersion > 4, asset.materialVersion > 7, transparentShadows);
  if (job->twins.empty()) return false;
  job->sceneKernels = registry.heldFutures(sceneKernels);
  // The lambda owns the job, which is freed when the thread ends or when the thread cannot be
  // created. Nothing joins this thread.
  std::thread([owned = std::move(job)] { openWarmupJob(*owned); }).detach();
  return true;
}

void openWarmupJob(const OpenWarmupJob& job) {
  const auto start = platform::steadyNow();
  for (const PipelineFuture& future : job.sceneKernels) future.wait();
  // Counted after the wait, so twins that the registry came to hold meanwhile are left out. The
  // count decides whether to queue at all; enqueue still gets the full list.
  const std::size_t count = PipelineRegistry::instance().countNotHeld(job.twins);
  if (count > 0) {
    try {
      PipelineRegistry::enqueue(job.twins, 2, 2);
    } catch (const std::exception& e) {
      platform::writeLogLine("SHADER WARMUP open kernels skipped: " + platform::logSafe(e.what()));
      return;
    }
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(platform::steadyNow() - start).count();
  platform::writeLogLine("SHADER WARMUP open kernels queued=" + platform::formatUInt(count) + " of " +
                         platform::formatUInt(job.twins.size()) +
                         " after_ms=" + platform::formatUInt(static_cast<std::uint64_t>(ms < 0 ? 0 : ms)));
}

}  // namespace gpu
