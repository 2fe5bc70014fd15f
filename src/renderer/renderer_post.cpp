// The post kernels and resources of the Renderer: the loader of post-effect pipelines, the HDR input,
// bloom and glare buffers with their descriptors, and the recording of the exposure meter.

#include <stdexcept>

#include "documents/lighting_settings.h"
#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/files.h"
#include "renderer/post_resources.h"
#include "renderer/renderer.h"

namespace {

// Post descriptors, counted from the post descriptor base.
constexpr std::uint32_t kHdrInputSlot = 0;
constexpr std::uint32_t kBloomSlot = 1;
constexpr std::uint32_t kGlareSlot = 2;
constexpr std::uint64_t kMaxPostKernelBytes = 64u << 20;

}  // namespace

ComPtr<ID3D12PipelineState> Renderer::loadComputePipeline(const std::string& fileName) {
  const std::filesystem::path path = kernelFolder / fileName;
  std::string bytes;
  try {
    bytes = platform::readFile(path, kMaxPostKernelBytes);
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
  throwIfFailed(device->CreateComputePipelineState(&desc, IID_PPV_ARGS(pipeline.ReleaseAndGetAddressOf())),
                "Post-effect pipeline");
  return pipeline;
}

void Renderer::loadPostPipelines() {
  postDescriptorBase = static_cast<std::uint32_t>(uavHeapBase);
  bloomDownPipeline = loadComputePipeline("post-bloom-down.dxil");
  bloomUpPipeline = loadComputePipeline("post-bloom-up.dxil");
  glarePipeline = loadComputePipeline("post-glare.dxil");
  compositePipeline = loadComputePipeline("post-composite.dxil");
  exposureMeterPipeline = loadComputePipeline("exposure-meter.dxil");
}

bool Renderer::fftGlareHighResolution() const {
  return glareHighResolution(fftResolutionMode, stillOutput, stillSequence);
}

void Renderer::ensurePostResources(const LightingSettings& settings) {
  ensurePostLut(settings);
  const PostResourceNeeds needs = postResourceNeeds(settings, width(), height(), postBlockOffsets[3] != 0,
                                                    fftGlareHighResolution());
  if (!needs.hdrInput) return;

  if (!postHdrInput) {
    const D3D12_RESOURCE_DESC desc = d3d12::texture2DDesc(DXGI_FORMAT_R16G16B16A16_FLOAT, width(), height(), 1, 1,
                                                          D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
    throwIfFailed(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                                  D3D12_RESOURCE_STATE_UNORDERED_ACCESS, nullptr,
                                                  IID_PPV_ARGS(postHdrInput.ReleaseAndGetAddressOf())),
                  "Post-effect HDR input");
    gpu::setObjectName(postHdrInput.Get(), "post-effect HDR input");
    D3D12_UNORDERED_ACCESS_VIEW_DESC view{};
    view.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
    view.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
    view.Texture2D = {0, 0};
    device->CreateUnorderedAccessView(postHdrInput.Get(), nullptr, &view,
                                      uavCpuDescriptor(postDescriptorBase + kHdrInputSlot));
  }

  auto writeStructuredView = [&](ID3D12Resource* buffer, std::uint64_t elements, std::uint32_t slot) {
    D3D12_UNORDERED_ACCESS_VIEW_DESC view{};
    view.Format = DXGI_FORMAT_UNKNOWN;
    view.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
    view.Buffer = {0, static_cast<UINT>(elements), 16, 0, D3D12_BUFFER_UAV_FLAG_NONE};
    device->CreateUnorderedAccessView(buffer, nullptr, &view, uavCpuDescriptor(postDescriptorBase + slot));
  };

  if (needs.bloomBuffer && !bloomBuffer) {
    const std::uint64_t elements = bloomBufferElements(width(), height());
    createBuffer(bloomBuffer, elements * 16, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true);
    writeStructuredView(bloomBuffer.Get(), elements, kBloomSlot);
  }
  if (!needs.glareBuffer) return;

  if (needs.fftGlare && !glareFftPipeline) {
    glareGatherPipeline = loadComputePipeline("post-glare-gather.dxil");
    glareFftPipeline = loadComputePipeline("post-glare-fft.dxil");
    glareMultiplyPipeline = loadComputePipeline("post-glare-multiply.dxil");
    glareKernelPipeline = loadComputePipeline("post-glare-kernel.dxil");
    glareCoveragePipeline = loadComputePipeline("post-glare-coverage.dxil");
  }
  const std::uint64_t capacity = grownGlareCapacity(glareBuffer ? glareBufferCapacity : 0, needs.glareElements);
  if (glareBuffer && capacity == glareBufferCapacity) return;
  if (glareBuffer) pendingReleases.emplace_back(glareBuffer.Get());
  glareBuffer.Reset();
  createBuffer(glareBuffer, capacity * 16, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true);
  writeStructuredView(glareBuffer.Get(), capacity, kGlareSlot);
  glareBufferCapacity = capacity;
  glareKernelValid = false;
}

void Renderer::recordExposureMeter(std::uint32_t width, std::uint32_t height) {
  constexpr UINT kPassConstant = 23;
  uavBarrier(nullptr);
  commandList->SetPipelineState(exposureMeterPipeline.Get());
  commandList->SetComputeRoot32BitConstant(kPassConstant, 0, 0);
  commandList->Dispatch(1, 1, 1);
  uavBarrier(exposureHistogram.Get());
  commandList->SetComputeRoot32BitConstant(kPassConstant, 1, 0);
  commandList->Dispatch((width + 15) / 16, (height + 15) / 16, 1);
  uavBarrier(exposureHistogram.Get());
  transitionResource(exposureHistogram.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
  commandList->CopyBufferRegion(exposureHistogramReadback.Get(), 0, exposureHistogram.Get(), 0,
                                kExposureHistogramBytes);
  transitionResource(exposureHistogram.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
}
