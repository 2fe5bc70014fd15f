// The post chain of the Renderer: the loader of post-effect pipelines, and the renderer's side of the
// chain's work (device, command list, output size, still mode) handed to its PostChain.

#include <stdexcept>

#include "documents/lighting_settings.h"
#include "gpu/failure.h"
#include "platform/files.h"
#include "renderer/post_resources.h"
#include "renderer/renderer.h"

namespace renderer_post {

constexpr std::uint64_t kMaxPostKernelBytes = 64u << 20;

}  // namespace renderer_post

ComPtr<ID3D12PipelineState> Renderer::loadComputePipeline(const std::string& fileName) {
  const std::filesystem::path path = kernelSets_.folder() / fileName;
  std::string bytes;
  try {
    bytes = platform::readFile(path, renderer_post::kMaxPostKernelBytes);
  } catch (const std::exception&) {
    throw std::runtime_error("Cannot open post-effect shader " + fileName);
  }
  if (bytes.empty()) throw std::runtime_error("Post-effect shader is empty");
  D3D12_COMPUTE_PIPELINE_STATE_DESC desc{};
  desc.pRootSignature = kernelSets_.rootSignature();
  desc.CS = {bytes.data(), bytes.size()};
  desc.NodeMask = 0;
  desc.CachedPSO = {nullptr, 0};
  desc.Flags = D3D12_PIPELINE_STATE_FLAG_NONE;
  ComPtr<ID3D12PipelineState> pipeline;
  throwIfFailed(device->CreateComputePipelineState(&desc, IID_PPV_ARGS(pipeline.ReleaseAndGetAddressOf())),
                "Post-effect pipeline");
  return pipeline;
}

PostChainHost Renderer::postChainHost() {
  PostChainHost host;
  host.device = device.Get();
  host.list = commandList.Get();
  host.width = width();
  host.height = height();
  host.still = stills_.producing();
  host.fftHighResolution = fftGlareHighResolution();
  host.createBuffer = [this](ComPtr<ID3D12Resource>& out, std::uint64_t size, D3D12_HEAP_TYPE heapType,
                             D3D12_RESOURCE_STATES state, bool uav, const char* label) {
    createBuffer(out, size, heapType, state, uav, label);
  };
  if (uavHeap) host.viewSlot = [this](std::uint32_t index) { return uavCpuDescriptor(index); };
  host.loadPipeline = [this](const std::string& fileName) { return loadComputePipeline(fileName); };
  host.releases = &pendingReleases;
  host.staging = &uploadStaging;
  host.vramOwner = reinterpret_cast<std::uintptr_t>(this);
  return host;
}

void Renderer::loadPostPipelines() {
  postChain.loadPipelines(postChainHost(), static_cast<std::uint32_t>(uavHeapBase));
}

bool Renderer::fftGlareHighResolution() const {
  return glareHighResolution(postChain.fftResolutionMode(), stills_.stillOutput(), stills_.stillSequence());
}

void Renderer::ensurePostResources(const LightingSettings& settings) {
  ensurePostLut(settings);
  postChain.ensureResources(postChainHost(), settings);
}

void Renderer::ensurePostLut(const LightingSettings& settings) { postChain.ensureData(postChainHost(), settings); }

void Renderer::recordExposureMeter(std::uint32_t width, std::uint32_t height) {
  postChain.recordMeter(commandList.Get(), width, height);
}

void Renderer::recordBloomAndGlare(const LightingSettings& settings) {
  postChain.recordBloomAndGlare(postChainHost(), settings);
}

void Renderer::recordFftGlare(const LightingSettings& settings) { postChain.recordFftGlare(postChainHost(), settings); }

void Renderer::ensureBackplate(const LightingSettings& settings) { postChain.ensurePlate(postChainHost(), settings); }
