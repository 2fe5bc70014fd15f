#pragma once

// Helpers of the compute tests: the shared root signature on a test device, pipelines of kernels
// registered by the test, buffers with data, readback.

#include <cstring>
#include <string>
#include <vector>

#include "gpu/compute_pipeline.h"
#include "gpu_test_support.h"
#include "kernels/dispatch_context.h"
#include "kernels/kernel_registry.h"

namespace gpu_test {

struct ComputeGpu : Gpu {
  ComPtr<ID3D12RootSignature> rootSignature;
  ComPtr<ID3D12DescriptorHeap> heap;

  explicit ComputeGpu(UINT heapSlots = 16528) {
    rootSignature = gpu::sharedRootSignature(device.Get(), 16);
    D3D12_DESCRIPTOR_HEAP_DESC h{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, heapSlots, D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    EXPECT_EQ(device->CreateDescriptorHeap(&h, IID_PPV_ARGS(heap.GetAddressOf())), S_OK);
  }

  // A pipeline of a kernel by entry name, with variant words.
  ComPtr<ID3D12PipelineState> pipeline(const std::string& entry, const std::vector<std::string>& variants = {}) {
    const std::string text = kernels::kernelFileText(entry, variants);
    D3D12_COMPUTE_PIPELINE_STATE_DESC d{};
    d.pRootSignature = rootSignature.Get();
    d.CS = {text.data(), text.size()};
    ComPtr<ID3D12PipelineState> p;
    EXPECT_EQ(device->CreateComputePipelineState(&d, IID_PPV_ARGS(p.GetAddressOf())), S_OK) << entry;
    return p;
  }

  // An upload-heap buffer holding the bytes (shaders may read it in place).
  ComPtr<ID3D12Resource> upload(const void* data, std::size_t bytes) {
    ComPtr<ID3D12Resource> r = buffer(bytes, D3D12_HEAP_TYPE_UPLOAD);
    void* p = nullptr;
    EXPECT_EQ(r->Map(0, nullptr, &p), S_OK);
    std::memcpy(p, data, bytes);
    r->Unmap(0, nullptr);
    return r;
  }

  // Fills subresource 0 of a 2-D texture with tightly packed rows of texels (submits the list).
  void uploadTexture(ID3D12Resource* target, const void* texels, std::uint32_t texelBytes) {
    const D3D12_RESOURCE_DESC desc = target->GetDesc();
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT fp{};
    UINT64 total = 0;
    device->GetCopyableFootprints(&desc, 0, 1, 0, &fp, nullptr, nullptr, &total);
    std::vector<std::uint8_t> bytes(total);
    for (UINT y = 0; y < desc.Height; ++y)
      std::memcpy(bytes.data() + fp.Offset + y * fp.Footprint.RowPitch, static_cast<const std::uint8_t*>(texels) + y * desc.Width * texelBytes,
                  desc.Width * texelBytes);
    ComPtr<ID3D12Resource> staging = upload(bytes.data(), bytes.size());
    d3d12::copyFootprintsToTexture(list.Get(), target, staging.Get(), &fp, 1);
    submitAndWait();
  }

  // A default-heap buffer that shaders may write, zero-filled.
  ComPtr<ID3D12Resource> writable(std::size_t bytes) {
    return resource(bufferDesc(bytes, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS), D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  }

  D3D12_CPU_DESCRIPTOR_HANDLE cpuSlot(UINT index) {
    return {heap->GetCPUDescriptorHandleForHeapStart().ptr + SIZE_T{index} * device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV)};
  }

  // Records the shared root signature, the heap and the pipeline.
  void bind(ID3D12PipelineState* p) {
    list->SetComputeRootSignature(rootSignature.Get());
    ID3D12DescriptorHeap* heaps[] = {heap.Get()};
    list->SetDescriptorHeaps(1, heaps);
    list->SetPipelineState(p);
  }

  // The rows of subresource 0 of a 2-D texture (texel bytes x width each), copied out through a readback
  // buffer (submits the list).
  std::vector<std::uint8_t> readTexture(ID3D12Resource* texture, UINT texelBytes) {
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT fp{};
    UINT64 total = 0;
    const D3D12_RESOURCE_DESC desc = texture->GetDesc();
    device->GetCopyableFootprints(&desc, 0, 1, 0, &fp, nullptr, nullptr, &total);
    ComPtr<ID3D12Resource> back = buffer(total, D3D12_HEAP_TYPE_READBACK);
    D3D12_TEXTURE_COPY_LOCATION to{back.Get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
    to.PlacedFootprint = fp;
    D3D12_TEXTURE_COPY_LOCATION from{texture, D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
    list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
    submitAndWait();
    const std::size_t rowBytes = std::size_t{fp.Footprint.Width} * texelBytes;
    std::vector<std::uint8_t> out(rowBytes * fp.Footprint.Height);
    void* mapped = nullptr;
    EXPECT_EQ(back->Map(0, nullptr, &mapped), S_OK);
    for (UINT y = 0; mapped && y < fp.Footprint.Height; ++y) {
      std::memcpy(out.data() + y * rowBytes, static_cast<const std::uint8_t*>(mapped) + fp.Offset + std::size_t{y} * fp.Footprint.RowPitch,
                  rowBytes);
    }
    back->Unmap(0, nullptr);
    return out;
  }

  // The first bytes of a buffer, copied out through a readback buffer (submits the list).
  template <typename T>
  std::vector<T> read(ID3D12Resource* r, std::size_t count) {
    ComPtr<ID3D12Resource> back = buffer(count * sizeof(T), D3D12_HEAP_TYPE_READBACK);
    list->CopyBufferRegion(back.Get(), 0, r, 0, count * sizeof(T));
    submitAndWait();
    std::vector<T> out(count);
    void* p = nullptr;
    EXPECT_EQ(back->Map(0, nullptr, &p), S_OK);
    if (p) std::memcpy(out.data(), p, count * sizeof(T));
    back->Unmap(0, nullptr);
    return out;
  }
};

// A structured buffer view of elements of the given stride.
inline D3D12_SHADER_RESOURCE_VIEW_DESC structuredSrv(UINT elements, UINT stride, UINT64 first = 0) {
  D3D12_SHADER_RESOURCE_VIEW_DESC d{};
  d.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
  d.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  d.Buffer = {first, elements, stride, D3D12_BUFFER_SRV_FLAG_NONE};
  return d;
}

inline D3D12_UNORDERED_ACCESS_VIEW_DESC structuredUav(UINT elements, UINT stride, UINT64 first = 0) {
  D3D12_UNORDERED_ACCESS_VIEW_DESC d{};
  d.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
  d.Buffer = {first, elements, stride, 0, D3D12_BUFFER_UAV_FLAG_NONE};
  return d;
}

}  // namespace gpu_test
