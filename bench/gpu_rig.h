#pragma once

// For the benchmarks that feed GPU passes with inputs of their own: a queue with its list, and texture
// contents written through upload buffers.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/d3d12/com.h"
#include "platform/d3d12/d3d12.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/environment.h"

namespace bench {

// A 2-D texture the passes read and write, in the unordered-access state.
inline ComPtr<ID3D12Resource> uavTexture(ID3D12Device* device, DXGI_FORMAT format, std::uint32_t w, std::uint32_t h) {
  const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
  const D3D12_RESOURCE_DESC desc = d3d12::texture2DDesc(format, w, h, 1, 1, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  ComPtr<ID3D12Resource> r;
  device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, nullptr,
                                  IID_PPV_ARGS(r.GetAddressOf()));
  return r;
}

// Rows of texels written into a texture through an upload buffer.
template <typename T>
inline void upload(ID3D12Device* device, ID3D12GraphicsCommandList* list, ID3D12Resource* texture, const std::vector<T>& texels,
                   std::vector<ComPtr<ID3D12Resource>>& keep) {
  const D3D12_RESOURCE_DESC desc = texture->GetDesc();
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT fp{};
  UINT64 total = 0;
  device->GetCopyableFootprints(&desc, 0, 1, 0, &fp, nullptr, nullptr, &total);
  ComPtr<ID3D12Resource> staging;
  const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_UPLOAD);
  const D3D12_RESOURCE_DESC bufferDesc = d3d12::bufferDesc(total);
  device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &bufferDesc, D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                  IID_PPV_ARGS(staging.GetAddressOf()));
  unsigned char* mapped = nullptr;
  staging->Map(0, nullptr, reinterpret_cast<void**>(&mapped));
  for (UINT y = 0; y < desc.Height; ++y) {
    std::memcpy(mapped + y * fp.Footprint.RowPitch, texels.data() + std::size_t{y} * desc.Width, sizeof(T) * desc.Width);
  }
  staging->Unmap(0, nullptr);
  D3D12_RESOURCE_BARRIER b{};
  b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  b.Transition = {texture, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                  D3D12_RESOURCE_STATE_COPY_DEST};
  list->ResourceBarrier(1, &b);
  D3D12_TEXTURE_COPY_LOCATION to{texture, D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
  D3D12_TEXTURE_COPY_LOCATION from{staging.Get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
  from.PlacedFootprint = fp;
  list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
  std::swap(b.Transition.StateBefore, b.Transition.StateAfter);
  list->ResourceBarrier(1, &b);
  keep.push_back(staging);
}

// A direct queue with one command list and a fence on a device.
struct ListRig {
  ID3D12Device* device;
  ComPtr<ID3D12CommandQueue> queue;
  ComPtr<ID3D12CommandAllocator> allocator;
  ComPtr<ID3D12GraphicsCommandList> list;
  ComPtr<ID3D12Fence> fence;
  UINT64 fenceValue = 0;

  explicit ListRig(ID3D12Device* d) : device(d) {
    D3D12_COMMAND_QUEUE_DESC q{};
    device->CreateCommandQueue(&q, IID_PPV_ARGS(queue.GetAddressOf()));
    device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(allocator.GetAddressOf()));
    device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.Get(), nullptr, IID_PPV_ARGS(list.GetAddressOf()));
    device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(fence.GetAddressOf()));
  }
  // Closes, executes and waits for the list, then opens it again.
  void submitAndWait() {
    list->Close();
    ID3D12CommandList* lists[] = {list.Get()};
    queue->ExecuteCommandLists(1, lists);
    queue->Signal(fence.Get(), ++fenceValue);
    fence->SetEventOnCompletion(fenceValue, nullptr);
    allocator->Reset();
    list->Reset(allocator.Get(), nullptr);
  }
};

// The benchmarks' main: the device on 8 threads unless HALVANE_CPU_DEVICE_THREADS says otherwise.
inline int runOnDeviceThreads(int argc, char** argv) {
  if (!platform::environmentValue("HALVANE_CPU_DEVICE_THREADS")) platform::setEnvironment("HALVANE_CPU_DEVICE_THREADS", "8");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
