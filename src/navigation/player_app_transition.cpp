// The lighting transition of the application: started after a camera or a mood changed the current
// lighting, stepped once per drawn frame, which shows the blend until the transition's time is up.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>

#include "app/player_app.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace player {
namespace {
namespace player_app_transition_local {

// Applied in transitionProgress only; the stored duration keeps its full value.
constexpr double kLongestTransitionSeconds = 10.0;

// Counted from the steady clock's own epoch, so only differences between two readings mean
// anything.
double steadySeconds() {
  return std::chrono::duration<double>(platform::steadyNow().time_since_epoch()).count();
}

}  // namespace player_app_transition_local
}  // namespace

// The current lighting and overrides must already hold the target when this is called, because
// they are compared with the state passed in and blended toward.
void PlayerApp::startMoodTransition(const LightingState& from) {
  const double now = player_app_transition_local::steadySeconds();
  const StateTransition timing = project.stateTransition.value_or(StateTransition{});
  transition.from = from;
  transition.durationSeconds = timing.seconds;
  transition.curve = timing.curve;
  transition.startSeconds = now;
  // Zero, negative, NaN and infinite durations leave the transition inactive, so
  // transitionProgress never divides by them.
  transition.active = transition.durationSeconds > 0.0f && std::isfinite(transition.durationSeconds) &&
                      lightingStatesDiffer(from, copyLightingState(lighting, lightOverrides, materialOverrides));
  if (transition.active) {
    std::cout << "PLAYER TRANSITION seconds=" + platform::formatGeneral(transition.durationSeconds, 6) + "\n"
              << std::flush;
  }
}

double PlayerApp::transitionProgress(double nowSeconds) const {
  if (!transition.active) return 1.0;
  const double duration = std::min(static_cast<double>(transition.durationSeconds), player_app_transition_local::kLongestTransitionSeconds);
  // With a duration of 2 seconds, half a second after the start gives 0.25; a duration of 30 is
  // cut to 10, so 5 seconds give 0.5.
  return std::clamp((nowSeconds - transition.startSeconds) / duration, 0.0, 1.0);
}

// Computes the blend for this moment without handing anything to the renderer or ending the
// transition, which finishMoodTransition does.
LightingState PlayerApp::blendLightingSettings() const {
  if (!transition.active) return copyLightingState(lighting, lightOverrides, materialOverrides);
  const float e = easeTransition(static_cast<float>(transitionProgress(player_app_transition_local::steadySeconds())), transition.curve);
  return LightingState{lerpLightingFields(transition.from.settings, lighting, e),
                       blendLightOverrides(transition.from.lights, lightOverrides, e),
                       blendMaterialOverrides(transition.from.materials, materialOverrides, e)};
}

LightingSettings PlayerApp::finishMoodTransition() {
  // Read before the flag is overwritten below; together the old and new values tell a first
  // blended frame, a later one, the closing frame and an idle one apart.
  const bool previousBlended = transition.previousFrameBlended;
  float e = 1.0f;
  if (transition.active) {
    const double p = transitionProgress(player_app_transition_local::steadySeconds());
    e = easeTransition(static_cast<float>(p), transition.curve);
    // Ending here sends this same frame down the closing path, which returns the exact target
    // instead of a blend.
    if (p >= 1.0) transition.active = false;
  }
  transition.previousFrameBlended = transition.active;

  if (transition.active) {
    std::vector<LightOverride> lights = blendLightOverrides(transition.from.lights, lightOverrides, e);
    std::vector<MaterialOverride> materials = blendMaterialOverrides(transition.from.materials, materialOverrides, e);
    if (renderer) {
      frameRequest.lightingInteraction = true;
      frameRequest.transientLighting = true;
      handFrameRequest();
      // Overrides are handed over only when they changed. The first blended frame always hands
      // them, as the remembered lists may date from an earlier transition.
      if (!previousBlended || lights != transition.handedLights) handLightOverrides(lights);
      if (!previousBlended || materials != transition.handedMaterials) {
        handMaterialOverrides(materials);
      }
    }
    // Moved only after the comparisons and hand-overs above, which still need the lists.
    transition.handedLights = std::move(lights);
    transition.handedMaterials = std::move(materials);
    return lerpLightingFields(transition.from.settings, lighting, e);
  }

  // Cleared before either branch below hands over the request, so both carry the new value.
  if (renderer) frameRequest.transientLighting = false;
  if (previousBlended) {
    if (renderer) {
      // The closing frame still counts as interaction; the next idle frame clears it.
      frameRequest.lightingInteraction = true;
      handFrameRequest();
      // The last blend usually falls short of the target, so the final overrides are handed over
      // once more if they differ.
      if (lightOverrides != transition.handedLights) handLightOverrides(lightOverrides);
      if (materialOverrides != transition.handedMaterials) handMaterialOverrides(materialOverrides);
    }
    transition.handedLights = lightOverrides;
    transition.handedMaterials = materialOverrides;
    std::cout << "PLAYER TRANSITION DONE\n" << std::flush;
  } else if (renderer) {
    frameRequest.lightingInteraction = false;
    handFrameRequest();
  }
  return lighting;
}

}  // namespace player
