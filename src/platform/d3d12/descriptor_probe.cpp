#include "platform/d3d12/descriptor_probe.h"

#include "platform/d3d12/cpu_device.h"

namespace platform::cpu_device {

bool readShaderResourceView(ID3D12Device* device, D3D12_CPU_DESCRIPTOR_HANDLE handle, ShaderResourceViewRecord& out) {
  CpuDevice* cpu = cpuObject<CpuDevice>(device);
  if (!cpu) return false;
  const Descriptor* slot = cpu->descriptorAt(handle);
  if (!slot || slot->kind != DescriptorKind::srv) return false;
  out.resource = slot->resource;
  out.view = slot->srv;
  return true;
}

}  // namespace platform::cpu_device
