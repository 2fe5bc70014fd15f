// The viewport denoiser switched on: Renderer::enableNrd wires an NRD instance (the start-up's or a new
// one) into the renderer with the compose kernel, the per-pixel buffers and the heap views the frame's
// NRD path binds; Renderer::setDenoiserEnabled is the switch the player turns.

#include <mutex>

#include "denoise/denoiser_startup.h"
#include "kernels/bindings.h"
#include "renderer/renderer.h"

void Renderer::enableNrd(bool bypass, float fixedFrameDuration, bool thirdFlag) {
  // 1. An instance already there: only the switch.
  if (viewportDenoiser_->nrd()) {
    setDenoiserEnabled(true);
    return;
  }
  // 3. The compose kernel; the delta kernel and its image when the renderer traces with them.
  const auto [outW, outH] = frameOutputSize();
  const std::uint64_t pixels = std::uint64_t{outW} * outH;
  ComPtr<ID3D12PipelineState> compose = loadPipeline(kernelSets_.folder() / "ray-nrd-compose.dxil");
  ComPtr<ID3D12Resource> deltaImage;
  if (kernelSets_.deltaPipeline()) {
    const char* delta = kernelSets_.transparentShadows() ? "ray-delta-shadow.dxil" : "ray-delta.dxil";
    kernelSets_.setDeltaPipeline(loadPipeline(kernelSets_.folder() / delta));
    createBuffer(deltaImage, pixels * 16, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true,
                 "delta image");
  }

  // 4. The start-up's instance when it was made for this size without a fixed frame duration.
  NrdDenoiserPtr nrd{nullptr, &deleteNrdDenoiser};
  if (denoiserStartup) {
    DenoiserStartup& record = *denoiserStartup;
    std::unique_lock lock(record.mutex);
    record.change.wait(lock, [&record] { return record.nrdDone; });
    if (fixedFrameDuration == 0.0f && record.width == outW && record.height == outH) nrd = std::move(record.nrd);
    record.nrd.reset();
  }
  if (!nrd) nrd = NrdDenoiser::create(device.Get(), outW, outH, fixedFrameDuration);

  // 5. The per-pixel buffers of the trace and the compose kernel.
  ComPtr<ID3D12Resource> pixelRecords, surfaceRecords;
  createBuffer(pixelRecords, pixels * sizeof(kernels::NrdPixelRecord), D3D12_HEAP_TYPE_DEFAULT,
               D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "denoiser pixel records");
  createBuffer(surfaceRecords, pixels * sizeof(kernels::NrdSurfaceRecord), D3D12_HEAP_TYPE_DEFAULT,
               D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "denoiser surface records");

  // 6. The read views at descriptors 3..6 and the write views at 7..13, counted from the heap's start.
  nrd->bindToRendererHeap(uavCpuDescriptor(kernels::kNrdFirstReadSlot), uavCpuDescriptor(kernels::kNrdFirstWriteSlot),
                          bypass);

  // 7. Everything stored; the denoiser on.
  if (deltaImage) traceRootViews[kernels::kRootDelta] = deltaImage->GetGPUVirtualAddress();
  NrdResources resources{std::move(compose), std::move(deltaImage), std::move(pixelRecords), std::move(surfaceRecords)};
  if (!resources.deltaImage) resources.deltaImage = viewportDenoiser_->resources().deltaImage;
  setViewportDenoiser(std::make_unique<NrdViewportDenoiser>(std::move(nrd), std::move(resources),
                                                            NrdOptions{bypass, fixedFrameDuration, thirdFlag}));
  viewportDenoiser_->switchOn(true);
  previousMatrixValid = false;
}

void Renderer::setDenoiserEnabled(bool on) {
  // A renderer without a device (one made empty) has nothing to build on: only the switch turns.
  if (on && !viewportDenoiser_->nrd() && device) {
    enableNrd(false, 0.0f, true);
    return;
  }
  if (on == viewportDenoiser_->enabled()) return;
  viewportDenoiser_->switchOn(on);
  previousMatrixValid = false;
  historyValid = false;
}

void Renderer::setViewportDenoiser(std::unique_ptr<ViewportDenoiser> carrier) {
  if (RayReconstructionDenoiser* rr = viewportDenoiser_->rayReconstruction()) {
    rr->setCarrier(std::move(carrier));
  } else {
    std::unique_ptr<ViewportDenoiser> next =
        carrier ? std::move(carrier) : std::make_unique<PassThroughDenoiser>(viewportDenoiser_->options());
    next->takeOverFrom(*viewportDenoiser_);
    viewportDenoiser_ = std::move(next);
  }
}

bool Renderer::dlssInUse() const {
  const RayReconstructionDenoiser* rr = viewportDenoiser_->rayReconstruction();
  return rr && rr->inUse();
}

RayReconstructionDenoiser& Renderer::rayReconstruction() {
  if (!viewportDenoiser_->rayReconstruction()) {
    viewportDenoiser_ = std::make_unique<RayReconstructionDenoiser>(std::move(viewportDenoiser_));
  }
  return *viewportDenoiser_->rayReconstruction();
}
