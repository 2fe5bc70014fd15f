#pragma once

// The calling thread's processor mask, and a scope that narrows it (for tests of what follows the
// processors a process may use).

#include <sched.h>

#include <cstddef>
#include <vector>

namespace testsupport {

// The processors of the calling thread's mask, in order.
inline std::vector<int> allowedProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> found;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return found;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) found.push_back(cpu);
  }
  return found;
}

// Narrows the calling thread to the first `count` processors of its mask until the end of the scope.
class NarrowedMask {
 public:
  explicit NarrowedMask(std::size_t count) {
    CPU_ZERO(&saved_);
    ::sched_getaffinity(0, sizeof saved_, &saved_);
    const std::vector<int> allowed = allowedProcessors();
    if (count == 0 || count > allowed.size()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t k = 0; k < count; ++k) CPU_SET(allowed[k], &set);
    ok_ = ::sched_setaffinity(0, sizeof set, &set) == 0;
  }
  ~NarrowedMask() {
    if (ok_) ::sched_setaffinity(0, sizeof saved_, &saved_);
  }
  NarrowedMask(const NarrowedMask&) = delete;
  NarrowedMask& operator=(const NarrowedMask&) = delete;
  // False when the mask holds fewer processors than asked for, or the system refused.
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

}  // namespace testsupport
