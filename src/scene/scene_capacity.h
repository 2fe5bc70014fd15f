#pragma once

// The scene's memory estimate from its counts alone, the machine's figures, and the verdict:
// "fits", "spills" (renders slower, borrowing system memory), "too-large" or "over-limit".

#include <cstdint>
#include <string>

#include "scene/adapter_memory.h"
#include "scene/scene_geometry.h"

struct MemoryNeed {
  std::uint64_t graphics = 0;
  std::uint64_t system = 0;
  std::uint64_t largestBuffer = 0;
};

struct MachineCapacity {
  std::uint64_t graphics = 0;  // 0 means unknown
  std::uint64_t shared = 0;
  std::uint64_t freeSystem = 0;
};

struct CapacityVerdict {
  enum Code { fits = 0, spills = 1, tooLarge = 2, overLimit = 3 };
  Code code = fits;
  std::string limitMessage;  // only for over-limit
};

MemoryNeed estimateSceneMemory(const SceneCounts& counts);
// The adapter's figures and the free system memory, each replaced by its HALVANE_CAPACITY_*_MB override.
MachineCapacity machineCapacity(const AdapterMemory& adapter);
CapacityVerdict capacityVerdict(const SceneCounts& counts, const MemoryNeed& need, const MachineCapacity& machine);
std::string capacityMessage(const SceneCounts& counts, const MemoryNeed& need, const MachineCapacity& machine,
                            const CapacityVerdict& verdict);
const char* verdictName(CapacityVerdict::Code code);
// "12.3 GB" of bytes / 2^30.
std::string formatGigabytes(std::uint64_t bytes);
// Full digits below 1,000,000, else "1.2 million".
std::string formatCount(std::uint64_t count);
// The "SCENE CAPACITY ..." line.
std::string capacityLine(const SceneCounts& counts, const MemoryNeed& need, const MachineCapacity& machine,
                         const CapacityVerdict& verdict);
