// Material and light overrides handed to the renderer by the scene-ready step, cameras, moods and
// transitions.

#include <iostream>
#include <stdexcept>
#include <string>

#include "app/player_app.h"
#include "platform/text.h"
#include "renderer/renderer.h"

namespace player {

void PlayerApp::handMaterialOverrides(const std::vector<MaterialOverride>& overrides) {
  try {
    renderer->applyMaterialOverrides(overrides, false);
  } catch (const std::runtime_error& e) {
    std::cout << std::string("PLAYER material overrides refused: ") + platform::logSafe(e.what()) + "\n" << std::flush;
  }
}

void PlayerApp::handLightOverrides(const std::vector<LightOverride>& overrides) {
  // A change of the emission scales applies the last material list again, which the renderer may refuse.
  try {
    applyLightOverrides(*renderer, overrides, false);
  } catch (const std::runtime_error& e) {
    std::cout << std::string("PLAYER material overrides refused: ") + platform::logSafe(e.what()) + "\n" << std::flush;
  }
}

}  // namespace player
