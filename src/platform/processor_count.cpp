#include "platform/processor_count.h"

#include <sched.h>

#include <cerrno>

#include <thread>

namespace platform {

unsigned usableProcessorCount() {
  // A mask as large as the kernel may report (CPU_SETSIZE covers 1024 processors; larger machines
  // need the sized set).
  for (int processors = CPU_SETSIZE; processors <= 65536; processors *= 4) {
    cpu_set_t* set = CPU_ALLOC(processors);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(processors);
    CPU_ZERO_S(size, set);
    const int rc = ::sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? static_cast<unsigned>(count) : 1u;
    if (errno != EINVAL) break;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1u;
}

}  // namespace platform
