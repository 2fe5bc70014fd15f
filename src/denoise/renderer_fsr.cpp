// The renderer's side of its upscaler: Renderer::ensureFsr makes it ready (the start-up's context,
// a background rebuild after a standby release, or one built here); the frame's upscale records the
// input pass and the upscaler (see denoise/upscaler.h), then the display pass on the shared bindings.

#include "denoise/upscaler.h"
#include "kernels/bindings.h"
#include "renderer/frame_decisions.h"
#include "renderer/renderer.h"

namespace {
namespace renderer_fsr_local {

std::uint32_t groupsOf(std::uint32_t pixels) { return (pixels + 7) / 8; }

}  // namespace renderer_fsr_local
}  // namespace

ComPtr<ID3D12Resource> Renderer::createFsrTexture(DXGI_FORMAT format, std::uint32_t width, std::uint32_t height,
                                                  const char* name) {
  return createUpscalerTexture(device.Get(), format, width, height, name);
}

bool Renderer::ensureFsr() {
  const auto [outW, outH] = frameOutputSize();
  // 1. Ready (for this output; an output of another size builds it again below).
  if (upscaler->readyFor(outW, outH)) return true;
  // 2.
  if (upscaler->failed() || !device) return false;

  // 3. The start-up's context, once its step is over, when it was made for this output.
  FsrUpscalerPtr taken{nullptr, &deleteFsrUpscaler};
  if (!denoiserSession_.takeStartupFsr(outW, outH, taken)) return false;

  // 4. to 9. The background rebuild after a standby release, the textures, kernels, context and views.
  UpscalerSetup setup;
  setup.device = device.Get();
  setup.kernelFolder = kernelSets_.folder();
  setup.loadPipeline = [this](const std::string& name) { return loadComputePipeline(name); };
  setup.viewSlot = [this](std::uint32_t slot) { return uavCpuDescriptor(static_cast<std::uint32_t>(uavHeapBase) + slot); };
  return upscaler->build(setup, outW, outH, std::move(taken));
}

kernels::DenoiserInputConstants Renderer::denoiserInputConstants(std::uint32_t tw, std::uint32_t th) const {
  const kernels::FrameBlock& f = traceBindings_.frameConstants().frame;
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
  c.oddJitterPixels = (accumulation_.jitterIndex() & 1) != 0 ? tw * th : 0;
  return c;
}

void Renderer::recordFsrPasses(FrameDecisions& frame) {
  const std::uint32_t tw = frame.traceWidth, th = frame.traceHeight;
  const auto [outW, outH] = frameOutputSize();
  ID3D12Resource* records = viewportDenoiser_->resources().surfaceRecords.Get();

  // The input pass over the trace reads the composed records; the upscaler gives them back writable.
  uavBarrier(nullptr);
  transitionResource(records, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  const kernels::FrameBlock& f = traceBindings_.frameConstants().frame;
  UpscaleFrame u;
  u.records = records;
  u.inputTable = uavHeap->GetGPUDescriptorHandleForHeapStart();
  u.inputTable.ptr += static_cast<UINT64>(static_cast<std::uint32_t>(uavHeapBase) + kernels::kFsrFirstInputSlot) *
                      device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  u.common = denoiserInputConstants(tw, th);
  u.traceWidth = tw;
  u.traceHeight = th;
  u.frameTimeMs = static_cast<float>(frameCameraState_.frameTimeStep());
  u.tanHalfFov = f.tanHalfFov;
  u.aspect = f.aspect;
  u.resetHistory = (f.frameFlags & kernels::kFlagResetHistory) != 0;
  upscaler->record(commandList.Get(), u);
  uavBarrier(upscaler->output());

  // The display pass over the output, on the shared bindings.
  recordBindings(frame, false);
  commandList->SetPipelineState(upscaler->displayPipeline());
  commandList->Dispatch(renderer_fsr_local::groupsOf(outW), renderer_fsr_local::groupsOf(outH), 1);
}
