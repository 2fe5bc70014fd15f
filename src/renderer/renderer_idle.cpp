// The idle image on the renderer's side: whether the resting view's image stays valid, its resources,
// the snapshot copies, the upload of a denoised result with its post chain, the comparison with the
// picture on screen (energy, detail, local change) and the fade into it on the CPU.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "documents/camera_state.h"
#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "kernels/camera_lens.h"
#include "platform/checked_parallel.h"
#include "platform/clock.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/log_line.h"
#include "renderer/frame_decisions.h"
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

// -------------------------------------------------------------------------------------------------
// The frame's idle steps: whether this frame is an idle frame, entering and leaving idle refinement,
// the switch to the final path depth, the idle trace's timestamps, the picture kept on screen while
// idle and the snapshot of a capture the idle denoiser asked for.

void Renderer::decideIdle(FrameDecisions& frame, const CameraState& camera) {
  const bool idleNow = idleImage_.idleEnabled() && idleImageInvalidation(camera, frame.settings,
                                                                        frame.panoramaMode != 0, frame.objectMoved,
                                                                        frame.texturesImproved);
  frame.idle = idleNow;
  if (idleNow == idleImage_.active()) {
    // Resting on: arrived textures blend the accumulation back; otherwise, once a result is shown (and
    // faded in), the two-stage switch may raise the path depth.
    if (idleNow && frame.texturesImproved) {
      const TextureArrivalInputs arrival = textureArrivalInputs();
      const std::uint32_t step = idleTextureBlendStep(arrival);
      accumulation_.offerBlend(step, "textures", arrival.streamingLevel);
    } else if (idleNow && !accumulation_.finalDepthStage() && idleImage_.showing() && !idleImage_.fadePending()) {
      accumulation_.reachFinalDepth();
      if (switches_.idleFinalDepth && framePathDepth(frame.settings.pathDepth) == 3) {
        accumulation_.newEpoch();
        frame.idleTransition = true;
        frame.restartReason = "idle-depth";
      }
    }
    return;
  }
  frame.idleTransition = true;
  if (idleNow) {
    frame.restartReason = "idle-enter";
    accumulation_.enterIdle(!switches_.idleTwoStage, frameCameraState_.cameraChangeCount());
    ensureOidnAuxBuffer();
    if (frame.recording) copyIdleDisplay(true);
    idleImage_.enter(frame.settings, frameCameraState_.cameraChangeCount());
  } else {
    frame.restartReason = idleImage_.idleEnabled() ? "idle-leave:" + idleImage_.leaveReason()
                                                   : std::string("idle-leave:viewer");
    accumulation_.leaveIdle(frame.highQuality);
    idleImage_.leave();
  }
}

// Idle and resting passes time their trace alone: a band's cost is the trace's, not the frame's work
// beside it (a sky bake, uploads, the image passes). So do the moving frames the frame guard sizes.
bool Renderer::traceTimed(const FrameDecisions& frame) const {
  return (frame.idle || frame.resting || (request_.frameGuard && frame.governedMoving)) && frame.recording;
}

void Renderer::beginIdleTrace(FrameDecisions& frame) {
  if (!traceTimed(frame)) return;
  if (switches_.idleFrameMs > 0.0f) ensureIdleTraceQueries();
  if (idleImage_.timestampHeap()) commandList->EndQuery(idleImage_.timestampHeap(), D3D12_QUERY_TYPE_TIMESTAMP, 0);
}

void Renderer::endIdleTrace(const FrameDecisions& frame) {
  ID3D12QueryHeap* const heap = idleImage_.timestampHeap();
  ID3D12Resource* const readback = idleImage_.timestampReadback();
  if (!traceTimed(frame) || !heap || !readback) return;
  commandList->EndQuery(heap, D3D12_QUERY_TYPE_TIMESTAMP, 1);
  commandList->ResolveQueryData(heap, D3D12_QUERY_TYPE_TIMESTAMP, 0, 2, readback, 0);
  idleImage_.timestampsResolved();
}

