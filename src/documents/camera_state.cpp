/*
 * Decides whether a camera is usable and brings one that is out of limits back within them. A
 * camera may be held as an orbit (angles, distance, focus) or also as explicit vectors (eye,
 * forward, up). canonicalCameraState turns an out-of-range orbit into vectors with the camera
 * basis, then orbitFromExplicitVectors derives a new orbit from them, with angles inside the
 * limits.
 */
#include "documents/camera_state.h"

#include <algorithm>
#include <cmath>

#include "documents/camera_basis.h"

namespace {
namespace camera_state_local {

constexpr float kMaxCoordinate = 1000000.0f;
constexpr float kMaxAzimuth = 100000.0f;
constexpr float kMaxElevation = 1.45f;
constexpr float kMaxRoll = 3.141593f;

Vector3f cross(const Vector3f& a, const Vector3f& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
float dot(const Vector3f& a, const Vector3f& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
float length(const Vector3f& a) { return std::sqrt(dot(a, a)); }
Vector3f scale(const Vector3f& a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
Vector3f add(const Vector3f& a, const Vector3f& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

bool coordinatesValid(const Vector3f& v) {
  return isFiniteVector3(v[0], v[1], v[2]) && std::fabs(v[0]) <= kMaxCoordinate &&
         std::fabs(v[1]) <= kMaxCoordinate && std::fabs(v[2]) <= kMaxCoordinate;
}

// The checks that come before the range checks: finite values, positive distance, focus in range.
bool orbitUsable(const CameraState& s) {
  // These are the conditions for building an eye and directions at all; values that merely exceed
  // a limit can still be repaired.
  return std::isfinite(s.azimuth) && std::isfinite(s.elevation) && std::isfinite(s.distance) &&
         std::isfinite(s.roll) && s.distance > 0.0f && coordinatesValid(s.focus);
}

}  // namespace camera_state_local
}  // namespace

bool isFiniteVector3(float x, float y, float z) { return std::isfinite(x) && std::isfinite(y) && std::isfinite(z); }

bool cameraStateValid(const CameraState& s) {
  return camera_state_local::orbitUsable(s) && std::fabs(s.roll) <= camera_state_local::kMaxRoll && std::fabs(s.azimuth) <= camera_state_local::kMaxAzimuth &&
         std::fabs(s.elevation) <= camera_state_local::kMaxElevation && s.distance >= 1.0f && s.distance <= 200.0f;
}

bool explicitVectorsValid(const CameraState& s) {
  if (!camera_state_local::coordinatesValid(s.eye) || !camera_state_local::coordinatesValid(s.forward) || !camera_state_local::coordinatesValid(s.up)) return false;
  float forwardLength = camera_state_local::length(s.forward);
  float upLength = camera_state_local::length(s.up);
  if (!(forwardLength >= 1e-6f) || !(upLength >= 1e-6f)) return false;
  // The cross product's length is both lengths times the sine of the angle between them, so this
  // asks for a sine of at least 0.0001, whatever the vectors' lengths.
  return camera_state_local::length(camera_state_local::cross(s.forward, s.up)) >= forwardLength * 1e-4f * upLength;
}

// Needs vectors that passed explicitVectorsValid, as it divides by their lengths, and a finite
// distance.
void orbitFromExplicitVectors(CameraState& s) {
  Vector3f n = camera_state_local::scale(s.forward, 1.0f / camera_state_local::length(s.forward));
  Vector3f side = camera_state_local::cross(n, s.up);
  Vector3f r = camera_state_local::scale(side, 1.0f / camera_state_local::length(side));
  float h = std::sqrt(n[0] * n[0] + n[1] * n[1]);
  // Looking almost straight up or down, forward has no usable heading, so azimuth comes from the
  // right vector. Forward (0, 0, -1) with up (0, 1, 0) gives right (1, 0, 0) and azimuth 0; the
  // elevation of pi/2 is then clamped to 1.45.
  float azimuth = h > 0.00001f ? std::atan2(-n[0], n[1]) : std::atan2(r[1], r[0]);
  float elevation = std::clamp(std::atan2(-n[2], h), -camera_state_local::kMaxElevation, camera_state_local::kMaxElevation);
  Vector3f right0{std::cos(azimuth), std::sin(azimuth), 0.0f};
  Vector3f up0{-std::sin(azimuth) * std::sin(elevation), std::cos(azimuth) * std::sin(elevation), std::cos(elevation)};
  // right0 and up0 are the directions at roll 0, so the two dot products are the cosine and sine
  // of the roll.
  float roll = std::atan2(camera_state_local::dot(r, up0), camera_state_local::dot(r, right0));
  if (!std::isfinite(roll)) roll = 0.0f;
  s.azimuth = azimuth;
  s.elevation = elevation;
  s.roll = std::clamp(roll, -camera_state_local::kMaxRoll, camera_state_local::kMaxRoll);
  s.distance = std::clamp(s.distance, 1.0f, 200.0f);
  // The eye stays fixed and the focus moves when the distance was clamped.
  s.focus = camera_state_local::add(s.eye, camera_state_local::scale(n, s.distance));
}

std::optional<CameraState> canonicalCameraState(const CameraState& state) {
  CameraState s = state;
  if (s.explicitVectors && !explicitVectorsValid(s)) s.explicitVectors = false;
  if (s.explicitVectors) {
    if (cameraStateValid(s)) return s;
    // Repaired first, because clamping would leave NaN as it is.
    if (!std::isfinite(s.distance) || !(s.distance > 0.0f)) s.distance = 10.0f;
    orbitFromExplicitVectors(s);
    if (cameraStateValid(s)) return s;
    return std::nullopt;
  }
  if (!camera_state_local::orbitUsable(s)) return std::nullopt;
  if (cameraStateValid(s)) return s;
  // Rebuilt through explicit vectors from the values as they are.
  if (std::fabs(s.azimuth) > camera_state_local::kMaxAzimuth) s.azimuth = std::fmod(s.azimuth, 6.2831855f);
  // An elevation of 2.0 at azimuth 0 comes back as about 1.14 with azimuth half a turn round: the
  // same view, within the limits.
  const CameraBasis basis = cameraBasisFromAngles(s.azimuth, s.elevation, s.roll);
  // Stays set in the result, so a rebuilt orbit camera is returned with explicit vectors.
  s.explicitVectors = true;
  s.forward = basis.forward;
  s.up = basis.up;
  s.eye = cameraEye(s);
  if (!explicitVectorsValid(s)) return std::nullopt;
  orbitFromExplicitVectors(s);
  if (cameraStateValid(s)) return s;
  return std::nullopt;
}
