// Material and light overrides handed to the renderer by the scene-ready step, cameras, moods and
// transitions.

#include <iostream>
#include <stdexcept>
#include <string>

#include "app/player_app.h"
#include "platform/text.h"
#include "renderer/light_overrides.h"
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
  try {
    applyLightOverrides(*renderer, overrides, false);
  } catch (const InvalidLightOverride& e) {
    // The entry of the list that was refused: its place, the light (or emission group) it names and the
    // light's identity in the project.
    std::string line = std::string("PLAYER light overrides refused: ") + e.what() + " entry=" + platform::formatUInt(e.entry);
    if (e.entry < overrides.size()) {
      const LightOverride& o = overrides[e.entry];
      line += " id=" + platform::formatInt(o.id) + " source=\"" + platform::logSafe(o.source) + "\"";
    }
    std::cout << line + "\n" << std::flush;
  } catch (const std::runtime_error& e) {
    // A change of the emission scales applies the last material list again, which the renderer may refuse.
    std::cout << std::string("PLAYER material overrides refused: ") + platform::logSafe(e.what()) + "\n" << std::flush;
  }
}

}  // namespace player
