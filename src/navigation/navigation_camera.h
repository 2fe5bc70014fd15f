#pragma once

// The camera and navigation state of the player: the camera pose, field of view, navigation speed,
// the walking character and the collision world it walks in.

#include <cfloat>
#include <cstdint>
#include <memory>

#include "documents/camera_state.h"

namespace walk {

struct WorldJob;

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

struct NavigationCamera {
  CameraState camera;
  float fieldOfView = 45.0f;
  float navigationScale = 1.0f;
  float baseSpeed = 3.0f;
  float speedFactor = 1.0f;
  std::int32_t widthFigure = 1920;
  Vector3f boundsMin{FLT_MAX, FLT_MAX, FLT_MAX};
  Vector3f boundsMax{-FLT_MAX, -FLT_MAX, -FLT_MAX};
  bool legacyNavigation = false;
  bool navigationLog = false;
  std::shared_ptr<walk::WorldJob> worldJob;
  walk::Character walker;
  bool walkMode = false;
  bool walkPending = false;
  float lastStepMs = 0.0f;

  // One walk step of the character over the time step (seconds); leaves the step's time in ms in
  // lastStepMs and the character's feet, grounded and crouched state in walker.
  void stepWalk(float timeStep);

  // The plain camera motions. Pixel amounts are mouse motion: right and down count positive.
  // Orbit about the focus point (a look in walk mode).
  void orbit(float dx, float dy);
  // Turn the view about the eye.
  void look(float dx, float dy);
  // Move the focus point in the view plane; nothing in walk mode.
  void pan(float dx, float dy);
  // Wheel zoom about the focus point by notches (positive zooms in); nothing in walk mode.
  void zoomWheel(float notches);
  // The fly move: right, forward and up inputs over a step of the given seconds.
  void move(float right, float forward, float up, float seconds);
};
