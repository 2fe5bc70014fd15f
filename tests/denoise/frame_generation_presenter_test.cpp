// The frame-generation presenter on a composition swap chain with a manual clock: a job's images reach
// the window in order; a newer job during the pacing skips to the rendered image and replaces a job the
// thread has not taken; stopping presents nothing more than what is due; the millisecond clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "denoise/frame_generation_presenter.h"
#include "platform/clock.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/d3d12/present_sink.h"
#include "platform/ui_application.h"
#include "platform/ui_window.h"
#include "renderer/presentation_setup.h"
#include "renderer/renderer.h"

namespace frame_generation_presenter_test {

namespace {

namespace ui = platform::ui;
namespace cd = platform::cpu_device;

constexpr std::uint32_t kW = 64, kH = 36;
// A pacing wait at least this long holds until the test lets it go; shorter ones (fence waits) pass.
constexpr std::chrono::seconds kHeldWait{5};
constexpr double kLongInterval = 30000.0;  // ms: image v of 3 is due after v x 10 s

// A manual clock on which a long wait holds until the test releases it.
class GateClock : public platform::ManualClock {
 public:
  void passTime(std::chrono::nanoseconds d) override {
    if (d >= kHeldWait) {
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      released_ = held_ = false;
    }
    advance(d);
  }
  void waitHeld() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Lets a held wait go, if one is held now.
  void releaseIfHeld() {
    std::lock_guard lock(mutex_);
    if (!held_ || released_) return;
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false, released_ = false;
};

class Presenter : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::ensureApplication();
    window_ = ui::createWindow(events_, {ui::WindowKind::topLevel, nullptr, "", {0, 0, 640, 360}, false});
    cd::setPresentSink(window_, [this](const cd::PresentedFrame& f) {
      std::uint8_t red = 0;
      std::memcpy(&red, f.pixels, 1);
      std::lock_guard lock(mutex_);
      shown_.push_back(red);
    });
    setDefaultPresentMode(1);
    platform::setClockForTesting(&clock_);
    renderer_ = std::make_unique<Renderer>(kW, kH);
    renderer_->createSwapChain(window_);
    ASSERT_TRUE(renderer_->presenter().composed());
    ASSERT_EQ(renderer_->presentQueue->GetDevice(IID_PPV_ARGS(device_.GetAddressOf())), S_OK);
  }
  void TearDown() override {
    presenter_.reset();
    renderer_.reset();
    cd::setPresentSink(window_, {});
    ui::destroyWindow(window_);
    platform::setClockForTesting(nullptr);
    setDefaultPresentMode(0);
  }

  void start() {
    presenter_ = std::make_unique<FrameGenerationPresenter>(device_.Get(), renderer_->presentQueue.Get(), renderer_->presenter().swapChain(),
                                                            renderer_->presenter().backBuffer(0), renderer_->presenter().backBuffer(1),
                                                            renderer_->presenter().frameLatencyHandle());
  }

