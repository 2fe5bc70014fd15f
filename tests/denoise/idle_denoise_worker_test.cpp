// The idle-denoise worker handed jobs directly: results and log lines on the shared device, its reuse
// by a second controller, a changed GPU selection, releases, and the teardown while the worker copies
// a snapshot or is held in a run.

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <string>
#include <vector>

#include "denoise/idle_denoise_impl.h"
#include "platform/environment.h"
#include "platform/log_line.h"

namespace idle_denoise_worker_test {

namespace {

using idle_denoise::Controller;

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::unsetEnvironment("HALVANE_GPU");
    ASSERT_TRUE(idle_denoise::releaseSharedDevice(5000));
    platform::setLogSinkForTesting([this](const std::string& line) {
      std::lock_guard lock(logMutex_);
      log_.push_back(line);
    });
  }
  void TearDown() override { platform::setLogSinkForTesting({}); }

  int count(const std::string& part) {
    std::lock_guard lock(logMutex_);
    int n = 0;
    for (const std::string& line : log_) n += line.find(part) != std::string::npos;
    return n;
  }

  // A 32 x 32 snapshot of four floats per pixel.
  IdleDenoiseJob snapshot() {
    constexpr int kSize = 32;
    std::mt19937 random(1);
    std::uniform_real_distribution<float> noise(0.5f, 1.5f);
    color_.assign(kSize * kSize * 4, 1.0f);
    albedo_.assign(kSize * kSize * 4, 0.5f);
    normal_.assign(kSize * kSize * 4, 0.0f);
    for (std::size_t i = 0; i < color_.size(); ++i) {
      if (i % 4 != 3) color_[i] = 0.4f * noise(random);
      if (i % 4 == 2) normal_[i] = 1.0f;
    }
    IdleDenoiseJob job;
    job.color = color_.data();
    job.albedo = albedo_.data();
    job.normal = normal_.data();
    job.width = job.height = kSize;
    job.samples = 16;
    job.epoch = 3;
    job.cancel = std::make_shared<std::atomic<bool>>(false);
    return job;
  }

  static void hand(Controller& controller, const IdleDenoiseJob& job) {
    Controller::Impl& s = controller.impl();
    {
      std::lock_guard lock(s.mutex);
      s.pendingJob = job;
      s.cancelFlag = job.cancel;
    }
    controller.ensureWorker();
    s.cv.notify_all();
  }

  static IdleDenoiseResult result(Controller& controller) {
    Controller::Impl& s = controller.impl();
    std::unique_lock lock(s.mutex);
    s.cv.wait(lock, [&] { return s.result.has_value(); });
    IdleDenoiseResult r = std::move(*s.result);
    s.result.reset();
    return r;
  }

  std::vector<float> color_, albedo_, normal_;
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

TEST_F(WorkerTest, JobsRunOnTheSharedDeviceThatASecondControllerReuses) {
  {
    Controller first;
    hand(first, snapshot());
    const IdleDenoiseResult r = result(first);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.epoch, 3u);
    EXPECT_EQ(r.samples, 16u);
    EXPECT_EQ(r.pixels.size(), 32u * 32u * 3u);
    EXPECT_GE(r.energyScale, 0.9f);
    EXPECT_LE(r.energyScale, 1.3f);
    EXPECT_GT(r.setupMs, 0.0);
    EXPECT_EQ(count("IDLE DENOISE device=CPU (OIDN "), 1);
    EXPECT_EQ(count(" init_ms="), 1);
    EXPECT_EQ(count(" note=fell back to CPU: CUDA device not supported"), 1);
    {
      std::lock_guard lock(first.impl().mutex);
      EXPECT_EQ(first.impl().statusText.rfind("CPU (OIDN ", 0), 0u);
    }

    // A CPU device gets no warm-up run.
    IdleDenoiseJob warmUp;
    warmUp.warmUp = true;
    warmUp.width = warmUp.height = 32;
    warmUp.epoch = 9;
    hand(first, warmUp);
    const IdleDenoiseResult w = result(first);
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.epoch, 0u);
    EXPECT_EQ(count("IDLE DENOISE warm-up"), 0);
  }

  Controller second;
  hand(second, snapshot());
  ASSERT_TRUE(result(second).ok);
  EXPECT_EQ(count(" reused"), 1);
  EXPECT_EQ(count(" init_ms="), 1);

  // A changed GPU selection makes the device again.
  platform::setEnvironment("HALVANE_GPU", "luid:00000000-00001234");
  hand(second, snapshot());
  ASSERT_TRUE(result(second).ok);
  EXPECT_EQ(count(" init_ms="), 2);
  platform::unsetEnvironment("HALVANE_GPU");

  // Release requests: the filters, then the device.
  for (bool device : {false, true}) {
    Controller::Impl& s = second.impl();
    {
      std::lock_guard lock(s.mutex);
      (device ? s.releaseDevice : s.releaseFilters) = true;
    }
    s.cv.notify_all();
    const std::string line = std::string("IDLE DENOISE memory released=") + (device ? "device" : "filters") + " ms=";
    for (int i = 0; i < 10000 && count(line) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(count(line), 1);
  }
  second.shutdown();
  std::lock_guard lock(second.impl().mutex);
  EXPECT_EQ(second.impl().statusText, "released");
}

TEST_F(WorkerTest, ShutdownWaitsForTheSnapshotCopy) {
  Controller controller;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  controller.impl().copyHookForTesting = [&entered, released] {
    entered.set_value();
    released.wait();
  };
  hand(controller, snapshot());
  entered.get_future().wait();
  std::atomic<bool> done{false};
  std::thread teardown([&] {
    controller.shutdown();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());  // still waiting for the copy
  release.set_value();
  teardown.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(count("detached"), 0);
}

TEST_F(WorkerTest, ShutdownDetachesAWorkerHeldInARun) {
  auto controller = std::make_unique<Controller>();
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  controller->impl().runHookForTesting = [&entered, released] {
    entered.set_value();
    released.wait();
  };
  hand(*controller, snapshot());
  entered.get_future().wait();
  controller.reset();  // the destructor's teardown gives up after its grace period
  EXPECT_EQ(count("IDLE DENOISE worker still in OIDN at teardown: detached"), 1);
  EXPECT_FALSE(idle_denoise::releaseSharedDevice(0));
  EXPECT_EQ(count("IDLE DENOISE shared device busy (a worker is still in OIDN): not released"), 1);
  release.set_value();
  EXPECT_TRUE(idle_denoise::releaseSharedDevice(10000));  // the detached worker finishes and frees it
}

// The program's end drops its hold on the shared record: a running worker keeps it until it ends, and
// then it is freed; the next use makes a new one.
TEST_F(WorkerTest, TheSharedDeviceIsFreedWhenTheProgramAndEveryWorkerAreDone) {
  idle_denoise::endSharedDevice();  // a record of its own, which no earlier (detached) worker holds
  std::weak_ptr<idle_denoise::SharedOidnDevice> record;
  {
    Controller controller;
    controller.ensureWorker();
    record = idle_denoise::sharedOidnDevice();
    idle_denoise::endSharedDevice();
    EXPECT_FALSE(record.expired()) << "the worker still holds it";
    controller.shutdown();
  }
  EXPECT_TRUE(record.expired());
  const std::shared_ptr<idle_denoise::SharedOidnDevice> next = idle_denoise::sharedOidnDevice();
  EXPECT_TRUE(next != nullptr);
  EXPECT_TRUE(idle_denoise::releaseSharedDevice(0));
}

}  // namespace

}  // namespace idle_denoise_worker_test
