/*
 * Gathers the processor, memory and system texts from the platform layer and formats a filled
 * RunStartInfo in two ways: as one log line and as a list of event fields. Both formatters only
 * read the struct, so its values must be filled in first.
 */
#include "app/system_info.h"

#include "app/log_tee.h"
#include "platform/machine_info.h"
#include "platform/text.h"

namespace player {

std::string cpuName() {
  std::string name = platform::processorNameString();
  const std::size_t last = name.find_last_not_of(' ');
  // A name that is empty or all blanks is erased from 0; "CPU  " has its last other character at 2
  // and is cut from 3.
  name.erase(last == std::string::npos ? 0 : last + 1);
  return name;
}

// Shifting by 20 divides by 1048576, so 17179869184 bytes give 16384.
std::int64_t installedMemoryMb() { return static_cast<std::int64_t>(platform::totalPhysicalMemoryBytes() >> 20); }

std::string osDescription() { return platform::osProductName() + " build " + platform::osBuildNumber(); }

std::string startLine(const RunStartInfo& info) {
  std::string line = "PLAYER START version=" + platform::logSafe(info.version);
  line += " instance=" + platform::logSafe(info.instance);
  line += " exe=" + platform::logSafe(info.executable);
  line += " cpu=" + quotedForLog(info.cpu);
  line += " ram_mb=" + platform::formatInt(info.ramMb);
  line += " os=" + quotedForLog(info.os);
  line += " gpu=" + quotedForLog(info.gpu);
  line += " vram_mb=" + platform::formatInt(info.vramMb);
  line += " driver=" + platform::logSafe(info.driver);
  return line;
}

std::vector<EventField> sessionStartFields(const RunStartInfo& info) {
  return {
      EventField::fromText("version", info.version),     EventField::fromText("arguments", info.arguments),
      EventField::fromText("gpu", info.gpu),             EventField::fromText("driver", info.driver),
      EventField::fromInt("vram_mb", info.vramMb),       EventField::fromText("cpu", info.cpu),
      EventField::fromInt("ram_mb", info.ramMb),         EventField::fromText("os", info.os),
      EventField::fromText("session_dir", info.sessionFolder), EventField::fromInt("pid", info.processId),
  };
}

}  // namespace player
