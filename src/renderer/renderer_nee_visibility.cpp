// The NEE visibility passes as this version has them: never ready, so the frame records nothing.

#include "renderer/renderer.h"

NeeVisibilitySettings readNeeVisibilitySettings() { return NeeVisibilitySettings{}; }

bool Renderer::ensureNeeVisibilityResources() { return false; }

void Renderer::updateNeeVisibilityConstants(bool, int) {}
