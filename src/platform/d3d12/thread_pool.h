#pragma once

// The CPU device's thread pool: the threads that run a dispatch's thread groups and split large copies.
// HALVANE_CPU_DEVICE_THREADS sets its size (default: every hardware thread).

#include <cstdint>
#include <functional>
#include <memory>

namespace platform::cpu_device {

class ThreadPool {
 public:
  explicit ThreadPool(unsigned threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  unsigned threads() const { return threads_; }
  // Runs body over [0, count) in pieces of at least grain items, small enough that every thread takes
  // part in any stretch of the range that holds the work; the calling thread takes part.
  void forEach(std::uint64_t count, std::uint64_t grain,
               const std::function<void(std::uint64_t begin, std::uint64_t end)>& body);

 private:
  struct Arena;
  unsigned threads_;
  std::unique_ptr<Arena> arena_;
};

// HALVANE_CPU_DEVICE_THREADS when it holds a positive count, else the hardware threads (at least 1).
unsigned deviceThreadCount();

}  // namespace platform::cpu_device
