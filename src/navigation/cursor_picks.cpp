#include "navigation/cursor_picks.h"

#include <algorithm>
#include <cmath>

namespace {
namespace cursor_picks_local {

constexpr double kZoomTimeConstant = 0.05;  // seconds
constexpr float kNearestFallback = 0.2f;

}  // namespace cursor_picks_local
}  // namespace

float takePendingZoom(float& pending, double dt) {
  if (pending == 0.0f) return 0.0f;
  // Exponential decay makes the result nearly independent of the frame rate. A pending 0.5 over
  // 0.05 s yields 0.316 and leaves 0.184.
  float step = dt > 0.0 ? pending * static_cast<float>(1.0 - std::exp(-dt / cursor_picks_local::kZoomTimeConstant)) : pending;
  if (std::fabs(pending - step) < 0.001f) step = pending;
  pending -= step;
  return step;
}

Vector3f fallbackPickPoint(const Ray& ray, const SceneBox* bounds, float distance) {
  float t = std::max(distance, cursor_picks_local::kNearestFallback);
  if (bounds != nullptr) {
    bool inside = true;
    bool missed = false;
    float entry = 0.0f;
    float exit = INFINITY;
    for (int a = 0; a < 3; ++a) {
      const float o = ray.origin[a], d = ray.direction[a];
      const float lo = bounds->minimum[a], hi = bounds->maximum[a];
      if (o < lo || o > hi) inside = false;
      if (std::fabs(d) < 1e-12f) {
        if (o < lo || o > hi) missed = true;
        continue;
      }
      float near = (lo - o) / d, far = (hi - o) / d;
      if (near > far) std::swap(near, far);
      entry = std::max(entry, near);
      exit = std::min(exit, far);
    }
    // Entry starts at 0, so a box behind the ray has exit below entry and counts as missed.
    if (inside || missed || exit < entry || !(entry > 0.0f)) {
      Vector3f toCentre;
      for (int a = 0; a < 3; ++a) toCentre[a] = (bounds->minimum[a] + bounds->maximum[a]) * 0.5f - ray.origin[a];
      t = std::max(cursor_picks_local::kNearestFallback, std::sqrt(toCentre[0] * toCentre[0] + toCentre[1] * toCentre[1] +
                                                toCentre[2] * toCentre[2]));
    } else {
      t = entry;
    }
  }
  return {ray.origin[0] + ray.direction[0] * t, ray.origin[1] + ray.direction[1] * t,
          ray.origin[2] + ray.direction[2] * t};
}
