#pragma once

// The chosen adapter's local video memory: current usage and budget.

#include <cstdint>

namespace player {

struct VideoMemoryMb {
  std::uint64_t usage = 0;
  std::uint64_t budget = 0;
};

// Both in MiB (truncated); 0 and 0 when the figures are not available.
VideoMemoryMb queryVideoMemoryMb();

// 0 when the budget is 0 or the usage within it; 2 above 1.2 times the budget; else 1.
std::int32_t videoMemoryLevel(const VideoMemoryMb& memory);

}  // namespace player
