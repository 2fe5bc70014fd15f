/*
 * Turns a look direction into a right-handed camera basis, then a view matrix and a perspective
 * matrix with depth 0 at the near plane and 1 at the far plane.
 */
#include "renderer/view_projection.h"

#include <cmath>

#include "kernels/vec3f_ops.h"

namespace {
namespace view_projection_local {

using namespace vec3f;

Vec3f normalise(const Vec3f& a) { return scale(a, 1.0f / length(a)); }

Vec3f cross(const Vec3f& a, const Vec3f& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

constexpr float kNear = 0.01f;
constexpr float kFar = 5000.0f;

}  // namespace view_projection_local
}  // namespace

ViewProjection viewProjectionMatrices(const Vec3f& eye, const Vec3f& forward, const Vec3f& up, float a, float b) {
  using namespace view_projection_local;
  // Camera space looks down -z: its z axis points backwards.
  const Vec3f z = normalise(scale(forward, -1.0f));
  const Vec3f x = normalise(cross(up, z));
  // Needs no normalise: z and x are already unit length and perpendicular.
  const Vec3f y = cross(z, x);
  ViewProjection out;
  out.view = {x[0], y[0], z[0], 0.0f,  //
              x[1], y[1], z[1], 0.0f,  //
              x[2], y[2], z[2], 0.0f,  //
              -dot(x, eye), -dot(y, eye), -dot(z, eye), 1.0f};

  const float halfFov = std::atan(a / b);
  const float yScale = std::cos(halfFov) / std::sin(halfFov);
  const float xScale = yScale / b;
  // With w = -z, a point at z = -kNear gets depth 0 and one at z = -kFar gets kFar / kFar = 1.
  const float range = kFar / (kNear - kFar);
  out.projection = {xScale, 0.0f, 0.0f, 0.0f,   //
                    0.0f, yScale, 0.0f, 0.0f,   //
                    0.0f, 0.0f, range, -1.0f,   //
                    0.0f, 0.0f, range * kNear, 0.0f};
  return out;
}
