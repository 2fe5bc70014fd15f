/*
 * Turns mouse, wheel and key input into changes of one camera, kept as a focus point, angles and a
 * distance, from which the eye is derived. Each public motion first builds a MotionGuard, which
 * checks the finished pose on every return path. Motions that turn the view about something other
 * than the focus read the eye first, change the angles, then rebuild the focus from the eye. In
 * walk mode orbit becomes a look, pan and wheel zoom do nothing, and move only gathers input.
 */
#include "navigation/navigation_camera.h"

#include <algorithm>
#include <cmath>

namespace {
namespace navigation_camera_local {

// In radians, about 83 degrees, so a clamped view stops short of straight up or down.
constexpr float kPitchLimit = 1.45f;
constexpr float kOrbitRadiansPerPixel = 0.006f;
constexpr float kLookRadiansPerPixel = 0.004f;
constexpr float kMaxFocus = 1000000.0f;
constexpr float kMaxAzimuth = 100000.0f;
constexpr float kFullTurn = 6.2831855f;

// A NaN passes through the clamp unchanged and is left for keepValid to catch.
float clampPitch(float elevation) { return std::clamp(elevation, -kPitchLimit, kPitchLimit); }

float dot(const Vector3f& a, const Vector3f& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

CameraBasis basisOf(const CameraState& camera) {
  return cameraBasisFromAngles(camera.azimuth, camera.elevation, camera.roll);
}

// Moves the focus point by pixels in the view plane, s units per pixel.
void shiftInViewPlane(CameraState& camera, float dx, float dy, float s) {
  const CameraBasis basis = basisOf(camera);
  // The focus moves against a drag to the right and up for a drag down, so the scene follows the
  // cursor: 10 pixels right at 0.01 units per pixel shift it 0.1 units to the left.
  for (int i = 0; i < 3; ++i) camera.focus[i] += basis.right[i] * (-dx * s) + basis.up[i] * (dy * s);
  camera.explicitVectors = false;
}

// After a motion: a pose that is no longer a set of finite numbers is dropped for the one before the
// motion; a focus point beyond a million units in any coordinate stops there, and an azimuth beyond
// 100,000 radians turns back by whole turns, so that the camera always stays a valid camera state.
void keepValid(CameraState& camera, const CameraState& before) {
  // This test has to come before the clamp below, which would turn an infinite focus coordinate
  // into a plausible limit.
  const bool finite = std::isfinite(camera.azimuth) && std::isfinite(camera.elevation) &&
                      std::isfinite(camera.distance) && std::isfinite(camera.roll) &&
                      isFiniteVector3(camera.focus[0], camera.focus[1], camera.focus[2]);
  if (!finite) {
    camera = before;
    return;
  }
  for (float& f : camera.focus) f = std::clamp(f, -kMaxFocus, kMaxFocus);
  // Near 100,000 neighbouring floats lie about 0.008 apart, coarser than one pixel of orbit. fmod
  // keeps the sign and the direction of view: 100,001 becomes about 4.10.
  if (std::fabs(camera.azimuth) > kMaxAzimuth) camera.azimuth = std::fmod(camera.azimuth, kFullTurn);
}

// Holds the pose from before a motion and keeps the pose valid when the motion ends.
class MotionGuard {
 public:
  explicit MotionGuard(CameraState& camera) : camera_(camera), before_(camera) {}
  ~MotionGuard() { keepValid(camera_, before_); }
  MotionGuard(const MotionGuard&) = delete;
  MotionGuard& operator=(const MotionGuard&) = delete;

 private:
  CameraState& camera_;
  // A copy rather than a reference, since the motion changes the camera in place.
  const CameraState before_;
};

}  // namespace navigation_camera_local
}  // namespace

void NavigationCamera::orbit(float dx, float dy) {
  const navigation_camera_local::MotionGuard guard(camera);
  if (walkMode) {
    // look builds a guard of its own, so the outer one then finds a pose already checked.
    look(dx, dy);
    return;
  }
  camera.azimuth -= dx * navigation_camera_local::kOrbitRadiansPerPixel;
  camera.elevation = navigation_camera_local::clampPitch(camera.elevation + dy * navigation_camera_local::kOrbitRadiansPerPixel);
  camera.explicitVectors = false;
}

void NavigationCamera::look(float dx, float dy) {
  const navigation_camera_local::MotionGuard guard(camera);
  // The eye must be read before the angles change, because it is derived from them; the loop below
  // then puts the focus ahead of this fixed eye.
  const Vector3f eye = cameraEye(camera);
  camera.azimuth -= dx * navigation_camera_local::kLookRadiansPerPixel;
  camera.elevation = navigation_camera_local::clampPitch(camera.elevation + dy * navigation_camera_local::kLookRadiansPerPixel);
  const CameraBasis basis = navigation_camera_local::basisOf(camera);
  for (int i = 0; i < 3; ++i) camera.focus[i] = eye[i] + camera.distance * basis.forward[i];
  camera.explicitVectors = false;
}

void NavigationCamera::pan(float dx, float dy) {
  const navigation_camera_local::MotionGuard guard(camera);
  if (walkMode) return;
  const float width = static_cast<float>(std::max(renderWidth, 1));
  // The view is 2 * tan(half the angle) * distance wide at the focus, and dividing by the pixel
  // width gives units per pixel. With 45 degrees, distance 10 and 1920 pixels that is about
  // 0.0043.
  navigation_camera_local::shiftInViewPlane(camera, dx, dy, std::tan(fieldOfView * 0.017453292f * 0.5f) * 2.0f * camera.distance / width);
}

void NavigationCamera::panAtDepth(float dx, float dy, float depth, float tanHalfFov, std::int32_t width) {
  const navigation_camera_local::MotionGuard guard(camera);
  navigation_camera_local::shiftInViewPlane(camera, dx, dy,
                   std::max(depth, 0.05f) * 2.0f * tanHalfFov / static_cast<float>(std::max(width, 1)));
}

void NavigationCamera::orbitAround(const Vector3f& pivot, float azimuthChange, float elevationChange) {
  const navigation_camera_local::MotionGuard guard(camera);
  const Vector3f eye = cameraEye(camera);
  const CameraBasis before = navigation_camera_local::basisOf(camera);
  const Vector3f offset{eye[0] - pivot[0], eye[1] - pivot[1], eye[2] - pivot[2]};
  // The eye's offset from the pivot is measured along the old view axes and laid out again along
  // the turned ones, so the pivot keeps its place in the view. For a pivot 5 units straight ahead
  // this is -5 and the other two are 0, which puts the new eye 5 units behind the pivot on the new
  // view line.
  const float alongForward = navigation_camera_local::dot(offset, before.forward);
  const float alongRight = navigation_camera_local::dot(offset, before.right);
  const float alongUp = navigation_camera_local::dot(offset, before.up);
  camera.azimuth += azimuthChange;
  camera.elevation = navigation_camera_local::clampPitch(camera.elevation + elevationChange);
  // Taken from the clamped elevation, so the eye stops turning together with the view at the pitch
  // limit.
  const CameraBasis after = navigation_camera_local::basisOf(camera);
  for (int i = 0; i < 3; ++i) {
    const float newEye =
        pivot[i] + alongForward * after.forward[i] + alongRight * after.right[i] + alongUp * after.up[i];
    camera.focus[i] = newEye + camera.distance * after.forward[i];
  }
  camera.explicitVectors = false;
}

void NavigationCamera::moveEyeTo(const Vector3f& target) {
  const navigation_camera_local::MotionGuard guard(camera);
  const Vector3f eye = cameraEye(camera);
  const Vector3f d{target[0] - eye[0], target[1] - eye[1], target[2] - eye[2]};
  if (std::fabs(d[0]) + std::fabs(d[1]) + std::fabs(d[2]) < 1e-6f) return;
  // With angles and distance unchanged, shifting the focus shifts the eye by the same amount.
  for (int i = 0; i < 3; ++i) camera.focus[i] += d[i];
  camera.explicitVectors = false;
}

void NavigationCamera::zoomWheel(float notches) {
  const navigation_camera_local::MotionGuard guard(camera);
  if (walkMode) return;
  const float zoomed = camera.distance * std::pow(0.88f, notches);
  // The far limit is the current distance held between 200 and 4000. From 190 one notch out stops
  // at 200, while from 300 it stays at 300 and one notch in gives 264.
  const float upper = std::clamp(camera.distance, 200.0f, 4000.0f);
  camera.distance = zoomed > upper ? upper : std::max(zoomed, 0.2f);
  camera.explicitVectors = false;
}

float NavigationCamera::zoomToward(const Vector3f& point, float factor) {
  const navigation_camera_local::MotionGuard guard(camera);
  const Vector3f eye = cameraEye(camera);
  const Vector3f offset{eye[0] - point[0], eye[1] - point[1], eye[2] - point[2]};
  const float length = std::sqrt(navigation_camera_local::dot(offset, offset));
  // The negated comparisons also reject NaN. The wheel settling code takes a result of exactly 1
  // as the end of the zoom.
  if (!(length > 1e-6f) || !(factor > 0.0f) || !std::isfinite(factor)) return 1.0f;
  // The limits widen to include the present length, so an eye already at 0.03 or 6000 is not
  // thrown to a limit.
  const float wanted = std::clamp(length * factor, std::min(length, 0.05f), std::max(length, 4000.0f));
  const float ratio = wanted / length;
  if (std::fabs(ratio - 1.0f) < 1e-7f) return 1.0f;
  const CameraBasis basis = navigation_camera_local::basisOf(camera);
  Vector3f moved;
  for (int i = 0; i < 3; ++i) moved[i] = point[i] + offset[i] * ratio;
  const Vector3f ahead{point[0] - moved[0], point[1] - moved[1], point[2] - moved[2]};
  // Only the part along the view counts, since the point may lie off the view axis; the floor
  // keeps the distance positive when it is beside or behind the eye.
  const float depth = std::max(0.05f, navigation_camera_local::dot(ahead, basis.forward));
  camera.distance = depth;
  // Uses the same depth as the distance, so the eye lands on the moved position even where the
  // floor applied.
  for (int i = 0; i < 3; ++i) camera.focus[i] = moved[i] + depth * basis.forward[i];
  camera.explicitVectors = false;
  return ratio;
}

void NavigationCamera::move(float right, float forward, float up, float seconds) {
  const navigation_camera_local::MotionGuard guard(camera);
  if (walkMode) {
    // The walk step takes the gathered input once per frame.
    walkInput.moveX += right;
    walkInput.moveY += forward;
    walkInput.moveTime += seconds;
    if (up > 0.5f) walkInput.jump = true;
    if (up < -0.5f) walkInput.crouch = true;
    return;
  }
  // Forward moves level: the horizontal part of the view direction, renormalised, so that looking up
  // or down neither climbs nor sinks nor slows the move.
  const CameraBasis view = navigation_camera_local::basisOf(camera);
  const float horizontal = std::sqrt(view.forward[0] * view.forward[0] + view.forward[1] * view.forward[1]);
  Vector3f level{0.0f, 0.0f, 0.0f};
  if (horizontal > 1e-4f) level = {view.forward[0] / horizontal, view.forward[1] / horizontal, 0.0f};
  // Roll is left out so that a tilted camera still moves sideways on the level.
  const CameraBasis upright = cameraBasisFromAngles(camera.azimuth, camera.elevation, 0.0f);
  const Vector3f a{right * upright.right[0] + forward * level[0], right * upright.right[1] + forward * level[1],
                   right * upright.right[2] + forward * level[2] + up};
  const float length = std::sqrt(navigation_camera_local::dot(a, a));
  if (length < 1e-4f) return;
  // Dividing by at least 1 stops diagonals from being faster yet keeps partial input slow: right 1
  // and forward 1 at speed 3 for 0.1 seconds still cover 0.3 units, and a lone input of 0.5 covers
  // 0.15.
  const float step = seconds * std::clamp(speed * speedFactor, 0.05f, 500.0f) / std::max(length, 1.0f);
  for (int i = 0; i < 3; ++i) camera.focus[i] += a[i] * step;
  camera.explicitVectors = false;
}
