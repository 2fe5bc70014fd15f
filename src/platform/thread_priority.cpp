/*
 * Sets thread priorities as Linux nice values: given a kernel thread id from gettid, setpriority
 * with PRIO_PROCESS changes that one thread.
 */
#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {
namespace thread_priority_local {
constexpr int kBelowNormalNice = 5;
constexpr int kAboveNormalNice = -2;
}  // namespace thread_priority_local
}

ThreadId currentThreadId() { return static_cast<ThreadId>(::syscall(SYS_gettid)); }

// Normal means nice 0. Returning to it from 5 raises the priority, which the system may refuse.
bool setThreadBelowNormal(ThreadId thread, bool below) {
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), below ? thread_priority_local::kBelowNormalNice : 0) == 0;
}

bool setThreadAboveNormal(ThreadId thread) {
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), thread_priority_local::kAboveNormalNice) == 0;
}

}  // namespace platform
