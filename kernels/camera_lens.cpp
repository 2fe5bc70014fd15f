/*
 * Builds the ray of an image position by turning the view axes, vertical correction first and tilt
 * second, while g, k and h gather the offsets and scale that make up for the turn. pixelWorldPoint
 * runs cameraBasis for its pixel and walks along the resulting ray.
 */
#include "kernels/camera_lens.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/lighting_settings_record.h"
#include "kernels/vec3f_ops.h"

using namespace vec3f;

CameraRay cameraBasis(const LightingSettings& s, const Vec3f& eye, const Vec3f& f, const Vec3f& r, const Vec3f& u,
                      float tanHalf, float aspect, float px, float py) {
  Vec3f forward = f;
  Vec3f right = r;
  Vec3f up = u;
  float g = 0.0f;
  float k = 1.0f;
  float h = 0.0f;
  float shiftY = s.lensShiftY;

  // Vertical correction: level the forward axis by the amount a and move the image instead.
  const float a = s.autoVertical;
  const float d = std::hypot(f[0], f[1]);
  // A view straight up or down has no horizontal heading to divide by, so it stays uncorrected.
  if (a > 0.0f && d > 0.0001f) {
    right = {f[1] / d, -f[0] / d, 0.0f};
    if (a >= 0.999f) {
      forward = {f[0] / d, f[1] / d, 0.0f};
      up = {0.0f, 0.0f, 1.0f};
      // With a unit f the centre ray keeps its direction: f = (0.8, 0, -0.6) gives d 0.8, g -0.75
      // and k 1.25, and (1, 0, -0.75) is parallel to f.
      g = f[2] / d;
      k = 1.0f / d;
    } else {
      const float pitch = std::atan2(f[2], d);
      const float kept = (1.0f - a) * pitch;
      const float cq = std::cos(kept);
      const float sq = std::sin(kept);
      forward = {cq * f[0] / d, cq * f[1] / d, sq};
      up = {-sq * f[0] / d, -sq * f[1] / d, cq};
      g = std::tan(pitch - kept);
      k = 1.0f / std::cos(pitch - kept);
    }
    shiftY += g / (2.0f * tanHalf);
  }

  const bool orthographic = s.cameraProjection >= 0.5f;
  if (s.horizontalTilt != 0.0f && !orthographic) {
    const float t = std::clamp(s.horizontalTilt, -60.0f, 60.0f) * std::numbers::pi_v<float> / 180.0f;
    const float ct = std::cos(t);
    const float st = std::sin(t);
    const Vec3f tiltedForward = sub(scale(forward, ct), scale(right, st));
    right = add(scale(right, ct), scale(forward, st));
    forward = tiltedForward;
    g /= ct;
    k /= ct;
    // forward + h * right is the untilted forward divided by ct, so the centre ray stays while the
    // image plane turns.
    h = std::tan(t);
  }

  CameraRay ray;
  ray.origin = eye;
  ray.forward = forward;
  ray.direction = forward;
  // px spans -1 to 1, so a shift of 1 moves the image by its whole width.
  const float e = 2.0f * s.lensShiftX + px;
  if (!orthographic) {
    const float v = (2.0f * s.lensShiftY - py / aspect) * k * tanHalf;
    ray.direction = add(add(forward, scale(right, e * k * tanHalf + h)), scale(up, v + g));
  } else {
    // Parallel rays: the pixel moves the origin instead, by half of orthoWidth per unit of px.
    const float w = std::max(s.orthoWidth, 0.0001f) * 0.5f;
    ray.origin = add(add(eye, scale(up, (2.0f * shiftY - py / aspect) * w)), scale(right, e * w));
  }
  return ray;
}

Vec3f pixelWorldPoint(const LightingSettings& s, const Vec3f& eye, const Vec3f& f, const Vec3f& r, const Vec3f& u,
                      float tanHalf, float aspect, float x, float y, float width, float height, float depthScale) {
  const float px = (x + 0.5f) / width * 2.0f - 1.0f;
  const float py = (y + 0.5f) / height * 2.0f - 1.0f;
  const Vec3f pinhole = add(f, scale(sub(scale(r, px), scale(u, py / aspect)), tanHalf));
  const CameraRay ray = cameraBasis(s, eye, f, r, u, tanHalf, aspect, px, py);
  // depthScale multiplies the unnormalised pinhole ray, so with a unit f it is a depth along f.
  const float distance = length(pinhole) * depthScale;
  return add(ray.origin, scale(ray.direction, distance / std::max(length(ray.direction), 0.000001f)));
}

// The clip distances count here although cameraBasis reads neither.
bool cameraNeedsLensModel(const LightingSettings& s) {
  // Comparisons with != are true for a value that is not a number.
  return s.lensShiftX != 0.0f || s.lensShiftY != 0.0f || s.clipNear > 0.0f || s.clipFar > 0.0f ||
         s.cameraProjection >= 0.5f || s.autoVertical > 0.0f || s.horizontalTilt != 0.0f;
}
