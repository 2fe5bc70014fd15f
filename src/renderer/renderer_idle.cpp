// The idle image on the renderer's side: whether the resting view's image stays valid, its resources,
// the snapshot copies, the upload of a denoised result with its post chain, the comparison with the
// picture on screen (energy, detail, local change) and the fade into it on the CPU.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "documents/camera_state.h"
#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "platform/checked_parallel.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/log_line.h"
#include "renderer/frame_rules.h"
#include "renderer/idle_image.h"
#include "renderer/post_constants.h"
#include "renderer/render_elements.h"
#include "renderer/renderer.h"

namespace {
namespace renderer_idle_local {

constexpr std::uint64_t kColorBytes = 16;  // four floats a pixel

std::uint32_t groupsOf8(std::uint32_t n) { return (n + 7) / 8; }

D3D12_TEXTURE_COPY_LOCATION subresourceZero(ID3D12Resource* texture) {
  D3D12_TEXTURE_COPY_LOCATION at{};
  at.pResource = texture;
  at.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  at.SubresourceIndex = 0;
  return at;
}

D3D12_TEXTURE_COPY_LOCATION placed(ID3D12Resource* buffer, const D3D12_PLACED_SUBRESOURCE_FOOTPRINT& footprint) {
  D3D12_TEXTURE_COPY_LOCATION at{};
  at.pResource = buffer;
  at.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  at.PlacedFootprint = footprint;
  return at;
}

}  // namespace renderer_idle_local
}  // namespace

bool Renderer::idleImageInvalidation(const CameraState& camera, const LightingSettings& settings, bool specialFrame,
                                     bool objectChanged, bool texturesChanged) {
  const char* reason = nullptr;
  if (!denoiserEnabled() || specialFrame || request_.highQualityFrame || stills_.elements().selected != 0) {
    reason = "not-eligible";
  } else if (!accumulation_.historyValid()) {
    reason = "history";
  } else if (accumulation_.restartRequested()) {
    reason = "soft-restart";
  } else if (accumulatedSamples() == 0) {
    reason = "no-samples";
  } else if (objectChanged) {
    reason = "object";
  } else if (texturesChanged && !idleImage_.active() && !switches_.idleEnterStreaming) {
    reason = "textures";
  } else if (frameCameraState_.cameraDiffers(camera)) {
    reason = "camera";
  } else if (!sameExceptPost(settings, accumulation_.previousSettings())) {
    reason = "lighting";
  }
  idleImage_.judge(reason);
  return reason == nullptr;
}

void Renderer::ensureOidnAuxBuffer() {
  if (idleImage_.auxBuffer() || !device) return;
  const auto [w, h] = frameOutputSize();
  const std::uint64_t pixels = std::uint64_t{w} * h;
  ComPtr<ID3D12Resource> aux;
  createBuffer(aux, pixels * 2 * renderer_idle_local::kColorBytes, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
               true, "idle denoise albedo and normal");
  if (uavHeap) {
    D3D12_UNORDERED_ACCESS_VIEW_DESC view{};
    view.Format = DXGI_FORMAT_UNKNOWN;
    view.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
    view.Buffer = {0, static_cast<UINT>(pixels * 2), static_cast<UINT>(renderer_idle_local::kColorBytes), 0, D3D12_BUFFER_UAV_FLAG_NONE};
    device->CreateUnorderedAccessView(aux.Get(), nullptr, &view,
                                      uavCpuDescriptor(static_cast<std::uint32_t>(uavHeapBase) + kernels::kAuxiliarySlot));
  }
  idleImage_.adoptAuxBuffer(std::move(aux));
  auxiliaryOutput_ = true;
  auxiliaryBufferReady_ = true;
}

void Renderer::ensureIdleTraceQueries() {
  if (idleImage_.timestampHeap() || !device || !queue) return;
  try {
    UINT64 frequency = 0;
    throwIfFailed(queue->GetTimestampFrequency(&frequency), "Idle trace timestamp frequency");
    if (frequency == 0) {
      idleImage_.adoptTimestamps(0, nullptr, nullptr);
      return;
    }
    ComPtr<ID3D12QueryHeap> heap;
    ComPtr<ID3D12Resource> readback;
    const D3D12_QUERY_HEAP_DESC desc{D3D12_QUERY_HEAP_TYPE_TIMESTAMP, 2, 0};
    throwIfFailed(device->CreateQueryHeap(&desc, IID_PPV_ARGS(heap.ReleaseAndGetAddressOf())), "Idle trace timestamps");
    createBuffer(readback, 16, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false, "idle trace timestamps");
    idleImage_.adoptTimestamps(frequency, std::move(heap), std::move(readback));
  } catch (const std::exception& e) {
    platform::writeLogLine(std::string("IDLE BANDS GPU timestamps unavailable (wall time used): ") + e.what());
    idleImage_.dropTimestamps();
  }
}

