#pragma once

// Scheduling priority of threads of this process: normal or below normal (background work).

namespace platform {

using ThreadId = long;

ThreadId currentThreadId();
// Sets the thread below normal (true) or back to normal (false); false when the system refused.
bool setThreadBelowNormal(ThreadId thread, bool below);

}  // namespace platform
