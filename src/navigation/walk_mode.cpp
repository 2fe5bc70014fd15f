// Switching between walking and flying. The walker stands on the floor below the camera's eye, or on
// an invisible floor at the camera's height where there is none, and the camera's eye follows it.

#include <cmath>
#include <iostream>

#include "app/player_app.h"
#include "navigation/walk_character.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace player {

namespace {
namespace walk_mode_local {

std::string feetText(const walk::Character& c) {
  const auto g = [](float v) { return platform::formatGeneral(v, 6); };
  return g(c.position[0]) + "," + g(c.position[1]) + "," + g(c.position[2]);
}

// A finite virtualFloorZ is the mark of the invisible floor, so any other value means the walker
// stands on real geometry.
bool onVirtualFloor(const walk::Character& c) { return std::isfinite(c.virtualFloorZ); }

}  // namespace walk_mode_local
}  // namespace

// Both callers depend on the result: on false, walkMode and the camera are as they were, and the
// caller has to switch to flying itself. On success walkMode is set and the eye moved, but uiState
// is left to the caller.
bool PlayerApp::placeWalkerOnFloor() {
  if (!navigation.world) return false;
  const Vector3f eye = cameraEye(navigation.camera);
  walk::Character& c = navigation.character;
  if (!walk::placeOnFloor(c, *navigation.world, {eye[0], eye[1], eye[2]})) return false;
  navigation.walkMode = true;
  // The eye goes to the feet raised by eyeOffset, the same sum stepWalk uses, so the first step
  // carries on from this height without a jump.
  navigation.moveEyeTo({c.position[0], c.position[1], c.position[2] + c.eyeOffset});
  return true;
}

void PlayerApp::toggleWalkMode(bool walk, const std::string& source) {
  if (!walk) {
    // Already flying with no request waiting: only the UI flag is put back, and no event is
    // written for a change that did not happen.
    if (!navigation.walkMode && !navigation.walkPending) {
      uiState.walkMode = false;
      if (window) window->invalidate(false);
      return;
    }
    navigation.walkMode = false;
    // Flying also cancels a walk request that still waits for the collision world.
    navigation.walkPending = false;
    uiState.walkMode = false;
    uiState.statusLine = "Fly mode";
    writeEvent(eventLog, "walk", {EventField::fromBool("on", false), EventField::fromText("source", source)});
    if (window) window->invalidate(false);
    return;
  }

  if (!navigation.world) {
    if (walkWorldJob) {
      // The request is remembered, not carried out. The UI already shows walk mode while
      // navigation.walkMode stays as it is, since there is no world to stand in yet.
      navigation.walkPending = true;
      walkPendingSince = platform::steadyNow();
      uiState.walkMode = true;
      uiState.statusLine = "Walk mode: preparing collision for this scene...";
      std::cout << "PLAYER WALK pending (collision world still building)\n" << std::flush;
    } else {
      uiState.statusLine = "Walk mode is not available for this scene";
    }
    if (window) window->invalidate(false);
    return;
  }

  if (placeWalkerOnFloor()) {
    uiState.walkMode = true;
    CameraState& camera = navigation.camera;
    // Only a steep view is levelled: an elevation of 0.2 is kept, while 0.3 or -0.3 becomes 0.
    if (std::fabs(camera.elevation) > 0.2617994f) {
      // Level the view about the eye.
      const Vector3f eye = cameraEye(camera);
      camera.elevation = 0.0f;
      const CameraBasis basis = cameraBasisFromAngles(camera.azimuth, 0.0f, camera.roll);
      // The eye was read before the elevation changed, and the focus is now set back from it along
      // the new view axis. With distance 2, back (1, 0, 0) and the eye at x = 5, the focus lands
      // at x = 3 and the eye stays put.
      for (int i = 0; i < 3; ++i) camera.focus[i] = eye[i] - camera.distance * basis.back[i];
      camera.explicitVectors = false;
      std::cout << "PLAYER WALK level pitch\n" << std::flush;
    }
    const walk::Character& c = navigation.character;
    const bool virtualFloor = walk_mode_local::onVirtualFloor(c);
    uiState.statusLine =
        virtualFloor ? "Walk mode: no floor below the camera, walking at its height. Space jump, Q crouch, C back to flying."
                     : "Walk mode: eye height " + platform::formatFixed(c.eyeHeight, 2) +
                           " m. Space jump, Q crouch, C back to flying.";
    std::cout << "PLAYER WALK on feet=" << walk_mode_local::feetText(c) << " eye_height=" << platform::formatGeneral(c.eyeHeight, 6)
              << " camera_height=" << (virtualFloor ? 1 : 0) << " source=" << source << "\n"
              << std::flush;
    writeEvent(eventLog, "walk",
               {EventField::fromBool("on", true), EventField::fromText("source", source),
                EventField::fromNumber("feet_z", c.position[2])});
  } else {
    // The walker may have been walking when this was called, so the mode is cleared explicitly and
    // not assumed to be off.
    navigation.walkMode = false;
    uiState.walkMode = false;
    uiState.statusLine = "No floor below the camera: still flying (move above a floor and press C again)";
    std::cout << "PLAYER WALK no floor below the camera\n" << std::flush;
  }
  // Reached after success and failure alike, so a waiting request is used up by one attempt.
  navigation.walkPending = false;
  if (window) window->invalidate(false);
}

// Places the walker anew under a camera that was moved from elsewhere, and does nothing while
// flying. Unlike toggleWalkMode it leaves the view's pitch alone and writes no event.
void PlayerApp::walkFromCamera() {
  if (!navigation.walkMode) return;
  if (!placeWalkerOnFloor()) {
    navigation.walkMode = false;
    uiState.walkMode = false;
    uiState.statusLine = "No floor below this camera: flying";
    std::cout << "PLAYER WALK camera jump: no floor below, flying\n" << std::flush;
    return;
  }
  const walk::Character& c = navigation.character;
  const bool virtualFloor = walk_mode_local::onVirtualFloor(c);
  // A landing on real floor keeps the status line that is already showing.
  if (virtualFloor) uiState.statusLine = "No floor below this camera: walking at its height";
  std::cout << "PLAYER WALK camera jump feet=" << walk_mode_local::feetText(c) << " camera_height=" << (virtualFloor ? 1 : 0) << "\n"
            << std::flush;
}

}  // namespace player
