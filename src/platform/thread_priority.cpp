#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {
constexpr int kBelowNormalNice = 5;
}

ThreadId currentThreadId() { return static_cast<ThreadId>(::syscall(SYS_gettid)); }

bool setThreadBelowNormal(ThreadId thread, bool below) {
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), below ? kBelowNormalNice : 0) == 0;
}

}  // namespace platform
