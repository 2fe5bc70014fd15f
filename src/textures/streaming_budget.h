#pragma once

// The video memory the texture streamer and texture service may fill.

#include <cstdint>

namespace texture_streaming {

// The budget override when one is set (non-zero), else 512 MiB below 1 GiB of dedicated video memory,
// else half of it.
std::uint64_t streamingBudget(std::uint64_t dedicatedVideoMemory, std::uint64_t budgetOverride = 0);

}  // namespace texture_streaming
