/*
 * Turns an image position into a world-space ray for the panorama modes, with a sideways shift of
 * the origin for stereo. panoramaRay first maps the half image of one eye back to the full 0..1
 * range, then gets the direction from panoramaRayDirection, and only then moves the origin,
 * because the shift depends on that direction. The maths treats f, r and up as unit vectors at
 * right angles. Nothing is kept between calls.
 */
#include "kernels/panorama.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/lighting_settings_record.h"
#include "kernels/setting_round.h"
#include "kernels/vec3f_ops.h"

using namespace vec3f;

namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// Face codes of the three strips: low three bits the face, 8 mirrors across, 16 mirrors up.
constexpr std::array<std::array<std::uint8_t, 6>, 3> kFaceCodes{{
    {9, 11, 20, 21, 10, 8},
    {0, 1, 2, 3, 4, 5},
    {3, 0, 1, 2, 4, 5},
}};

Vec3f negate(const Vec3f& a) { return {-a[0], -a[1], -a[2]}; }

}  // namespace

Vec3f panoramaRayDirection(std::int32_t mode, float u, float v, const Vec3f& f, const Vec3f& r, const Vec3f& up) {
  if (mode == 1 || mode == 5) {
    const float elevation = (0.5f - v) * kPi;
    const float azimuth = (u - 0.5f) * (mode == 1 ? 2.0f * kPi : kPi);
    const Vec3f horizontal = add(scale(f, std::cos(azimuth)), scale(r, std::sin(azimuth)));
    return add(scale(horizontal, std::cos(elevation)), scale(up, std::sin(elevation)));
  }
  const std::size_t table = mode == 2 ? 0 : mode == 3 ? 1 : 2;
  // The clamp matters at u = 1, where the floor gives 6: the face stays 5 and s becomes 1, its
  // right edge. In mode 3, u = 0.25 gives 6u = 1.5, so face 1 with s = 0, the middle of the face
  // around r.
  const int face = std::clamp(static_cast<int>(std::floor(6.0f * u)), 0, 5);
  const std::uint8_t code = kFaceCodes[table][static_cast<std::size_t>(face)];
  float s = 2.0f * (6.0f * u - static_cast<float>(face)) - 1.0f;
  float t = 1.0f - 2.0f * v;
  if (code & 8) s = -s;
  if (code & 16) t = -t;
  Vec3f centre = f;
  Vec3f across = r;
  Vec3f faceUp = up;
  switch (code & 7) {
    // Faces 1 to 3 are quarter turns about up, so neighbouring edges meet: face 0 at s = 1 and
    // face 1 at s = -1 both give f + r.
    case 1: centre = r; across = negate(f); break;
    case 2: centre = negate(f); across = negate(r); break;
    case 3: centre = negate(r); across = f; break;
    case 4: centre = up; across = r; faceUp = negate(f); break;
    case 5: centre = negate(up); across = r; faceUp = f; break;
    default: break;
  }
  const Vec3f direction = add(add(centre, scale(across, s)), scale(faceUp, t));
  const float l = length(direction);
  return l > 0.0f ? scale(direction, 1.0f / l) : direction;
}

std::int32_t panoramaStereoLayout(const LightingSettings& s) {
  if (roundedSetting(s.panoramaMode, 0.0f, 5.0f) == 0) return 0;
  return roundedSetting(s.stereoLayout, 0.0f, 2.0f);
}

PanoramaRay panoramaRay(const LightingSettings& s, float u, float v, const Vec3f& eye, const Vec3f& f, const Vec3f& r,
                        const Vec3f& up) {
  const std::int32_t mode = roundedSetting(s.panoramaMode, 0.0f, 5.0f);
  const std::int32_t layout = panoramaStereoLayout(s);
  PanoramaRay ray;
  if (layout == 1) {
    ray.eyeSign = u < 0.5f ? -1 : 1;
    // Each half is stretched to a whole panorama: u = 0.75 becomes 0.5 with eyeSign 1.
    u = u < 0.5f ? 2.0f * u : 2.0f * u - 1.0f;
  } else if (layout == 2) {
    ray.eyeSign = v < 0.5f ? -1 : 1;
    v = v < 0.5f ? 2.0f * v : 2.0f * v - 1.0f;
  }
  ray.origin = eye;
  ray.direction = panoramaRayDirection(mode, u, v, f, r, up);
  if (ray.eyeSign == 0) return ray;

  const float fa = dot(f, ray.direction);
  const float sa = dot(r, ray.direction);
  const float n = std::sqrt(fa * fa + sa * sa);
  const float elevation = std::asin(std::clamp(dot(up, ray.direction), -1.0f, 1.0f)) * 180.0f / kPi;
  // The upper limit of 89.9 keeps the divisor 90 - merge below above zero.
  const float merge = std::clamp(elevation >= 0.0f ? s.stereoTopMerge : s.stereoBottomMerge, 0.0f, 89.9f);
  float fade = 1.0f;
  if (std::fabs(elevation) > merge) {
    // With merge 30 and elevation 60, q is 0.5, so the fade is about 0.71 by the cosine or 0.75 by
    // the parabola.
    const float q = std::clamp((std::fabs(elevation) - merge) / (90.0f - merge), 0.0f, 1.0f);
    fade = std::round(s.stereoPoleMethod) == 1.0f ? std::cos(q * kPi / 2.0f) : 1.0f - q * q;
  }
  // A ray straight up or down has no horizontal part to stand at right angles to, so its origin
  // stays at the eye.
  if (n > 0.000001f) {
    // The vector scaled below has length n, so dividing by n leaves a shift of exactly half the
    // eye distance times the fade.
    const float offset = static_cast<float>(ray.eyeSign) * 0.5f * s.stereoEyeDistance * fade / n;
    ray.origin = add(ray.origin, scale(sub(scale(r, fa), scale(f, sa)), offset));
  }
  return ray;
}
