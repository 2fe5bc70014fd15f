#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {
constexpr int kBelowNormalNice = 5;
constexpr int kAboveNormalNice = -2;
}

ThreadId currentThreadId() { return static_cast<ThreadId>(::syscall(SYS_gettid)); }

bool setThreadBelowNormal(ThreadId thread, bool below) {
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), below ? kBelowNormalNice : 0) == 0;
}

bool setThreadAboveNormal(ThreadId thread) {
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), kAboveNormalNice) == 0;
}

}  // namespace platform
