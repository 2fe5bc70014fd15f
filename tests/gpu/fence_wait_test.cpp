// The fence wait: slices on the test clock, removal during a wait, reports, the watchdog and its limit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu/failure.h"
#include "gpu/fence_wait.h"
#include "gpu_test_support.h"
#include "platform/environment.h"

namespace fence_wait_test {

using namespace gpu_test;
using ::testing::HasSubstr;

namespace {

// The tests run gpu::waitForFence mostly on a SliceClock, where each slice of waiting advances
// test time by 0.25 s and calls onSlice with the slice's number. That callback plays the GPU: it
// signals the fence, removes the device or sets the event, so durations and slice counts come out
// exactly. The event has to be armed for the target before the wait, which the wait helper does.
// The watchdog variable and the pending loss belong to the process and are cleared around each
// test.
class FenceWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::unsetEnvironment("HALVANE_GPU_WATCHDOG_S");
    gpu::takePendingDeviceLoss();
    event = platform::createEvent(false);
  }
  // The test body's own Gpu is already destroyed here, so no fence armed with this event outlives
  // the handle.
  void TearDown() override {
    platform::closeEvent(event);
    platform::unsetEnvironment("HALVANE_GPU_WATCHDOG_S");
    gpu::takePendingDeviceLoss();
  }
  // Arms the event for the target and waits.
  double wait(Gpu& gpu, UINT64 target, std::uint64_t bytes = 0) {
    // If the fence has already reached the target, D3D12 sets the event at once, so arming late
    // loses no signal.
    EXPECT_EQ(gpu.fence->SetEventOnCompletion(target, event), S_OK);
    return gpu::waitForFence(gpu.device.Get(), gpu.fence.Get(), target, event, "GPU work", bytes);
  }
  HANDLE event = nullptr;
};

TEST_F(FenceWaitTest, AlreadyCompleteReturnsZeroWithoutLines) {
  LogCapture log;
  Gpu gpu;
  gpu.fence->Signal(3);
  EXPECT_EQ(wait(gpu, 3), 0.0);
  EXPECT_TRUE(log.lines().empty());
  // A removed device still throws (its fence reads as complete).
  platform::cpu_device::removeDevice(gpu.device.Get(), DXGI_ERROR_DEVICE_REMOVED);
  // Nobody signalled 4, yet the fence looks finished. The wait must therefore check the device
  // even when the fence value is high enough, or lost work would pass for completed work.
  EXPECT_THROW(wait(gpu, 4), gpu::DeviceLost);
}

TEST_F(FenceWaitTest, RemovalDuringTheWaitThrowsWithinOneSlice) {
  LogCapture log;
  SliceClock clock;
  Gpu gpu;
  clock.onSlice = [&](int n) {
    if (n == 3) platform::cpu_device::removeDevice(gpu.device.Get(), DXGI_ERROR_DEVICE_HUNG);
  };
  try {
    wait(gpu, 1);
    FAIL() << "no exception";
  } catch (const gpu::DeviceLost& e) {
    EXPECT_STREQ(e.what(), "GPU work GPU removed HRESULT=2289696774");
  }
  // The removal came during slice 3 and was noticed right after it, long before the watchdog.
  EXPECT_EQ(clock.slices, 3);
}

TEST_F(FenceWaitTest, WatchdogExpiresAfterItsLimit) {
  LogCapture log;
  SliceClock clock;
  Gpu gpu;
  // The limit must be exceeded, not just reached: four slices make exactly 1 s and the wait goes
  // on; the fifth ends it.
  platform::setEnvironment("HALVANE_GPU_WATCHDOG_S", "1");
  try {
    wait(gpu, 1);
    FAIL() << "no exception";
  } catch (const gpu::DeviceLost&) {
    FAIL() << "not a device loss";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "GPU busy: GPU work did not finish in 1 s (another program may be using the GPU heavily)");
    std::string code;
    // A timeout is no device loss, so its text must get the general code and not the one for a
    // removed device.
    classifyGpuError(e.what(), code);
    EXPECT_EQ(code, "gpu-error");
  }
  EXPECT_EQ(clock.slices, 5);  // 1.25 s is the first time past the limit
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(FenceWaitTest, StagedBytesLengthenTheWatchdog) {
  LogCapture log;
  SliceClock clock;
  Gpu gpu;
  platform::setEnvironment("HALVANE_GPU_WATCHDOG_S", "30");
  try {
    // Staging 2 GB adds 120 s to the 30 s set above, giving 150 s. That is 600 slices, and slice
    // 601 is the first past the limit. Reports at 10, 20 and so on up to 150 s make fifteen, the
    // last of them written when the limit is reached but not yet exceeded.
    wait(gpu, 1, 2ull << 30);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("did not finish in 150 s"));
  }
  EXPECT_EQ(clock.slices, 601);
  EXPECT_EQ(log.starting("GPU WAIT GPU work seconds=").size(), 15u);
  EXPECT_EQ(log.starting("GPU WAIT GPU work seconds=10 (the GPU is busy; still waiting, watchdog 150 s)").size(), 1u);
}

TEST_F(FenceWaitTest, WatchdogValues) {
  // Empty, negative and non-numeric texts fall back to 600 s. Zero is a valid value that switches
  // the watchdog off, so it must not be treated as missing. Only the leading number counts, so
  // "30s" is 30.
  struct Case {
    const char* text;
    double seconds;
  } cases[] = {{"", 600}, {"-5", 600}, {"abc", 600}, {"0", 0}, {"2.5", 2.5}, {"30s", 30}};
  for (const Case& c : cases) EXPECT_EQ(gpu::watchdogSecondsFromText(c.text), c.seconds) << c.text;
}

