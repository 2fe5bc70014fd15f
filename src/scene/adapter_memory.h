#pragma once

// Memory figures of the graphics adapter chosen for the process, as the scene loader uses them. The
// loader does not ask the adapter: its caller passes the figures in (all 0 for a machine without one).

#include <cstdint>

struct AdapterMemory {
  std::uint64_t dedicated = 0;    // dedicated video memory
  std::uint64_t shared = 0;       // shared system memory
  std::uint64_t sharedBudget = 0;  // non-local segment budget, 0 when unknown
  std::uint64_t sharedUsage = 0;   // non-local segment usage
};
