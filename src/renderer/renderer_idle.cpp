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

}  // namespace

bool Renderer::idleImageInvalidation(const CameraState& camera, const LightingSettings& settings, bool specialFrame,
                                     bool objectChanged, bool texturesChanged) {
  const char* reason = nullptr;
  if (!denoiserEnabled() || specialFrame || request_.highQualityFrame || elements.selected != 0) {
    reason = "not-eligible";
  } else if (!historyValid) {
    reason = "history";
  } else if (restartRequested) {
    reason = "soft-restart";
  } else if (accumulatedSamples == 0) {
    reason = "no-samples";
  } else if (objectChanged) {
    reason = "object";
  } else if (texturesChanged && !idleActive && !idleEnterStreaming) {
    reason = "textures";
  } else if (!haveLastCamera || !sameCameraState(camera, lastCamera)) {
    reason = "camera";
  } else if (!sameExceptPost(settings, previousSettings)) {
    reason = "lighting";
  }
  idleLeaveReason = reason ? reason : "";
  return reason == nullptr;
}

void Renderer::ensureOidnAuxBuffer() {
  if (oidnAuxBuffer || !device) return;
  const auto [w, h] = frameOutputSize();
  const std::uint64_t pixels = std::uint64_t{w} * h;
  createBuffer(oidnAuxBuffer, pixels * 2 * kColorBytes, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
               true, "idle denoise albedo and normal");
  if (uavHeap) {
    D3D12_UNORDERED_ACCESS_VIEW_DESC view{};
    view.Format = DXGI_FORMAT_UNKNOWN;
    view.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
    view.Buffer = {0, static_cast<UINT>(pixels * 2), static_cast<UINT>(kColorBytes), 0, D3D12_BUFFER_UAV_FLAG_NONE};
    device->CreateUnorderedAccessView(oidnAuxBuffer.Get(), nullptr, &view,
                                      uavCpuDescriptor(static_cast<std::uint32_t>(uavHeapBase) + kernels::kAuxiliarySlot));
  }
  auxiliaryOutput = true;
  auxiliaryBufferReady = true;
}

void Renderer::ensureIdleTraceQueries() {
  if (idleTimestampHeap || !device || !queue) return;
  try {
    UINT64 frequency = 0;
    throwIfFailed(queue->GetTimestampFrequency(&frequency), "Idle trace timestamp frequency");
    idleTimestampFrequency = frequency;
    if (frequency == 0) return;
    const D3D12_QUERY_HEAP_DESC desc{D3D12_QUERY_HEAP_TYPE_TIMESTAMP, 2, 0};
    throwIfFailed(device->CreateQueryHeap(&desc, IID_PPV_ARGS(idleTimestampHeap.ReleaseAndGetAddressOf())),
                  "Idle trace timestamps");
    createBuffer(idleTimestampReadback, 16, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false,
                 "idle trace timestamps");
  } catch (const std::exception& e) {
    platform::writeLogLine(std::string("IDLE BANDS GPU timestamps unavailable (wall time used): ") + e.what());
    idleTimestampFrequency = 0;
    idleTimestampHeap.Reset();
    idleTimestampReadback.Reset();
  }
}

double Renderer::idleTraceGpuMs() {
  if (!idleTimestampsPending || !idleTimestampHeap || !idleTimestampReadback || idleTimestampFrequency == 0) return -1.0;
  idleTimestampsPending = false;
  const D3D12_RANGE range{0, 16};
  void* mapped = nullptr;
  if (FAILED(idleTimestampReadback->Map(0, &range, &mapped)) || !mapped) return -1.0;
  std::uint64_t ticks[2]{};
  std::memcpy(ticks, mapped, 16);
  const D3D12_RANGE written{0, 0};
  idleTimestampReadback->Unmap(0, &written);
  if (!(ticks[0] < ticks[1])) return -1.0;
  return static_cast<double>(ticks[1] - ticks[0]) * 1000.0 / static_cast<double>(idleTimestampFrequency);
}