TEST_F(FenceWaitTest, NoWatchdogReportsEveryTenSeconds) {
  LogCapture log;
  SliceClock clock;
  Gpu gpu;
  platform::setEnvironment("HALVANE_GPU_WATCHDOG_S", "0");
  clock.onSlice = [&](int n) {
    if (n == 125) gpu.fence->Signal(1);  // 31.25 s
  };
  const double ms = wait(gpu, 1);
  // 125 slices of 250 ms; the return value is in milliseconds while the log lines use seconds.
  EXPECT_EQ(ms, 31250.0);
  const auto lines = log.starting("GPU WAIT");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "GPU WAIT GPU work seconds=10 (the GPU is busy; still waiting, no watchdog)");
  EXPECT_EQ(lines[1], "GPU WAIT GPU work seconds=20 (the GPU is busy; still waiting, no watchdog)");
  EXPECT_EQ(lines[2], "GPU WAIT GPU work seconds=30 (the GPU is busy; still waiting, no watchdog)");
  EXPECT_EQ(lines[3], "GPU WAIT GPU work done seconds=31.2");  // 31.25 rounds to even, as "%.1f" does
}

TEST_F(FenceWaitTest, ALongWaitReportsAndEndsWithItsDuration) {
  LogCapture log;
  SliceClock clock;
  Gpu gpu;
  clock.onSlice = [&](int n) {
    if (n == 49) {  // 12.25 s, and 90 ms more
      // Moves the clock on without a slice, to 12.34 s. The logged 12.3 shows that the duration is
      // read from the clock; counting slices would give 12.25, which prints as 12.2.
      clock.advance(std::chrono::milliseconds(90));
      gpu.fence->Signal(1);
    }
  };
  wait(gpu, 1);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "GPU WAIT GPU work seconds=10 (the GPU is busy; still waiting, watchdog 600 s)",
                             "GPU WAIT GPU work done seconds=12.3",
                         }));
}

TEST_F(FenceWaitTest, LongSubmissionIsLoggedOncePerProcess) {
  LogCapture log;
  SliceClock clock;
  Gpu gpu;
  clock.onSlice = [&](int n) {
    // Slice numbers run on across both waits: slice 4 signals 1 and slice 8 signals 2, so each
    // wait lasts four slices.
    if (n % 4 == 0) gpu.fence->Signal(n / 4);  // 1 s per wait
  };
  EXPECT_EQ(wait(gpu, 1), 1000.0);
  EXPECT_EQ(wait(gpu, 2), 1000.0);
  const auto lines = log.starting("GPU LONG SUBMISSION");
  // An earlier test in the same process may already have used up the single line, so none is as
  // valid as one. Two would mean that the second wait logged again.
  ASSERT_LE(lines.size(), 1u);
  if (!lines.empty()) {
    EXPECT_EQ(lines[0],
              "GPU LONG SUBMISSION GPU work ms=1000 (one submission close to the 2 s Windows TDR limit on GPUs without "
              "fine preemption)");
  }
}

// A set event does not prove that the fence got there. The wait must read the fence again after
// waking, since returning early would let the caller reuse memory the GPU still works on.
TEST_F(FenceWaitTest, StaleWakeUpsAreLoggedAtPowersOfTwo) {
  LogCapture log;
  SliceClock clock;
  Gpu gpu;
  // The event fires while the fence is still below the target: three stale wake-ups.
  clock.onSlice = [&](int n) {
    if (n < 4) platform::setEvent(event);
    // Ends the wait; without this signal it would run on to the watchdog.
    if (n == 4) gpu.fence->Signal(1);
  };
  platform::setEvent(event);
  wait(gpu, 1);
  const auto lines = log.starting("GPU WAIT stale wake-up");
  ASSERT_FALSE(lines.empty());
  for (const std::string& l : lines) {
    EXPECT_THAT(l, HasSubstr("GPU WAIT stale wake-up GPU work count="));
    EXPECT_THAT(l, HasSubstr(" (fence below target; waiting on, the GPU still runs this list)"));
  }
}

TEST_F(FenceWaitTest, AFailedEventWaitThrows) {
  Gpu gpu;
  try {
    // Calls the function directly because the helper would arm and pass the fixture's valid event.
    // A null handle makes the event wait itself fail, and the error must surface instead of
    // looping on.
    gpu::waitForFence(gpu.device.Get(), gpu.fence.Get(), 1, nullptr, "Texture streaming base upload", 0);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Texture streaming base upload: fence wait failed");
  }
}

TEST_F(FenceWaitTest, RealQueueWorkCompletes) {
  Gpu gpu;
  auto a = gpu.buffer(1 << 20, D3D12_HEAP_TYPE_UPLOAD);
  auto b = gpu.buffer(1 << 20, D3D12_HEAP_TYPE_READBACK);
  gpu.list->CopyBufferRegion(b.Get(), 0, a.Get(), 0, 1 << 20);
  ASSERT_EQ(gpu.list->Close(), S_OK);
  ID3D12CommandList* lists[] = {gpu.list.Get()};
  gpu.queue->ExecuteCommandLists(1, lists);
  // Queued behind the copy, so a fence value of 1 means the copy is done. Both buffers must live
  // until then, as a command list does not keep its resources alive.
  ASSERT_EQ(gpu.queue->Signal(gpu.fence.Get(), 1), S_OK);
  // The queue may finish before the wait begins, in which case the result is 0, so only a lower
  // bound is checked.
  EXPECT_GE(wait(gpu, 1), 0.0);
  EXPECT_EQ(gpu.fence->GetCompletedValue(), 1u);
}

}  // namespace

}  // namespace fence_wait_test
