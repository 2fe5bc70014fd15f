// The probe for a fresh device after a loss, on a manual clock: its back-off and budget, a device
// that is still held, and a driver that keeps answering "removed"; and the release of the objects
// that would keep a lost device alive.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/adapter_selection.h"
#include "gpu/device_object_registry.h"
#include "gpu/device_recovery.h"
#include "platform/clock.h"
#include "platform/d3d12/cpu_device_test.h"
#include "platform/d3d12/d3d12.h"
#include "platform/log_line.h"

namespace device_recovery_test {

namespace {

namespace cd = platform::cpu_device;

class DeviceProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)gpu::adapterChoice();  // chosen (and logged) before the probe's lines are taken
    platform::setClockForTesting(&clock_);
    platform::setLogSinkForTesting([this](const std::string& line) { log_.push_back(line); });
  }
  void TearDown() override {
    cd::setFaults({});
    platform::setLogSinkForTesting({});
    platform::setClockForTesting(nullptr);
  }
  platform::ManualClock clock_;
  std::vector<std::string> log_;
};

TEST_F(DeviceProbe, FailingCreationBacksOffUntilTheBudgetWouldBeOverrun) {
  cd::setFaults(cd::parseFaults("create-fail"));
  EXPECT_EQ(gpu::probeFreshDevice(10.0), 2);
  const std::vector<std::string> seconds = {"0", "0.25", "0.75", "1.75", "3.75", "5.75", "7.75", "9.75"};
  ASSERT_EQ(log_.size(), seconds.size());
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    EXPECT_EQ(log_[i], "GPU RECOVERY device probe attempt=" + std::to_string(i + 1) +
                           " create failed hr=0x80004005 seconds=" + seconds[i]);
  }
}

TEST_F(DeviceProbe, ARemovedAnswerThreeTimesMeansTheDeviceIsStillHeld) {
  cd::setFaults(cd::parseFaults("create-removed"));
  EXPECT_EQ(gpu::probeFreshDevice(10.0), 1);
  ASSERT_EQ(log_.size(), 4u);
  EXPECT_EQ(log_[2], "GPU RECOVERY device probe attempt=3 create failed hr=0x887a0005 seconds=0.75");
  EXPECT_EQ(log_[3], "GPU RECOVERY device probe result=still-held (the removed device is still referenced)");

  // Two such answers, then a device: fresh.
  log_.clear();
  cd::setFaults(cd::parseFaults("create-removed=2"));
  EXPECT_EQ(gpu::probeFreshDevice(10.0), 0);
  ASSERT_EQ(log_.size(), 3u);
  EXPECT_EQ(log_[2], "GPU RECOVERY device probe attempt=3 result=fresh seconds=0.75");
}

TEST_F(DeviceProbe, ALostDeviceStillReferencedIsFoundAndTheReleaseLetsItGo) {
  // A lost device kept alive by a queue parked for the next renderer.
  ComPtr<ID3D12Device> device;
  ASSERT_EQ(D3D12CreateDevice(gpu::adapterChoice().Get(), D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(device.GetAddressOf())),
            S_OK);
  D3D12_COMMAND_QUEUE_DESC desc{};
  ParkedQueuePair pair;
  ASSERT_EQ(device->CreateCommandQueue(&desc, IID_PPV_ARGS(pair.rendererQueue.GetAddressOf())), S_OK);
  ASSERT_EQ(device->CreateCommandQueue(&desc, IID_PPV_ARGS(pair.presentQueue.GetAddressOf())), S_OK);
  DeviceObjectRegistry::instance().parkedQueues.push_back(pair);
  pair = {};
  cd::removeDevice(device.Get(), DXGI_ERROR_DEVICE_REMOVED);
  device.Reset();

  EXPECT_EQ(gpu::probeFreshDevice(10.0), 1);
  EXPECT_EQ(log_.back(), "GPU RECOVERY device probe attempt=1 result=still-held seconds=0");
  gpu::releaseDeviceObjects();
  EXPECT_EQ(DeviceObjectRegistry::instance().parkedCount(), 0u);
  EXPECT_EQ(gpu::probeFreshDevice(10.0), 0);
  EXPECT_EQ(log_.back(), "GPU RECOVERY device probe attempt=1 result=fresh seconds=0");
}

// A removed device that only its own queue thread still holds (a queued present keeps its swap
// chain and queue, and the queue's slow batch runs first) is let go once that thread is done: the
// next device made for the adapter is a fresh one, not the removed one handed out again.
TEST_F(DeviceProbe, ARemovedDeviceHeldOnlyByItsQueueThreadMakesWayForAFreshOne) {
  cd::Faults slow;
  slow.slowQueueMs = 60;
  cd::setFaults(slow);
  {
    ComPtr<ID3D12Device> device;
    ASSERT_EQ(D3D12CreateDevice(gpu::adapterChoice().Get(), D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(device.GetAddressOf())),
              S_OK);
    const D3D12_COMMAND_QUEUE_DESC q{D3D12_COMMAND_LIST_TYPE_DIRECT};
    ComPtr<ID3D12CommandQueue> queue;
    ASSERT_EQ(device->CreateCommandQueue(&q, IID_PPV_ARGS(queue.GetAddressOf())), S_OK);
    ComPtr<ID3D12CommandAllocator> allocator;
    ComPtr<ID3D12GraphicsCommandList> list;
    ASSERT_EQ(device->CreateCommandAllocator(q.Type, IID_PPV_ARGS(allocator.GetAddressOf())), S_OK);
    ASSERT_EQ(device->CreateCommandList(0, q.Type, allocator.Get(), nullptr, IID_PPV_ARGS(list.GetAddressOf())), S_OK);
    ASSERT_EQ(list->Close(), S_OK);
    ID3D12CommandList* lists[] = {list.Get()};
    queue->ExecuteCommandLists(1, lists);
    ComPtr<IDXGIFactory2> factory;
    ASSERT_EQ(CreateDXGIFactory2(0, IID_PPV_ARGS(factory.GetAddressOf())), S_OK);
    DXGI_SWAP_CHAIN_DESC1 d{};
    d.Width = d.Height = 16;
    d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    d.SampleDesc = {1, 0};
    d.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    d.BufferCount = 2;
    d.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
    ComPtr<IDXGISwapChain1> chain;
    ASSERT_EQ(factory->CreateSwapChainForComposition(queue.Get(), &d, nullptr, chain.GetAddressOf()), S_OK);
    EXPECT_EQ(chain->Present(0, 0), S_OK);
    cd::removeDevice(device.Get(), DXGI_ERROR_DEVICE_REMOVED);
  }
  ComPtr<ID3D12Device> next;
  ASSERT_EQ(D3D12CreateDevice(gpu::adapterChoice().Get(), D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(next.GetAddressOf())),
            S_OK);
  EXPECT_EQ(next->GetDeviceRemovedReason(), S_OK);
}

}  // namespace

}  // namespace device_recovery_test
