// Accumulation requests that data changes make between frames.

#include "renderer/renderer.h"

void Renderer::requestAccumulationRestart() {
  if (lightingInteraction) {
    restartRequested = true;
  } else {
    historyValid = false;
  }
}
