#pragma once

// The program's clocks. Time-dependent logic reads these, never the standard clocks directly, so that
// tests can replace them with a manual clock.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point steadyNow() = 0;
  virtual std::chrono::system_clock::time_point systemNow() = 0;
  // Lets the duration pass: the real clock sleeps, a manual clock moves on at once.
  virtual void passTime(std::chrono::nanoseconds duration);
};

std::chrono::steady_clock::time_point steadyNow();
std::chrono::system_clock::time_point systemNow();

// Replaces the process clock (nullptr restores the real one). The clock must outlive its use.
void setClockForTesting(Clock* clock);
// True while a clock set by setClockForTesting is in use.
bool testClockInstalled();
// Lets the duration pass on the process clock (sleeps on the real clock).
void passTime(std::chrono::nanoseconds duration);

// The performance counter: ticks of the steady clock (CLOCK_MONOTONIC, or the test clock while one is
// installed) and their frequency, 10^9 a second.
std::int64_t performanceCounter();
std::int64_t performanceFrequency();

// A clock that moves only when told to.
class ManualClock : public Clock {
 public:
  ManualClock();
  std::chrono::steady_clock::time_point steadyNow() override;
  std::chrono::system_clock::time_point systemNow() override;
  void passTime(std::chrono::nanoseconds duration) override { advance(duration); }
  void advance(std::chrono::nanoseconds step);
  void setSystemNow(std::chrono::system_clock::time_point now);

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point steady_;
  std::chrono::system_clock::time_point system_;
};

}  // namespace platform
