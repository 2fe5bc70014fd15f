// The loader of the post-effect kernels: a kernel file of the kernel folder made into a compute
// pipeline with the renderer's shared root signature, without the pipeline cache.

#include <stdexcept>

#include "gpu/failure.h"
#include "platform/files.h"
#include "renderer/renderer.h"

ComPtr<ID3D12PipelineState> Renderer::loadComputePipeline(const std::string& fileName) {
  constexpr std::uint64_t kMaxKernelBytes = 64ull << 20;
  std::string bytes;
  try {
    bytes = platform::readFile(kernelFolder / fileName, kMaxKernelBytes);
  } catch (const std::exception&) {
    throw std::runtime_error("Cannot open post-effect shader " + fileName);
  }
  if (bytes.empty()) throw std::runtime_error("Post-effect shader is empty");
  D3D12_COMPUTE_PIPELINE_STATE_DESC desc{};
  desc.pRootSignature = rootSignature.Get();
  desc.CS = {bytes.data(), bytes.size()};
  desc.NodeMask = 0;
  desc.CachedPSO = {nullptr, 0};
  desc.Flags = D3D12_PIPELINE_STATE_FLAG_NONE;
  ComPtr<ID3D12PipelineState> pipeline;
  throwIfFailed(device->CreateComputePipelineState(&desc, IID_PPV_ARGS(pipeline.GetAddressOf())),
                "Post-effect pipeline");
  return pipeline;
}
