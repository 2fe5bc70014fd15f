/*
 * Blocks the calling thread until a fence reaches a value, reading the fence itself after each
 * short event wait instead of relying on the event. waitForFence returns early for a fence that is
 * already there; otherwise it derives its time limit through watchdogSecondsFromText and loops
 * over event wait, removal check and fence check. Two process-wide atomics, shared by the waits of
 * all threads, thin out the log lines on stale wake-ups and long submissions.
 */
#include "gpu/fence_wait.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include "gpu/failure.h"
#include "platform/clock.h"
#include "platform/d3d12/d3d12.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/text.h"

namespace gpu {
namespace {
namespace fence_wait_local {

std::atomic<std::uint64_t> g_staleWakeUps{0};
std::atomic<bool> g_longSubmissionLogged{false};

constexpr std::uint32_t kSliceMs = 250;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(platform::steadyNow() - start).count();
}

// Clearing the lowest set bit leaves 0 only for a power of two: 8 & 7 is 0, 6 & 5 is 4. The stale
// wake-up log uses it to write at counts 1, 2, 4, 8 and so on.
bool isPowerOfTwo(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace fence_wait_local
}  // namespace

double watchdogSecondsFromText(std::string_view text) {
  if (text.empty()) return 600;
  const platform::DoubleParse p = platform::parseDoublePrefix(text);
  // Written as !(value >= 0) so that NaN also falls back to 600. A plain 0 passes and turns the
  // watchdog off.
  if (p.status == platform::ParseStatus::invalid || !(p.value >= 0)) return 600;
  return p.value;
}

double waitForFence(ID3D12Device* device, ID3D12Fence* fence, std::uint64_t target, HANDLE event, const char* label,
                    std::uint64_t bytes) {
  const std::string name = platform::logSafe(label ? label : "");
  if (fence->GetCompletedValue() >= target) {
    // Direct3D moves the fences of a removed device to the highest value, so a reached target
    // alone does not prove that the work finished.
    throwIfDeviceRemoved(device, label);
    return 0;
  }
  const auto start = platform::steadyNow();
  const double w =
      watchdogSecondsFromText(platform::environmentString("HALVANE_GPU_WATCHDOG_S", 32, platform::EnvUnits::bytes));
  // With w = 600 and 2 GiB the limit is 720 s. When w is 0 the limit stays 0 whatever the transfer
  // size, which the loop reads as no watchdog.
  const double limit = w > 0 ? w + static_cast<double>(bytes) * 60.0 / 1073741824.0 : 0;

  std::uint32_t result = platform::waitForEvent(event, fence_wait_local::kSliceMs);
  throwIfDeviceRemoved(device, label);
  if (fence->GetCompletedValue() < target) {
    double reportAt = 10;
    for (;;) {
      // The event fired but the fence is still below target, so the signal does not belong to this
      // target. The loop waits again rather than returning early.
      if (result == WAIT_OBJECT_0) {
        const std::uint64_t count = fence_wait_local::g_staleWakeUps.fetch_add(1) + 1;
        if (fence_wait_local::isPowerOfTwo(count)) {
          platform::writeLogLine("GPU WAIT stale wake-up " + name + " count=" + platform::formatUInt(count) +
                                 " (fence below target; waiting on, the GPU still runs this list)");
        }
      } else if (result == WAIT_FAILED) {
        throw std::runtime_error(std::string(label ? label : "") + ": fence wait failed");
      }
      const double elapsed = fence_wait_local::secondsSince(start);
      if (elapsed >= reportAt) {
        platform::writeLogLine("GPU WAIT " + name + " seconds=" + platform::formatInt(static_cast<std::int64_t>(elapsed)) +
                               " (the GPU is busy; still waiting" +
                               (limit > 0 ? ", watchdog " + platform::formatInt(static_cast<std::int64_t>(limit)) + " s"
                                          : std::string(", no watchdog")) +
                               ")");
        reportAt += 10;
      }
      if (limit > 0 && elapsed > limit) {
        throw std::runtime_error("GPU busy: " + std::string(label ? label : "") + " did not finish in " +
                                 platform::formatInt(static_cast<std::int64_t>(elapsed)) +
                                 " s (another program may be using the GPU heavily)");
      }
      result = platform::waitForEvent(event, fence_wait_local::kSliceMs);
      throwIfDeviceRemoved(device, label);
      if (fence->GetCompletedValue() >= target) break;
    }
  }
  const double total = fence_wait_local::secondsSince(start);
  if (total >= 10) {
    platform::writeLogLine("GPU WAIT " + name + " done seconds=" + platform::formatFixed(total, 1));
  } else if (total >= 0.75 && !fence_wait_local::g_longSubmissionLogged.exchange(true)) {
    platform::writeLogLine("GPU LONG SUBMISSION " + name + " ms=" + platform::formatInt(static_cast<std::int64_t>(total * 1000)) +
                           " (one submission close to the 2 s Windows TDR limit on GPUs without fine preemption)");
  }
  return total * 1000;
}

}  // namespace gpu
