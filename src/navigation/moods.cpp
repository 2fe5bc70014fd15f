// Lighting moods: entry 0 of the mood list is the lighting as published, the others are the
// package's moods in manifest order. A mood names either a scene state of the project or one of the
// built-in lighting presets. Every selection starts again from the published lighting, so moods do
// not add up, and blends in over the project's transition time.

#include <iostream>

#include "app/player_app.h"
#include "navigation/lighting_presets.h"
#include "platform/text.h"

namespace player {

void PlayerApp::selectMood(std::int32_t index) {
  if (!renderer || !openedPackage || index < 0 || static_cast<std::size_t>(index) >= uiState.moodNames.size()) {
    return;
  }
  const std::string& name = uiState.moodNames[static_cast<std::size_t>(index)];

  // What is on screen now is where the transition to the mood starts.
  const LightingState shown = blendLightingSettings();
  cameraLightingSaved = false;

  // The published light; the camera's own values (field of view, lens, exposure, panorama) stay.
  copyFieldGroup(lighting, publishedLighting, environmentFieldGroup);
  copyFieldGroup(lighting, publishedLighting, postFieldGroup);
  lighting.localLightGain = publishedLighting.localLightGain;
  lightOverrides = publishedLightOverrides;
  materialOverrides = publishedMaterialOverrides;
  std::vector<std::string> hidden = publishedHiddenObjects;

  const std::vector<k3pkg::ManifestMood>& moods = openedPackage->manifest.moods;
  if (index > 0 && static_cast<std::size_t>(index) <= moods.size()) {
    const k3pkg::ManifestMood& mood = moods[static_cast<std::size_t>(index) - 1];
    if (mood.kind == "lightingPreset") {
      if (const LightingPreset* preset = findLightingPreset(mood.source)) {
        SunLocation location = project.sunLocation;  // the project's own stays as published
        applyLightingPreset(*preset, lighting, location);
      }
    } else {
      const std::int32_t found = findSceneStateByName(project.sceneStates, mood.source);
      if (found < 0) {
        std::cout << "PLAYER mood " + platform::logSafe(mood.name) + ": scene state not found in the project\n"
                  << std::flush;
      } else {
        const SceneState& state = project.sceneStates[static_cast<std::size_t>(found)];
        applySceneStateParts(state, lighting, lightOverrides);
        if (state.materialsPart) materialOverrides = state.materials;
        if (state.objectsPart) hidden = state.hiddenObjects;
      }
    }
  }

  handLightOverrides(lightOverrides);
  handMaterialOverrides(materialOverrides);
  if (hidden != hiddenObjects) applyHiddenObjects(hidden);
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
