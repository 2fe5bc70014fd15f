/*
 * Gives the time from the standard clocks or from an installed replacement, chosen by one
 * process-wide atomic pointer. The pointer is loaded afresh on each call, so a replacement applies
 * from the next call on, and the performance counter follows it through steadyNow.
 */
#include "platform/clock.h"

#include <atomic>
#include <thread>

namespace platform {
namespace {
namespace clock_local {
std::atomic<Clock*> g_clock{nullptr};
}  // namespace clock_local
}

std::chrono::steady_clock::time_point steadyNow() {
  Clock* c = clock_local::g_clock.load(std::memory_order_acquire);
  return c ? c->steadyNow() : std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point systemNow() {
  Clock* c = clock_local::g_clock.load(std::memory_order_acquire);
  return c ? c->systemNow() : std::chrono::system_clock::now();
}

// The release store pairs with the acquire loads, so a thread that sees the pointer also sees the
// clock's finished construction. Ownership stays with the caller.
void setClockForTesting(Clock* clock) { clock_local::g_clock.store(clock, std::memory_order_release); }

bool testClockInstalled() { return clock_local::g_clock.load(std::memory_order_acquire) != nullptr; }

void Clock::passTime(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

void passTime(std::chrono::nanoseconds duration) {
  Clock* c = clock_local::g_clock.load(std::memory_order_acquire);
  if (c) {
    c->passTime(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

ManualClock::ManualClock() : steady_(std::chrono::steady_clock::now()), system_(std::chrono::system_clock::now()) {}

std::chrono::steady_clock::time_point ManualClock::steadyNow() {
  std::lock_guard lock(mutex_);
  return steady_;
}

std::chrono::system_clock::time_point ManualClock::systemNow() {
  std::lock_guard lock(mutex_);
  return system_;
}

// Both times move under one lock. The cast is needed because system_clock may tick more coarsely
// than a nanosecond.
void ManualClock::advance(std::chrono::nanoseconds step) {
  std::lock_guard lock(mutex_);
  steady_ += step;
  system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
}

// Steady time keeps its value here, as when a real wall clock is set.
void ManualClock::setSystemNow(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mutex_);
  system_ = now;
}

// Counts nanoseconds to match performanceFrequency: readings 1.5 seconds apart differ by
// 1500000000.
std::int64_t performanceCounter() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(steadyNow().time_since_epoch()).count();
}

std::int64_t performanceFrequency() { return 1000000000; }

}  // namespace platform
