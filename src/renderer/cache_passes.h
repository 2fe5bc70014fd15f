#pragma once

// What the light-cache and NEE-visibility passes share: a root signature of twelve root constants (b0)
// and one root unordered-access view (u0), and pipelines made straight from a kernel file's bytes; and
// what the light cache, the NEE visibility cache and the caustics take from the renderer for one call.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/d3d12/d3d12.h"

namespace cache_passes {

// The renderer's side of one call of a pass part: its device, its command list, its kernel folder,
// its buffers and the descriptors of the trace's table.
struct PassHost {
  ID3D12Device* device = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;
  std::filesystem::path kernelFolder;
  // A committed buffer, tagged for VRAM accounting and named as the renderer's own.
  std::function<void(ComPtr<ID3D12Resource>&, std::uint64_t, D3D12_HEAP_TYPE, D3D12_RESOURCE_STATES, bool,
                     const char*)>
      createBuffer;
  // The CPU handle of a descriptor of the trace's table (its base added).
  std::function<D3D12_CPU_DESCRIPTOR_HANDLE(std::uint32_t)> traceSlot;
  // Copies bytes into an upload-heap buffer (throws when the buffer is narrower).
  void (*upload)(ID3D12Resource*, const void*, std::uint64_t) = nullptr;
};

// A decimal number from the variable, clamped: unset keeps the default, a value that is not a number
// reads as 0.
float decimalSetting(std::string_view name, float defaultValue, float lo, float hi);
// The same for a decimal integer.
std::int32_t integerSetting(std::string_view name, std::int32_t defaultValue, std::int64_t lo, std::int64_t hi);

// Serialises (failure label serialiseLabel) and creates (createLabel) the root signature.
ComPtr<ID3D12RootSignature> makeRootSignature(ID3D12Device* device, const char* serialiseLabel, const char* createLabel);

// The whole file as the pipeline's code, nothing else set; failures raise under label.
ComPtr<ID3D12PipelineState> makePipeline(ID3D12Device* device, ID3D12RootSignature* root,
                                         const std::filesystem::path& file, const char* label);

// The root signature and the begin and resolve pipelines of a cache.
struct PassPipelines {
  ComPtr<ID3D12RootSignature> root;
  ComPtr<ID3D12PipelineState> begin, resolve;
};
// Makes them from "<name>-begin.dxil" and "<name>-resolve.dxil" of the folder, under the labels
// "<label> root signature", "<label> root" and "<label> pipeline"; false, with nothing made, when a
// file is missing.
bool makePassPipelines(PassPipelines& out, ID3D12Device* device, const std::filesystem::path& folder,
                       const std::string& name, const std::string& label);

// A raw unordered-access view of the whole buffer (size / 4 words) at the CPU descriptor.
void writeRawView(ID3D12Device* device, ID3D12Resource* buffer, D3D12_CPU_DESCRIPTOR_HANDLE slot);

}  // namespace cache_passes
