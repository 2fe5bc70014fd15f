#pragma once

// Memory figures of the machine.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace platform {

// Bytes of memory that new allocations can still take: MemAvailable plus SwapFree of
// /proc/meminfo. Nothing when the figures cannot be read.
std::optional<std::uint64_t> availablePageFileBytes();

}  // namespace platform

namespace platform {

// A hint that a large, not yet touched block will be filled soon: the system may back it with
// large pages, so that filling it takes far fewer page faults. Does nothing when not supported.
void preferLargePages(void* data, std::size_t bytes);

}  // namespace platform
