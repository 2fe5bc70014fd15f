/*
 * Reads numeric settings from the environment and builds the Direct3D 12 objects for a cache's
 * begin and resolve compute passes. makePassPipelines leads the building: it checks that both
 * kernel files are present, then makes one root signature and hands it to makePipeline for each
 * pass. writeRawView separately exposes a buffer to shaders through a descriptor. The functions
 * keep no state between calls, and failed Direct3D calls are raised under the caller's labels.
 */
#include "renderer/cache_passes.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "gpu/failure.h"
#include "gpu/kernel_sets.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/text.h"

namespace cache_passes {

float decimalSetting(std::string_view name, float defaultValue, float lo, float hi) {
  const std::optional<std::string> text = platform::environmentValue(name);
  if (!text) return defaultValue;
  const platform::DoubleParse parsed = platform::parseDoublePrefix(*text);
  // Text that is no number becomes 0 and is then clamped, so with a range of 0.5 to 2 it gives
  // 0.5, not the default. NaN is caught here because std::clamp would let it through. The default
  // itself is returned unclamped.
  const double v = parsed.status == platform::ParseStatus::invalid || std::isnan(parsed.value) ? 0.0 : parsed.value;
  return static_cast<float>(std::clamp(v, static_cast<double>(lo), static_cast<double>(hi)));
}

std::int32_t integerSetting(std::string_view name, std::int32_t defaultValue, std::int64_t lo, std::int64_t hi) {
  const std::optional<std::string> text = platform::environmentValue(name);
  if (!text) return defaultValue;
  const platform::IntParse parsed = platform::parseIntPrefix(*text);
  // Clamping happens in 64 bits before the cast, so lo and hi must themselves fit in 32 bits.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(parsed.status == platform::ParseStatus::invalid ? 0 : parsed.value, lo, hi));
}

ComPtr<ID3D12RootSignature> makeRootSignature(ID3D12Device* device, const char* serialiseLabel, const char* createLabel) {
  D3D12_ROOT_PARAMETER parameters[2]{};
  parameters[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  parameters[0].Constants = {0, 0, 12};
  parameters[0].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  // A root view takes a buffer's GPU address directly, so these passes need no descriptor table
  // for it. The signature uses 14 of the 64 root words: 12 constants and 2 for the address.
  parameters[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_UAV;
  parameters[1].Descriptor = {0, 0};
  parameters[1].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  const D3D12_ROOT_SIGNATURE_DESC desc{2, parameters, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
  ComPtr<ID3DBlob> blob, error;
  throwIfFailed(D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, blob.GetAddressOf(),
                                                 error.GetAddressOf()),
                     serialiseLabel);
  ComPtr<ID3D12RootSignature> root;
  throwIfFailed(device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                                 IID_PPV_ARGS(root.GetAddressOf())),
                     createLabel);
  return root;
}

ComPtr<ID3D12PipelineState> makePipeline(ID3D12Device* device, ID3D12RootSignature* root,
                                         const std::filesystem::path& file, const char* label) {
  const std::string bytes = platform::readFile(file);
  D3D12_COMPUTE_PIPELINE_STATE_DESC desc{};
  desc.pRootSignature = root;
  // The description only points into bytes, which must therefore outlive the create call.
  desc.CS = {bytes.data(), bytes.size()};
  ComPtr<ID3D12PipelineState> pipeline;
  throwIfFailed(device->CreateComputePipelineState(&desc, IID_PPV_ARGS(pipeline.GetAddressOf())), label);
  return pipeline;
}

bool makePassPipelines(PassPipelines& out, ID3D12Device* device, const std::filesystem::path& folder,
                       const std::string& name, const std::string& label) {
  const std::filesystem::path begin = folder / (name + "-begin.dxil"), resolve = folder / (name + "-resolve.dxil");
  // Both files are checked before anything is assigned, so a false answer leaves out untouched.
  if (!gpu::isKernelFilePresent(begin) || !gpu::isKernelFilePresent(resolve)) return false;
  out.root = makeRootSignature(device, (label + " root signature").c_str(), (label + " root").c_str());
  const std::string pipelineLabel = label + " pipeline";
  out.begin = makePipeline(device, out.root.Get(), begin, pipelineLabel.c_str());
  // Both pipelines are made with the same root signature, so one set of root bindings fits both.
  out.resolve = makePipeline(device, out.root.Get(), resolve, pipelineLabel.c_str());
  return true;
}

void writeRawView(ID3D12Device* device, ID3D12Resource* buffer, D3D12_CPU_DESCRIPTOR_HANDLE slot) {
  D3D12_UNORDERED_ACCESS_VIEW_DESC view{};
  // A raw view requires the typeless 32-bit format together with the RAW flag, and it counts
  // elements in 4-byte words: a 4096-byte buffer gives 1024. The buffer must have been created
  // with unordered access allowed.
  view.Format = DXGI_FORMAT_R32_TYPELESS;
  view.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
  view.Buffer = {0, static_cast<UINT>(buffer->GetDesc().Width / 4), 0, 0, D3D12_BUFFER_UAV_FLAG_RAW};
  device->CreateUnorderedAccessView(buffer, nullptr, &view, slot);
}

}  // namespace cache_passes
