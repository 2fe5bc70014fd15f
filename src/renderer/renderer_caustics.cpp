// Caustic photons as this version has them: no scene gets generators, so caustics are never active and
// nothing is recorded.

#include "renderer/renderer.h"

void Renderer::buildCausticGenerators(const Asset&) {
  causticMeshFlags.clear();
  causticRegenerate = false;
}

bool Renderer::setCausticGeneratorMeshes(const std::vector<std::uint8_t>& waterLayers) {
  if (waterLayers == causticMaterialWaterFlags && !causticMeshFlags.empty()) return false;
  causticMaterialWaterFlags = waterLayers;
  causticRegenerate = true;
  return true;
}

bool Renderer::causticsActive() { return false; }

bool Renderer::selectCausticKernels(bool) { return false; }

void Renderer::recordCausticPhotons(const LightingSettings&, std::uint32_t, std::uint32_t) {}
