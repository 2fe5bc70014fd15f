#pragma once

// The camera pose of the player: an orbit (azimuth, elevation, distance around a focus, roll) that can
// carry explicit eye, forward and up vectors. Angles in radians; the world is Z-up. The field of view
// is not part of the pose (it is LightingSettings::fieldOfView, in degrees).

#include <array>
#include <optional>

using Vector3f = std::array<float, 3>;

struct CameraState {
  float azimuth = 0.2914568f;
  float elevation = 0.4466363f;
  float distance = 11.59f;
  Vector3f focus{-23.2073f, 7.60983f, 81.743f};
  float roll = 0.0f;
  bool explicitVectors = false;  // eye, forward and up hold the pose
  Vector3f eye{0.0f, 0.0f, 0.0f};
  Vector3f forward{0.0f, 1.0f, 0.0f};
  Vector3f up{0.0f, 0.0f, 1.0f};

  friend bool operator==(const CameraState&, const CameraState&) = default;
};

// The lens fields a camera can carry, each with its LightingSettings meaning, default and range.
struct CameraLens {
  float lensShiftX = 0.0f;
  float lensShiftY = 0.0f;
  float clipNear = 0.0f;
  float clipFar = 0.0f;
  float cameraProjection = 0.0f;
  float orthoWidth = 0.0f;
  float autoVertical = 0.0f;
  float exposureMode = 0.0f;
  float physicalIso = 0.0f;
  float physicalShutter = 0.0f;
  float physicalFNumber = 0.0f;
  float panoramaMode = 0.0f;
  float stereoLayout = 0.0f;
  float stereoEyeDistance = 0.0f;
  float stereoTopMerge = 0.0f;
  float stereoBottomMerge = 0.0f;
  float stereoPoleMethod = 0.0f;
  float horizontalTilt = 0.0f;

  friend bool operator==(const CameraLens&, const CameraLens&) = default;
};

bool isFiniteVector3(float x, float y, float z);
// The orbit part is valid: finite values, 1 <= distance <= 200, |azimuth| <= 100000,
// |elevation| <= 1.45, |roll| <= 3.141593, focus coordinates of magnitude at most 1000000.
bool cameraStateValid(const CameraState& state);
// Eye, forward and up are finite and within 1000000, forward and up not shorter than 1e-6 and not
// parallel.
bool explicitVectorsValid(const CameraState& state);
// Replaces azimuth, elevation, roll, distance (clamped) and focus by values worked out from the
// explicit vectors; the vectors stay.
void orbitFromExplicitVectors(CameraState& state);
// The canonical form every writer uses, or nothing when the state cannot be made valid.
std::optional<CameraState> canonicalCameraState(const CameraState& state);
