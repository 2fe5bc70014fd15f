#pragma once

// The camera and navigation state of the player: the camera pose, field of view, navigation speed,
// the walking character and the collision world it walks in.

#include <cfloat>
#include <cstdint>
#include <limits>
#include <memory>

#include "documents/camera_state.h"
#include "documents/camera_basis.h"

namespace walk {

struct CollisionWorld;

// The walker of walk mode: a vertical capsule standing on its feet (metres, seconds).
struct Character {
  float eyeHeight = 1.65f;        // eye above the feet when standing
  float crouchEyeHeight = 1.0f;   // eye above the feet when crouched
  float headClearance = 0.12f;    // capsule top above the eye
  float radius = 0.25f;           // capsule radius; also the lowest eye offset after a step up
  float stepHeight = 0.35f;       // highest step climbed without a jump
  float maxSlopeDegrees = 50.0f;  // steepest walkable slope
  float gravity = 9.81f;
  float jumpSpeed = 4.2f;
  float groundResponse = 10.0f;   // per second: how fast the velocity follows the wanted one on the ground
  float airResponse = 1.5f;       // the same in the air
  float maxFallSpeed = 60.0f;
  float floorSearchDepth = 500.0f;  // how far below a point placeOnFloor looks for a floor
  Vector3f position{0.0f, 0.0f, 0.0f};  // the feet: bottom of the capsule
  Vector3f velocity{0.0f, 0.0f, 0.0f};
  bool grounded = false;
  bool crouched = false;
  float eyeOffset = 1.65f;        // smoothed eye above the feet, followed by the camera
  bool settled = false;           // the last step left the walker at rest
  Vector3f lastGroundedPosition{0.0f, 0.0f, 0.0f};
  bool hasLastGrounded = false;
  float virtualFloorZ = std::numeric_limits<float>::quiet_NaN();  // an invisible floor's height; not finite: none
};

// What the walker is asked to do in one step: a horizontal direction in world axes (length at most 1),
// the speed in units per second, and the jump and crouch requests.
struct MoveInput {
  float moveX = 0.0f;
  float moveY = 0.0f;
  float speed = 0.0f;
  bool jump = false;
  bool crouch = false;
};

// What one character step did.
struct StepStats {
  double elapsedMs = 0.0;
  std::uint64_t triangleTests = 0;
  std::uint64_t capsuleSweeps = 0;
  std::uint64_t subSteps = 0;
  bool steppedUp = false;
  bool landed = false;
  bool restored = false;
  float depenetration = 0.0f;  // total distance the walker was pushed out of geometry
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
  walk::StepStats walkStats;

  // One walk step per frame over the time step (seconds): the gathered walk input moves the character
  // relative to the view, and the eye follows the character's smoothed eye. Nothing outside walk mode.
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
  // Moves the eye along the line to the point, its distance to it scaled by the factor (never nearer
  // than 0.05, nor beyond 4000 unless it already was); the view direction stays and the focus moves to
  // the point's depth. Returns the ratio applied, exactly 1 when the eye did not move.
  float zoomToward(const Vector3f& point, float factor);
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
