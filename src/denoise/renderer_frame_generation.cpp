// Frame generation as this version has it: no presenter and no feature. What the UI thread's own
// present needs of it is here: the two present staging textures through which every image reaches the
// present.

#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "renderer/renderer.h"

void Renderer::releaseFrameGeneration() {}

ID3D12Resource* Renderer::presentThroughStaging() {
  // 1. No presenter presents in this version: the UI thread always presents.
  frameGenerationActive = false;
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
