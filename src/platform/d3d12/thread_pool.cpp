#include "platform/d3d12/thread_pool.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <thread>

#include "platform/environment.h"
#include "platform/processor_count.h"
#include "platform/race_checker.h"
#include "platform/text.h"

namespace platform::cpu_device {

namespace {
namespace thread_pool_local {

// The smallest share of a range, per thread, that one piece may hold.
constexpr std::uint64_t kPiecesPerThread = 256;

}  // namespace thread_pool_local
}  // namespace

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
  // The work is often uneven along the range: a dispatch that traces one band of rows finds all its
  // pixels in a few neighbouring groups and returns at once from the others. A piece is run whole by
  // one thread, so pieces are kept small (a band's groups fall in many of them) and cut by halves,
  // each thread taking the largest piece left: neighbouring groups still mostly run on one thread,
  // which keeps what they read alike in its cache.
  const std::uint64_t piece = std::max(grain, count / (std::uint64_t{threads_} * thread_pool_local::kPiecesPerThread));
  const CheckedJoin join;
  arena_->arena.execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::uint64_t>(0, count, piece),
        [&](const tbb::blocked_range<std::uint64_t>& r) {
          join.begin();
          body(r.begin(), r.end());
          join.end();
        },
        tbb::simple_partitioner());
  });
  join.joined();
}

unsigned deviceThreadCount() {
  std::uint64_t n = 0;
  if (const auto value = environmentValue("HALVANE_CPU_DEVICE_THREADS"); value && parseUInt(*value, n) && n > 0) {
    return static_cast<unsigned>(std::min<std::uint64_t>(n, 1024));
  }
  return platform::usableProcessorCount();
}

}  // namespace platform::cpu_device