void Renderer::recordIdleSteps(FrameDecisions& frame) {
  idleImage_.forgetRecordedCapture();
  if (!frame.idle) {
    idleImage_.dropCaptureRequest();
    return;
  }
  if (!frame.recording) return;
  // The picture on screen stays the idle display copy while the view rests. The output texture
  // still holds it when the last list the queue ran was the previous idle frame's and this frame has
  // submitted nothing yet: up to its idle steps an idle frame writes no display pixels (the trace
  // leaves the output alone, and no display pass, denoiser, bloom or glare runs), and any other work
  // on the output runs in a list of its own, which moves the fence on.
  const bool outputHoldsCopy = !frame.highQuality && idleImage_.outputHoldsCopy(fenceValue, rayOutput.Get());
  if (outputHoldsCopy) {
    frameCameraState_.noteShownGeneration(idleImage_.copyGeneration());
  } else {
    copyIdleDisplay(false);
  }
  idleImage_.displayHeldIn(rayOutput.Get());
  const bool completesPass = accumulation_.passEnds(frame.banded());
  if (idleImage_.captureRequested() && idleImage_.auxBuffer() && completesPass) {
    ensureIdleReadback();
    const auto [w, h] = frameOutputSize();
    idleImage_.captureRecorded(idleImage_.readbackMap() && idleImage_.readbackPixels() == std::uint64_t{w} * h);
  }
}

void Renderer::takeIdleSnapshot(FrameDecisions& frame) {
  idleImage_.takeSnapshot(static_cast<std::int32_t>(frame.traceWidth), static_cast<std::int32_t>(frame.traceHeight),
                          accumulation_.sampleCount(), accumulation_.epoch());
}

// -------------------------------------------------------------------------------------------------
// Accumulation: restarts and their reasons, the sample count, idle bands and blends, texture
// arrival caps, the sub-pixel jitter and the picture held over a depth restart. The state is the
// accumulation's and the resting frames' (accumulation.h, resting_frames.h); these steps bring what the
// frame knows.
//
// The picture held over a depth restart: when the view comes to rest, its accumulation restarts at
// the resting path depth ("host-edit-depth"): the samples traced at the moving depth are cut short and
// cannot join the new ones. Without the viewport denoiser the first samples of the new accumulation
// would show as a flash of noise, so the picture of the old accumulation stays on screen (and in
// screenshots and captures) until the new one has as many samples; any other restart, a denoised
// frame or an idle frame ends the hold at once.

namespace {
namespace renderer_idle_local {

bool sameTexture(const D3D12_RESOURCE_DESC& a, const D3D12_RESOURCE_DESC& b) {
  return a.Width == b.Width && a.Height == b.Height && a.Format == b.Format;
}

}  // namespace renderer_idle_local
}  // namespace

void Renderer::requestAccumulationRestart() { accumulation_.requestRestart(request_.lightingInteraction); }

void Renderer::restartAccumulation(FrameDecisions& frame, const char* reason) {
  accumulation_.restart();
  if (frame.restartReason.empty()) frame.restartReason = reason;
}

