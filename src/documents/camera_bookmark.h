#pragma once

// Named cameras: the studio's cameras and the views a user saves are both camera bookmarks.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "documents/camera_state.h"
#include "documents/lighting_settings.h"
#include "documents/settings_records.h"

// A camera's own environment and post-processing; an absent part means the project's values apply.
struct ViewOverrides {
  std::optional<CameraEnvironment> environment;
  std::optional<LightingSettings> post;  // a post override: only the post fields count

  bool any() const { return environment.has_value() || post.has_value(); }
  friend bool operator==(const ViewOverrides&, const ViewOverrides&) = default;
};

// A camera's depth of field block and film width.
struct CameraDepthOfField {
  bool hasDof = false;
  float dofEnabled = 0.0f;
  float dofFStop = 8.0f;
  float dofFocusDistance = 10.0f;
  float dofBlades = 0.0f;
  float dofRotation = 0.0f;
  float filmWidth = 0.0f;  // 0: not set

  friend bool operator==(const CameraDepthOfField&, const CameraDepthOfField&) = default;
};

struct CameraBookmark {
  std::string name;
  CameraState view;
  float fieldOfView = 45.0f;
  std::string thumbnail;  // PNG bytes, or empty
  bool hasLens = false;
  CameraLens lens;
  std::int32_t outputWidth = 0;  // both 0: not set
  std::int32_t outputHeight = 0;
  std::string sceneState;
  std::string source;
  std::string group;
  std::string lightingState;
  std::string layoutState;
  std::string materialsState;
  CameraDepthOfField depthOfField;
  ViewOverrides viewOverrides;
  bool hidden = false;  // kept only with a non-empty source
  std::string hostId;

  friend bool operator==(const CameraBookmark&, const CameraBookmark&) = default;
};

struct CameraGroup {
  std::string name;
  bool collapsed = false;
  std::string sceneState;
  std::string lightingState;
  std::string layoutState;
  std::string materialsState;
  ViewOverrides viewOverrides;

  friend bool operator==(const CameraGroup&, const CameraGroup&) = default;
};

// The most bookmarks a list holds.
inline constexpr std::size_t kMaxCameraBookmarks = 256;

// Copies the depth of field values into the LightingSettings fields of the same names.
void applyCameraLens(const CameraDepthOfField& dof, LightingSettings& settings);
