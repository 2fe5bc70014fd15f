#include <mutex>

#include "denoise/denoiser_startup.h"
#include "renderer/renderer.h"

// The NRD instance's textures, and those of an instance the start-up still holds; no upscaler context
// exists in this build.
void Renderer::denoiserMemoryBytes(std::uint64_t& nrdBytes, std::uint64_t& fsrBytes) const {
  nrdBytes = nrdDenoiser ? nrdDenoiser->memoryBytes() : 0;
  fsrBytes = 0;
  if (denoiserStartup) {
    std::lock_guard lock(denoiserStartup->mutex);
    if (denoiserStartup->nrd) nrdBytes += denoiserStartup->nrd->memoryBytes();
  }
}