void Renderer::decideAccumulation(FrameDecisions& frame, const LightingSettings& settings) {
  Accumulation& acc = accumulation_;
  const bool H = acc.historyValid();
  const Accumulation::SettingsChange change = acc.compareSettings(settings, frame.highQuality, frameCameraState_.materialsUploaded());
  const bool same = change.same, gainOnly = change.gainOnly, changed = change.changed;
  frame.settingsChanged = changed;
  frame.settingsBeyondPost = !same;
  frame.resetHistoryForSettings = change.resetHistory;

  // The camera block of this frame against the previous one.
  const FrameCamera& cam = frameCameraState_.frameCamera();
  std::array<float, 16> block{};
  std::memcpy(block.data(), &cam.eye, 12);
  block[3] = cam.tanHalfFov;
  std::memcpy(block.data() + 4, &cam.forward, 12);
  block[7] = cam.aspect;
  std::memcpy(block.data() + 8, &cam.right, 12);
  std::memcpy(block.data() + 12, &cam.up, 12);
  // The trace size joins the block once it is known (decideTraceSize); here the previous size stands in.
  std::uint32_t w = traceSizeGovernor_.traceSize()[0], h = traceSizeGovernor_.traceSize()[1];
  std::memcpy(&block[11], &w, 4);
  std::memcpy(&block[15], &h, 4);
  frame.cameraBlock = block;
  const std::array<float, 16>* previous = acc.previousCameraBlock();
  frame.cameraMoved = !previous || std::memcmp(block.data(), previous->data(), 64) != 0;
  frame.cameraChanged = frame.cameraMoved || !H;
  frame.bigMove = !H;
  if (H && previous) {
    const std::array<float, 16>& previousCameraBlock = *previous;
    const float dot = cam.forward[0] * previousCameraBlock[4] + cam.forward[1] * previousCameraBlock[5] +
                      cam.forward[2] * previousCameraBlock[6];
    float d2 = 0.0f;
    for (int i = 0; i < 3; ++i) d2 += (cam.eye[i] - previousCameraBlock[i]) * (cam.eye[i] - previousCameraBlock[i]);
    const float distance = frameCameraState_.lastCamera().distance;
    if (dot < 0.5f || d2 > std::max(0.25f * distance * distance, 1.0f)) frame.bigMove = true;
    if (frame.cameraChanged && cameraNeedsLensModel(settings)) frame.bigMove = true;
  }

  // Restart and its reason.
  const bool restart = frame.idleTransition || !H || (frame.cameraChanged || frame.objectMoved || changed);
  if (restart && !frame.idleTransition) {
    const char* reason = nullptr;
    if (!H) {
      reason = frame.highQuality ? "high-quality" : frameCameraState_.materialsUploaded() ? "materials" : frameCameraState_.lightsRebuilt() ? "lights" : "history";
    } else if (frame.cameraMoved) {
      reason = "camera";
    } else if (frame.objectMoved) {
      reason = "object";
    } else if (!same && !gainOnly) {
      reason = "lighting";
    } else {
      reason = changed ? "soft-restart" : "camera";
    }
    if (frame.restartReason.empty()) frame.restartReason = reason;
  }
  // Moving means the view itself moved: a change of the trace size alone (words 11 and 15), which the
  // governor makes while the view moves and undoes after it, restarts the accumulation but is no
  // movement; counted as one, it would make the governor shrink the trace again, for ever.
  bool viewMoved = !previous;
  for (std::size_t i = 0; i < block.size() && !viewMoved; ++i) {
    if (i != 11 && i != 15) viewMoved = std::memcmp(&block[i], &(*previous)[i], sizeof(float)) != 0;
  }
  frame.moving = viewMoved || !H || changed || frame.objectMoved;

  // Fog hash and the idle band pass.
  const Accumulation::Bands& bands = acc.bands();
  const std::uint64_t hash = fogSettingsHash(settings, kernelSets_.atmosphere().main.Get() != nullptr);
  if (acc.fogChanged(hash, frame.idle) && frame.highQuality) kernelChoice_.forgetHqRowCost();
  if (acc.highQualityBegins(frame.highQuality)) kernelChoice_.forgetHqRowCost();
  frame.resting = restingFrame(frame);
  bool midPass = false;
  if ((frame.idle || frame.resting) && !restart) {
    midPass = bands.bandIndex != 0;
    frame.midPass = midPass;
  } else {
    acc.startPass();
    acc.dropBlend();
  }
  if (frame.idle && !midPass) acc.applyBlend();
  if (restart) {
    acc.restart();
  } else if (!midPass) {
    acc.addSample();
  }
  if (frame.idle) {
    const double idleMs = acc.idleMs(frame.idleTransition, frame.start);
    float budget = switches_.idleFrameMs;
    if (switches_.idleFrameMs > 0.0f && switches_.idleFrameSettledMs > switches_.idleFrameMs && idleMs >= 1000.0) {
      budget = switches_.idleFrameSettledMs;
    }
    // An idle frame traces the whole output, while the kept trace size may still be a moving frame's
    // reduced one: bands of that height would leave the rows below it out of every banded pass.
    const std::uint32_t height = std::max(frameOutputSize()[1], 1u);
    if (request_.frameGuard) {
      // In a window the idle bands fit the budget as the resting bands do: down to one 8-row group
      // each, beside the frame's own work, however slow the device or busy the machine.
      if (budget > 0.0f && bands.restFixedMs > 0.0) {
        budget = static_cast<float>(std::max(0.5 * budget, budget - bands.restFixedMs));
      }
      const std::uint32_t planned =
          bands.bandIndex == 0 ? restingBandCount(height, bands.idleSampleMs, budget, bands.bandCount > 1 ? bands.bandRows : 0) : 0;
      planBandPass(frame, budget, height, planned, (height + 7) / 8, "idle");
    } else {
      const std::uint32_t planned =
          bands.bandIndex == 0 ? idleBandCount(bands.idleSampleMs, budget, bands.bandCount, budget != bands.lastIdleBudget) : 0;
      planBandPass(frame, budget, height, planned, 64, "idle");
    }
  }

  // Texture arrival caps: a pending texture restart fires with a growing spacing.
  if (frame.cameraChanged || frame.objectMoved || changed) acc.resetTextureSpacing();
  if (!frame.highQuality && !frame.idle && frame.texturesImproved && (sceneTextures_.streamer() || sceneTextures_.service())) {
    acc.texturesArrived(textureArrivalAction(textureArrivalInputs()));
  }
  if (!frame.highQuality && !frame.idle && acc.textureRestartDue(frame.start)) restartAccumulation(frame, "textures");
  acc.settleTextureRestart();

  // Light-cache reset and history.
  acc.keepHistory();
}

