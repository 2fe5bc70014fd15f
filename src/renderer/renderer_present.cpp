// The present of a finished frame: the output image is copied into the swap chain's current back
// buffer on the present queue, and the back buffer is presented.

#include <cstring>

#include "gpu/failure.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "renderer/renderer.h"

void Renderer::presentFrame(const char* what) {
  if (!swapChain || !presentQueue || !presentFence) return;
  ComPtr<ID3D12Device> device;
  throwIfFailed(presentQueue->GetDevice(IID_PPV_ARGS(device.GetAddressOf())), what);
  resizeSwapChain();

  ID3D12Resource* target = backBuffers[swapChain->GetCurrentBackBufferIndex() % 2].Get();
  const D3D12_RESOURCE_DESC targetDesc = target->GetDesc();
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint{};
  UINT64 total = 0;
  device->GetCopyableFootprints(&targetDesc, 0, 1, 0, &footprint, nullptr, nullptr, &total);
  if (!presentUpload || presentUpload->GetDesc().Width < total) {
    const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_UPLOAD);
    const D3D12_RESOURCE_DESC bufferDesc = d3d12::bufferDesc(total);
    throwIfFailed(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &bufferDesc,
                                                  D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                                  IID_PPV_ARGS(presentUpload.ReleaseAndGetAddressOf())),
                  what);
  }
  void* mapped = nullptr;
  throwIfFailed(presentUpload->Map(0, nullptr, &mapped), what);
  const std::uint32_t width = std::min<std::uint32_t>(outputWidth(), static_cast<std::uint32_t>(targetDesc.Width));
  const std::uint32_t height = std::min<std::uint32_t>(outputHeight(), targetDesc.Height);
  const std::vector<std::uint8_t>& image = outputImage();
  for (std::uint32_t y = 0; y < height && image.size() >= std::size_t{outputWidth()} * outputHeight() * 4; ++y) {
    std::memcpy(static_cast<std::uint8_t*>(mapped) + footprint.Offset + std::size_t{y} * footprint.Footprint.RowPitch,
                image.data() + std::size_t{y} * outputWidth() * 4, std::size_t{width} * 4);
  }
  presentUpload->Unmap(0, nullptr);

  if (!presentAllocator) {
    throwIfFailed(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                                 IID_PPV_ARGS(presentAllocator.GetAddressOf())),
                  what);
    throwIfFailed(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, presentAllocator.Get(), nullptr,
                                            IID_PPV_ARGS(presentList.GetAddressOf())),
                  what);
  } else {
    throwIfFailed(presentAllocator->Reset(), what);
    throwIfFailed(presentList->Reset(presentAllocator.Get(), nullptr), what);
  }
  D3D12_RESOURCE_BARRIER barrier{};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Transition = {target, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, D3D12_RESOURCE_STATE_PRESENT,
                        D3D12_RESOURCE_STATE_COPY_DEST};
  presentList->ResourceBarrier(1, &barrier);
  d3d12::copyFootprintsToTexture(presentList.Get(), target, presentUpload.Get(), &footprint, 1);
  barrier.Transition.StateBefore = D3D12_RESOURCE_STATE_COPY_DEST;
  barrier.Transition.StateAfter = D3D12_RESOURCE_STATE_PRESENT;
  presentList->ResourceBarrier(1, &barrier);
  throwIfFailed(presentList->Close(), what);
  ID3D12CommandList* lists[] = {presentList.Get()};
  presentQueue->ExecuteCommandLists(1, lists);
  throwIfFailed(swapChain->Present(vsync ? 1 : 0, 0), what);
  // The present is complete before the frame ends: the allocator and upload buffer are free again,
  // and nothing of this renderer is left queued when it is destroyed.
  throwIfFailed(presentQueue->Signal(presentFence.Get(), ++presentFenceValue), what);
  if (presentFence->GetCompletedValue() < presentFenceValue) {
    HANDLE event = platform::createEvent(false);
    if (SUCCEEDED(presentFence->SetEventOnCompletion(presentFenceValue, event))) {
      while (presentFence->GetCompletedValue() < presentFenceValue && device->GetDeviceRemovedReason() >= 0) {
        platform::waitForEvent(event, 100);
      }
    }
    platform::closeEvent(event);
  }
}
