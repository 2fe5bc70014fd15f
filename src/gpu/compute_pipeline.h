#pragma once

// The one compute root signature of the path-tracing and image kernels, and the function that turns a
// kernel file into a compute pipeline.

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "platform/d3d12/d3d12.h"

namespace gpu {

// The serialised shared root signature for the descriptor base B. The same B always gives the same bytes.
ComPtr<ID3DBlob> buildRootSignature(std::int32_t descriptorBase);

// The registry's root signature when the device and the bytes are the registry's, else a new one.
ComPtr<ID3D12RootSignature> sharedRootSignature(ID3D12Device* device, std::int32_t descriptorBase);

// Reads the kernel file and creates its pipeline. Throws "Cannot open compute shader <path>",
// "Compute shader is empty: <path>", or the device's refusal for the step "Compute pipeline".
ComPtr<ID3D12PipelineState> compileComputePipeline(ID3D12Device* device, ID3D12RootSignature* rootSignature,
                                                   const std::filesystem::path& kernelPath);

// Pipelines being created on a device right now, process-wide.
extern std::atomic<std::int32_t> compilesInFlight;

}  // namespace gpu