void Renderer::planBandPass(FrameDecisions& frame, float budget, std::uint32_t height, std::uint32_t plannedBands,
                            std::uint32_t probeBands, const std::string& kind) {
  const Accumulation::BandWindow window =
      accumulation_.planPass(budget, height, plannedBands, probeBands, kind, frame.pickPending, request_.frameGuard);
  if (!window.banded) return;
  (frame.idle ? frame.idleBanded : frame.restingBanded) = true;
  frame.bandFirstRow = window.firstRow;
  frame.bandEndRow = window.endRow;
}

void Renderer::finishRestartDecision(FrameDecisions& frame) {
  if (!accumulation_.finishRestart(frame.restartReason, frame.idle, frame.idleTransition, frame.sampleCountAtStart,
                                   frame.epochAtStart)) {
    frame.idleBanded = false;
  }
}

void Renderer::advanceJitter(FrameDecisions& frame) {
  accumulation_.advanceJitter(!frame.banded() || accumulation_.bands().bandIndex == 0, frame.idle);
  // A frame the upscaler brings to the output takes its jitter sequence: the camera moves by the
  // negated offset, the upscaler gets the offset.
  if (frame.fsrUsed) {
    const auto [outW, outH] = frameOutputSize();
    const std::int32_t phases = fsrJitterPhaseCount(frame.traceWidth, outW);
    const bool reset = frame.bigMove || frame.resetHistoryForSettings || !frameCameraState_.previousMatrixValid() || frame.traceSizeChanged;
    const std::array<float, 2> jitter = upscaler_->nextJitter(phases, dlssRrUsedPrevious() || reset);
    accumulation_.takeUpscalerJitter(jitter);
  }
}

