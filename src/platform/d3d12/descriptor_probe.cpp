/*
 * Copies the view stored in a descriptor slot into a plain record. Both readers go through slotOf,
 * which turns the handle into a slot and checks its kind, so a slot written as another kind of
 * view reads as absent.
 */
#include "platform/d3d12/descriptor_probe.h"

#include "platform/d3d12/cpu_device.h"

namespace platform::cpu_device {

namespace {
namespace descriptor_probe_local {

// The slot at the handle when it holds a view of the kind, else null.
const Descriptor* slotOf(ID3D12Device* device, D3D12_CPU_DESCRIPTOR_HANDLE handle, DescriptorKind kind) {
  CpuDevice* cpu = cpuObject<CpuDevice>(device);
  const Descriptor* slot = cpu ? cpu->descriptorAt(handle) : nullptr;
  return slot && slot->kind == kind ? slot : nullptr;
}

}  // namespace descriptor_probe_local
}  // namespace

bool readShaderResourceView(ID3D12Device* device, D3D12_CPU_DESCRIPTOR_HANDLE handle, ShaderResourceViewRecord& out) {
  const Descriptor* slot = descriptor_probe_local::slotOf(device, handle, DescriptorKind::srv);
  // The record stays untouched on failure, so a caller must look at the result before using it.
  if (!slot) return false;
  out.resource = slot->resource;
  out.view = slot->srv;
  return true;
}

bool readUnorderedAccessView(ID3D12Device* device, D3D12_CPU_DESCRIPTOR_HANDLE handle, UnorderedAccessViewRecord& out) {
  const Descriptor* slot = descriptor_probe_local::slotOf(device, handle, DescriptorKind::uav);
  if (!slot) return false;
  out.resource = slot->resource;
  out.view = slot->uav;
  return true;
}

}  // namespace platform::cpu_device
