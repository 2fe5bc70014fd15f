// The renderer's pipelines: taken from the pipeline registry when it serves this renderer, compiled
// directly otherwise.

#include <exception>

#include "gpu/compute_pipeline.h"
#include "gpu/kernel_sets.h"
#include "gpu/pipeline_registry.h"
#include "renderer/renderer.h"

ComPtr<ID3D12PipelineState> Renderer::loadPipeline(const std::filesystem::path& kernelPath) {
  const std::filesystem::path path = gpu::kernelPathVariant(kernelPath, octKernels, diffuseKernels);
  ComPtr<ID3D12PipelineState> pipeline;
  if (const auto future = gpu::PipelineRegistry::instance().futureFor(device.Get(), rootSignature.Get(), path)) {
    try {
      pipeline = future->get();
    } catch (...) {
      // A failed or dropped background compile: compile here and report its own error.
    }
  }
  if (!pipeline) pipeline = gpu::compileComputePipeline(device.Get(), rootSignature.Get(), path);
  std::lock_guard lock(pipelineMutex);
  pipelinePaths[pipeline.Get()] = path;
  return pipeline;
}

bool Renderer::isPipelineReady(const std::filesystem::path& kernelPath) {
  const std::filesystem::path path = gpu::kernelPathVariant(kernelPath, octKernels, diffuseKernels);
  const auto future = gpu::PipelineRegistry::instance().futureFor(device.Get(), rootSignature.Get(), path);
  return future && future->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}
