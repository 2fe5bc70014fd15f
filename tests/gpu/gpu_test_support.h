#pragma once

// Helpers of the GPU tests: captured log lines, a device with a queue, buffers, and a test clock that
// acts after a given number of wait slices.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/d3d12/cpu_device_test.h"
#include "platform/d3d12/d3d12.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/log_line.h"
#include "renderer/renderer.h"
#include "support/cpu_renderer.h"

namespace gpu_test {

// Collects log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    platform::setLogSinkForTesting([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { platform::setLogSinkForTesting({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines that start with the prefix.
  std::vector<std::string> starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A manual clock that counts the wait slices that pass on it and can act after a given one.
class SliceClock : public platform::ManualClock {
 public:
  SliceClock() { platform::setClockForTesting(this); }
  ~SliceClock() override { platform::setClockForTesting(nullptr); }
  void passTime(std::chrono::nanoseconds duration) override {
    advance(duration);
    ++slices;
    if (onSlice) onSlice(slices);
  }
  int slices = 0;
  std::function<void(int)> onSlice;
};

using d3d12::bufferDesc;
using d3d12::heapProperties;

inline D3D12_RESOURCE_DESC textureDesc(UINT64 width, UINT height, DXGI_FORMAT format, std::uint16_t arraySize = 1,
                                       std::uint16_t mips = 1) {
  return d3d12::texture2DDesc(format, width, height, arraySize, mips);
}

inline D3D12_HEAP_PROPERTIES heapOf(D3D12_HEAP_TYPE type) { return heapProperties(type); }

inline D3D12_RESOURCE_STATES defaultStateOf(D3D12_HEAP_TYPE type) {
  return type == D3D12_HEAP_TYPE_UPLOAD     ? D3D12_RESOURCE_STATE_GENERIC_READ
         : type == D3D12_HEAP_TYPE_READBACK ? D3D12_RESOURCE_STATE_COPY_DEST
                                            : D3D12_RESOURCE_STATE_COMMON;
}

// An object that counts the instances of it that went away.
struct ReleaseWatch final : IUnknown {
  std::atomic<int>* released;
  std::atomic<std::uint32_t> refs{1};
  explicit ReleaseWatch(std::atomic<int>* counter) : released(counter) {}
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override {
    const std::uint32_t left = --refs;
    if (left == 0) {
      ++*released;
      delete this;
    }
    return left;
  }
};

inline ComPtr<IUnknown> releaseWatch(std::atomic<int>* counter) {
  ComPtr<IUnknown> p;
  p.Attach(new ReleaseWatch(counter));
  return p;
}

// A device with one direct queue, an allocator, a list (open) and a fence.
struct Gpu {
  ComPtr<ID3D12Device> device;
  ComPtr<ID3D12CommandQueue> queue;
  ComPtr<ID3D12CommandAllocator> allocator;
  ComPtr<ID3D12GraphicsCommandList> list;
  ComPtr<ID3D12Fence> fence;
  UINT64 fenceValue = 0;

  Gpu() {
    EXPECT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(device.ReleaseAndGetAddressOf())), S_OK);
    D3D12_COMMAND_QUEUE_DESC q{};
    q.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
    EXPECT_EQ(device->CreateCommandQueue(&q, IID_PPV_ARGS(queue.ReleaseAndGetAddressOf())), S_OK);
    EXPECT_EQ(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(allocator.ReleaseAndGetAddressOf())), S_OK);
    EXPECT_EQ(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.Get(), nullptr,
                                        IID_PPV_ARGS(list.ReleaseAndGetAddressOf())),
              S_OK);
    EXPECT_EQ(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(fence.ReleaseAndGetAddressOf())), S_OK);
  }

  ComPtr<ID3D12Resource> buffer(UINT64 size, D3D12_HEAP_TYPE type, D3D12_RESOURCE_STATES state) {
    ComPtr<ID3D12Resource> r;
    const D3D12_HEAP_PROPERTIES heap = heapOf(type);
    const D3D12_RESOURCE_DESC desc = bufferDesc(size);
    EXPECT_EQ(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr,
                                              IID_PPV_ARGS(r.ReleaseAndGetAddressOf())),
              S_OK);
    return r;
  }
  ComPtr<ID3D12Resource> buffer(UINT64 size, D3D12_HEAP_TYPE type) { return buffer(size, type, defaultStateOf(type)); }

  // A default-heap resource of any description.
  ComPtr<ID3D12Resource> resource(const D3D12_RESOURCE_DESC& desc, D3D12_RESOURCE_STATES state) {
    ComPtr<ID3D12Resource> r;
    const D3D12_HEAP_PROPERTIES heap = heapOf(D3D12_HEAP_TYPE_DEFAULT);
    EXPECT_EQ(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr,
                                              IID_PPV_ARGS(r.ReleaseAndGetAddressOf())),
              S_OK);
    return r;
  }

  // Closes, executes, signals and blocks until the queue is done; then reopens the list.
  void submitAndWait() {
    ASSERT_EQ(list->Close(), S_OK);
    ID3D12CommandList* lists[] = {list.Get()};
    queue->ExecuteCommandLists(1, lists);
    ++fenceValue;
    queue->Signal(fence.Get(), fenceValue);
    ASSERT_EQ(fence->SetEventOnCompletion(fenceValue, nullptr), S_OK);
    ASSERT_EQ(list->Reset(allocator.Get(), nullptr), S_OK);
  }
};

// A Renderer with the GPU objects its helpers use, made as its constructor makes them.
inline std::unique_ptr<Renderer> makeRenderer() { return test_support::makeCpuRenderer(); }

}  // namespace gpu_test
