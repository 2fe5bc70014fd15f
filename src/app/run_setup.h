#pragma once

// The program's entry after the early modes: the system modes, or the process set-up of a run, the
// run itself and the ordered shutdown.

#include "app/launch_options.h"

namespace player {

// Returns the process exit code. argv is the program's own argument vector (for the log).
int runSystemModesOrPlayer(LaunchOptions options, int argc, const char* const* argv);

}  // namespace player
