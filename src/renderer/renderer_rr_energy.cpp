// The energy passes as this version has them: without the reconstruction denoiser there is nothing to
// correct, so nothing is recorded, read back or matched.

#include "renderer/renderer.h"

RrEnergySettings readRrEnergySettings() { return RrEnergySettings{}; }

bool Renderer::recordRrEnergy(std::uint32_t, std::uint32_t, bool, std::uint32_t, bool) { return false; }

void Renderer::processRrEnergyReadback() {}

void Renderer::rrDepthMatch(const std::vector<std::array<float, 21>>&, std::uint32_t, float) {}
