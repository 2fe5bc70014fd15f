#pragma once

// The threads of a denoising device: made once by the first thread that runs work on the device (so
// they share its scheduling priority) and kept until the device is released.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace halvane_denoise {

class WorkerPool {
 public:
  // threads: the calling thread and threads - 1 of the pool's own.
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int threads() const { return static_cast<int>(threads_.size()) + 1; }
  // Calls task(slot, index) for every index in [0, count), shared out one index at a time between
  // the calling thread (slot 0) and the pool's threads (slots 1 and up); returns when every call has
  // returned. The first exception a call throws is thrown again here. One run at a time.
  void run(int count, const std::function<void(int, int)>& task);

 private:
  void work(int slot);
  void take(int slot);

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> threads_;
  const std::function<void(int, int)>* task_ = nullptr;
  int count_ = 0;
  std::atomic<int> next_{0};
  int running_ = 0;  // pool threads not yet back from the current run
  std::uint64_t generation_ = 0;
  bool stop_ = false;
  std::exception_ptr failure_;
};

}  // namespace halvane_denoise
