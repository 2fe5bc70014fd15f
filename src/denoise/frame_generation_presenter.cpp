/*
 * Shows the images of a job on a thread of its own, copying each into a back buffer and spacing
 * them evenly over the render interval. submit leaves a job in a single pending place under the
 * mutex and signals the wake event; the thread takes it, times its images, presents them and waits
 * for the GPU before it frees the job's ring slot. The busy flags tell the submitting side which
 * slots may still be read, and waitIdle and waitSlotFree sleep until these change. An exception on
 * the thread is kept as text, frees the slots and ends the thread. The free functions supply the
 * clock of the pacing and the supported multiplier.
 */
#include "denoise/frame_generation_presenter.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "gpu/diagnostics.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "platform/thread_priority.h"
#include "renderer/presenter.h"

namespace {
namespace frame_generation_presenter_local {

// The longest wait for the presenter's own GPU work; a wait that runs out goes on as if it were done.
constexpr std::uint32_t kFenceWaitMs = 2000;
// Waits shorter than this (ms) are not made.
constexpr double kShortestWaitMs = 0.05;
constexpr std::size_t kMostMessage = 160;

// Turns a failed result into an exception naming the step; on the presenter's thread run() catches
// it and keeps its text.
void check(HRESULT hr, const char* step) {
  if (SUCCEEDED(hr)) return;
  std::string message = std::string(step) + " failed (0x" + platform::formatHex(static_cast<std::uint32_t>(hr), 8) + ")";
  if (message.size() > kMostMessage) message.resize(kMostMessage);
  throw std::runtime_error(message);
}

}  // namespace frame_generation_presenter_local
}  // namespace

// Integer nanoseconds are formed first to keep precision. At 10 MHz a tick is 100 ns; at 24 MHz it
// is 41 2/3 ns, hence the two terms. Other frequencies convert whole seconds and the remainder
// apart, because ticks x 1000000000 in one product could overflow 64 bits.
double perfCounterMs() {
  const std::int64_t frequency = platform::performanceFrequency();
  const std::int64_t ticks = platform::performanceCounter();
  std::int64_t ns = 0;
  if (frequency == 10000000) {
    ns = ticks * 100;
  } else if (frequency == 24000000) {
    ns = ticks * 41 + ticks * 2 / 3;
  } else {
    ns = (ticks / frequency) * 1000000000 + (ticks % frequency) * 1000000000 / frequency;
  }
  return static_cast<double>(ns) / 1e6;
}

// Returns -1 for no value and otherwise reads leading digits: "4x" gives 4, "x4" gives 0. Text
// longer than 7 characters counts as 0, which also keeps the sum within 32 bits.
std::int32_t frameGenerationSupportFromText(const std::optional<std::string>& value) {
  if (!value) return -1;
  if (value->size() > 7) return 0;
  std::int32_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Here 0 means unsupported and -1 not yet known. A ready runtime with a maximum of 3 generated
// images gives 4; the variable can lower that but not raise it, so 3 gives 3, 6 gives 4 and 1
// gives 0. A negative variable leaves the runtime's answer as it is, and an unknown runtime lets a
// variable of 2 or more stand.
std::int32_t supportedFrameGenerationMultiplier(std::int32_t variable, bool ngxReady, bool fgAvailable,
                                                std::int32_t fgMaxMultiplier, std::int32_t rrAvailability) {
  std::int32_t runtime = 0;
  if (ngxReady) {
    runtime = fgAvailable ? std::clamp(fgMaxMultiplier, 1, 3) + 1 : 0;
  } else {
    runtime = rrAvailability == 0 ? 0 : -1;
  }
  if (variable < 0 || runtime == 0) return runtime;
  if (variable <= 1) return 0;
  return runtime == -1 ? variable : std::min(variable, runtime);
}

FrameGenerationPresenter::FrameGenerationPresenter(ID3D12Device* device, ID3D12CommandQueue* presentQueue,
                                                   IDXGISwapChain3* swapChain, ID3D12Resource* backBuffer0,
                                                   ID3D12Resource* backBuffer1, HANDLE frameLatencyWaitable)
    : device_(device), queue_(presentQueue), swapChain_(swapChain), backBuffers_{backBuffer0, backBuffer1},
      frameLatency_(frameLatencyWaitable) {
  if (!device_ || !queue_ || !swapChain_) frame_generation_presenter_local::check(E_INVALIDARG, "Presenter allocator");
  for (ComPtr<ID3D12CommandAllocator>& allocator : allocators_) {
    frame_generation_presenter_local::check(
        device_->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(allocator.GetAddressOf())),
        "Presenter allocator");
  }
  frame_generation_presenter_local::check(
      device_->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocators_[0].Get(), nullptr,
                                 IID_PPV_ARGS(list_.GetAddressOf())),
      "Presenter list");
  // A new command list is open for recording, and it must be closed before it can be reset for the
  // first image.
  frame_generation_presenter_local::check(list_->Close(), "Presenter list close");
  gpu::setObjectName(list_.Get(), "frame generation presenter list");
  frame_generation_presenter_local::check(
      device_->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(fence_.GetAddressOf())), "Presenter fence");
  gpu::setObjectName(fence_.Get(), "frame generation presenter fence");
  fenceEvent_ = platform::createEvent(false);
  wakeEvent_ = platform::createEvent(false);
  timer_ = platform::createWaitableTimer(true);
  // The destructor does not run when a constructor throws, so the handles that were made are
  // closed here.
  if (!fenceEvent_ || !wakeEvent_ || !timer_) {
    platform::closeEvent(fenceEvent_);
    platform::closeEvent(wakeEvent_);
    platform::closeWaitableTimer(timer_);
    throw std::runtime_error("Presenter events");
  }
  // Set before the thread starts, which comes last because run() uses everything made above.
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

