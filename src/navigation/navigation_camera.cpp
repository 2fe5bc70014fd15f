#include "navigation/navigation_camera.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float kPitchLimit = 1.45f;
constexpr float kOrbitRadiansPerPixel = 0.006f;
constexpr float kLookRadiansPerPixel = 0.004f;

float clampPitch(float elevation) { return std::clamp(elevation, -kPitchLimit, kPitchLimit); }

Vector3f eyeOf(const CameraState& camera) {
  const CameraBasis basis = cameraBasisFromAngles(camera.azimuth, camera.elevation, camera.roll);
  return {camera.focus[0] + camera.distance * basis.back[0], camera.focus[1] + camera.distance * basis.back[1],
          camera.focus[2] + camera.distance * basis.back[2]};
}

}  // namespace

void NavigationCamera::orbit(float dx, float dy) {
  if (walkMode) {
    look(dx, dy);
    return;
  }
  camera.azimuth -= dx * kOrbitRadiansPerPixel;
  camera.elevation = clampPitch(camera.elevation + dy * kOrbitRadiansPerPixel);
}

void NavigationCamera::look(float dx, float dy) {
  const Vector3f eye = eyeOf(camera);
  camera.azimuth -= dx * kLookRadiansPerPixel;
  camera.elevation = clampPitch(camera.elevation + dy * kLookRadiansPerPixel);
  const CameraBasis basis = cameraBasisFromAngles(camera.azimuth, camera.elevation, camera.roll);
  for (int i = 0; i < 3; ++i) camera.focus[i] = eye[i] + camera.distance * basis.forward[i];
}

void NavigationCamera::pan(float dx, float dy) {
  if (walkMode) return;
  const float width = static_cast<float>(std::max(widthFigure, 1));
  const float s = std::tan(fieldOfView * 0.017453292f * 0.5f) * 2.0f * camera.distance / width;
  const CameraBasis basis = cameraBasisFromAngles(camera.azimuth, camera.elevation, camera.roll);
  for (int i = 0; i < 3; ++i) camera.focus[i] += basis.right[i] * (-dx * s) + basis.up[i] * (dy * s);
}

void NavigationCamera::zoomWheel(float notches) {
  if (walkMode) return;
  const float zoomed = camera.distance * std::pow(0.88f, notches);
  const float upper = std::clamp(camera.distance, 200.0f, 4000.0f);
  camera.distance = zoomed > upper ? upper : std::max(zoomed, 0.2f);
}

void NavigationCamera::move(float right, float forward, float up, float seconds) {
  // The walking character takes its moves from the walk step, which comes with the collision world.
  if (walkMode) return;
  const CameraBasis view = cameraBasisFromAngles(camera.azimuth, camera.elevation, camera.roll);
  const float horizontal = std::sqrt(view.forward[0] * view.forward[0] + view.forward[1] * view.forward[1]);
  Vector3f level{0.0f, 0.0f, 0.0f};
  if (horizontal > 1e-4f) level = {view.forward[0] / horizontal, view.forward[1] / horizontal, 0.0f};
  const CameraBasis upright = cameraBasisFromAngles(camera.azimuth, camera.elevation, 0.0f);
  const Vector3f a{right * upright.right[0] + forward * level[0], right * upright.right[1] + forward * level[1],
                   right * upright.right[2] + forward * level[2] + up};
  const float length = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  if (length < 1e-4f) return;
  const float speed = std::clamp(baseSpeed * speedFactor, 0.05f, 500.0f);
  const float step = seconds * speed / std::max(length, 1.0f);
  for (int i = 0; i < 3; ++i) camera.focus[i] += a[i] * step;
}
