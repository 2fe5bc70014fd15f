#include "gpu/pipeline_registry.h"

namespace gpu {

// No pipeline is compiled in the background yet.
PipelineStats PipelineRegistry::stats() { return PipelineStats{}; }

}  // namespace gpu
