#include <mutex>

#include "denoise/denoiser_startup.h"
#include "renderer/renderer.h"

// The NRD instance's textures and the upscaler's context, with those the start-up still holds.
void Renderer::denoiserMemoryBytes(std::uint64_t& nrdBytes, std::uint64_t& fsrBytes) const {
  const NrdDenoiser* nrd = viewportDenoiser_->nrd();
  nrdBytes = nrd ? nrd->memoryBytes() : 0;
  fsrBytes = upscaler->memoryBytes();
  if (denoiserStartup) {
    std::lock_guard lock(denoiserStartup->mutex);
    if (denoiserStartup->nrd) nrdBytes += denoiserStartup->nrd->memoryBytes();
    if (denoiserStartup->fsr) fsrBytes += denoiserStartup->fsr->memoryBytes();
  }
}
