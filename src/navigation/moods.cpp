// Lighting moods: entry 0 of the mood list is the published lighting, the others are the package's
// moods in manifest order. A mood of kind "sceneState" takes the lighting of the project's scene
// state of that name; the built-in lighting presets are not part of this build, so a preset mood
// shows the published lighting. The change blends in over the project's transition time.

#include <iostream>

#include "app/player_app.h"
#include "platform/text.h"

namespace player {

void PlayerApp::selectMood(std::int32_t index) {
  if (!renderer || index < 0 || static_cast<std::size_t>(index) >= uiState.moodNames.size()) return;
  const std::string& name = uiState.moodNames[static_cast<std::size_t>(index)];

  // What is on screen now is where the transition to the mood starts.
  const LightingState shown = blendLightingSettings();
  cameraLightingSaved = false;

  // The camera's own values stay: a mood changes the light, not the view.
  const LightingSettings current = lighting;
  lighting = publishedLighting;
  if (index > 0 && openedPackage && static_cast<std::size_t>(index) <= openedPackage->manifest.moods.size()) {
    const k3pkg::ManifestMood& mood = openedPackage->manifest.moods[static_cast<std::size_t>(index) - 1];
    if (mood.kind != "lightingPreset") {
      const SceneState* found = nullptr;
      for (const SceneState& state : project.sceneStates) {
        if (state.name == mood.source) {
          found = &state;
          break;
        }
      }
      if (!found) {
        std::cout << "PLAYER mood " + platform::logSafe(name) + ": scene state not found in the project\n"
                  << std::flush;
      } else if (found->environment) {
        lighting = found->lighting;
      }
    }
  }

  lighting.fieldOfView = current.fieldOfView;
  lighting.lensShiftX = current.lensShiftX;
  lighting.lensShiftY = current.lensShiftY;
  lighting.cameraProjection = current.cameraProjection;
  lighting.autoVertical = current.autoVertical;

  startMoodTransition(shown);

  uiState.currentMood = index;
  sunBaselineAzimuth = lighting.sunAzimuth;
  sunBaselineElevation = lighting.sunElevation;
  std::cout << "PLAYER MOOD index=" + platform::formatInt(index) + " name=" + platform::logSafe(name) +
                   " exposure=" + platform::formatGeneral(lighting.exposure, 6) +
                   " exposure_mode=" + platform::formatGeneral(lighting.exposureMode, 6) + "\n"
            << std::flush;
  writeEvent(eventLog, "mood", {EventField::fromInt("index", index), EventField::fromText("name", name)});
  if (window) window->layout();  // the mood widget is as wide as its label
}

}  // namespace player
