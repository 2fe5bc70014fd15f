// The renderer's temporal upscaler: Renderer::ensureFsr makes it ready (the start-up's context, a
// background rebuild after a standby release, or one built here) with its four input textures, the
// output texture, their views and the input and display kernels; the frame's upscale records the input
// pass over the trace's per-pixel records, the upscaler and the display pass.

#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

#include "denoise/denoiser_resources.h"
#include "denoise/denoiser_startup.h"
#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "kernels/bindings.h"
#include "platform/clock.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/files.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/frame_decisions.h"
#include "renderer/renderer.h"

namespace {

constexpr std::uint64_t kMaxKernelBytes = 1 << 20;

std::uint32_t groupsOf(std::uint32_t pixels) { return (pixels + 7) / 8; }

FsrUpscalerPtr createUpscaler(ID3D12Device* device, const FsrUpscalerDesc& desc) {
  FsrUpscalerPtr upscaler(new FsrUpscaler, &deleteFsrUpscaler);
  upscaler->create(device, desc);
  return upscaler;
}

// The root signature of "fsr-inputs": 40 constants at b0, a root view at t0, a table of four UAVs
// from u0.
ComPtr<ID3D12RootSignature> makeFsrInputsRoot(ID3D12Device* device) {
  D3D12_DESCRIPTOR_RANGE range{D3D12_DESCRIPTOR_RANGE_TYPE_UAV, kernels::kFsrInputCount, 0, 0, 0};
  D3D12_ROOT_PARAMETER parameters[3]{};
  parameters[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  parameters[0].Constants = {0, 0, kernels::kFsrInputConstantWords};
  parameters[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_SRV;
  parameters[1].Descriptor = {0, 0};
  parameters[2].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameters[2].DescriptorTable = {1, &range};
  return denoiser_resources::makeRootSignature(device, parameters, 3, "FSR inputs root signature", "FSR inputs root");
}

using denoiser_resources::transition;

}  // namespace

ComPtr<ID3D12Resource> Renderer::createFsrTexture(DXGI_FORMAT format, std::uint32_t width, std::uint32_t height,
                                                  const char* name) {
  return denoiser_resources::makeUavTexture(device.Get(), format, width, height, name, "FSR texture");
}

bool Renderer::ensureFsr() {
  const auto [outW, outH] = frameOutputSize();
  // 1. Ready (for this output; an output of another size builds it again below).
  if (fsrUpscaler && fsrUpscaler->isCreated()) {
    if (fsrUpscaler->desc().displayWidth == outW && fsrUpscaler->desc().displayHeight == outH) return true;
    fsrUpscaler.reset();
  }
  // 2.
  if (fsrFailed || !device) return false;

  // 3. The start-up's context, once its step is over, when it was made for this output.
  FsrUpscalerPtr taken{nullptr, &deleteFsrUpscaler};
  if (denoiserStartup) {
    std::lock_guard lock(denoiserStartup->mutex);
    if (!denoiserStartup->fsrDone) return false;
    if (denoiserStartup->width == outW && denoiserStartup->height == outH) taken = std::move(denoiserStartup->fsr);
    denoiserStartup->fsr.reset();
  }

  // 4. After a standby release: rebuilt on a task of its own.
  if (fsrStandby) {
    if (!fsrRebuild.valid()) {
      fsrRebuildStart = platform::steadyNow();
      ComPtr<ID3D12Device> owner = device;
      const FsrUpscalerDesc desc = fsrOutputDesc(outW, outH);
      fsrRebuild = std::async(std::launch::async, [owner, desc] { return createUpscaler(owner.Get(), desc); });
    }
    if (fsrRebuild.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    try {
      taken = fsrRebuild.get();
    } catch (const std::exception& e) {
      fsrFailed = true;
      platform::writeLogLine(std::string("FSR3 rebuild failed: ") + e.what());
      return false;
    }
    fsrStandby = false;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(platform::steadyNow() - fsrRebuildStart);
    platform::writeLogLine("STANDBY FSR rebuilt ms=" + platform::formatInt(ms.count()));
  }

  try {
    // 5. The textures.
    const std::uint32_t maxW = fsrMaxRenderDimension(outW), maxH = fsrMaxRenderDimension(outH);
    ComPtr<ID3D12Resource> color = createFsrTexture(DXGI_FORMAT_R16G16B16A16_FLOAT, maxW, maxH, "fsrColor");
    ComPtr<ID3D12Resource> depth = createFsrTexture(DXGI_FORMAT_R32_FLOAT, maxW, maxH, "fsrDepth");
    ComPtr<ID3D12Resource> motion = createFsrTexture(DXGI_FORMAT_R16G16_FLOAT, maxW, maxH, "fsrMotion");
    ComPtr<ID3D12Resource> reactive = createFsrTexture(DXGI_FORMAT_R8_UNORM, maxW, maxH, "fsrReactive");
    ComPtr<ID3D12Resource> output = createFsrTexture(DXGI_FORMAT_R16G16B16A16_FLOAT, outW, outH, "fsrOutput");

    // 6. The kernels.
    if (!fsrInputsRootSignature) {
      ComPtr<ID3D12RootSignature> root = makeFsrInputsRoot(device.Get());
      std::string bytes;
      try {
        bytes = platform::readFile(kernelFolder / "fsr-inputs.dxil", kMaxKernelBytes);
      } catch (const std::exception&) {
        throw std::runtime_error("Cannot open fsr-inputs.dxil");
      }
      D3D12_COMPUTE_PIPELINE_STATE_DESC desc{};
      desc.pRootSignature = root.Get();
      desc.CS = {bytes.data(), bytes.size()};
      ComPtr<ID3D12PipelineState> inputs;
      throwIfFailed(device->CreateComputePipelineState(&desc, IID_PPV_ARGS(inputs.GetAddressOf())), "FSR inputs pipeline");
      fsrDisplayPipeline = loadComputePipeline("fsr-display.dxil");
      fsrInputsPipeline = std::move(inputs);
      fsrInputsRootSignature = std::move(root);
    }

    // 7. Built here when neither the start-up nor the rebuild gave one.
    if (!taken) taken = createUpscaler(device.Get(), fsrOutputDesc(outW, outH));

    // 8. The views: the output at slot 3, the inputs at 6 to 9.
    const auto view = [&](ID3D12Resource* texture, DXGI_FORMAT format, std::uint32_t slot) {
      D3D12_UNORDERED_ACCESS_VIEW_DESC v{};
      v.Format = format;
      v.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
      v.Texture2D = {0, 0};
      device->CreateUnorderedAccessView(texture, nullptr, &v, uavCpuDescriptor(static_cast<std::uint32_t>(uavHeapBase) + slot));
    };
    view(output.Get(), DXGI_FORMAT_R16G16B16A16_FLOAT, kernels::kFsrOutputSlot);
    view(color.Get(), DXGI_FORMAT_R16G16B16A16_FLOAT, kernels::kFsrFirstInputSlot);
    view(depth.Get(), DXGI_FORMAT_R32_FLOAT, kernels::kFsrFirstInputSlot + 1);
    view(motion.Get(), DXGI_FORMAT_R16G16_FLOAT, kernels::kFsrFirstInputSlot + 2);
    view(reactive.Get(), DXGI_FORMAT_R8_UNORM, kernels::kFsrFirstInputSlot + 3);

    // 9. Kept.
    fsrColor = std::move(color);
    fsrDepth = std::move(depth);
    fsrMotion = std::move(motion);
    fsrReactive = std::move(reactive);
    fsrOutput = std::move(output);
    fsrMaxRenderSize = {maxW, maxH};
    fsrUpscaler = std::move(taken);
    fsrUpscalerExists = true;
    platform::writeLogLine("FSR3 upscaler ready max_render=" + platform::formatUInt(maxW) + "x" + platform::formatUInt(maxH) +
                           " display=" + platform::formatUInt(outW) + "x" + platform::formatUInt(outH) +
                           " context_mb=" + platform::formatUInt(fsrUpscaler->memoryBytes() >> 20));
    return true;
  } catch (const std::exception& e) {
    fsrFailed = true;
    fsrUpscaler.reset();
    fsrUpscalerExists = false;
    taken.reset();
    platform::writeLogLine(std::string("FSR3 unavailable, using the bilinear upscale: ") + e.what());
    return false;
  }
}

kernels::DenoiserInputConstants Renderer::denoiserInputConstants(std::uint32_t tw, std::uint32_t th) const {
  const kernels::FrameBlock& f = frameConstants.frame;
  kernels::DenoiserInputConstants c;
  c.previousViewProjection = f.previousViewProjection;
  c.eye = f.eye;
  c.tanHalfFov = f.tanHalfFov;
  c.forward = f.forward;
  c.aspect = f.aspect;
  c.right = f.right;
  c.traceWidth = tw;
  c.up = f.up;
  c.traceHeight = th;
  c.offsetChange = f.offsetChange;
  c.referenceInstance = f.referenceInstance;
  c.oddJitterPixels = (jitterIndex & 1) != 0 ? tw * th : 0;
  return c;
}

void Renderer::recordFsrPasses(FrameDecisions& frame) {
  const std::uint32_t tw = frame.traceWidth, th = frame.traceHeight;
  const auto [outW, outH] = frameOutputSize();
  ID3D12Resource* records = viewportDenoiser_->resources().surfaceRecords.Get();
  constexpr auto kWrite = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
  constexpr auto kRead = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;

  // The input pass over the trace, reading the composed records.
  uavBarrier(nullptr);
  transitionResource(records, kWrite, kRead);
  kernels::FsrInputConstants k;
  const kernels::FrameBlock& f = frameConstants.frame;
  k.common = denoiserInputConstants(tw, th);
  commandList->SetComputeRootSignature(fsrInputsRootSignature.Get());
  commandList->SetPipelineState(fsrInputsPipeline.Get());
  commandList->SetComputeRoot32BitConstants(0, kernels::kFsrInputConstantWords, &k, 0);
  commandList->SetComputeRootShaderResourceView(1, records->GetGPUVirtualAddress());
  D3D12_GPU_DESCRIPTOR_HANDLE table = uavHeap->GetGPUDescriptorHandleForHeapStart();
  table.ptr += static_cast<UINT64>(static_cast<std::uint32_t>(uavHeapBase) + kernels::kFsrFirstInputSlot) *
               device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  commandList->SetComputeRootDescriptorTable(2, table);
  commandList->Dispatch(groupsOf(tw), groupsOf(th), 1);

  // The inputs become readable and the records writable again, in one call.
  ID3D12Resource* inputs[] = {fsrColor.Get(), fsrDepth.Get(), fsrMotion.Get(), fsrReactive.Get()};
  D3D12_RESOURCE_BARRIER five[5];
  for (int i = 0; i < 4; ++i) five[i] = transition(inputs[i], kWrite, kRead);
  five[4] = transition(records, kRead, kWrite);
  commandList->ResourceBarrier(5, five);

  // The upscale.
  FsrUpscaleParams p;
  p.color = fsrColor.Get();
  p.depth = fsrDepth.Get();
  p.motionVectors = fsrMotion.Get();
  p.reactiveMask = fsrReactive.Get();
  p.output = fsrOutput.Get();
  p.renderWidth = tw;
  p.renderHeight = th;
  p.jitterX = fsrJitter[0];
  p.jitterY = fsrJitter[1];
  p.motionVectorScaleX = static_cast<float>(tw);
  p.motionVectorScaleY = static_cast<float>(th);
  p.frameTimeDelta = static_cast<float>(frameTimeStep);
  p.cameraNear = 0.1f;
  p.cameraFar = 1.0e30f;
  p.verticalFov = 2.0f * std::atan(f.tanHalfFov / (f.aspect > 0.0f ? f.aspect : 1.0f));
  p.preExposure = 1.0f;
  p.viewSpaceToMetersFactor = 1.0f;
  // The history of the last upscaled frame belongs to another view when the frame before this one
  // was not upscaled: it is dropped as on a reset.
  p.reset = (f.frameFlags & kernels::kFlagResetHistory) != 0 || !fsrUsedPrevious;
  p.sharpening = false;
  fsrUpscaler->dispatch(commandList.Get(), p);
  for (int i = 0; i < 4; ++i) five[i] = transition(inputs[i], kRead, kWrite);
  commandList->ResourceBarrier(4, five);
  uavBarrier(fsrOutput.Get());

  // The display pass over the output, on the shared bindings.
  recordBindings(frame, false);
  commandList->SetPipelineState(fsrDisplayPipeline.Get());
  commandList->Dispatch(groupsOf(outW), groupsOf(outH), 1);
}
