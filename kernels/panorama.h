#pragma once

// Panorama rays: latitude-longitude (full and 180 degrees), three strips of six cube faces, and the
// stereo layouts with their eye offsets fading towards the poles.

#include <array>
#include <cstdint>

#include "kernels/camera_lens.h"

struct LightingSettings;

// Mode 1 full latitude-longitude, 5 the 180-degree variant, 2 and 3 their cube strips, any other the
// strip of mode 4; u and v run 0..1 across the image (v grows downwards).
Vec3f panoramaRayDirection(std::int32_t mode, float u, float v, const Vec3f& forward, const Vec3f& right,
                           const Vec3f& up);

struct PanoramaRay {
  Vec3f origin{};
  Vec3f direction{};
  std::int32_t eyeSign = 0;  // -1 left or top half, +1 the other, 0 mono
};

PanoramaRay panoramaRay(const LightingSettings& settings, float u, float v, const Vec3f& eye, const Vec3f& forward,
                        const Vec3f& right, const Vec3f& up);

// 0 without a panorama, else stereoLayout rounded into 0..2 (0 mono, 1 side by side, 2 top-bottom).
std::int32_t panoramaStereoLayout(const LightingSettings& settings);
