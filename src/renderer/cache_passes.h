#pragma once

// What the light-cache and NEE-visibility passes share: a root signature of twelve root constants (b0)
// and one root unordered-access view (u0), and pipelines made straight from a kernel file's bytes.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/d3d12/d3d12.h"

namespace cache_passes {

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

// A raw unordered-access view of the whole buffer (size / 4 words) at the CPU descriptor.
void writeRawView(ID3D12Device* device, ID3D12Resource* buffer, D3D12_CPU_DESCRIPTOR_HANDLE slot);

}  // namespace cache_passes
