#pragma once

// The chosen adapter's memory figures, which the caller of a scene load passes to the loader.

#include "scene/adapter_memory.h"

// All 0 when there is no adapter or it cannot be asked.
AdapterMemory adapterMemory();
