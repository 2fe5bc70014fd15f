#pragma once

// The background warm-up of an opened scene: once the scene's kernels are compiled, the
// material-record twins are compiled at low priority. And the process-wide present mode that the
// load sets for the renderers it builds.

#include <cstdint>
#include <filesystem>
#include <future>
#include <vector>

#include "gpu/pipeline_registry.h"
#include "renderer/presentation_setup.h"

struct Asset;


namespace gpu {

// What the open warm-up thread does: wait for the scene kernels, then queue the twins.
struct OpenWarmupJob {
  std::vector<std::filesystem::path> twins;
  std::vector<PipelineFuture> sceneKernels;
};

// Starts the open warm-up thread for a scene with material records (unless HALVANE_OPEN_WARMUP starts
// with "0") after lowering the registry's background workers. Returns whether a thread was started;
// throws a system error when it cannot be.
bool startOpenWarmup(const std::filesystem::path& kernelFolder, const Asset& asset, bool transparentShadows,
                     const std::vector<std::filesystem::path>& sceneKernels);

// The body of the open warm-up thread.
void openWarmupJob(const OpenWarmupJob& job);

}  // namespace gpu
