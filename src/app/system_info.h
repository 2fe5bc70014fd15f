#pragma once

// What a run records about the machine it runs on, for the start line of the log and the
// session_start event.

#include <cstdint>
#include <string>
#include <vector>

#include "renderer/event_log.h"

namespace player {

// The processor's name without trailing blanks; empty when unknown.
std::string cpuName();

// Installed physical memory in whole MiB (any remainder dropped).
std::int64_t installedMemoryMb();

// The system's product name, " build " and its build number; an unknown part stays empty, so the
// text always holds " build ".
std::string osDescription();

// Everything the start of a run records, gathered by the program's entry.
struct RunStartInfo {
  std::string version;
  std::string instance;
  std::string executable;
  std::string arguments;  // every argument after the program name, each followed by one blank
  std::string cpu;        // cpuName()
  std::int64_t ramMb = 0;  // installedMemoryMb()
  std::string os;         // osDescription()
  std::string gpu;        // the adapter's description
  std::int64_t vramMb = 0;
  std::string driver;  // four numbers joined by dots
  std::string sessionFolder;
  std::int64_t processId = 0;
};

// "PLAYER START version=... instance=... exe=... cpu="..." ram_mb=... os="..." gpu="..." vram_mb=...
// driver=...", without a line end. Every text has its control characters turned into blanks, so that
// no value can start a line of its own.
std::string startLine(const RunStartInfo& info);

// The fields of the session_start event, in their order.
std::vector<EventField> sessionStartFields(const RunStartInfo& info);

}  // namespace player
