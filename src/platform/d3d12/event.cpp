// Events: a mutex, a condition and a flag, counted so that a fence may hold one beyond its closing.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/d3d12/com.h"
#include "platform/d3d12/event_internal.h"
#include "platform/d3d12/waitable_timer.h"

struct HalvaneWaitObject {
  std::atomic<int> refs{1};
  std::mutex mutex;
  std::condition_variable signalled;
  std::atomic<bool> set{false};
  bool manualReset = false;
};

struct HalvaneWaitableTimer {
  std::mutex mutex;
  bool set = false;
  bool highResolution = false;
  std::chrono::steady_clock::time_point due;  // on the program's clock
};

namespace platform {

HANDLE createEvent(bool manualReset, bool initiallySignalled) {
  HANDLE event = new HalvaneWaitObject;
  event->manualReset = manualReset;
  event->set = initiallySignalled;
  return event;
}

void setEvent(HANDLE event) {
  if (!event) return;
  {
    std::lock_guard lock(event->mutex);
    event->set = true;
  }
  event->signalled.notify_all();
}

void resetEvent(HANDLE event) {
  if (!event) return;
  std::lock_guard lock(event->mutex);
  event->set = false;
}

std::uint32_t waitForEvent(HANDLE event, std::uint32_t timeoutMs) {
  if (!event) return WAIT_FAILED;
  if (timeoutMs != 0) {
    // A signal that is microseconds away is cheaper to watch for than to sleep through.
    const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (!event->set.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < spinUntil) {
      std::this_thread::yield();
    }
  }
  std::unique_lock lock(event->mutex);
  auto take = [&] {
    if (!event->manualReset) event->set = false;
    return WAIT_OBJECT_0;
  };
  if (event->set) return take();
  if (timeoutMs == 0) return WAIT_TIMEOUT;
  if (timeoutMs == INFINITE) {
    event->signalled.wait(lock, [&] { return event->set.load(); });
    return take();
  }
  if (testClockInstalled()) {
    // Simulated time: give a signal that is on its way a moment, then let the timeout pass on the
    // test clock instead of sleeping it.
    const auto slice = std::chrono::milliseconds(std::min<std::uint32_t>(timeoutMs, 1));
    if (event->signalled.wait_for(lock, slice, [&] { return event->set.load(); })) return take();
    lock.unlock();
    passTime(std::chrono::milliseconds(timeoutMs));
    lock.lock();
    return event->set ? take() : WAIT_TIMEOUT;
  }
  if (event->signalled.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return event->set.load(); })) return take();
  return WAIT_TIMEOUT;
}

void closeEvent(HANDLE event) { cpu_device::releaseEvent(event); }

namespace {
namespace event_local {

// How long before the due time a high-resolution wait stops sleeping and watches the clock.
constexpr std::chrono::microseconds kWatchedTail{200};

// Takes the event when it is signalled (the caller holds its mutex).
bool takeEvent(HANDLE event) {
  if (!event->set) return false;
  if (!event->manualReset) event->set = false;
  return true;
}

// Waits until the due time or, with an event, until it is signalled: true when the event ended it.
bool waitUntil(std::chrono::steady_clock::time_point due, bool highResolution, HANDLE event) {
  if (testClockInstalled()) {
    // Simulated time: give a signal that is on its way a moment, then let the rest pass on the clock.
    if (event) {
      std::unique_lock lock(event->mutex);
      if (event->signalled.wait_for(lock, std::chrono::milliseconds(1), [&] { return event->set.load(); })) return takeEvent(event);
    }
    const auto now = steadyNow();
    if (due > now) passTime(due - now);
    if (!event) return false;
    std::lock_guard lock(event->mutex);
    return takeEvent(event);
  }
  const auto sleepUntil = highResolution ? due - kWatchedTail : due;
  if (event) {
    std::unique_lock lock(event->mutex);
    if (event->signalled.wait_until(lock, sleepUntil, [&] { return event->set.load(); })) return takeEvent(event);
  } else if (sleepUntil > std::chrono::steady_clock::now()) {
    std::this_thread::sleep_until(sleepUntil);
  }
  while (std::chrono::steady_clock::now() < due) {
    if (event && event->set.load(std::memory_order_acquire)) {
      std::lock_guard lock(event->mutex);
      if (takeEvent(event)) return true;
    }
    std::this_thread::yield();
  }
  if (!event) return false;
  std::lock_guard lock(event->mutex);
  return takeEvent(event);
}

}  // namespace event_local
}  // namespace

TimerHandle createWaitableTimer(bool highResolution) {
  auto* timer = new HalvaneWaitableTimer;
  timer->highResolution = highResolution;
  return timer;
}

void setWaitableTimer(TimerHandle timer, std::int64_t dueIn100ns) {
  if (!timer) return;
  std::lock_guard lock(timer->mutex);
  timer->set = true;
  timer->due = steadyNow() + std::chrono::nanoseconds(std::max<std::int64_t>(dueIn100ns, 0) * 100);
}

void cancelWaitableTimer(TimerHandle timer) {
  if (!timer) return;
  std::lock_guard lock(timer->mutex);
  timer->set = false;
}

std::uint32_t waitForTimer(TimerHandle timer) { return timer ? waitForTimerOrEvent(timer, nullptr) : WAIT_FAILED; }

std::uint32_t waitForTimerOrEvent(TimerHandle timer, HANDLE event) {
  if (!timer) return WAIT_FAILED;
  std::chrono::steady_clock::time_point due;
  bool highResolution = false;
  {
    std::lock_guard lock(timer->mutex);
    if (!timer->set) {
      if (!event) return WAIT_FAILED;
      // Only the event can end the wait.
      return waitForEvent(event, INFINITE) == WAIT_OBJECT_0 ? WAIT_OBJECT_0 + 1 : WAIT_FAILED;
    }
    due = timer->due;
    highResolution = timer->highResolution;
  }
  if (event) {
    std::lock_guard lock(event->mutex);
    if (event_local::takeEvent(event)) return WAIT_OBJECT_0 + 1;
  }
  if (event_local::waitUntil(due, highResolution, event)) return WAIT_OBJECT_0 + 1;
  std::lock_guard lock(timer->mutex);
  timer->set = false;  // fired: a timer without a period is signalled once
  return WAIT_OBJECT_0;
}

void closeWaitableTimer(TimerHandle timer) { delete timer; }

namespace cpu_device {

void retainEvent(HANDLE event) {
  if (event) event->refs.fetch_add(1, std::memory_order_relaxed);
}

void releaseEvent(HANDLE event) {
  if (event && event->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete event;
}

}  // namespace cpu_device
}  // namespace platform
