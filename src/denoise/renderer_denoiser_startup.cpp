// The background start-up of the viewport denoiser: no denoiser library is part of this version, so no
// start-up thread is ever started and there is nothing to join.

#include "renderer/renderer.h"

void Renderer::joinDenoiserStartup() {
  denoiserStartupLeftWork = false;
  denoiserStartupRunning_ = false;
}
