/*
 * Hands out a run's indices from one atomic counter to the caller and the pool's threads, which
 * sleep between runs until the generation number changes.
 */
#include "platform/vendor/oidn/halvane_denoise_pool.h"

namespace halvane_denoise {

WorkerPool::WorkerPool(int threads) {
  for (int slot = 1; slot < threads; ++slot) threads_.emplace_back([this, slot] { work(slot); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::take(int slot) {
  try {
    for (int index = next_.fetch_add(1); index < count_; index = next_.fetch_add(1)) (*task_)(slot, index);
  } catch (...) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::current_exception();
    // Moves the counter to the end, so the other threads stop after the call they are in.
    next_.store(count_);
  }
}

void WorkerPool::run(int count, const std::function<void(int, int)>& task) {
  if (count <= 0) return;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    task_ = &task;
    count_ = count;
    next_.store(0);
    failure_ = nullptr;
    // Every pool thread must report back, even with 2 indices for 7 threads, so none still uses
    // task_ once run returns; a single index wakes nobody.
    running_ = count > 1 ? static_cast<int>(threads_.size()) : 0;
    wake = running_ > 0;
    if (wake) ++generation_;
  }
  if (wake) wake_.notify_all();
  take(0);
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return running_ == 0; });
  task_ = nullptr;
  if (failure_) std::rethrow_exception(failure_);
}

void WorkerPool::work(int slot) {
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    // The generation last seen keeps a thread from joining the same run twice.
    wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    seen = generation_;
    lock.unlock();
    take(slot);
    lock.lock();
    if (--running_ == 0) done_.notify_one();
  }
}

}  // namespace halvane_denoise
