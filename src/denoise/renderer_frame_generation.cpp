// Frame generation of the renderer: the supported multiplier, the hand-over of a frame's job to the
// presenter with its direct-present fall-back, the release of everything frame generation holds, and
// the present staging textures through which the UI thread presents (taking presenting back from the
// presenter first).

#include <algorithm>
#include <cmath>

#include "denoise/denoiser_frame_rules.h"
#include "denoise/ngx_pin.h"
#include "denoise/ngx_status.h"
#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "renderer/present_watch.h"
#include "renderer/renderer.h"

namespace {

// Render intervals at or above this (ms) switch the pacing off until the next difference.
constexpr double kLongestIntervalMs = 150.0;
constexpr double kIntervalSmoothing = 0.25;

}  // namespace

std::int32_t Renderer::frameGenerationSupported() const {
  static const std::int32_t variable = frameGenerationSupportFromText(platform::environmentValue("HALVANE_FRAME_GENERATION_SUPPORT"));
  const bool ready = isNgxReady();
  const NgxStatus status = ready ? ngxStatus() : NgxStatus{};
  return supportedFrameGenerationMultiplier(variable, ready, status.fgAvailable, status.fgMaxMultiplier, dlssRrAvailability());
}

void Renderer::submitFrameGenerationJob() {
  if (!frameGenerationJobReady) return;
  // 1, 2. The times and the smoothed render interval.
  frameGenerationJobReady = false;
  const double now = perfCounterMs();
  frameGenerationJob.submittedAt = now;
  if (frameGenerationLastSubmitMs >= 0.0) {
    const double dt = now - frameGenerationLastSubmitMs;
    if (dt <= 0.0 || dt >= kLongestIntervalMs) {
      frameGenerationIntervalMs = 0.0;
    } else if (frameGenerationIntervalMs <= 0.0) {
      frameGenerationIntervalMs = dt;
    } else {
      frameGenerationIntervalMs += (dt - frameGenerationIntervalMs) * kIntervalSmoothing;
    }
  }
  frameGenerationLastSubmitMs = now;
  // 3, 4. The interval of this job and the present settings of the UI thread's present.
  frameGenerationJob.interval = frameGenerationJob.count > 1 ? frameGenerationIntervalMs : 0.0;
  frameGenerationJob.syncInterval = 0;
  frameGenerationJob.presentFlags = 0;
  if (!request_.highQualityFrame) {
    if (request_.vsync) {
      frameGenerationJob.syncInterval = 1;
    } else if (tearingSupported) {
      frameGenerationJob.presentFlags = DXGI_PRESENT_ALLOW_TEARING;
    }
  }
  // 5. The presenter, made on the first job; without one the rendered image is presented directly.
  if (!frameGenerationPresenter) {
    try {
      frameGenerationPresenter = std::make_unique<FrameGenerationPresenter>(
          device.Get(), presentQueue.Get(), swapChain.Get(), backBuffers[0].Get(), backBuffers[1].Get(), frameLatencyHandle);
    } catch (const std::exception& e) {
      frameGenerationStatusText = std::string("DLSS Frame Generation presenter unavailable: ") + e.what();
      platform::writeErrorLine(frameGenerationStatusText);
      frameGenerationFailed = true;
      ID3D12Resource* rendered = frameGenerationJob.images[static_cast<std::size_t>(std::max(frameGenerationJob.count, 1) - 1)];
      resetCommandList();
      ID3D12Resource* staging = presentThroughStaging();
      if (staging && rendered) {
        D3D12_RESOURCE_BARRIER barriers[2]{};
        barriers[0].Type = barriers[1].Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
        barriers[0].Transition = {staging, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, D3D12_RESOURCE_STATE_COMMON,
                                  D3D12_RESOURCE_STATE_COPY_DEST};
        barriers[1].Transition = {rendered, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, D3D12_RESOURCE_STATE_COMMON,
                                  D3D12_RESOURCE_STATE_COPY_SOURCE};
        commandList->ResourceBarrier(2, barriers);
        commandList->CopyResource(staging, rendered);
        for (D3D12_RESOURCE_BARRIER& b : barriers) std::swap(b.Transition.StateBefore, b.Transition.StateAfter);
        commandList->ResourceBarrier(2, barriers);
      }
      submitAndWait();
      presentFrame("Present");
      return;
    }
  }
  // 6. The capture.
  captureFrameGenerationJob();
  // 7. The alpha check of the job's images.
  if (alphaCheckPeriod > 0) {
    ++alphaCheckCounter;
    if (alphaCheckCounter % static_cast<std::uint32_t>(alphaCheckPeriod) == 0) {
      for (std::int32_t i = 0; i < frameGenerationJob.count; ++i) {
        checkPresentAlpha(i + 1 == frameGenerationJob.count ? "FG rendered" : "FG generated",
                          frameGenerationJob.images[static_cast<std::size_t>(i)], D3D12_RESOURCE_STATE_COMMON);
      }
    }
  }
  // 8. The composition size and the pose check.
  resizeSwapChain();
  checkPresentPose("FG job");
  // 9, 10. The presenter presents from here on.
  frameGenerationActive = true;
  latencyWaitDone = false;
  frameGenerationPresenter->submit(frameGenerationJob);
  // 11. The present watch, once per new sample of the presenter.
  if (!presentWatch || presentWatch->mode != 0) {
    const FrameGenerationPresentSample sample = frameGenerationPresenter->presentSample();
    if (sample.sequence != presenterSampleWatched) {
      presenterSampleWatched = sample.sequence;
      watchPresent(sample.newest, sample.shown, sample.valid);
    }
  }
}

