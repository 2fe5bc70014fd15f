#pragma once

// Memory figures of the machine.

#include <cstdint>
#include <optional>

namespace platform {

// Bytes of memory that new allocations can still take: MemAvailable plus SwapFree of
// /proc/meminfo. Nothing when the figures cannot be read.
std::optional<std::uint64_t> availablePageFileBytes();

}  // namespace platform
