// Copy bandwidth of the CPU device (record, execute, signal, wait) against a plain memcpy of the same
// bytes. The goal: the device copy reaches 0.8 of memcpy or more.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/d3d12/d3d12.h"
#include "platform/d3d12/d3d12_helpers.h"

namespace {

// Times two ways of moving the same number of bytes. The device side creates its device, queue,
// list, fence and two buffers once, then records one buffer copy per iteration and blocks on the
// fence, so its rate includes recording and waking up as well as copying. The memcpy side copies
// between two vectors. Both count the size once per iteration, so rows with the same argument
// compare directly.
ComPtr<ID3D12Resource> makeBuffer(ID3D12Device* device, UINT64 size, D3D12_HEAP_TYPE type, D3D12_RESOURCE_STATES state) {
  const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(type);
  const D3D12_RESOURCE_DESC desc = d3d12::bufferDesc(size);
  ComPtr<ID3D12Resource> r;
  device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr, IID_PPV_ARGS(r.ReleaseAndGetAddressOf()));
  return r;
}

void BM_DeviceCopy(benchmark::State& state) {
  const UINT64 size = static_cast<UINT64>(state.range(0));
  ComPtr<ID3D12Device> device;
  D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(device.ReleaseAndGetAddressOf()));
  D3D12_COMMAND_QUEUE_DESC qd{};
  ComPtr<ID3D12CommandQueue> queue;
  ComPtr<ID3D12CommandAllocator> allocator;
  ComPtr<ID3D12GraphicsCommandList> list;
  ComPtr<ID3D12Fence> fence;
  device->CreateCommandQueue(&qd, IID_PPV_ARGS(queue.ReleaseAndGetAddressOf()));
  device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(allocator.ReleaseAndGetAddressOf()));
  device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.Get(), nullptr,
                            IID_PPV_ARGS(list.ReleaseAndGetAddressOf()));
  device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(fence.ReleaseAndGetAddressOf()));
  // A new command list starts open, and the loop's first Reset needs it closed.
  list->Close();
  auto source = makeBuffer(device.Get(), size, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ);
  auto target = makeBuffer(device.Get(), size, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST);
  void* p = nullptr;
  source->Map(0, nullptr, &p);
  // Writing the whole source before the loop keeps its first page touches out of the timing.
  std::memset(p, 0x5a, size);
  source->Unmap(0, nullptr);
  HANDLE event = platform::createEvent(false);
  UINT64 value = 0;
  for (auto _ : state) {
    // The wait that ends the previous iteration makes this legal: an allocator must not be reset
    // while its commands are still executing.
    allocator->Reset();
    list->Reset(allocator.Get(), nullptr);
    list->CopyBufferRegion(target.Get(), 0, source.Get(), 0, size);
    list->Close();
    ID3D12CommandList* lists[] = {list.Get()};
    queue->ExecuteCommandLists(1, lists);
    // Each iteration signals a value one higher, so an earlier copy can't satisfy this wait.
    queue->Signal(fence.Get(), ++value);
    fence->SetEventOnCompletion(value, event);
    platform::waitForEvent(event, INFINITE);
  }
  platform::closeEvent(event);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

void BM_Memcpy(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::vector<unsigned char> a(size, 0x5a), b(size);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), size);
    benchmark::DoNotOptimize(b.data());
    // Makes the compiler treat the target as read, so the repeated copy isn't dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

BENCHMARK(BM_DeviceCopy)->Arg(1 << 16)->Arg(1 << 20)->Arg(16 << 20)->Arg(64 << 20)->UseRealTime();
BENCHMARK(BM_Memcpy)->Arg(1 << 16)->Arg(1 << 20)->Arg(16 << 20)->Arg(64 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
