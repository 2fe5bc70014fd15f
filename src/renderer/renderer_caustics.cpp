// Caustic generators of the scene: none are classified, so caustics stay off.

#include "renderer/renderer.h"

void Renderer::buildCausticGenerators(const Asset& /*asset*/) {}
