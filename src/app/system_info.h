#pragma once

// What a run records about the machine it runs on, for the start line of the log and the
// session_start event.

#include <cstdint>
#include <string>

namespace player {

// The processor's name without trailing blanks; empty when unknown.
std::string cpuName();

// Installed physical memory in whole MiB (any remainder dropped).
std::int64_t installedMemoryMb();

// The system's product name, " build " and its build number; an unknown part stays empty, so the
// text always holds " build ".
std::string osDescription();

}  // namespace player
