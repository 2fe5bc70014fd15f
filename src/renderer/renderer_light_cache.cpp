// The light cache pass as this version has it: off. No kernel family is looked for, nothing is
// recorded and nothing is logged.

#include "renderer/renderer.h"

LightCacheSettings readLightCacheSettings() { return LightCacheSettings{}; }

bool Renderer::ensureLightCacheResources() { return false; }

bool Renderer::selectLightCacheKernels(int, bool) { return false; }

bool Renderer::lightCacheActive(bool) const { return false; }

void Renderer::recordLightCacheBegin(float) {}

void Renderer::recordLightCacheResolve(float) {}

void Renderer::logLightCacheStatistics() {}
