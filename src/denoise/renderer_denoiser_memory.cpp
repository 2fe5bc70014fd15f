#include "renderer/renderer.h"

// No NRD pools or FSR context exist in this build: nothing is added.
void Renderer::denoiserMemoryBytes(std::uint64_t& nrdBytes, std::uint64_t& fsrBytes) const {
  nrdBytes = 0;
  fsrBytes = 0;
}