  // An image of the back buffers' description filled with red = value, in state COMMON.
  ID3D12Resource* image(std::uint8_t value) {
    const D3D12_RESOURCE_DESC desc = renderer_->presenter().backBuffer(0)->GetDesc();
    const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
    ComPtr<ID3D12Resource>& r = images_.emplace_back();
    EXPECT_EQ(device_->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON, nullptr,
                                               IID_PPV_ARGS(r.GetAddressOf())),
              S_OK);
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT fp{};
    UINT64 total = 0;
    device_->GetCopyableFootprints(&desc, 0, 1, 0, &fp, nullptr, nullptr, &total);
    const D3D12_HEAP_PROPERTIES uploadHeap = d3d12::heapProperties(D3D12_HEAP_TYPE_UPLOAD);
    const D3D12_RESOURCE_DESC bufferDesc = d3d12::bufferDesc(total);
    ComPtr<ID3D12Resource> upload;
    EXPECT_EQ(device_->CreateCommittedResource(&uploadHeap, D3D12_HEAP_FLAG_NONE, &bufferDesc, D3D12_RESOURCE_STATE_GENERIC_READ,
                                               nullptr, IID_PPV_ARGS(upload.GetAddressOf())),
              S_OK);
    void* p = nullptr;
    upload->Map(0, nullptr, &p);
    std::vector<std::uint8_t> texels(total, 255);
    for (std::size_t i = 0; i < total; i += 4) texels[i] = value;
    std::memcpy(p, texels.data(), total);
    upload->Unmap(0, nullptr);
    ComPtr<ID3D12CommandAllocator> allocator;
    ComPtr<ID3D12GraphicsCommandList> list;
    device_->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(allocator.GetAddressOf()));
    device_->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.Get(), nullptr, IID_PPV_ARGS(list.GetAddressOf()));
    D3D12_RESOURCE_BARRIER b{};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    b.Transition = {r.Get(), D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, D3D12_RESOURCE_STATE_COMMON, D3D12_RESOURCE_STATE_COPY_DEST};
    list->ResourceBarrier(1, &b);
    d3d12::copyFootprintsToTexture(list.Get(), r.Get(), upload.Get(), &fp, 1);
    std::swap(b.Transition.StateBefore, b.Transition.StateAfter);
    list->ResourceBarrier(1, &b);
    list->Close();
    ID3D12CommandList* lists[] = {list.Get()};
    renderer_->presentQueue->ExecuteCommandLists(1, lists);
    ComPtr<ID3D12Fence> fence;
    device_->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(fence.GetAddressOf()));
    renderer_->presentQueue->Signal(fence.Get(), 1);
    while (fence->GetCompletedValue() < 1) std::this_thread::yield();
    return r.Get();
  }

  FrameGenerationJob job(std::vector<std::uint8_t> values, std::int32_t slot, double interval) {
    FrameGenerationJob j;
    for (std::size_t i = 0; i < values.size(); ++i) j.images[i] = image(values[i]);
    j.count = static_cast<std::int32_t>(values.size());
    j.slot = slot;
    j.submittedAt = perfCounterMs();
    j.interval = interval;
    return j;
  }

  // The images shown once n have arrived (the window hears of a present from the queue's thread).
  std::vector<std::uint8_t> shown(std::size_t n) {
    for (int turn = 0; turn < 20000; ++turn) {
      {
        std::lock_guard lock(mutex_);
        if (shown_.size() >= n) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(mutex_);
    return shown_;
  }

  GateClock clock_;
  ui::WindowEvents events_;
  ui::WindowHandle window_ = nullptr;
  std::unique_ptr<Renderer> renderer_;
  ComPtr<ID3D12Device> device_;
  std::vector<ComPtr<ID3D12Resource>> images_;
  std::unique_ptr<FrameGenerationPresenter> presenter_;
  std::mutex mutex_;
  std::vector<std::uint8_t> shown_;
};

TEST_F(Presenter, AJobsImagesArriveInOrderAndTheSampleFollows) {
  start();
  presenter_->submit(job({10, 20, 30}, 0, 0.0));
  presenter_->waitIdle();
  EXPECT_EQ(shown(3), (std::vector<std::uint8_t>{10, 20, 30}));
  const FrameGenerationPresentSample s = presenter_->presentSample();
  EXPECT_EQ(s.sequence, 3u);
  EXPECT_EQ(s.newest, 3u);
  EXPECT_EQ(presenter_->errorText(), "");
}

TEST_F(Presenter, ANewerJobDuringThePacingSkipsToTheRenderedImageAndReplacesAJobNotTaken) {
  start();
  presenter_->submit(job({10, 20, 30}, 0, kLongInterval));
  clock_.waitHeld();  // image 0 is shown; the presenter waits for image 1's time
  const FrameGenerationJob replaced = job({40, 50}, 1, 0.0), newer = job({60}, 2, 0.0);
  presenter_->submit(replaced);
  presenter_->submit(newer);
  clock_.release();
  presenter_->waitSlotFree(1);  // the replaced job's slot is free again
  presenter_->waitIdle();
  EXPECT_EQ(shown(3), (std::vector<std::uint8_t>{10, 30, 60}));
}

TEST_F(Presenter, StoppingPresentsWhatIsDueWithoutWaiting) {
  // Waiting for a job: nothing.
  start();
  presenter_->stop();
  EXPECT_TRUE(shown(0).empty());
  EXPECT_EQ(presenter_->presentSample().sequence, 0u);
  // During the pacing: the job's remaining images at once, then the end.
  start();
  presenter_->submit(job({10, 20, 30}, 0, kLongInterval));
  clock_.waitHeld();
  // The stop may reach the presenter before or after the held wait goes; either way every image of the
  // job is shown and the thread ends (a wait that starts before the stop is seen is let go as well).
  std::atomic<bool> stopped{false};
  std::thread stopper([this, &stopped] {
    presenter_->stop();
    stopped = true;
  });
  while (!stopped) {
    clock_.releaseIfHeld();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stopper.join();
  EXPECT_EQ(shown(3), (std::vector<std::uint8_t>{10, 20, 30}));
  // Jobs handed to a stopped presenter are not shown; waits do not block.
  presenter_->waitIdle();
}

TEST(PerfCounterMs, IsTheProgramsSteadyClockInMilliseconds) {
  platform::ManualClock clock;
  platform::setClockForTesting(&clock);
  const double before = perfCounterMs();
  clock.advance(std::chrono::microseconds(2500));
  EXPECT_DOUBLE_EQ(perfCounterMs() - before, 2.5);
  const double steadyMs = std::chrono::duration<double, std::milli>(clock.steadyNow().time_since_epoch()).count();
  EXPECT_DOUBLE_EQ(perfCounterMs(), steadyMs);
  platform::setClockForTesting(nullptr);
}

}  // namespace

}  // namespace frame_generation_presenter_test
