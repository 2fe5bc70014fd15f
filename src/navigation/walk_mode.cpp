// Switching between walking and flying. The walker stands on a floor found in the collision world;
// placing it there comes with the character controller, so an arrived world finds no floor yet and
// the camera keeps flying.

#include <iostream>

#include "app/player_app.h"
#include "platform/clock.h"

namespace player {

void PlayerApp::toggleWalkMode(bool walk, const std::string& source) {
  if (!walk) {
    if (!navigation.walkMode && !navigation.walkPending) {
      uiState.walkMode = false;
      return;
    }
    navigation.walkMode = false;
    navigation.walkPending = false;
    uiState.walkMode = false;
    uiState.noticeText = "Fly mode";
    writeEvent(eventLog, "walk", {EventField::fromBool("on", false), EventField::fromText("source", source)});
    if (window) window->invalidate(false);
    return;
  }

  if (!navigation.world) {
    if (walkWorldJob) {
      navigation.walkPending = true;
      walkPendingSince = platform::steadyNow();
      uiState.walkMode = true;
      uiState.noticeText = "Walk mode: preparing collision for this scene...";
      std::cout << "PLAYER WALK pending (collision world still building)\n" << std::flush;
    } else {
      uiState.noticeText = "Walk mode is not available for this scene";
    }
    if (window) window->invalidate(false);
    return;
  }

  navigation.walkMode = false;
  navigation.walkPending = false;
  uiState.walkMode = false;
  uiState.noticeText = "No floor below the camera: still flying (move above a floor and press C again)";
  std::cout << "PLAYER WALK no floor below the camera\n" << std::flush;
  if (window) window->invalidate(false);
}

void PlayerApp::walkFromCamera() {
  if (!navigation.walkMode) return;
  navigation.walkMode = false;
  uiState.walkMode = false;
  uiState.noticeText = "No floor below this camera: flying";
  std::cout << "PLAYER WALK camera jump: no floor below, flying\n" << std::flush;
  if (window) window->invalidate(false);
}

}  // namespace player
