// Dispatch on the CPU device. A kernel that adds two 64 MiB float buffers (record, execute, signal,
// wait) against the same loop over the same memory on the device's own thread pool: the goal is 0.8
// of the loop's speed or more. And the round trip of an empty dispatch, in microseconds.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/compute_pipeline.h"
#include "kernels/dispatch_context.h"
#include "kernels/kernel_registry.h"
#include "platform/d3d12/cpu_device_test.h"
#include "platform/d3d12/d3d12.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/text.h"

namespace {

constexpr std::uint64_t kElements = (64ull << 20) / sizeof(float);

// One element per thread; the group's threads run as one loop.
void addKernel(const kernels::DispatchContext& ctx, kernels::GroupId g) {
  const std::uint32_t n = ctx.threads()[0];
  const std::uint64_t first = std::uint64_t{g.x} * n;
  const auto a = ctx.buffer<float>(kernels::t(5)).span(first, n);
  const auto b = ctx.buffer<float>(kernels::t(6)).span(first, n);
  const auto out = ctx.buffer<float>(kernels::u(1)).span(first, n);
  if (out.empty() || a.empty() || b.empty()) return;
  for (std::uint32_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

void emptyKernel(const kernels::DispatchContext&, kernels::GroupId) {}

struct Device {
  ComPtr<ID3D12Device> device;
  ComPtr<ID3D12CommandQueue> queue;
  ComPtr<ID3D12CommandAllocator> allocator;
  ComPtr<ID3D12GraphicsCommandList> list;
  ComPtr<ID3D12Fence> fence;
  ComPtr<ID3D12RootSignature> rootSignature;
  HANDLE event = platform::createEvent(false);
  UINT64 value = 0;

  Device() {
    D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(device.GetAddressOf()));
    D3D12_COMMAND_QUEUE_DESC qd{};
    device->CreateCommandQueue(&qd, IID_PPV_ARGS(queue.GetAddressOf()));
    device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(allocator.GetAddressOf()));
    device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.Get(), nullptr, IID_PPV_ARGS(list.GetAddressOf()));
    device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(fence.GetAddressOf()));
    list->Close();
    rootSignature = gpu::sharedRootSignature(device.Get(), 16);
  }
  ~Device() { platform::closeEvent(event); }

  ComPtr<ID3D12PipelineState> pipeline(const std::string& entry) {
    const std::string text = kernels::kernelFileText(entry, {});
    D3D12_COMPUTE_PIPELINE_STATE_DESC d{};
    d.pRootSignature = rootSignature.Get();
    d.CS = {text.data(), text.size()};
    ComPtr<ID3D12PipelineState> p;
    device->CreateComputePipelineState(&d, IID_PPV_ARGS(p.GetAddressOf()));
    return p;
  }
  ComPtr<ID3D12Resource> buffer(UINT64 size) {
    const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
    const D3D12_RESOURCE_DESC desc = d3d12::bufferDesc(size, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    ComPtr<ID3D12Resource> r;
    device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON, nullptr,
                                    IID_PPV_ARGS(r.GetAddressOf()));
    return r;
  }
  void run() {
    list->Close();
    ID3D12CommandList* lists[] = {list.Get()};
    queue->ExecuteCommandLists(1, lists);
    queue->Signal(fence.Get(), ++value);
    fence->SetEventOnCompletion(value, event);
    platform::waitForEvent(event, INFINITE);
  }
};

struct AddInputs {
  Device gpu;
  ComPtr<ID3D12Resource> a = gpu.buffer(kElements * 4), b = gpu.buffer(kElements * 4), out = gpu.buffer(kElements * 4);
};

// The argument is the number of threads (elements) per group.
void BM_DispatchAddBuffers(benchmark::State& state) {
  const auto perGroup = static_cast<std::uint32_t>(state.range(0));
  const std::string name = "bench-add-" + platform::formatUInt(perGroup);
  kernels::registerKernel({name, addKernel, {perGroup, 1, 1}, kernels::kBaseOnly});
  AddInputs in;
  const ComPtr<ID3D12PipelineState> p = in.gpu.pipeline(name);
  const auto addOnce = [&] {
    in.gpu.allocator->Reset();
    in.gpu.list->Reset(in.gpu.allocator.Get(), p.Get());
    in.gpu.list->SetComputeRootSignature(in.gpu.rootSignature.Get());
    in.gpu.list->SetComputeRootShaderResourceView(7, in.a->GetGPUVirtualAddress());
    in.gpu.list->SetComputeRootShaderResourceView(8, in.b->GetGPUVirtualAddress());
    in.gpu.list->SetComputeRootUnorderedAccessView(12, in.out->GetGPUVirtualAddress());
    in.gpu.list->Dispatch(static_cast<UINT>(kElements / perGroup), 1, 1);
    in.gpu.run();
  };
  addOnce();  // every page of the three buffers is touched before the timing
  for (auto _ : state) addOnce();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kElements * 12));
  if (in.gpu.device->GetDeviceRemovedReason() != S_OK) state.SkipWithError("the device was removed");
}

void BM_PoolLoopAddBuffers(benchmark::State& state) {
  const auto perGroup = static_cast<std::uint32_t>(state.range(0));
  Device gpu;
  // Host memory of the same size, touched before the timing (the device's buffers cannot be mapped).
  std::vector<float> a(kElements, 1.0f), b(kElements, 2.0f), out(kElements, 0.0f);
  for (auto _ : state) {
    platform::cpu_device::forEachOnDevicePool(gpu.device.Get(), kElements / perGroup, 1, [&](std::uint64_t begin, std::uint64_t end) {
      for (std::uint64_t group = begin; group < end; ++group) {
        const std::uint64_t first = group * perGroup;
        for (std::uint32_t i = 0; i < perGroup; ++i) out[first + i] = a[first + i] + b[first + i];
      }
    });
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kElements * 12));
}

void BM_EmptyDispatchRoundTrip(benchmark::State& state) {
  kernels::registerKernel({"bench-empty", emptyKernel, {64, 1, 1}, kernels::kBaseOnly});
  Device gpu;
  const ComPtr<ID3D12PipelineState> p = gpu.pipeline("bench-empty");
  for (auto _ : state) {
    gpu.allocator->Reset();
    gpu.list->Reset(gpu.allocator.Get(), p.Get());
    gpu.list->SetComputeRootSignature(gpu.rootSignature.Get());
    gpu.list->Dispatch(1, 1, 1);
    gpu.run();
  }
}

BENCHMARK(BM_DispatchAddBuffers)->Arg(1024)->Arg(8192)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoolLoopAddBuffers)->Arg(1024)->Arg(8192)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyDispatchRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
