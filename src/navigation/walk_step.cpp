/*
 * Runs one frame of walking: the gathered input is turned into a world-space move and emptied, the
 * character is stepped, and the camera's eye is set from the new feet position. A walker at rest
 * skips the step.
 */
#include <algorithm>
#include <cmath>

#include "navigation/navigation_camera.h"
#include "navigation/walk_character.h"

void NavigationCamera::stepWalk(float timeStep) {
  if (!walkMode || !world) return;
  const float baseSpeed = std::clamp(speed * speedFactor, 0.05f, 500.0f);
  walk::MoveInput input;
  const float length = std::sqrt(walkInput.moveX * walkInput.moveX + walkInput.moveY * walkInput.moveY);
  if (length > 1e-4f && timeStep > 0.0f) {
    // Right and forward of the view, turned by the azimuth into world axes, never above a full input.
    const float c = std::cos(camera.azimuth), s = std::sin(camera.azimuth);
    const float scale = std::min(length, 1.0f) / length;
    input.moveX = (walkInput.moveX * c - walkInput.moveY * s) * scale;
    input.moveY = (walkInput.moveX * s + walkInput.moveY * c) * scale;
    // Input held for part of the frame gives a proportional speed: a moveTime of 0.008 in a step
    // of 0.016 halves baseSpeed.
    input.speed = std::clamp(walkInput.moveTime / timeStep, 0.05f, 16.0f) * baseSpeed;
  } else {
    input.speed = baseSpeed;
  }
  input.jump = walkInput.jump;
  input.crouch = walkInput.crouch;
  walkInput = WalkInput{};

  const walk::Character& c = character;
  // A crouched walker is never idle here, because releasing crouch needs a step to take effect.
  if (input.moveX == 0.0f && input.moveY == 0.0f && !input.jump && !input.crouch && !c.crouched && c.grounded &&
      std::fabs(c.velocity[0]) + std::fabs(c.velocity[1]) + std::fabs(c.velocity[2]) < 1e-4f && c.settled) {
    walkStats = walk::StepStats{};
    return;
  }
  walk::stepCharacter(character, *world, input, timeStep, &walkStats);
  moveEyeTo({c.position[0], c.position[1], c.position[2] + c.eyeOffset});
}
