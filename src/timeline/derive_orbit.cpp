/*
 * Converts a view given by vectors into orbit angles, distance and focus.
 */
#include "timeline/derive_orbit.h"

#include <algorithm>
#include <cmath>

#include "timeline/vector3d.h"

void deriveOrbitFromVectors(ShotView& view) {
  const Vec3d f = normalized(toVec3d(view.forward)).value_or(Vec3d{0.0, 1.0, 0.0});
  const Vec3d side = cross(f, toVec3d(view.up));
  const Vec3d right = normalized(side).value_or(side);
  const double h = std::hypot(f.x, f.y);
  // Looking almost straight up or down, forward has no usable heading, so the right vector
  // supplies it.
  const double azimuth = h > 1e-5 ? std::atan2(-f.x, f.y) : std::atan2(right.y, right.x);
  const double elevation = std::clamp(std::atan2(-f.z, h), -1.45, 1.45);
  // With rollRight, the camera's axes at zero roll; the angle of `right` between them is the roll.
  const Vec3d rollUp{-std::sin(azimuth) * std::sin(elevation), std::cos(azimuth) * std::sin(elevation),
                     std::cos(elevation)};
  const Vec3d rollRight{std::cos(azimuth), std::sin(azimuth), 0.0};
  double roll = std::atan2(dot(right, rollUp), dot(right, rollRight));
  if (!std::isfinite(roll)) roll = 0.0;
  const double distance = std::clamp(static_cast<double>(view.distance), 1.0, 200.0);
  view.azimuth = static_cast<float>(azimuth);
  view.elevation = static_cast<float>(elevation);
  view.roll = static_cast<float>(std::clamp(roll, -3.141593, 3.141593));
  view.distance = static_cast<float>(distance);
  // Follows the real forward vector, not the clamped elevation, so the focus stays on the view
  // axis.
  view.focus = toFloat3(toVec3d(view.eye) + f * distance);
}
