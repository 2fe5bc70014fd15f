#include "platform/d3d12/thread_pool.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <thread>

#include "platform/environment.h"
#include "platform/text.h"

namespace platform::cpu_device {

struct ThreadPool::Arena {
  explicit Arena(unsigned threads) : arena(static_cast<int>(threads)) {}
  tbb::task_arena arena;
};

ThreadPool::ThreadPool(unsigned threads) : threads_(std::max(1u, threads)) {
  if (threads_ > 1) arena_ = std::make_unique<Arena>(threads_);
}

ThreadPool::~ThreadPool() = default;

void ThreadPool::forEach(std::uint64_t count, std::uint64_t grain,
                         const std::function<void(std::uint64_t, std::uint64_t)>& body) {
  if (count == 0) return;
  grain = std::max<std::uint64_t>(1, grain);
  if (!arena_ || count <= grain) {
    body(0, count);
    return;
  }
  arena_->arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, count, grain),
                      [&](const tbb::blocked_range<std::uint64_t>& r) { body(r.begin(), r.end()); });
  });
}

unsigned deviceThreadCount() {
  std::uint64_t n = 0;
  if (const auto value = environmentValue("HALVANE_CPU_DEVICE_THREADS"); value && parseUInt(*value, n) && n > 0) {
    return static_cast<unsigned>(std::min<std::uint64_t>(n, 1024));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace platform::cpu_device
