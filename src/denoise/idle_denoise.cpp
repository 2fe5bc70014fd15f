#include "denoise/idle_denoise.h"

namespace idle_denoise {

// The denoiser library is not present here, so no shared device is ever made.
bool releaseSharedDevice(unsigned) { return true; }

}  // namespace idle_denoise
