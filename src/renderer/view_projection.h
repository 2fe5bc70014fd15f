#pragma once

// The view and projection matrices of the camera (right-handed, row vectors: a point p maps to p x M).

#include <array>

#include "kernels/camera_lens.h"

using Matrix4f = std::array<float, 16>;  // row-major

struct ViewProjection {
  Matrix4f view{};
  Matrix4f projection{};
};

// The look-to view of eye, forward and up, and the perspective projection with vertical field of view
// 2 atan(a / b), aspect ratio b, near 0.01 and far 5000. forward and up must be non-zero, finite and
// not parallel; a and b must be non-zero.
ViewProjection viewProjectionMatrices(const Vec3f& eye, const Vec3f& forward, const Vec3f& up, float a, float b);
