// Frame generation of the renderer: the supported multiplier, the hand-over of a frame's job to the
// presenter with its direct-present fall-back, the release of everything frame generation holds, and
// the present staging textures through which the UI thread presents (taking presenting back from the
// presenter first).

#include <algorithm>
#include <utility>

#include "denoise/denoiser_frame_rules.h"
#include "denoise/frame_generation.h"
#include "denoise/ngx_pin.h"
#include "denoise/ngx_status.h"
#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "renderer/renderer.h"

std::int32_t Renderer::frameGenerationSupported() const {
  static const std::int32_t variable = frameGenerationSupportFromText(platform::environmentValue("HALVANE_FRAME_GENERATION_SUPPORT"));
  const bool ready = isNgxReady();
  const NgxStatus status = ready ? ngxStatus() : NgxStatus{};
  return supportedFrameGenerationMultiplier(variable, ready, status.fgAvailable, status.fgMaxMultiplier, dlssRrAvailability());
}

void Renderer::submitFrameGenerationJob() {
  if (!frameGeneration->jobReady()) return;
  // 1 to 4. The times, the smoothed render interval and the job's present settings.
  frameGeneration->forgetJob();
  frameGeneration->pace(perfCounterMs(), request_.highQualityFrame, request_.vsync, presenter_.tearingSupported());
  // 5. The presenter, made on the first job; without one the rendered image is presented directly.
  if (!frameGeneration->ensurePresenter({device.Get(), presentQueue.Get(), presenter_.swapChain(),
                                         presenter_.backBuffer(0), presenter_.backBuffer(1),
                                         presenter_.frameLatencyHandle()})) {
    const FrameGenerationJob& job = frameGeneration->job();
    ID3D12Resource* rendered = job.images[static_cast<std::size_t>(std::max(job.count, 1) - 1)];
    resetCommandList();
    ID3D12Resource* staging = presentThroughStaging();
    if (staging && rendered) d3d12::copyImage(commandList.Get(), staging, D3D12_RESOURCE_STATE_COMMON, rendered);
    submitAndWait();
    presentFrame("Present");
    return;
  }
  // 6. The capture.
  captureFrameGenerationJob();
  // 7. The alpha check of the job's images.
  if (presenter_.alphaCheckDue()) {
    const FrameGenerationJob& job = frameGeneration->job();
    for (std::int32_t i = 0; i < job.count; ++i) {
      checkPresentAlpha(i + 1 == job.count ? "FG rendered" : "FG generated", job.images[static_cast<std::size_t>(i)],
                        D3D12_RESOURCE_STATE_COMMON);
    }
  }
  // 8. The composition size and the pose check.
  resizeSwapChain();
  checkPresentPose("FG job");
  // 9, 10. The presenter presents from here on.
  presenter_.rearmLatencyWait();
  frameGeneration->submit();
  // 11. The present watch, once per new sample of the presenter.
  if (presenter_.watchOn()) {
    if (const auto sample = frameGeneration->newPresentSample()) watchPresent(sample->newest, sample->shown, sample->valid);
  }
}

void Renderer::releaseFrameGeneration() { frameGeneration->release(); }

ID3D12Resource* Renderer::presentThroughStaging() {
  // 1. The UI thread presents again once the presenter is idle.
  if (frameGeneration->takePresentingBack()) presenter_.rearmLatencyWait();
  if (!presenter_.swapChain() || !presenter_.backBuffer(0) || !presentQueue) return nullptr;
  // 2. The present fence on first use; 3, 4. the staging texture of the slot once its last present is done.
  if (!presentFence) {
    ComPtr<ID3D12Device> owner;
    throwIfFailed(presentQueue->GetDevice(IID_PPV_ARGS(owner.GetAddressOf())), "Present staging texture");
    throwIfFailed(owner->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(presentFence.GetAddressOf())),
                  "Present fence");
  }
  return presenter_.prepareStaging(presentQueue.Get(), presentFence.Get());
}