void Renderer::finishIdleFrame(FrameDecisions& frame, double gpuMs) {
  Accumulation& acc = accumulation_;
  if (frame.idle || frame.resting) {
    const double traceMs = idleTraceGpuMs();
    if (traceMs >= 0.0) {
      // What a resting (or, in a window, idle) frame spends beside its trace, from the frames that do
      // only their usual work: not a sky bake, nor the denoiser or the idle readback at a pass's end.
      const bool passEnd = acc.passEnds(frame.banded());
      const bool usual = frame.resting ? !frame.denoisedPassEnd : request_.frameGuard && !passEnd;
      if ((frame.resting || frame.idle) && usual && !frame.skyBaked && gpuMs > 0.0) {
        acc.measureFixedMs(std::max(0.0, gpuMs - traceMs));
      }
      gpuMs = traceMs;
    } else if (frame.resting && frame.skyBaked) {
      gpuMs = 0.0;  // the frame's time is mostly the bake's: no measure of a band
    }
  }
  if (frame.idle) takeIdleSnapshot(frame);
  const std::uint32_t wholeSamples = acc.bandsTraced(gpuMs, frame.banded(), frame.denoisedPassEnd);
  // The idle picture follows post-only changes without restarting the accumulation: a shown result is
  // post-processed again, and before the first one the accumulation is, so that the picture on screen
  // and the next result's comparison both have the new look. The accumulation only once it holds a
  // whole sample: in the middle of its first pass traced in bands, the rows still to come hold nothing.
  if (frame.idle && !idleImage_.fadePending() && !samePostSettings(frame.settings, idleImage_.baseline()) &&
      (idleImage_.showing() || wholeSamples >= 1)) {
    presentIdleImage(frame.settings);
  }
}

void Renderer::copyOutputPicture(ComPtr<ID3D12Resource>& picture, bool keep, const char* step, const char* name) {
  const D3D12_RESOURCE_DESC desc = rayOutput->GetDesc();
  if (!picture || !renderer_idle_local::sameTexture(picture->GetDesc(), desc)) {
    if (!keep) return;  // nothing kept at this size
    const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
    throwIfFailed(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST,
                                                  nullptr, IID_PPV_ARGS(picture.ReleaseAndGetAddressOf())),
                  step);
    gpu::setObjectName(picture.Get(), name);
  }
  uavBarrier(nullptr);
  if (keep) {
    transitionResource(rayOutput.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
    commandList->CopyResource(picture.Get(), rayOutput.Get());
    transitionResource(rayOutput.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    return;
  }
  transitionResource(picture.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COPY_SOURCE);
  transitionResource(rayOutput.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_DEST);
  commandList->CopyResource(rayOutput.Get(), picture.Get());
  transitionResource(rayOutput.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  transitionResource(picture.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_COPY_DEST);
}

void Renderer::holdPictureOverRestart(FrameDecisions& frame) {
  const bool undenoised = frame.denoiserKind == 0 && !frame.idle && !frame.highQuality && frame.recording;
  const bool depthRestart = frame.restartReason == "host-edit-depth" && accumulation_.sampleCount() == 1;
  if (depthRestart && undenoised && frame.sampleCountAtStart > 1 && rayOutput) {
    // The output still holds the picture of the old accumulation: this frame has traced nothing yet.
    copyOutputPicture(resting_.heldPicture(), true, "Held picture", "held picture");
    // A restart while an earlier picture is still held keeps the count of that one's samples.
    resting_.holdUntil(frame.sampleCountAtStart);
    return;
  }
  // Anything else that restarts, or a frame that is denoised or idle, shows its own picture.
  if (!frame.restartReason.empty() || !undenoised) resting_.releaseHeld();
}

void Renderer::restoreHeldPicture(FrameDecisions& frame) {
  const ComPtr<ID3D12Resource>& heldPicture = resting_.heldPicture();
  if (resting_.heldSamples() == 0 || !heldPicture || !rayOutput) return;
  if (!renderer_idle_local::sameTexture(heldPicture->GetDesc(), rayOutput->GetDesc())) {
    resting_.releaseHeld();  // the output was made again at another size
    return;
  }
  // The samples the new accumulation holds whole: a band in the middle of a resting pass has not given
  // every pixel the pass's sample yet.
  const std::uint32_t samples = accumulation_.sampleCount();
  const std::uint32_t whole = accumulation_.passEnds(frame.banded()) ? samples : samples - 1;
  if (whole >= resting_.heldSamples()) {
    resting_.releaseHeld();
    return;
  }
  copyOutputPicture(resting_.heldPicture(), false, "Held picture", "held picture");
}
