/*
 * Splits large byte ranges into shares that start on 64-byte offsets and works through them on
 * several threads, either to copy them or to look for a non-zero byte. Both jobs take their ranges
 * from shareOf and run through runShares, which uses the calling thread for share 0 and returns
 * only after joining the rest. The scene piece observer is process-wide state, and one mutex
 * covers both its replacement and its calls.
 */
#include "renderer/scene_upload.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/processor_count.h"

namespace {
namespace scene_upload_local {

constexpr std::uint64_t kZeroTestStep = 65536;

std::mutex observerMutex;
ScenePieceObserver observer;

unsigned hardwareThreads() { return platform::usableProcessorCount(); }

// Thread k's share of [0, bytes) among n threads: boundaries at b x k truncated to a multiple of 64,
// the last share running to the end.
std::pair<std::uint64_t, std::uint64_t> shareOf(std::uint64_t bytes, unsigned n, unsigned k) {
  // Shares can be empty: 100 bytes among 8 threads give b = 12, so share 5 is [0, 64), share 7 is
  // [64, 100) and the other six hold nothing.
  const std::uint64_t b = bytes / n;
  const std::uint64_t begin = (b * k) & ~std::uint64_t{63};
  const std::uint64_t end = k + 1 == n ? bytes : (b * (k + 1)) & ~std::uint64_t{63};
  return {begin, end};
}

// Runs work(k) for k = 1 .. n - 1 on their own threads and work(0) on the calling thread, then joins.
template <typename Work>
void runShares(unsigned n, Work work) {
  std::vector<std::thread> threads;
  threads.reserve(n - 1);
  for (unsigned k = 1; k < n; ++k) threads.emplace_back(work, k);
  work(0u);
  for (std::thread& t : threads) t.join();
}

bool stepHasNonZero(const unsigned char* p, std::uint64_t bytes) {
  std::uint64_t acc = 0;
  std::uint64_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    std::uint64_t word;
    // Going through memcpy lets p have any alignment.
    std::memcpy(&word, p + i, 8);
    acc |= word;
  }
  for (; i < bytes; ++i) acc |= p[i];
  return acc != 0;
}

}  // namespace scene_upload_local
}  // namespace

unsigned parallelCopyThreads(std::uint64_t bytes, unsigned hardware) {
  if (bytes < kParallelCopyMinimum) return 1;
  return std::max(1u, std::min(hardware, 4u));
}

void parallelCopy(void* destination, const void* source, std::uint64_t bytes) {
  using namespace scene_upload_local;
  const unsigned n = parallelCopyThreads(bytes, hardwareThreads());
  if (n < 2) {
    if (bytes) std::memcpy(destination, source, bytes);
    return;
  }
  auto* to = static_cast<unsigned char*>(destination);
  const auto* from = static_cast<const unsigned char*>(source);
  runShares(n, [&](unsigned k) {
    const auto [begin, end] = shareOf(bytes, n, k);
    if (end > begin) std::memcpy(to + begin, from + begin, end - begin);
  });
}

bool anyNonZeroByte(const void* data, std::uint64_t bytes) {
  using namespace scene_upload_local;
  if (bytes == 0) return false;
  const unsigned n = std::clamp(hardwareThreads(), 1u, 8u);
  const auto* p = static_cast<const unsigned char*>(data);
  std::atomic<bool> found{false};
  runShares(n, [&](unsigned k) {
    const auto [begin, end] = shareOf(bytes, n, k);
    // The shared flag is looked at once per 64 KiB step, so a thread finishes at most its current
    // step after another has found something.
    for (std::uint64_t at = begin; at < end && !found.load(std::memory_order_relaxed); at += kZeroTestStep) {
      if (stepHasNonZero(p + at, std::min(kZeroTestStep, end - at))) found.exchange(true);
    }
  });
  return found.load();
}

std::uint32_t textureChunkWord(std::uint32_t albedoArrays, std::uint32_t surfaceArrays) {
  if (albedoArrays <= 1 && surfaceArrays <= 1) return 0;
  // A set with no arrays still counts as 1 here: 3 albedo arrays and 0 surface arrays give (1 <<
  // 8) | 3 = 259.
  return ((std::max(surfaceArrays, 1u) % 256) << 8) | (std::max(albedoArrays, 1u) % 256);
}

bool uploadReuseEnabled() {
  static const bool enabled = [] {
    // Only the first character is looked at, and an unset variable leaves reuse on.
    const char* value = std::getenv("HALVANE_UPLOAD_REUSE");
    return !(value && value[0] == '0');
  }();
  return enabled;
}

void setScenePieceObserver(ScenePieceObserver replacement) {
  using namespace scene_upload_local;
  const std::lock_guard lock(observerMutex);
  observer = std::move(replacement);
}

void notifyScenePiece(const ScenePieceEvent& event) {
  using namespace scene_upload_local;
  const std::lock_guard lock(observerMutex);
  // The observer runs with the mutex held, so it must not call setScenePieceObserver or
  // notifyScenePiece itself.
  if (observer) observer(event);
}