void Renderer::ensureIdleReadback() {
  const auto [w, h] = frameOutputSize();
  const std::uint64_t pixels = std::uint64_t{w} * h;
  if (!idleReadback) {
    createBuffer(idleReadback, pixels * 3 * kColorBytes, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST,
                 false, "idle denoise readback");
    void* mapped = nullptr;
    throwIfFailed(idleReadback->Map(0, nullptr, &mapped), "Idle denoise readback map");
    idleReadbackMap = static_cast<const std::uint8_t*>(mapped);
    idleReadbackPixels = pixels;
  }
  // The readback keeps the size it was made with; the frame captures only at that size.
  if (pixels != idleReadbackPixels || !accumulationBuffer || !oidnAuxBuffer) return;
  uavBarrier(nullptr);
  transitionResource(accumulationBuffer.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
  commandList->CopyBufferRegion(idleReadback.Get(), 0, accumulationBuffer.Get(), 0, pixels * kColorBytes);
  transitionResource(accumulationBuffer.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  transitionResource(oidnAuxBuffer.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
  commandList->CopyBufferRegion(idleReadback.Get(), pixels * kColorBytes, oidnAuxBuffer.Get(), 0, pixels * 2 * kColorBytes);
  transitionResource(oidnAuxBuffer.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
}

void Renderer::copyIdleDisplay(bool toCopy) {
  if (!rayOutput) return;
  if (toCopy) idleCopyGeneration = presentedCameraCount;
  if (!toCopy) presentedCameraCount = idleCopyGeneration;
  copyOutputPicture(idleDisplayCopy, toCopy, "Idle display copy", "idle display copy");
}

void Renderer::ensureIdleImageResources() {
  const auto [w, h] = frameOutputSize();
  const std::uint64_t bytes = std::uint64_t{w} * h * kColorBytes;
  if (!idleImage) {
    createBuffer(idleImage, bytes, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "idle image");
  }
  if (!idleUpload) {
    createBuffer(idleUpload, bytes, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false, "idle upload");
  }
  if (!displayReadback && rayOutput) {
    const D3D12_RESOURCE_DESC desc = rayOutput->GetDesc();
    UINT64 total = 0;
    device->GetCopyableFootprints(&desc, 0, 1, 0, &displayFootprint, nullptr, nullptr, &total);
    displayFootprintBytes = total;
    createBuffer(displayReadback, total, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false,
                 "idle display readback");
    createBuffer(displayUpload, total, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false,
                 "idle display upload");
  }
}

namespace {

// Records the copy of the output texture into the display readback.
void recordDisplayReadback(Renderer& r) {
  r.transitionResource(r.rayOutput.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
  const D3D12_TEXTURE_COPY_LOCATION to = placed(r.displayReadback.Get(), r.displayFootprint);
  const D3D12_TEXTURE_COPY_LOCATION from = subresourceZero(r.rayOutput.Get());
  r.commandList->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
  r.transitionResource(r.rayOutput.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
}

void readDisplayReadback(Renderer& r, std::vector<std::uint8_t>& out) {
  const D3D12_RANGE range{0, static_cast<SIZE_T>(r.displayFootprintBytes)};
  void* mapped = nullptr;
  throwIfFailed(r.displayReadback->Map(0, &range, &mapped), "Idle denoise image readback");
  out.assign(static_cast<const std::uint8_t*>(mapped), static_cast<const std::uint8_t*>(mapped) + r.displayFootprintBytes);
  const D3D12_RANGE written{0, 0};
  r.displayReadback->Unmap(0, &written);
}

// Records the copy of the display upload into the texture's subresource 0 (in the copy-destination state).
void recordDisplayUploadCopy(Renderer& r, ID3D12Resource* texture) {
  const D3D12_TEXTURE_COPY_LOCATION to = subresourceZero(texture);
  const D3D12_TEXTURE_COPY_LOCATION from = placed(r.displayUpload.Get(), r.displayFootprint);
  r.commandList->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
}

}  // namespace

bool Renderer::uploadIdleDenoised(const std::vector<float>& pixels, std::uint64_t epoch, const LightingSettings& settings,
                                  float minimumStep, float minimumDetail, bool bakingAllowed) {
  // 1, 2. The measures start afresh; a result for another epoch or of the wrong size changes nothing.
  idleStep = 0.0f;
  idleStepLinear = 0.0f;
  idleHoldStep = 0.0f;
  idleDetail = 1.0f;
  idleLiveDetail = 0.0;
  idleChange = 0.0f;
  if (!idleActive || epoch != accumulationEpoch) return false;
  const auto [w, h] = frameOutputSize();
  const std::uint64_t count = std::uint64_t{w} * h;
  if (pixels.size() != count * 3 || !rayOutput || !device) return false;

  // 3, 4. The live picture: the mix on screen while a fade is baked, else the output texture.
  const bool wasShowing = idleImageReady;
  const std::uint64_t displayGenerationBefore = presentedCameraCount;
  ensureIdleImageResources();
  std::uint64_t liveGeneration = 0;
  if (bakingAllowed && idleImagePending && liveDisplayBytes.size() == displayFootprintBytes &&
      denoisedDisplayBytes.size() == displayFootprintBytes) {
    blendDisplayBytes(liveDisplayBytes.data(), denoisedDisplayBytes.data(), liveDisplayBytes.data(),
                      liveDisplayBytes.size(), idleBlendFactor);
    liveGeneration = idleBlendFactor >= 1.0f ? idleDenoisedGeneration : std::min(idleLiveGeneration, idleDenoisedGeneration);
    minimumStep = -1.0e9f;
    minimumDetail = 0.0f;
  } else {
    resetCommandList();
    recordDisplayReadback(*this);
    submitAndWait();
    readDisplayReadback(*this, liveDisplayBytes);
    liveGeneration = presentedCameraCount;
  }

  // 5. The result into the idle image, four floats a pixel; what is not a finite non-negative value is 0.
  {
    void* mapped = nullptr;
    throwIfFailed(idleUpload->Map(0, nullptr, &mapped), "Idle denoise upload");
    widenDenoisedPixels(pixels.data(), static_cast<float*>(mapped), count);
    idleUpload->Unmap(0, nullptr);
  }
  resetCommandList();
  transitionResource(idleImage.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_DEST);
  commandList->CopyBufferRegion(idleImage.Get(), 0, idleUpload.Get(), 0, count * kColorBytes);
  transitionResource(idleImage.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  uavBarrier(idleImage.Get());
  idleImageReady = true;

  // 6. The post chain with the given post settings, and the denoised picture read back.
  LightingSettings post = previousSettings;
  copyPostSettings(post, settings);
  recordIdlePost(post);
  recordDisplayReadback(*this);
  submitAndWait();
  readDisplayReadback(*this, denoisedDisplayBytes);

  // 7, 8. Energy step, detail and change, all in one walk over the two images.
  const auto width = static_cast<std::int32_t>(displayFootprint.Footprint.Width);
  const auto height = static_cast<std::int32_t>(displayFootprint.Footprint.Height);
  const std::size_t pitch = displayFootprint.Footprint.RowPitch;
  // The depth match's mean of the result (read only if it is shown) is taken beside the measures.
  IdleImageMeasures measures;
  std::optional<double> stoppedMean;
  const bool stoppedMeanAhead = rrDepthMatchActive();
  platform::parallelInvoke(
      [&] { measures = measureIdleImages(liveDisplayBytes, denoisedDisplayBytes, width, height, pitch); },
      [&] {
        if (stoppedMeanAhead) stoppedMean = rrStoppedMeanOfPixels(pixels);
      });
  if (measures.liveLuminance != 0.0 && liveDisplayBytes.size() == denoisedDisplayBytes.size()) {
    idleStep = static_cast<float>(measures.denoisedLuminance / measures.liveLuminance - 1.0);
  }
  // The hold test weighs the light of the two pictures as well as their bytes: the live picture of few
  // samples is smeared, and its bytes sum higher than a sharp picture's of the same light.
  if (liveDisplayBytes.size() == denoisedDisplayBytes.size()) idleStepLinear = linearLightStep(measures);
  idleHoldStep = std::max(idleStep, idleStepLinear);
  if (liveDisplayBytes.size() == displayFootprintBytes && denoisedDisplayBytes.size() == displayFootprintBytes) {
    idleLiveDetail = measures.liveDetail;
    idleDetail = idleLiveDetail < 0.0 || measures.denoisedDetail < 0.0
                     ? 1.0f
                     : static_cast<float>((measures.denoisedDetail + 50.0) / (idleLiveDetail + 50.0));
    idleChange = measures.change;
  }

  // 9. Held back: the live picture goes back byte for byte.
  if ((minimumStep > idleHoldStep || minimumDetail > idleDetail) && liveDisplayBytes.size() == displayFootprintBytes) {
    void* mapped = nullptr;
    throwIfFailed(displayUpload->Map(0, nullptr, &mapped), "Idle denoise restore upload");
    std::memcpy(mapped, liveDisplayBytes.data(), liveDisplayBytes.size());
    displayUpload->Unmap(0, nullptr);
    resetCommandList();
    transitionResource(rayOutput.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_DEST);
    recordDisplayUploadCopy(*this, rayOutput.Get());
    transitionResource(rayOutput.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    presentedCameraCount = displayGenerationBefore;
    copyIdleDisplay(true);
    submitAndWait();
    idleImageReady = wasShowing;
    return false;
  }

  // 10. Shown: the fade starts at 0; the reconstruction's depth check sees the result.
  idleBaseline = post;
  idleDenoisedGeneration = presentedCameraCount;
  idleLiveGeneration = liveGeneration;
  idleImagePending = true;
  idleBlendFactor = 0.0f;
  if (rrDepthMatchActive()) {
    if (!stoppedMeanAhead) stoppedMean = rrStoppedMeanOfPixels(pixels);
    const float depthSetting = std::isfinite(post.pathDepth) ? post.pathDepth : 3.0f;
    const long depth = std::lround(depthSetting);
    matchRrDepthGains(stoppedMean,
                      idleFinalDepth && depth == 3 ? 8u : static_cast<std::uint32_t>(std::max(depth, 0L)),
                      post.exposure);
  }
  return true;
}

void Renderer::recordIdlePost(const LightingSettings& settings) {
  if (!rayOutput || !frameConstantBuffer || !accumulationBuffer || !tonemapPipeline || !uavHeap) return;
  ensurePostLut(settings);
  LightingSettings effective;
  effectiveLightingSettings(effective, settings);
  ensurePostResources(effective);
  const PostConstants block = fillPostConstants(effective, lightCount, static_cast<std::uint32_t>(environmentImportance), false);
  std::array<std::uint8_t, kernels::kLightingConstantsBytes> bytes{};
  static_assert(sizeof(PostConstants) == kernels::kLightingConstantsBytes);
  std::memcpy(bytes.data(), &block, sizeof(block));
  const std::uint32_t features = kernelFeatureFlags(), range = elementRange(elements);
  std::memcpy(bytes.data() + kernels::lighting::kFeatureFlags, &features, 4);
  std::memcpy(bytes.data() + kernels::lighting::kElementWord, &range, 4);
  if (!idlePostConstants) {
    createBuffer(idlePostConstants, 768, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false,
                 "idle post constants");
  }
  updateConstantBuffer(idlePostConstants.Get(), bytes.data(), bytes.size());

  using namespace kernels;
  commandList->SetComputeRootSignature(rootSignature.Get());
  ID3D12DescriptorHeap* heaps[] = {uavHeap.Get()};
  commandList->SetDescriptorHeaps(1, heaps);
  const D3D12_GPU_DESCRIPTOR_HANDLE start = uavHeap->GetGPUDescriptorHandleForHeapStart();
  const std::uint64_t increment = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  const D3D12_GPU_VIRTUAL_ADDRESS accumulation = accumulationBuffer->GetGPUVirtualAddress();
  commandList->SetComputeRootDescriptorTable(kRootTableA, start);
  commandList->SetComputeRootConstantBufferView(kRootFrameConstants, frameConstantBuffer->GetGPUVirtualAddress());
  commandList->SetComputeRootConstantBufferView(kRootLightingConstants, idlePostConstants->GetGPUVirtualAddress());
  commandList->SetComputeRootUnorderedAccessView(
      kRootAccumulation, idleImageReady && idleImage ? idleImage->GetGPUVirtualAddress() : accumulation);
  commandList->SetComputeRootUnorderedAccessView(
      kRootAccumulationB, accumulationBufferB ? accumulationBufferB->GetGPUVirtualAddress() : accumulation);
  commandList->SetComputeRootDescriptorTable(kRootTableB, {start.ptr + kTableBFirstSlot * increment});
  commandList->SetComputeRootUnorderedAccessView(kRootGuide1, accumulation);
  commandList->SetComputeRootUnorderedAccessView(kRootGuide2, accumulation);
  commandList->SetComputeRoot32BitConstant(kRootPassConstant, 0, 0);
  uavBarrier(nullptr);
  commandList->SetPipelineState(tonemapPipeline.Get());
  const D3D12_RESOURCE_DESC out = rayOutput->GetDesc();
  commandList->Dispatch(groupsOf8(static_cast<std::uint32_t>(out.Width)), groupsOf8(out.Height), 1);
  recordBloomAndGlare(effective);
  presentedCameraCount = idleImageGeneration;
  copyIdleDisplay(true);
}

bool Renderer::blendIdleImage(float t) {
  if (!idleImagePending || !idleActive) return false;
  ID3D12Resource* staging = presentThroughStaging();
  resetCommandList();
  if (t >= 1.0f || liveDisplayBytes.size() != denoisedDisplayBytes.size()) {
    if (staging) recordPresentCopy(staging, true, nullptr);
    idleImagePending = false;
  } else {
    const float clamped = std::clamp(t, 0.0f, 1.0f);
    idleBlendFactor = t;
    presenter_.setPendingBlend(idleLiveGeneration, idleDenoisedGeneration, clamped);
    void* mapped = nullptr;
    throwIfFailed(displayUpload->Map(0, nullptr, &mapped), "Idle denoise blend upload");
    blendDisplayBytes(liveDisplayBytes.data(), denoisedDisplayBytes.data(), static_cast<std::uint8_t*>(mapped),
                      std::min<std::size_t>(liveDisplayBytes.size(), displayFootprintBytes), t);
    displayUpload->Unmap(0, nullptr);
    if (staging) {
      transitionResource(staging, D3D12_RESOURCE_STATE_COMMON, D3D12_RESOURCE_STATE_COPY_DEST);
      recordDisplayUploadCopy(*this, staging);
      transitionResource(staging, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COMMON);
    }
  }
  submitAndWait();
  presentFrame("Idle denoise present");
  ++imagesShown;
  return true;
}

void Renderer::presentIdleImage(const LightingSettings& settings) {
  idleImagePending = false;
  ID3D12Resource* staging = presentThroughStaging();
  resetCommandList();
  recordIdlePost(settings);
  if (staging) recordPresentCopy(staging, false, nullptr);
  submitAndWait();
  presentFrame("Idle denoise present");
  ++imagesShown;
  idleBaseline = settings;
}
