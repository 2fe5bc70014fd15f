#pragma once

// The camera's lens model: the ray of a pixel for the perspective and orthographic cameras with lens
// shift, vertical correction and horizontal tilt. Pure single-precision functions.

#include <array>

struct LightingSettings;

using Vec3f = std::array<float, 3>;

struct CameraRay {
  Vec3f origin{};
  Vec3f direction{};  // not normalised
  Vec3f forward{};    // the corrected forward axis
};

// px and py are normalised device coordinates (py grows downwards); tanHalf is the tangent of the
// horizontal half-angle and aspect width / height.
CameraRay cameraBasis(const LightingSettings& settings, const Vec3f& eye, const Vec3f& forward, const Vec3f& right,
                      const Vec3f& up, float tanHalf, float aspect, float px, float py);

// The point on the corrected ray of the pixel at the distance that depthScale gives along the plain
// pinhole ray of the same pixel.
Vec3f pixelWorldPoint(const LightingSettings& settings, const Vec3f& eye, const Vec3f& forward, const Vec3f& right,
                      const Vec3f& up, float tanHalf, float aspect, float x, float y, float width, float height,
                      float depthScale);

// True when shift, clipping, the orthographic camera, vertical correction or tilt asks for more than the
// plain pinhole.
bool cameraNeedsLensModel(const LightingSettings& settings);
