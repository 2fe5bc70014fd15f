#pragma once

// Small vector helpers of the navigation tests.

#include <array>

#include "navigation/view_frame.h"

namespace view_test {

inline float dot(const Vector3f& a, const Vector3f& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

inline Vector3f minus(const Vector3f& a, const Vector3f& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// The pixel (x, y) at which a world point in front of the eye is seen: the inverse of cursorRay.
inline std::array<float, 2> pixelOf(const ViewFrame& f, const Vector3f& p) {
  const Vector3f d = minus(p, f.eye);
  const float depth = dot(d, f.forward);
  const float nx = dot(d, f.right) / depth / f.tanHalfFov;
  const float ny = dot(d, f.up) / depth / (-f.tanHalfFov / f.aspect);
  return {(nx + 1.0f) * 0.5f * static_cast<float>(f.width) - 0.5f,
          (ny + 1.0f) * 0.5f * static_cast<float>(f.height) - 0.5f};
}

}  // namespace view_test
