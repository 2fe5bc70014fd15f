/*
 * Turns a camera and a viewport into a ViewFrame: an eye, three directions and the lens scale.
 * Rays for pixels then come from that frame alone, with no trigonometry per ray. A frame is a
 * snapshot, so a changed camera, field of view or viewport needs a new one. The fingerprint hashes
 * the same inputs directly, without building a frame, and the panorama test reads only the
 * lighting settings.
 */
#include "navigation/view_frame.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "documents/lighting_settings.h"
#include "documents/camera_basis.h"

namespace {
namespace view_frame_local {

constexpr float kPi = 3.14159265358979f;

}  // namespace view_frame_local
}  // namespace

ViewFrame makeViewFrame(const CameraState& camera, float fieldOfView, std::int32_t width, std::int32_t height) {
  const CameraBasis basis = cameraBasisFromAngles(camera.azimuth, camera.elevation, camera.roll);
  ViewFrame frame;
  frame.eye = cameraEye(camera);
  frame.forward = basis.forward;
  frame.right = basis.right;
  frame.up = basis.up;
  // The clamp keeps the half angle at 85 degrees or less, clear of the tangent's pole at 90.
  frame.tanHalfFov = std::tan(std::clamp(fieldOfView, 1.0f, 170.0f) * 0.5f * view_frame_local::kPi / 180.0f);
  frame.width = std::max(width, 1);
  frame.height = std::max(height, 1);
  frame.aspect = static_cast<float>(frame.width) / static_cast<float>(frame.height);
  return frame;
}

Ray cursorRay(const ViewFrame& frame, float x, float y) {
  const float nx = ((x + 0.5f) / static_cast<float>(frame.width) * 2.0f - 1.0f) * frame.tanHalfFov;
  // The minus sign turns downward-growing rows into upward offsets. At 1920 x 1080 and 90 degrees,
  // pixel (0, 0) gives nx of about -0.999 and ny of about +0.562.
  const float ny = ((y + 0.5f) / static_cast<float>(frame.height) * 2.0f - 1.0f) * (-frame.tanHalfFov / frame.aspect);
  Vector3f d;
  for (int i = 0; i < 3; ++i) d[i] = frame.forward[i] + nx * frame.right[i] + ny * frame.up[i];
  const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  Ray ray;
  ray.origin = frame.eye;
  if (length > 1e-20f) ray.direction = {d[0] / length, d[1] / length, d[2] / length};
  return ray;
}

std::uint64_t viewSignature(const CameraState& camera, float fieldOfView, std::int32_t width, std::int32_t height) {
  const float values[] = {camera.azimuth,
                          camera.elevation,
                          camera.roll,
                          camera.distance,
                          camera.focus[0],
                          camera.focus[1],
                          camera.focus[2],
                          fieldOfView,
                          static_cast<float>(width),
                          static_cast<float>(height),
                          camera.explicitVectors ? 1.0f : 0.0f};
  // FNV-1a over the little-endian bytes, one byte at a time.
  std::uint64_t hash = 14695981039346656037ull;
  // Exact bits are hashed, so 0.0 and -0.0, or azimuths 0 and 360, give different fingerprints.
  for (const float value : values) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) {
      hash ^= (bits >> shift) & 0xffu;
      hash *= 1099511628211ull;
    }
  }
  return hash;
}

bool isPanoramicProjection(const LightingSettings& lighting) {
  // std::round rounds halves away from zero; below 1 (NaN included) the clamp to 0..5 gives 0.
  return std::round(lighting.panoramaMode) >= 1.0f;
}