FrameGenerationPresenter::~FrameGenerationPresenter() { stop(); }

// There is one pending place, not a queue. After an error the job is dropped, as no thread is left
// to take it.
void FrameGenerationPresenter::submit(const FrameGenerationJob& job) {
  {
    std::lock_guard lock(mutex_);
    if (!error_.empty()) return;
    // A job the thread has not taken yet is replaced: its images are never shown.
    if (hasPending_) busy_[static_cast<std::size_t>(pending_.slot % 3)] = false;
    pending_ = job;
    hasPending_ = true;
    busy_[static_cast<std::size_t>(job.slot % 3)] = true;
  }
  platform::setEvent(wakeEvent_);
}

// Idle means nothing pending and no slot busy, so a job that was taken but is still being shown
// counts too. An unhealthy presenter ends the wait, otherwise the caller could hang.
void FrameGenerationPresenter::waitIdle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !healthyLocked() || (!hasPending_ && !busy_[0] && !busy_[1] && !busy_[2]); });
}

void FrameGenerationPresenter::waitSlotFree(std::int32_t slot) {
  std::unique_lock lock(mutex_);
  // Brings negative slots into range as well: -1 becomes 2.
  const auto s = static_cast<std::size_t>(((slot % 3) + 3) % 3);
  changed_.wait(lock, [&] { return !healthyLocked() || !busy_[s]; });
}

std::string FrameGenerationPresenter::errorText() const {
  std::lock_guard lock(mutex_);
  return error_;
}

FrameGenerationPresentSample FrameGenerationPresenter::presentSample() const {
  std::lock_guard lock(mutex_);
  return sample_;
}

// Sets the flag, wakes and joins the thread, then lets the GPU finish before the list and
// allocators it uses are freed. A second call does nothing. A job still pending is presented
// first, because run() looks at the stop flag only when nothing is pending.
void FrameGenerationPresenter::stop() {
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  platform::setEvent(wakeEvent_);
  if (thread_.joinable()) thread_.join();
  // The thread is gone here, so its fence event can be used without a clash.
  if (fence_ && fenceValue_ > 0 && fence_->GetCompletedValue() < fenceValue_ &&
      SUCCEEDED(fence_->SetEventOnCompletion(fenceValue_, fenceEvent_))) {
    platform::waitForEvent(fenceEvent_, frame_generation_presenter_local::kFenceWaitMs);
  }
  platform::closeEvent(fenceEvent_);
  platform::closeEvent(wakeEvent_);
  platform::closeWaitableTimer(timer_);
  fenceEvent_ = wakeEvent_ = nullptr;
  timer_ = nullptr;
  list_.Reset();
  for (ComPtr<ID3D12CommandAllocator>& a : allocators_) a.Reset();
  fence_.Reset();
  for (ComPtr<ID3D12Resource>& b : backBuffers_) b.Reset();
  swapChain_.Reset();
  queue_.Reset();
  device_.Reset();
}

// One job per turn: take it, show it, wait for its GPU work, free its slot. The lock is not held
// while waiting or presenting, so submit can replace the pending job meanwhile.
void FrameGenerationPresenter::run() {
  platform::setThreadAboveNormal(platform::currentThreadId());  // refused without the privilege: normal then
  for (;;) {
    FrameGenerationJob job;
    {
      std::unique_lock lock(mutex_);
      while (!hasPending_) {
        if (stopping_) {
          running_ = false;
          lock.unlock();
          changed_.notify_all();
          return;
        }
        lock.unlock();
        platform::waitForEvent(wakeEvent_, INFINITE);
        lock.lock();
      }
      // The slot stays busy although the job is no longer pending, which keeps waitIdle and
      // waitSlotFree waiting.
      job = pending_;
      hasPending_ = false;
    }
    try {
      paceAndPresent(job);
      // The copies read the slot's textures on the GPU, so the slot is not given back right after
      // the last present.
      if (fence_->GetCompletedValue() < fenceValue_) waitFence(fenceValue_);
    } catch (const std::exception& e) {
      std::lock_guard lock(mutex_);
      error_ = e.what();
    }
    bool running = true;
    {
      std::lock_guard lock(mutex_);
      const auto slot = static_cast<std::size_t>(job.slot % 3);
      // A newer pending job may use the same slot; its mark must then survive the end of this one.
      if (!(hasPending_ && static_cast<std::size_t>(pending_.slot % 3) == slot)) busy_[slot] = false;
      if (!error_.empty()) {
        // Clearing everything releases a caller that is waiting for a slot this thread will no
        // longer serve.
        running_ = false;
        hasPending_ = false;
        busy_ = {};
      }
      running = running_;
    }
    changed_.notify_all();
    if (!running) return;
  }
}

