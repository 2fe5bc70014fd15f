// Dispatch on the CPU device. A kernel that adds two 64 MiB float buffers (record, execute, signal,
// wait) against the same loop over the same memory on the device's own thread pool: the goal is 0.8
// of the loop's speed or more. The round trip of an empty dispatch, in microseconds. And trilinear
// sampling of a BC1 texture array by the path tracer's sampler (BM_TrilinearBc1): a committed array,
// and a fully mapped reserved array against the same array committed, with the same kernel and
// footprints in alternating order (the counter reserved/committed is the median ratio of the rates;
// the goal is 0.85 or more).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/compute_pipeline.h"
#include "kernels/dispatch_context.h"
#include "kernels/kernel_registry.h"
#include "kernels/registers.h"
#include "kernels/trace_textures.h"
#include "paired_timing.h"
#include "platform/d3d12/cpu_device_test.h"
#include "platform/d3d12/d3d12.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/text.h"

namespace {

// Measures what a dispatch costs beyond its kernel's own work, and how fast a kernel samples
// compressed textures. Each device benchmark registers a kernel, builds a pipeline from its name,
// then repeatedly resets the allocator and list, binds, dispatches and calls Device::run. That
// call blocks on the fence, which is what lets the next round reuse the one allocator. For
// sampling, a texture is created as a copy destination, filled and given a view before the first
// dispatch. The pool loop submits nothing and borrows only the device's threads.
constexpr std::uint64_t kElements = (64ull << 20) / sizeof(float);

// One element per thread; the group's threads run as one loop.
void addKernel(const kernels::DispatchContext& ctx, kernels::GroupId g) {
  // The group size comes from the registration, so one function serves both benchmark arguments.
  // With n = 1024, group 3 adds elements 3,072 to 4,095, and no two groups write the same element.
  const std::uint32_t n = ctx.threads()[0];
  const std::uint64_t first = std::uint64_t{g.x} * n;
  const auto a = ctx.buffer<float>(kernels::t(5)).span(first, n);
  const auto b = ctx.buffer<float>(kernels::t(6)).span(first, n);
  const auto out = ctx.buffer<float>(kernels::u(1)).span(first, n);
  if (out.empty() || a.empty() || b.empty()) return;
  for (std::uint32_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

void emptyKernel(const kernels::DispatchContext&, kernels::GroupId) {}

// Holds a single allocator and list, so only one submission can be in flight. value is the last
// fence value signalled.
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

  // The kernel's file text takes the place of shader bytecode. Callers register a kernel under
  // this name first.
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
  // Expects an open list with the work already recorded. When it returns, the device has passed
  // the new fence value, so the allocator may be reset and resources the list used may be
  // released.
  void run() {
    list->Close();
    ID3D12CommandList* lists[] = {list.Get()};
    queue->ExecuteCommandLists(1, lists);
    queue->Signal(fence.Get(), ++value);
    fence->SetEventOnCompletion(value, event);
    platform::waitForEvent(event, INFINITE);
  }
};

// gpu comes first because the buffers' initialisers call it, and members are initialised in
// declaration order. Each buffer holds 16,777,216 floats of 4 bytes, which is 64 MiB.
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
    // Root parameters 7, 8 and 12 reach the kernel as t5, t6 and u1. Resetting the list clears its
    // bindings, so each run sets them again.
    in.gpu.list->SetComputeRootShaderResourceView(7, in.a->GetGPUVirtualAddress());
    in.gpu.list->SetComputeRootShaderResourceView(8, in.b->GetGPUVirtualAddress());
    in.gpu.list->SetComputeRootUnorderedAccessView(12, in.out->GetGPUVirtualAddress());
    // This is 16,384 groups of 1,024 threads, or 2,048 of 8,192. The group size must divide
    // kElements, or the tail is never added, and must exceed 256, which would need 65,536 groups
    // where D3D12 allows 65,535 per dimension.
    in.gpu.list->Dispatch(static_cast<UINT>(kElements / perGroup), 1, 1);
    in.gpu.run();
  };
  addOnce();  // every page of the three buffers is touched before the timing
  for (auto _ : state) addOnce();
  // 12 bytes per element: two floats read and one written. The pool loop counts the same way, so
  // the two rates compare.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kElements * 12));
  if (in.gpu.device->GetDeviceRemovedReason() != S_OK) state.SkipWithError("the device was removed");
}

