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

namespace {
namespace player_app_overrides_local {

// Logs a refusal unless it is the one logged last.
void logRefusal(std::string line, std::string& last) {
  if (line == last) return;
  std::cout << line + "\n" << std::flush;
  last = std::move(line);
}

}  // namespace player_app_overrides_local
}  // namespace

void PlayerApp::handMaterialOverrides(const std::vector<MaterialOverride>& overrides) {
  try {
    renderer->applyMaterialOverrides(overrides, false);
    lastOverrideRefusal.clear();
  } catch (const std::runtime_error& e) {
    player_app_overrides_local::logRefusal(std::string("PLAYER material overrides refused: ") + platform::logSafe(e.what()), lastOverrideRefusal);
  }
}

void PlayerApp::handLightOverrides(const std::vector<LightOverride>& overrides) {
  try {
    applyLightOverrides(*renderer, overrides, false);
    lastOverrideRefusal.clear();
  } catch (const InvalidLightOverride& e) {
    // The entry of the list that was refused: its place, the light (or emission group) it names and the
    // light's identity in the project. A blend's list is ordered by light: its entry is named by its place
    // in the current lighting's list where that list has the light.
    std::size_t entry = e.entry;
    std::string detail;
    if (e.entry < overrides.size()) {
      const LightOverride& o = overrides[e.entry];
      if (&overrides != &lightOverrides) {
        for (std::size_t i = 0; i < lightOverrides.size(); ++i) {
          if (lightOverrides[i].id == o.id) {
            entry = i;
            break;
          }
        }
      }
      detail = " id=" + platform::formatInt(o.id) + " source=\"" + platform::logSafe(o.source) + "\"";
    }
    player_app_overrides_local::logRefusal(std::string("PLAYER light overrides refused: ") + e.what() + " entry=" + platform::formatUInt(entry) + detail,
               lastOverrideRefusal);
  } catch (const std::runtime_error& e) {
    // A change of the emission scales applies the last material list again, which the renderer may refuse.
    player_app_overrides_local::logRefusal(std::string("PLAYER material overrides refused: ") + platform::logSafe(e.what()), lastOverrideRefusal);
  }
}

}  // namespace player
