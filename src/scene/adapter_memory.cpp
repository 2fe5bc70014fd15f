#include "scene/adapter_memory.h"

// The device layer does not offer an adapter to this library yet: every figure counts as unknown
// (0), which the capacity verdict and the memory budgets treat as "no limit known".
AdapterMemory adapterMemory() { return AdapterMemory{}; }
