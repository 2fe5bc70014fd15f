#pragma once

// What the machine is: the processor's name, the installed memory and the operating system, read
// from the system's own reports. Each gives an empty text (or 0) when the system does not tell.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The processor's name as the system reports it: "model name" of the first processor in
// /proc/cpuinfo, unchanged (trailing blanks included).
std::string processorNameString();

// The operating system's product name: PRETTY_NAME of /etc/os-release (else /usr/lib/os-release).
std::string osProductName();

// The build of the running system: the kernel release.
std::string osBuildNumber();

// Total physical memory in bytes.
std::uint64_t totalPhysicalMemoryBytes();

// The parsers behind the first two, on the files' texts.
std::string cpuInfoModelName(std::string_view cpuinfo);
std::string osReleaseValue(std::string_view osRelease, std::string_view key);

// For tests: read the processor and system texts from these files instead (an empty path restores
// the system's file).
void setMachineInfoFilesForTesting(const std::filesystem::path& cpuinfo, const std::filesystem::path& osRelease);

}  // namespace platform
