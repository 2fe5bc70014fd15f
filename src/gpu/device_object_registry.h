#pragma once

// The process-wide registry of device objects that outlive a renderer: the parked command-queue pairs
// (renderer queue, present queue) that the next renderer on the same device takes over. The device-loss
// recovery empties it.

#include <mutex>
#include <vector>

#include "platform/d3d12/d3d12.h"

struct ParkedQueuePair {
  ComPtr<ID3D12CommandQueue> rendererQueue;
  ComPtr<ID3D12CommandQueue> presentQueue;
};

class DeviceObjectRegistry {
 public:
  // Made on first use.
  static DeviceObjectRegistry& instance();

  // At most this many pairs are parked.
  static constexpr std::size_t kMaxParkedQueues = 4;

  // Guards parkedQueues.
  std::mutex mutex;
  std::vector<ParkedQueuePair> parkedQueues;  // oldest first

  // Releases every parked pair.
  void clear();
  // The number of parked pairs.
  std::size_t parkedCount();
};

// True when the queue was made on this device (a missing queue or device never belongs).
bool queueBelongsToDevice(ID3D12CommandQueue* queue, ID3D12Device* device);