void Renderer::releaseFrameGeneration() {
  // 1, 2. The presenter, once idle.
  if (frameGenerationPresenter) {
    frameGenerationPresenter->waitIdle();
    frameGenerationPresenter.reset();
  }
  frameGenerationActive = false;
  // 3. The feature and the textures.
  dlssgFeature.reset();
  for (ComPtr<ID3D12Resource>& t : frameGenerationGenerated) t.Reset();
  for (auto& slot : frameGenerationPresented) {
    for (ComPtr<ID3D12Resource>& t : slot) t.Reset();
  }
  // 4.
  frameGenerationCapacity = 0;
  frameGenerationImagesPerJob = 0;
  frameGenerationCreatedFor = {0, 0};
  frameGenerationPreviousValid = false;
  frameGenerationRunning.activeLastFrame = false;
}

ID3D12Resource* Renderer::presentThroughStaging() {
  // 1. The UI thread presents again once the presenter is idle.
  if (frameGenerationPresenter && frameGenerationActive) {
    frameGenerationPresenter->waitIdle();
    frameGenerationActive = false;
    latencyWaitDone = false;
  }
  if (!swapChain || !backBuffers[0] || !presentQueue) return nullptr;
  ComPtr<ID3D12Device> owner;
  throwIfFailed(presentQueue->GetDevice(IID_PPV_ARGS(owner.GetAddressOf())), "Present staging texture");
  // 2. First use.
  if (!presentStaging[0]) {
    const D3D12_RESOURCE_DESC desc = backBuffers[0]->GetDesc();
    const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
    for (ComPtr<ID3D12Resource>& texture : presentStaging) {
      throwIfFailed(owner->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON,
                                                   nullptr, IID_PPV_ARGS(texture.ReleaseAndGetAddressOf())),
                    "Present staging texture");
      gpu::setObjectName(texture.Get(), "present staging");
    }
    for (ComPtr<ID3D12CommandAllocator>& allocator : presentAllocators) {
      throwIfFailed(owner->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                  IID_PPV_ARGS(allocator.ReleaseAndGetAddressOf())),
                    "Present allocator");
    }
    throwIfFailed(owner->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, presentAllocators[0].Get(), nullptr,
                                           IID_PPV_ARGS(presentList.ReleaseAndGetAddressOf())),
                  "Present list");
    throwIfFailed(presentList->Close(), "Present list close");
    if (!presentFence) {
      throwIfFailed(owner->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(presentFence.GetAddressOf())),
                    "Present fence");
    }
    if (!presentFenceEvent) presentFenceEvent = platform::createEvent(false);
  }
  // 3. The slot's last present must be done before its texture is written again.
  const std::uint32_t s = presentSlot;
  if (presentSlotFenceValues[s] > 0 && presentFence->GetCompletedValue() < presentSlotFenceValues[s]) {
    throwIfFailed(presentFence->SetEventOnCompletion(presentSlotFenceValues[s], presentFenceEvent),
                  "Present fence event");
    platform::waitForEvent(presentFenceEvent, 5000);
  }
  // 4.
  pendingStagedSource = presentStaging[s].Get();
  return pendingStagedSource;
}
