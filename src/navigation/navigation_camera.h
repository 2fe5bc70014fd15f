#pragma once

// The camera and navigation state of the player: the camera pose, field of view, navigation speed,
// the walking character and the collision world it walks in.

#include <cfloat>
#include <cstdint>
#include <memory>

#include "documents/camera_state.h"
#include "documents/camera_basis.h"

namespace walk {

struct CollisionWorld;

// The walking character. Values without a name of their own here are the walk code's to interpret.
struct Character {
  float eyeHeight = 1.65f;
  float crouchedEyeHeight = 1.0f;
  float figureA = 0.12f;
  float figureB = 0.25f;
  float figureC = 0.35f;
  float maxSlopeDegrees = 50.0f;
  float gravity = 9.81f;
  float figureD = 4.2f;
  float groundBlendRate = 10.0f;
  float airBlendRate = 1.5f;
  float figureE = 60.0f;
  float figureF = 500.0f;
  Vector3f position{0.0f, 0.0f, 0.0f};
  Vector3f velocity{0.0f, 0.0f, 0.0f};
  bool grounded = false;
  bool crouched = false;
  float currentEyeHeight = 1.65f;
};

}  // namespace walk

// The walk input gathered from fly actions in walk mode, taken by the next walk step.
struct WalkInput {
  float moveX = 0.0f;  // to the right
  float moveY = 0.0f;  // forward
  float moveTime = 0.0f;  // seconds
  bool jump = false;
  bool crouch = false;
};

// The interactive camera. All motions run on the UI thread; each one that moves the camera clears its
// explicit-vectors flag, so that the camera is taken from its orbit from then on.
struct NavigationCamera {
  CameraState camera;
  float fieldOfView = 45.0f;  // degrees, horizontal; a copy of the lighting's field of view
  float navigationScale = 1.0f;
  float speed = 3.0f;         // base fly and walk speed, units per second
  float speedFactor = 1.0f;   // the user's factor (navigationSpeedFactor)
  std::int32_t renderWidth = 1920;
  Vector3f boundsMin{FLT_MAX, FLT_MAX, FLT_MAX};
  Vector3f boundsMax{-FLT_MAX, -FLT_MAX, -FLT_MAX};
  bool legacyNavigation = false;
  bool navigationLog = false;
  std::shared_ptr<walk::CollisionWorld> world;  // the walk collision world, once its build has arrived
  walk::Character character;
  bool walkMode = false;
  bool walkPending = false;
  WalkInput walkInput;
  float lastStepMs = 0.0f;

  // One walk step of the character over the time step (seconds); leaves the step's time in ms in
  // lastStepMs and the character's feet, grounded and crouched state in character.
  void stepWalk(float timeStep);

  // The plain camera motions. Pixel amounts are mouse motion: right and down count positive. None of
  // them draws: the renderer reads the camera at the next frame.
  // Orbit about the focus point, 0.006 radians per pixel (a look in walk mode).
  void orbit(float dx, float dy);
  // Turn the view about the eye, 0.004 radians per pixel.
  void look(float dx, float dy);
  // Move the focus point in the view plane by pixels at the focus distance; nothing in walk mode.
  void pan(float dx, float dy);
  // Wheel zoom about the focus point by notches (positive zooms in); nothing in walk mode.
  void zoomWheel(float notches);
  // The fly action: right, forward and up inputs over the given seconds. In walk mode it only
  // gathers walk input.
  void move(float right, float forward, float up, float seconds);
  // Turn the eye rigidly with the view about a point by changes of azimuth and elevation (radians).
  void orbitAround(const Vector3f& pivot, float azimuthChange, float elevationChange);
  // Pan so that a point at the given depth along the view follows the cursor, for a lens of the given
  // tan of half the horizontal field of view and a viewport width in pixels.
  void panAtDepth(float dx, float dy, float depth, float tanHalfFov, std::int32_t width);
  // Translate the camera so that its eye is at the point; angles and distance stay.
  void moveEyeTo(const Vector3f& eye);
};
