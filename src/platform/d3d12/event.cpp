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

struct HalvaneWaitObject {
  std::atomic<int> refs{1};
  std::mutex mutex;
  std::condition_variable signalled;
  std::atomic<bool> set{false};
  bool manualReset = false;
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

namespace cpu_device {

void retainEvent(HANDLE event) {
  if (event) event->refs.fetch_add(1, std::memory_order_relaxed);
}

void releaseEvent(HANDLE event) {
  if (event && event->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete event;
}

}  // namespace cpu_device
}  // namespace platform
