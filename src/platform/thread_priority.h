#pragma once

// Scheduling priority of threads of this process: normal, below normal (background work) or above
// normal (work that must keep pace with the display).

namespace platform {

using ThreadId = long;

ThreadId currentThreadId();
// Sets the thread below normal (true) or back to normal (false); false when the system refused.
bool setThreadBelowNormal(ThreadId thread, bool below);
// Raises the thread above normal; false when the system refused (a user without the privilege).
bool setThreadAboveNormal(ThreadId thread);

}  // namespace platform
