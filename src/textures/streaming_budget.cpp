/*
 * Halves the dedicated video memory, with a floor: 8 GiB gives 4 GiB, 600 MiB still gives 512 MiB.
 */
#include "textures/streaming_budget.h"

namespace texture_streaming {

std::uint64_t streamingBudget(std::uint64_t dedicatedVideoMemory, std::uint64_t budgetOverride) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (budgetOverride != 0) return budgetOverride;
  if (dedicatedVideoMemory < 1024 * kMiB) return 512 * kMiB;
  return dedicatedVideoMemory / 2;
}

}  // namespace texture_streaming
