#pragma once

// The view of the interactive camera through a viewport: where a pixel looks, and a fingerprint that
// tells whether two views are the same.

#include <cstdint>

#include "documents/camera_state.h"

struct LightingSettings;

// The camera's eye and directions with the lens of a viewport. Width and height are at least 1.
struct ViewFrame {
  Vector3f eye{0.0f, 0.0f, 0.0f};
  Vector3f forward{0.0f, 1.0f, 0.0f};
  Vector3f right{1.0f, 0.0f, 0.0f};
  Vector3f up{0.0f, 0.0f, 1.0f};
  float tanHalfFov = 1.0f;
  float aspect = 1.0f;  // width / height
  std::int32_t width = 1;
  std::int32_t height = 1;
};

struct Ray {
  Vector3f origin{0.0f, 0.0f, 0.0f};
  Vector3f direction{0.0f, 0.0f, 0.0f};
};

// The frame of the camera's orbit for a horizontal field of view in degrees (clamped to 1..170) and
// a viewport of w x h pixels (each at least 1).
ViewFrame makeViewFrame(const CameraState& camera, float fieldOfView, std::int32_t width, std::int32_t height);

// The ray from the eye through the centre of pixel (x, y); pixel (0, 0) is the viewport's top-left
// corner. The direction is a unit vector, or the zero vector when it cannot be normalised.
Ray cursorRay(const ViewFrame& frame, float x, float y);

// A 64-bit fingerprint of the camera's orbit, explicit-vectors flag, field of view and viewport size.
std::uint64_t viewSignature(const CameraState& camera, float fieldOfView, std::int32_t width, std::int32_t height);

// The lighting's panorama mode asks for a 360 projection (its nearest whole number, within 0..5, is
// not 0).
bool isPanoramicProjection(const LightingSettings& lighting);
