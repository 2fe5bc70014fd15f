/*
 * Wraps the Direct3D 12 calls for a root signature, a writable texture and a state transition,
 * keeping nothing between calls.
 */
#include "denoise/denoiser_resources.h"

#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "platform/d3d12/d3d12_helpers.h"

namespace denoiser_resources {

ComPtr<ID3D12RootSignature> makeRootSignature(ID3D12Device* device, D3D12_ROOT_PARAMETER* parameters, std::uint32_t count,
                                              const char* serializeStep, const char* createStep) {
  // The caller's array is changed in place, so a visibility set there earlier is overwritten;
  // compute has no narrower visibility value of its own.
  for (std::uint32_t i = 0; i < count; ++i) parameters[i].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  D3D12_ROOT_SIGNATURE_DESC desc{};
  desc.NumParameters = count;
  desc.pParameters = parameters;
  desc.NumStaticSamplers = 0;
  desc.pStaticSamplers = nullptr;
  desc.Flags = D3D12_ROOT_SIGNATURE_FLAG_NONE;
  ComPtr<ID3DBlob> blob, error;
  // Serializing and creating are checked apart, each with its own step name, so a failure tells a
  // bad description from a device error.
  throwIfFailed(D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, blob.GetAddressOf(), error.GetAddressOf()),
                serializeStep);
  ComPtr<ID3D12RootSignature> root;
  throwIfFailed(device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(), IID_PPV_ARGS(root.GetAddressOf())),
                createStep);
  return root;
}

ComPtr<ID3D12Resource> makeUavTexture(ID3D12Device* device, DXGI_FORMAT format, std::uint32_t width, std::uint32_t height,
                                      const char* name, const char* step) {
  const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
  const D3D12_RESOURCE_DESC desc =
      d3d12::texture2DDesc(format, width, height, 1, 1, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  ComPtr<ID3D12Resource> texture;
  // The texture starts in the unordered-access state, so its first transition must name that as
  // the state before. No clear value is passed, since one is valid only for render targets and
  // depth buffers.
  throwIfFailed(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                                                nullptr, IID_PPV_ARGS(texture.GetAddressOf())),
                step);
  gpu::setObjectName(texture.Get(), name);
  return texture;
}

// Only fills the record: it holds no reference to the resource, and the caller must still put the
// barrier on a command list.
D3D12_RESOURCE_BARRIER transition(ID3D12Resource* resource, D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after) {
  D3D12_RESOURCE_BARRIER b{};
  b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  b.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
  b.Transition = {resource, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, before, after};
  return b;
}

}  // namespace denoiser_resources