// Image v is due at submittedAt + v x interval / count: submitted at 1000 ms with an interval of
// 18 and 3 images, they are due at once, at 1006 and at 1012. Due times count from the submit, so
// one late image does not delay the next. An interval of 0 shows all without waiting.
void FrameGenerationPresenter::paceAndPresent(const FrameGenerationJob& job) {
  for (std::int32_t v = 0; v < job.count; ++v) {
    double remaining = 0.0;
    if (v > 0 && job.interval > 0.0) remaining = job.submittedAt + v * job.interval / job.count - perfCounterMs();
    bool newer = false;
    if (remaining <= frame_generation_presenter_local::kShortestWaitMs) {
      std::lock_guard lock(mutex_);
      newer = hasPending_;
    } else {
      // Milliseconds become units of 100 ns: 6 ms is 60000.
      platform::setWaitableTimer(timer_, std::llround(remaining * 10000.0));
      // The second handle is the wake event, so a new job or a stop can cut the wait short.
      if (platform::waitForTimerOrEvent(timer_, wakeEvent_) == WAIT_OBJECT_0 + 1) {
        bool stopping = false;
        {
          std::lock_guard lock(mutex_);
          newer = hasPending_;
          stopping = stopping_;
        }
        if (newer || stopping) {
          platform::setEvent(wakeEvent_);  // for the wait of the loop outside
          platform::cancelWaitableTimer(timer_);
        } else {
          // The signal can be left over from a job that run() took without waiting for the event;
          // the rest of the time is then waited out.
          platform::waitForTimer(timer_);
        }
      }
      std::lock_guard lock(mutex_);
      newer = hasPending_;
    }
    // A newer job: what is left of this one is its rendered image, shown now.
    if (newer && v != job.count - 1) v = job.count - 1;
    presentImage(job.images[static_cast<std::size_t>(v)], job.syncInterval, job.presentFlags);
    UINT newest = 0;
    DXGI_FRAME_STATISTICS statistics{};
    const bool haveNewest = SUCCEEDED(swapChain_->GetLastPresentCount(&newest));
    const bool haveStatistics = SUCCEEDED(swapChain_->GetFrameStatistics(&statistics));
    std::lock_guard lock(mutex_);
    sample_.newest = newest;
    sample_.shown = statistics.PresentCount;
    // Failing statistics calls do not end the presenter; the sample is marked invalid, yet still
    // gets a new sequence number.
    sample_.valid = haveNewest && haveStatistics && statistics.PresentCount != 0;
    ++sample_.sequence;
  }
}

void FrameGenerationPresenter::waitFence(std::uint64_t value) {
  frame_generation_presenter_local::check(fence_->SetEventOnCompletion(value, fenceEvent_), "Presenter fence event");
  platform::waitForEvent(fenceEvent_, frame_generation_presenter_local::kFenceWaitMs);
}

void FrameGenerationPresenter::presentImage(ID3D12Resource* image, std::uint32_t syncInterval, std::uint32_t flags) {
  // With vsync this waits up to 100 ms for the swap chain to accept a frame; without it the handle
  // is only polled.
  if (frameLatency_) platform::waitForEvent(frameLatency_, syncInterval != 0 ? 100 : 0);
  const auto a = static_cast<std::size_t>(nextAllocator_);
  // An allocator may be reset only after the GPU has finished its commands. With three in turn,
  // the fourth image reuses the first allocator and waits for fence value 1.
  if (fence_->GetCompletedValue() < allocatorFenceValues_[a]) waitFence(allocatorFenceValues_[a]);
  ID3D12Resource* const backBuffers[] = {backBuffers_[0].Get(), backBuffers_[1].Get()};
  const PresentRecording recording{queue_.Get(),
                                   swapChain_.Get(),
                                   backBuffers,
                                   allocators_[a].Get(),
                                   list_.Get(),
                                   fence_.Get(),
                                   frame_generation_presenter_local::check,
                                   "Presenter allocator reset",
                                   "Presenter list reset",
                                   "Presenter list close",
                                   "Frame generation present",
                                   "Presenter signal"};
  Presenter::recordCopyAndPresent(recording, image, {syncInterval, flags}, fenceValue_ + 1);
  // Raised only after the recording returned: had it thrown, stop() would otherwise wait for a
  // value that may never be signalled.
  ++fenceValue_;
  allocatorFenceValues_[a] = fenceValue_;
  nextAllocator_ = static_cast<std::int32_t>((a + 1) % 3);
}
