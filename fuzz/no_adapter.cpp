// The fuzz build has no graphics adapter: the scene loader sees the figures of a machine without one.
#include "scene/adapter_memory.h"

AdapterMemory adapterMemory() { return {}; }
