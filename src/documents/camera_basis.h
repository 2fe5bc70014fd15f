#pragma once

// The orbit camera's basis: the one place where azimuth, elevation and roll become directions. The
// renderer's frame camera, the camera documents and every navigation motion use it, so its
// conventions hold for the whole program: the world is right-handed with Z up, angles are radians,
// and at azimuth 0, elevation 0, roll 0 the camera looks along +Y with right +X and up +Z. Increasing
// azimuth turns the view counter-clockwise seen from above; positive elevation puts the eye above the
// focus point, so the view looks down.
//
// Kept inline beside the camera record and free of anything else, so that the document readers, the
// renderer and navigation all take it from here.

#include <cmath>

#include "documents/camera_state.h"

// Four directions in this order: back (from the focus point towards the eye), forward, right, up.
struct CameraBasis {
  Vector3f back;
  Vector3f forward;
  Vector3f right;
  Vector3f up;
};

// Looking straight up or down (elevation of plus or minus pi/2) makes right the zero vector; the
// motions keep the elevation within 1.45 radians. A roll of exactly 0 leaves right and up as they
// are; any other roll, NaN included, turns them about forward.
inline CameraBasis cameraBasisFromAngles(float azimuth, float elevation, float roll) {
  const float ca = std::cos(azimuth), sa = std::sin(azimuth);
  const float ce = std::cos(elevation), se = std::sin(elevation);
  CameraBasis basis;
  basis.back = {sa * ce, -ca * ce, se};
  basis.forward = {-basis.back[0], -basis.back[1], -basis.back[2]};
  // forward x (0, 0, 1), normalised: the zero vector for a zero length, NaN for an infinite one.
  Vector3f right{basis.forward[1], -basis.forward[0], 0.0f};
  const float length = std::sqrt(right[0] * right[0] + right[1] * right[1]);
  if (length > 0.0f) {
    right = {right[0] / length, right[1] / length, 0.0f};
  } else {
    right = {0.0f, 0.0f, 0.0f};
  }
  basis.right = right;
  const Vector3f& f = basis.forward;
  basis.up = {right[1] * f[2] - right[2] * f[1], right[2] * f[0] - right[0] * f[2], right[0] * f[1] - right[1] * f[0]};
  if (roll != 0.0f) {
    const float cr = std::cos(roll), sr = std::sin(roll);
    const Vector3f r = basis.right, u = basis.up;
    for (int i = 0; i < 3; ++i) {
      basis.right[i] = r[i] * cr + u[i] * sr;
      basis.up[i] = u[i] * cr - r[i] * sr;
    }
  }
  return basis;
}

// The eye of the orbit: focus + distance x back. The explicit vectors of the record are not used.
inline Vector3f cameraEye(const CameraState& camera) {
  const CameraBasis basis = cameraBasisFromAngles(camera.azimuth, camera.elevation, camera.roll);
  return {camera.focus[0] + camera.distance * basis.back[0], camera.focus[1] + camera.distance * basis.back[1],
          camera.focus[2] + camera.distance * basis.back[2]};
}
