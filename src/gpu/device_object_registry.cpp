/*
 * Keeps one process-wide list of parked queue pairs behind a mutex, and tells whether a queue was
 * made on a given device.
 */
#include "gpu/device_object_registry.h"

DeviceObjectRegistry& DeviceObjectRegistry::instance() {
  static DeviceObjectRegistry registry;
  return registry;
}

void DeviceObjectRegistry::clear() {
  // Takes the pairs out under the lock, so their release runs after the mutex is free.
  std::vector<ParkedQueuePair> dropped;
  {
    std::lock_guard lock(mutex);
    dropped.swap(parkedQueues);
  }
}

std::size_t DeviceObjectRegistry::parkedCount() {
  std::lock_guard lock(mutex);
  return parkedQueues.size();
}

bool queueBelongsToDevice(ID3D12CommandQueue* queue, ID3D12Device* device) {
  if (!queue || !device) return false;
  ComPtr<ID3D12Device> owner;
  if (FAILED(queue->GetDevice(IID_PPV_ARGS(owner.GetAddressOf()))) || !owner) return false;
  ComPtr<ID3D12Device> self;
  if (FAILED(device->QueryInterface(IID_PPV_ARGS(self.GetAddressOf()))) || !self) return false;
  return owner.Get() == self.Get();
}
