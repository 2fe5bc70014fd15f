#pragma once

// Reading back what a descriptor slot of the CPU device holds, for tests of the code that writes views.

#include "platform/d3d12/d3d12.h"

namespace platform::cpu_device {

struct ShaderResourceViewRecord {
  ID3D12Resource* resource = nullptr;  // null for a null view
  D3D12_SHADER_RESOURCE_VIEW_DESC view{};
};

// The shader-resource view at a CPU descriptor handle of a heap of this device; false when the slot
// holds no shader-resource view (or the handle names no slot).
bool readShaderResourceView(ID3D12Device* device, D3D12_CPU_DESCRIPTOR_HANDLE handle, ShaderResourceViewRecord& out);

struct UnorderedAccessViewRecord {
  ID3D12Resource* resource = nullptr;  // null for a null view
  D3D12_UNORDERED_ACCESS_VIEW_DESC view{};
};

// The same for an unordered-access view.
bool readUnorderedAccessView(ID3D12Device* device, D3D12_CPU_DESCRIPTOR_HANDLE handle, UnorderedAccessViewRecord& out);

}  // namespace platform::cpu_device
