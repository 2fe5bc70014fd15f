#include "app/video_memory.h"

namespace player {

// The adapter's memory report is not reachable from here yet, so the figures are not available.
VideoMemoryMb queryVideoMemoryMb() { return VideoMemoryMb{}; }

std::int32_t videoMemoryLevel(const VideoMemoryMb& memory) {
  if (memory.budget == 0 || memory.usage <= memory.budget) return 0;
  // usage * 10 > budget * 12, without overflow for any 64-bit figures.
  const unsigned __int128 usage = memory.usage;
  const unsigned __int128 budget = memory.budget;
  return usage * 10 > budget * 12 ? 2 : 1;
}

}  // namespace player
