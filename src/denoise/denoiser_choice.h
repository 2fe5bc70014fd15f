#pragma once

// The process-wide choice of the viewport denoiser, the GPU safe mode and the release of the
// denoiser runtimes at exit.

#include <cstdint>

// mode: 0 automatic, 1 DLSS, 2 the program's own denoiser (forced in GPU safe mode); dlssQuality:
// 0 DLAA .. 4 Ultra Performance. Both are clamped.
void setDenoiserModes(std::int32_t mode, std::int32_t dlssQuality);

struct DenoiserModes {
  std::int32_t mode = 0;
  std::int32_t dlssQuality = 1;
};
DenoiserModes denoiserModes();

// The first call switches the GPU safe mode on and logs it; later calls do nothing. reason may be null.
void enterGpuSafeMode(const char* reason);
bool gpuSafeMode();

// Shuts the NGX runtime down when no renderer holds it.
void releaseNgxIfUnused();
