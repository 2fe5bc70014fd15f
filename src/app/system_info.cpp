#include "app/system_info.h"

#include "platform/machine_info.h"

namespace player {

std::string cpuName() {
  std::string name = platform::processorNameString();
  const std::size_t last = name.find_last_not_of(' ');
  name.erase(last == std::string::npos ? 0 : last + 1);
  return name;
}

std::int64_t installedMemoryMb() { return static_cast<std::int64_t>(platform::totalPhysicalMemoryBytes() >> 20); }

std::string osDescription() { return platform::osProductName() + " build " + platform::osBuildNumber(); }

}  // namespace player
