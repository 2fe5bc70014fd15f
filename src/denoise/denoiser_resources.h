#pragma once

// Small Direct3D pieces the frame's denoiser and upscaler passes share: a compute root signature of
// their own, a texture they write, a transition barrier.

#include <cstdint>

#include "platform/d3d12/com.h"
#include "platform/d3d12/d3d12.h"

namespace denoiser_resources {

// The version 1.0 root signature of the parameters (all visible to every stage, no samplers, no
// flags); throws serializeStep or createStep with the result.
ComPtr<ID3D12RootSignature> makeRootSignature(ID3D12Device* device, D3D12_ROOT_PARAMETER* parameters, std::uint32_t count,
                                              const char* serializeStep, const char* createStep);
// A committed 2-D texture on the default heap, one mip, unordered access, in that state, with the
// debug name; throws step with the result.
ComPtr<ID3D12Resource> makeUavTexture(ID3D12Device* device, DXGI_FORMAT format, std::uint32_t width, std::uint32_t height,
                                      const char* name, const char* step);
D3D12_RESOURCE_BARRIER transition(ID3D12Resource* resource, D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after);

}  // namespace denoiser_resources
