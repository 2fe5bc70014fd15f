#pragma once

// How many processors this process may run on.

namespace platform {

// The number of processors in the calling thread's affinity mask (at least 1): what a pool of
// workers or a split of work should be sized by. Under `taskset -c 0,1` it is 2 on any machine;
// when the system does not tell, the machine's hardware thread count.
unsigned usableProcessorCount();

}  // namespace platform
