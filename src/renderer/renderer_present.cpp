// The present of a finished frame and its diagnostics, on the renderer's side: the present queue and
// fence, the frame request and the host image go to the presenter (presenter.h), which copies the
// staged image into the swap chain's current back buffer and presents; around it run the pose check
// with the present log, the periodic alpha check, the presentation statistics and the present watch.

#include <algorithm>
#include <atomic>
#include <string>

#include "gpu/failure.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/renderer.h"

void Renderer::presentFrame(const char* what) {
  if (!presenter_.swapChain() || !presentQueue) return;
  // 1, 2. The pose check and, every N-th present, the alpha of the back buffer before this copy.
  checkPresentPose(what);
  if (presenter_.alphaCheckDue()) checkPresentAlpha(what, nullptr, D3D12_RESOURCE_STATE_PRESENT);
  // 3. Composition follows the window's size.
  resizeSwapChain();
  // 4. Sync interval and flags.
  const PresentSync sync = presenter_.sync(request_.highQualityFrame, request_.vsync);
  ComPtr<ID3D12Device> presentDevice;
  throwIfFailed(presentQueue->GetDevice(IID_PPV_ARGS(presentDevice.GetAddressOf())), what);
  // A renderer without an output texture stages its host image.
  if (!presenter_.hasStaged() && !rayOutput && !outputImage_.empty()) presenter_.stage(stageHostImage(what));
  // 5 to 8. The staged image (or the back buffer as it is) presented, counted and measured.
  presenter_.present(what, presentQueue.Get(), presentFence.Get(), sync);
  // 9.
  tickPresentWatch();
}

void Renderer::waitForPresents() { presenter_.waitForPresents(presentFence.Get()); }

ID3D12Resource* Renderer::stageHostImage(const char* what) {
  ID3D12Resource* staging = presentThroughStaging();
  if (!staging) return nullptr;
  presenter_.uploadHostImage(what, presentQueue.Get(), presentFence.Get(), staging, outputImage_.data(),
                             outputWidth(), outputHeight());
  return staging;
}

void Renderer::checkPresentPose(const char* what) {
  presenter_.checkPose(what, frameCameraState_.presentedCameraCount(), frameCameraState_.cameraChangeCount(), frameCameraState_.cameraChangeTimeMs(), request_.highQualityFrame);
}

void Renderer::checkPresentAlpha(const char* what, ID3D12Resource* resource, D3D12_RESOURCE_STATES state) {
  if (!resource) {
    resource = presenter_.currentBackBuffer();
    if (!resource) return;
  }
  const D3D12_RESOURCE_DESC desc = resource->GetDesc();
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint{};
  UINT64 total = 0;
  device->GetCopyableFootprints(&desc, 0, 1, 0, &footprint, nullptr, nullptr, &total);
  ComPtr<ID3D12Resource> readback;
  createBuffer(readback, total, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false, "alpha readback");
  resetCommandList();
  transitionResource(resource, state, D3D12_RESOURCE_STATE_COPY_SOURCE);
  D3D12_TEXTURE_COPY_LOCATION to{};
  to.pResource = readback.Get();
  to.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  to.PlacedFootprint = footprint;
  D3D12_TEXTURE_COPY_LOCATION from{};
  from.pResource = resource;
  from.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  from.SubresourceIndex = 0;
  commandList->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
  transitionResource(resource, D3D12_RESOURCE_STATE_COPY_SOURCE, state);
  submitAndWait();
  void* mapped = nullptr;
  throwIfFailed(readback->Map(0, nullptr, &mapped), "Alpha readback");
  std::uint32_t minimum = 255;
  std::uint64_t below = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(mapped) + footprint.Offset;
  for (UINT y = 0; y < desc.Height; ++y) {
    const std::uint8_t* row = bytes + std::size_t{y} * footprint.Footprint.RowPitch;
    for (UINT64 x = 0; x < desc.Width; ++x) {
      const std::uint8_t a = row[x * 4 + 3];
      minimum = std::min<std::uint32_t>(minimum, a);
      if (a < 255) ++below;
    }
  }
  readback->Unmap(0, nullptr);
  readback.Reset();
  platform::writeLogLine("PRESENT ALPHA min=" + platform::formatUInt(minimum) + " below255=" +
                         platform::formatUInt(below) + " what=" + what + " composed=" +
                         (presenter_.composed() ? "1" : "0") + " hq=" + (request_.highQualityFrame ? "1" : "0") +
                         " idle=" + (idleImage_.showing() ? "1" : "0"));
}

void Renderer::logPresentStats() { presenter_.logStats(); }

void Renderer::tickPresentWatch() { presenter_.tickWatch(frameGeneration_->presenting()); }

void Renderer::watchPresent(std::uint32_t newest, std::uint32_t shown, bool valid) {
  presenter_.watch(newest, shown, valid, frameGeneration_->presenting());
}

void Renderer::createSwapChain(void* window) {
  // Until the renderer's own construction makes them, the swap chain brings its queue and fence, on
  // a device of their own when the renderer has none yet.
  if (!presentQueue) {
    ComPtr<ID3D12Device> owner = device;
    if (!owner) {
      throwIfFailed(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(owner.GetAddressOf())), "Device");
    }
    D3D12_COMMAND_QUEUE_DESC queueDesc{};
    queueDesc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
    throwIfFailed(owner->CreateCommandQueue(&queueDesc, IID_PPV_ARGS(presentQueue.GetAddressOf())), "Present queue");
    if (!presentFence) {
      throwIfFailed(owner->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(presentFence.GetAddressOf())),
                    "Present fence");
    }
  }

  presenter_.createSwapChain(window, presentQueue.Get(), outputWidth(), outputHeight());
}

bool Renderer::presentSizeChanged() const { return presenter_.sizeChanged(outputWidth(), outputHeight()); }

void Renderer::resizeSwapChain() { presenter_.resize(outputWidth(), outputHeight()); }

void Renderer::refreshCompositionContent(std::int32_t level) { presenter_.refreshCompositionContent(level); }
