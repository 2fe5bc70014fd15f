#pragma once

// Memory figures of the graphics adapter chosen for the process, as the scene loader uses them.

#include <cstdint>

struct AdapterMemory {
  std::uint64_t dedicated = 0;    // dedicated video memory
  std::uint64_t shared = 0;       // shared system memory
  std::uint64_t sharedBudget = 0;  // non-local segment budget, 0 when unknown
  std::uint64_t sharedUsage = 0;   // non-local segment usage
};

// The chosen adapter's figures; all 0 when there is no adapter or it cannot be asked.
AdapterMemory adapterMemory();