double Renderer::idleTraceGpuMs() { return idleImage_.traceGpuMs(); }

void Renderer::ensureIdleReadback() {
  const auto [w, h] = frameOutputSize();
  const std::uint64_t pixels = std::uint64_t{w} * h;
  if (!idleImage_.readback()) {
    ComPtr<ID3D12Resource> readback;
    createBuffer(readback, pixels * 3 * renderer_idle_local::kColorBytes, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST,
                 false, "idle denoise readback");
    void* mapped = nullptr;
    throwIfFailed(readback->Map(0, nullptr, &mapped), "Idle denoise readback map");
    idleImage_.adoptReadback(std::move(readback), static_cast<const std::uint8_t*>(mapped), pixels);
  }
  // The readback keeps the size it was made with; the frame captures only at that size.
  ID3D12Resource* const aux = idleImage_.auxBuffer();
  ID3D12Resource* const readback = idleImage_.readback();
  if (pixels != idleImage_.readbackPixels() || !traceBindings_.accumulationBuffer() || !aux) return;
  uavBarrier(nullptr);
  transitionResource(traceBindings_.accumulationBuffer(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
  commandList->CopyBufferRegion(readback, 0, traceBindings_.accumulationBuffer(), 0, pixels * renderer_idle_local::kColorBytes);
  transitionResource(traceBindings_.accumulationBuffer(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  transitionResource(aux, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
  commandList->CopyBufferRegion(readback, pixels * renderer_idle_local::kColorBytes, aux, 0, pixels * 2 * renderer_idle_local::kColorBytes);
  transitionResource(aux, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
}

void Renderer::copyIdleDisplay(bool toCopy) {
  if (!rayOutput) return;
  if (toCopy) idleImage_.displayCopied(frameCameraState_.presentedCameraCount());
  if (!toCopy) frameCameraState_.noteShownGeneration(idleImage_.copyGeneration());
  copyOutputPicture(idleImage_.displayCopySlot(), toCopy, "Idle display copy", "idle display copy");
}

void Renderer::ensureIdleImageResources() {
  const auto [w, h] = frameOutputSize();
  const std::uint64_t bytes = std::uint64_t{w} * h * renderer_idle_local::kColorBytes;
  if (!idleImage_.image()) {
    ComPtr<ID3D12Resource> image;
    createBuffer(image, bytes, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "idle image");
    idleImage_.adoptImage(std::move(image));
  }
  if (!idleImage_.upload()) {
    ComPtr<ID3D12Resource> upload;
    createBuffer(upload, bytes, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false, "idle upload");
    idleImage_.adoptUpload(std::move(upload));
  }
  if (!idleImage_.displayReadback() && rayOutput) {
    const D3D12_RESOURCE_DESC desc = rayOutput->GetDesc();
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint{};
    UINT64 total = 0;
    device->GetCopyableFootprints(&desc, 0, 1, 0, &footprint, nullptr, nullptr, &total);
    ComPtr<ID3D12Resource> readback, upload;
    createBuffer(readback, total, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false,
                 "idle display readback");
    createBuffer(upload, total, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false,
                 "idle display upload");
    idleImage_.adoptDisplayBuffers(std::move(readback), std::move(upload), footprint, total);
  }
}

namespace {
namespace renderer_idle_local {

// Records the copy of the output texture into the display readback.
void recordDisplayReadback(Renderer& r) {
  const IdleImage& idle = r.idleImage();
  r.transitionResource(r.rayOutput.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
  const D3D12_TEXTURE_COPY_LOCATION to = placed(idle.displayReadback(), idle.displayFootprint());
  const D3D12_TEXTURE_COPY_LOCATION from = subresourceZero(r.rayOutput.Get());
  r.commandList->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
  r.transitionResource(r.rayOutput.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
}

// Records the copy of the display upload into the texture's subresource 0 (in the copy-destination state).
void recordDisplayUploadCopy(Renderer& r, ID3D12Resource* texture) {
  const IdleImage& idle = r.idleImage();
  const D3D12_TEXTURE_COPY_LOCATION to = subresourceZero(texture);
  const D3D12_TEXTURE_COPY_LOCATION from = placed(idle.displayUpload(), idle.displayFootprint());
  r.commandList->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
}

}  // namespace renderer_idle_local
}  // namespace

bool Renderer::uploadIdleDenoised(const std::vector<float>& pixels, std::uint64_t epoch, const LightingSettings& settings,
                                  float minimumStep, float minimumDetail, bool bakingAllowed) {
  // 1, 2. The measures start afresh; a result for another epoch or of the wrong size changes nothing.
  IdleImage& idle = idleImage_;
  idle.startMeasures();
  if (!idle.active() || epoch != accumulation_.epoch()) return false;
  const auto [w, h] = frameOutputSize();
  const std::uint64_t count = std::uint64_t{w} * h;
  if (pixels.size() != count * 3 || !rayOutput || !device) return false;

  // 3, 4. The live picture: the mix on screen while a fade is baked, else the output texture.
  const bool wasShowing = idle.showing();
  const std::uint64_t displayGenerationBefore = frameCameraState_.presentedCameraCount();
  ensureIdleImageResources();
  std::uint64_t liveGeneration = 0;
  const std::optional<std::uint64_t> baked = bakingAllowed ? idle.bakeFade() : std::nullopt;
  if (baked) {
    liveGeneration = *baked;
    minimumStep = -1.0e9f;
    minimumDetail = 0.0f;
  } else {
    resetCommandList();
    renderer_idle_local::recordDisplayReadback(*this);
    submitAndWait();
    idle.readDisplay(true);
    liveGeneration = frameCameraState_.presentedCameraCount();
  }

  // 5. The result into the idle image, four floats a pixel; what is not a finite non-negative value is 0.
  ID3D12Resource* const image = idle.image();
  ID3D12Resource* const upload = idle.upload();
  {
    void* mapped = nullptr;
    throwIfFailed(upload->Map(0, nullptr, &mapped), "Idle denoise upload");
    widenDenoisedPixels(pixels.data(), static_cast<float*>(mapped), count);
    upload->Unmap(0, nullptr);
  }
  resetCommandList();
  transitionResource(image, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_DEST);
  commandList->CopyBufferRegion(image, 0, upload, 0, count * renderer_idle_local::kColorBytes);
  transitionResource(image, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  uavBarrier(image);
  idle.resultWritten();

  // 6. The post chain with the given post settings, and the denoised picture read back.
  LightingSettings post = accumulation_.previousSettings();
  copyPostSettings(post, settings);
  recordIdlePost(post);
  renderer_idle_local::recordDisplayReadback(*this);
  submitAndWait();
  idle.readDisplay(false);

  // 7, 8. Energy step, detail and change, all in one walk over the two images.
  // The depth match's mean of the result (read only if it is shown) is taken beside the measures.
  IdleImageMeasures measures;
  std::optional<double> stoppedMean;
  const bool stoppedMeanAhead = rrDepthMatchActive();
  platform::parallelInvoke([&] { measures = idle.measureDisplays(); },
                           [&] {
                             if (stoppedMeanAhead) stoppedMean = rrStoppedMeanOfPixels(pixels);
                           });
  idle.takeMeasures(measures);

  // 9. Held back: the live picture goes back byte for byte.
  if (idle.holdsBack(minimumStep, minimumDetail)) {
    idle.stageLive();
    resetCommandList();
    transitionResource(rayOutput.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_DEST);
    renderer_idle_local::recordDisplayUploadCopy(*this, rayOutput.Get());
    transitionResource(rayOutput.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    frameCameraState_.noteShownGeneration(displayGenerationBefore);
    copyIdleDisplay(true);
    submitAndWait();
    idle.resultHeldBack(wasShowing);
    return false;
  }

  // 10. Shown: the fade starts at 0; the reconstruction's depth check sees the result.
  idle.startFade(post, frameCameraState_.presentedCameraCount(), liveGeneration);
  if (rrDepthMatchActive()) {
    if (!stoppedMeanAhead) stoppedMean = rrStoppedMeanOfPixels(pixels);
    const float depthSetting = std::isfinite(post.pathDepth) ? post.pathDepth : 3.0f;
    const long depth = std::lround(depthSetting);
    matchRrDepthGains(stoppedMean,
                      switches_.idleFinalDepth && depth == 3 ? 8u : static_cast<std::uint32_t>(std::max(depth, 0L)),
                      post.exposure);
  }
  return true;
}

void Renderer::recordIdlePost(const LightingSettings& settings) {
  if (!rayOutput || !traceBindings_.frameConstantBuffer() || !traceBindings_.accumulationBuffer() || !tonemapPipeline || !uavHeap) return;
  ensurePostLut(settings);
  LightingSettings effective;
  effectiveLightingSettings(effective, settings);
  ensurePostResources(effective);
  const PostConstants block = fillPostConstants(effective, lights.lightCount(), static_cast<std::uint32_t>(skyEnvironment.importance()), false);
  std::array<std::uint8_t, kernels::kLightingConstantsBytes> bytes{};
  static_assert(sizeof(PostConstants) == kernels::kLightingConstantsBytes);
  std::memcpy(bytes.data(), &block, sizeof(block));
  const std::uint32_t features = kernelFeatureFlags(), range = elementRange(stills_.elements());
  std::memcpy(bytes.data() + kernels::lighting::kFeatureFlags, &features, 4);
  std::memcpy(bytes.data() + kernels::lighting::kElementWord, &range, 4);
  if (!idleImage_.postConstants()) {
    ComPtr<ID3D12Resource> constants;
    createBuffer(constants, 768, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false,
                 "idle post constants");
    idleImage_.adoptPostConstants(std::move(constants));
  }
  updateConstantBuffer(idleImage_.postConstants(), bytes.data(), bytes.size());

  using namespace kernels;
  commandList->SetComputeRootSignature(kernelSets_.rootSignature());
  ID3D12DescriptorHeap* heaps[] = {uavHeap.Get()};
  commandList->SetDescriptorHeaps(1, heaps);
  const D3D12_GPU_DESCRIPTOR_HANDLE start = uavHeap->GetGPUDescriptorHandleForHeapStart();
  const std::uint64_t increment = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  const D3D12_GPU_VIRTUAL_ADDRESS accumulation = traceBindings_.accumulationBuffer()->GetGPUVirtualAddress();
  commandList->SetComputeRootDescriptorTable(kRootTableA, start);
  commandList->SetComputeRootConstantBufferView(kRootFrameConstants, traceBindings_.frameConstantBuffer()->GetGPUVirtualAddress());
  commandList->SetComputeRootConstantBufferView(kRootLightingConstants,
                                                idleImage_.postConstants()->GetGPUVirtualAddress());
  commandList->SetComputeRootUnorderedAccessView(
      kRootAccumulation,
      idleImage_.showing() && idleImage_.image() ? idleImage_.image()->GetGPUVirtualAddress() : accumulation);
  commandList->SetComputeRootUnorderedAccessView(
      kRootAccumulationB, traceBindings_.accumulationBufferB() ? traceBindings_.accumulationBufferB()->GetGPUVirtualAddress() : accumulation);
  commandList->SetComputeRootDescriptorTable(kRootTableB, {start.ptr + kTableBFirstSlot * increment});
  commandList->SetComputeRootUnorderedAccessView(kRootGuide1, accumulation);
  commandList->SetComputeRootUnorderedAccessView(kRootGuide2, accumulation);
  commandList->SetComputeRoot32BitConstant(kRootPassConstant, 0, 0);
  uavBarrier(nullptr);
  commandList->SetPipelineState(tonemapPipeline.Get());
  const D3D12_RESOURCE_DESC out = rayOutput->GetDesc();
  commandList->Dispatch(renderer_idle_local::groupsOf8(static_cast<std::uint32_t>(out.Width)), renderer_idle_local::groupsOf8(out.Height), 1);
  recordBloomAndGlare(effective);
  frameCameraState_.noteShownGeneration(idleImage_.imageGeneration());
  copyIdleDisplay(true);
}

bool Renderer::blendIdleImage(float t) {
  if (!idleImage_.fadePending() || !idleImage_.active()) return false;
  ID3D12Resource* staging = presentThroughStaging();
  resetCommandList();
  if (t >= 1.0f || !idleImage_.imagesMatch()) {
    if (staging) recordPresentCopy(staging, true, nullptr);
    idleImage_.finishFade();
  } else {
    const float clamped = std::clamp(t, 0.0f, 1.0f);
    presenter_.setPendingBlend(idleImage_.liveGeneration(), idleImage_.denoisedGeneration(), clamped);
    idleImage_.stageFade(t);
    if (staging) {
      transitionResource(staging, D3D12_RESOURCE_STATE_COMMON, D3D12_RESOURCE_STATE_COPY_DEST);
      renderer_idle_local::recordDisplayUploadCopy(*this, staging);
      transitionResource(staging, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COMMON);
    }
  }
  submitAndWait();
  presentFrame("Idle denoise present");
  figures_.countImageShown();
  return true;
}

void Renderer::presentIdleImage(const LightingSettings& settings) {
  idleImage_.finishFade();
  ID3D12Resource* staging = presentThroughStaging();
  resetCommandList();
  recordIdlePost(settings);
  if (staging) recordPresentCopy(staging, false, nullptr);
  submitAndWait();
  presentFrame("Idle denoise present");
  figures_.countImageShown();
  idleImage_.rebase(settings);
}