void BM_PoolLoopAddBuffers(benchmark::State& state) {
  const auto perGroup = static_cast<std::uint32_t>(state.range(0));
  Device gpu;
  // Host memory of the same size, touched before the timing (the device's buffers cannot be mapped).
  std::vector<float> a(kElements, 1.0f), b(kElements, 2.0f), out(kElements, 0.0f);
  for (auto _ : state) {
    // The callback gets a half-open range of group numbers. With perGroup = 1024, begin = 2 and
    // end = 4 add elements 2,048 to 4,095.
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

// --- Trilinear BC1 sampling -------------------------------------------------------------------------

constexpr std::uint32_t kSampleEdge = 1024, kSampleSlices = 16, kSampleMips = 11;
// One dispatch takes 2048 * 64 * 32 = 4,194,304 samples and writes 131,072 sums. The 11 levels
// above are the full chain from 1024 texels down to 1.
constexpr std::uint32_t kSampleGroups = 2048, kSampleThreads = 64, kSamplesPerThread = 32;
constexpr UINT kTextureTableParameter = 27;  // table B of the shared root signature: t0 space 1 at slot 36
constexpr UINT kTextureSlot = 36;

// Scatters consecutive inputs without shared state, so a thread can work out its own sample
// positions. Each step can be undone, so different inputs give different outputs; 0 gives 0.
std::uint32_t mix(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  return x ^ (x >> 16);
}
// Keeps the top 24 bits, which a float holds exactly, so the result runs from 0 to
// 16777215/16777216 and never reaches 1.
float unit(std::uint32_t x) { return static_cast<float>(mix(x) >> 8) * (1.0f / 16777216.0f); }

struct SampleViews {
  kernels::trace::TextureGroup group;
  kernels::trace::SamplerState sampler;
  explicit SampleViews(const kernels::DispatchContext& ctx)
      : group(ctx, 0), sampler(kernels::trace::SamplerState::of(ctx.staticSampler(0))) {}
};

// Each thread takes trilinear samples at hashed places, slices and footprints (levels 0 to 5) and
// writes their sum.
void sampleKernel(const kernels::DispatchContext& ctx, kernels::GroupId g) {
  const SampleViews& v = ctx.shared<SampleViews>();
  // The kernel is registered with one thread per group, and the loop below does the work of 64.
  // The group's share of the output therefore comes from kSampleThreads, not from ctx.threads().
  const auto out = ctx.buffer<float>(kernels::u(1)).span(std::uint64_t{g.x} * kSampleThreads, kSampleThreads);
  if (out.empty()) return;
  for (std::uint32_t i = 0; i < kSampleThreads; ++i) {
    float sum = 0;
    // Numbers the samples across the dispatch: group 1, index 2 starts at (64 + 2) * 32 = 2,112.
    // Each sample hashes the four inputs h * 4 to h * 4 + 3, which no other sample uses. The
    // largest is 16,777,215, so nothing wraps.
    const std::uint32_t seed = (g.x * kSampleThreads + i) * kSamplesPerThread;
    for (std::uint32_t k = 0; k < kSamplesPerThread; ++k) {
      const std::uint32_t h = seed + k;
      // The width runs from 1 to about 32 texels, spread evenly over levels rather than widths. A
      // hash of 0.5 gives 2^2.5, about 5.7 texels, which falls between levels 2 and 3.
      const float spread = std::exp2(5.0f * unit(h * 4 + 2)) / kSampleEdge;
      const kernels::trace::UvFootprint fp{spread, 0, 0, spread};
      const kernels::trace::Rgba c = v.group.sample(mix(h * 4 + 3) % kSampleSlices, unit(h * 4), unit(h * 4 + 1), fp, v.sampler);
      sum += c[0] + c[1] + c[2];
    }
    out[i] = sum;
  }
}

// A BC1 array of hashed blocks, every level of every slice copied in through an upload buffer, and a
// shader-resource view of it at t0 space 1.
struct SampleInputs {
  Device gpu;
  ComPtr<ID3D12DescriptorHeap> heap;
  ComPtr<ID3D12Resource> out = gpu.buffer(std::uint64_t{kSampleGroups} * kSampleThreads * sizeof(float));

  SampleInputs() {
    // Room for two tables of 64 descriptors, starting at slots 0 and 64, so two textures can have
    // views at once.
    D3D12_DESCRIPTOR_HEAP_DESC h{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 128, D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    gpu.device->CreateDescriptorHeap(&h, IID_PPV_ARGS(heap.GetAddressOf()));
  }
  static D3D12_RESOURCE_DESC desc() {
    return d3d12::texture2DDesc(DXGI_FORMAT_BC1_UNORM, kSampleEdge, kSampleEdge, kSampleSlices, kSampleMips);
  }
  // Fills every subresource (the texture is in the copy-destination state) and makes the view.
  void fill(ID3D12Resource* texture) {
    const D3D12_RESOURCE_DESC d = desc();
    const UINT count = kSampleSlices * kSampleMips;
    std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> fps(count);
    std::vector<UINT> rows(count);
    std::vector<UINT64> rowBytes(count);
    UINT64 total = 0;
    gpu.device->GetCopyableFootprints(&d, 0, count, 0, fps.data(), rows.data(), rowBytes.data(), &total);
    const D3D12_HEAP_PROPERTIES heapProps = d3d12::heapProperties(D3D12_HEAP_TYPE_UPLOAD);
    const D3D12_RESOURCE_DESC bd = d3d12::bufferDesc(total);
    ComPtr<ID3D12Resource> upload;
    gpu.device->CreateCommittedResource(&heapProps, D3D12_HEAP_FLAG_NONE, &bd, D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                        IID_PPV_ARGS(upload.GetAddressOf()));
    void* mapped = nullptr;
    upload->Map(0, nullptr, &mapped);
    auto* bytes = static_cast<std::uint32_t*>(mapped);
    // A BC1 block may hold any 8 bytes, so hashed words decode as texels. They depend only on
    // position, so the committed and reserved textures get the same contents.
    for (UINT64 i = 0; i < total / 4; ++i) bytes[i] = mix(static_cast<std::uint32_t>(i));
    upload->Unmap(0, nullptr);
    gpu.allocator->Reset();
    gpu.list->Reset(gpu.allocator.Get(), nullptr);
    d3d12::copyFootprintsToTexture(gpu.list.Get(), texture, upload.Get(), fps.data(), count);
    D3D12_RESOURCE_BARRIER b{};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    // The texture leaves the copy-destination state here, so fill works once per texture.
    b.Transition = {texture, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, D3D12_RESOURCE_STATE_COPY_DEST,
                    D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE};
    gpu.list->ResourceBarrier(1, &b);
    // The wait must come before fill returns, because that releases the upload buffer the copy
    // reads.
    gpu.run();
  }
  void view(ID3D12Resource* texture, UINT slot) {
    D3D12_SHADER_RESOURCE_VIEW_DESC v{};
    v.Format = DXGI_FORMAT_BC1_UNORM;
    v.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DARRAY;
    v.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    v.Texture2DArray = {0, kSampleMips, 0, kSampleSlices, 0, 0.0f};
    // Descriptors are placed 64 bytes apart, so slot 100 is 6,400 bytes past the start. sample
    // uses the same stride.
    const D3D12_CPU_DESCRIPTOR_HANDLE at{heap->GetCPUDescriptorHandleForHeapStart().ptr + SIZE_T{slot} * 64};
    gpu.device->CreateShaderResourceView(texture, &v, at);
  }
  // One dispatch of the sampling kernel with table B at slot tableStart (t0 space 1 at tableStart + 36).
  void sample(ID3D12PipelineState* p, UINT tableStart) {
    gpu.allocator->Reset();
    gpu.list->Reset(gpu.allocator.Get(), p);
    gpu.list->SetComputeRootSignature(gpu.rootSignature.Get());
    ID3D12DescriptorHeap* heaps[] = {heap.Get()};
    gpu.list->SetDescriptorHeaps(1, heaps);
    // Only the table start selects the texture: 0 reaches the view in slot 36, and 64 the one in
    // slot 100.
    gpu.list->SetComputeRootDescriptorTable(kTextureTableParameter,
                                            {heap->GetGPUDescriptorHandleForHeapStart().ptr + UINT64{tableStart} * 64});
    gpu.list->SetComputeRootUnorderedAccessView(12, out->GetGPUVirtualAddress());
    gpu.list->Dispatch(kSampleGroups, 1, 1);
    gpu.run();
  }
};

// Trilinear BC1 samples of a committed array.
void BM_TrilinearBc1(benchmark::State& state) {
  kernels::registerKernel({"bench-sample-bc1", sampleKernel, {1, 1, 1}, kernels::kBaseOnly});
  SampleInputs in;
  const D3D12_HEAP_PROPERTIES heapProps = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
  const D3D12_RESOURCE_DESC d = SampleInputs::desc();
  ComPtr<ID3D12Resource> committed;
  in.gpu.device->CreateCommittedResource(&heapProps, D3D12_HEAP_FLAG_NONE, &d, D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                         IID_PPV_ARGS(committed.GetAddressOf()));
  in.fill(committed.Get());
  in.view(committed.Get(), kTextureSlot);
  const ComPtr<ID3D12PipelineState> p = in.gpu.pipeline("bench-sample-bc1");
  in.sample(p.Get(), 0);
  for (auto _ : state) in.sample(p.Get(), 0);
  state.counters["samples/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kSampleGroups * kSampleThreads * kSamplesPerThread, benchmark::Counter::kIsRate);
  if (in.gpu.device->GetDeviceRemovedReason() != S_OK) state.SkipWithError("the device was removed");
}

// Trilinear BC1 samples of a reserved array whose tiles are all mapped into one heap, against the same
// samples of the committed array.
void BM_TrilinearBc1ReservedAgainstCommitted(benchmark::State& state) {
  kernels::registerKernel({"bench-sample-bc1", sampleKernel, {1, 1, 1}, kernels::kBaseOnly});
  SampleInputs in;
  const D3D12_HEAP_PROPERTIES heapProps = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
  const D3D12_RESOURCE_DESC d = SampleInputs::desc();
  ComPtr<ID3D12Resource> committed, tiled;
  in.gpu.device->CreateCommittedResource(&heapProps, D3D12_HEAP_FLAG_NONE, &d, D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                         IID_PPV_ARGS(committed.GetAddressOf()));
  D3D12_RESOURCE_DESC reservedDesc = d;
  reservedDesc.Layout = D3D12_TEXTURE_LAYOUT_64KB_UNDEFINED_SWIZZLE;
  in.gpu.device->CreateReservedResource(&reservedDesc, D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                        IID_PPV_ARGS(tiled.GetAddressOf()));
  UINT tiles = 0;
  in.gpu.device->GetResourceTiling(tiled.Get(), &tiles, nullptr, nullptr, nullptr, 0, nullptr);
  // One heap tile for each tile of the texture, so the whole array is backed. The heap must stay
  // alive while the texture is in use.
  const D3D12_HEAP_DESC hd{UINT64{tiles} * D3D12_TILED_RESOURCE_TILE_SIZE_IN_BYTES, heapProps, 0,
                           D3D12_HEAP_FLAG_ALLOW_ONLY_NON_RT_DS_TEXTURES};
  ComPtr<ID3D12Heap> heap;
  in.gpu.device->CreateHeap(&hd, IID_PPV_ARGS(heap.GetAddressOf()));
  const D3D12_TILED_RESOURCE_COORDINATE start{0, 0, 0, 0};
  const D3D12_TILE_REGION_SIZE all{tiles, FALSE, 0, 0, 0};
  const UINT heapStart = 0;
  // One region covers the resource from its first tile and one range covers the heap from tile 0,
  // so tile i lands on heap tile i. This goes on the same queue as fill's copies and ahead of
  // them, so they find the memory mapped.
  in.gpu.queue->UpdateTileMappings(tiled.Get(), 1, &start, &all, heap.Get(), 1, nullptr, &heapStart, &tiles,
                                   D3D12_TILE_MAPPING_FLAG_NONE);
  in.fill(committed.Get());
  in.fill(tiled.Get());
  in.view(committed.Get(), kTextureSlot);
  in.view(tiled.Get(), 64 + kTextureSlot);
  const ComPtr<ID3D12PipelineState> p = in.gpu.pipeline("bench-sample-bc1");
  in.sample(p.Get(), 0);
  in.sample(p.Get(), 64);
  const double samples = double{kSampleGroups} * kSampleThreads * kSamplesPerThread;
  bench::paired(
      state, "committed ms", [&] { in.sample(p.Get(), 0); }, "reserved ms", [&] { in.sample(p.Get(), 64); },
      "reserved/committed time");
  // paired gives reserved time over committed time, and the rate ratio is its inverse: a time
  // ratio of 1.25 means 0.8 of the rate.
  state.counters["reserved/committed"] = 1.0 / state.counters["reserved/committed time"];
  state.counters["committed samples/s"] = samples / (state.counters["committed ms"] / 1000.0);
  if (in.gpu.device->GetDeviceRemovedReason() != S_OK) state.SkipWithError("the device was removed");
}

// Wall time is used because the calling thread mostly waits while the device's threads work. The
// arguments match the pool loop's, so the rows pair up.
BENCHMARK(BM_DispatchAddBuffers)->Arg(1024)->Arg(8192)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoolLoopAddBuffers)->Arg(1024)->Arg(8192)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyDispatchRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrilinearBc1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrilinearBc1ReservedAgainstCommitted)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
