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

}  // namespace
