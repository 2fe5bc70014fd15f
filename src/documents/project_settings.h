#pragma once

// ProjectSettings: everything the studio's project document says about a scene beyond its geometry
// and materials. Built by default construction and filled by parseStudioProject; moved into the load
// job and taken over by the application.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "timeline/timeline.h"
#include "documents/camera_bookmark.h"
#include "documents/camera_state.h"
#include "documents/clippers.h"
#include "documents/lighting_settings.h"
#include "documents/material_overrides.h"
#include "documents/object_lists.h"
#include "documents/render_outputs.h"
#include "documents/render_queue.h"
#include "documents/scene_states.h"
#include "documents/settings_records.h"
#include "documents/viewer_lights.h"

// Which cameras a "render all" covers: 0 the current one, 1 all, 2 one group.
struct RenderCameras {
  std::int32_t mode = 0;
  std::string group;
  std::vector<std::string> exclusions;  // at most 1024 names of 1..128 UTF-16 units
};

struct CausticsSettings {
  bool enabled = false;
  std::int32_t quality = 1;  // 0 low, 1 medium, 2 high
};

struct HostExposure {
  bool present = false;
  float multiplier = 1.0f;
  float ev = 0.0f;
  std::string source;  // at most 256 UTF-16 units
};

struct StateTransition {
  float seconds = 0.5f;
  std::uint8_t curve = 0;  // 0 smooth, 1 linear, 2 easeIn, 3 easeOut
};

struct MotionBlurSettings {
  bool enabled = false;
  double exposure = 1.0 / 60.0;
  bool useCameraShutter = false;
  double intervalCenter = 0.0;
  std::int32_t steps = 0;
};

struct ProjectSettings {
  std::string scenePath;
  CameraState camera;
  bool frameSceneOnLoad = false;
  LightingSettings lighting;
  bool lightingHasBloomKey = false;
  bool viewportDenoiser = true;
  std::vector<RenderQueueEntry> renderQueue;
  std::vector<CameraBookmark> cameras;
  std::vector<CameraGroup> cameraGroups;
  RenderCameras renderCameras;
  std::vector<MaterialOverride> materials;
  std::vector<ViewerMaterial> viewerMaterials;
  std::vector<MaterialAssignment> materialAssignments;
  ObjectKeyList hiddenObjects;
  ObjectKeyList deletedObjects;
  ObjectNames objectNames;
  std::vector<LightOverride> lights;
  std::vector<ViewerLight> userLights;
  std::vector<Clipper> clippers;
  std::vector<SceneState> sceneStates;
  ClaySettings clay;
  TransformSet transforms;
  std::int32_t viewportPerformance = 1;
  bool viewportVsync = false;
  bool viewportUpscaler = true;
  bool finalDenoiser = true;
  bool autoExposure = false;
  std::vector<int> hqElements;
  RenderOutputOptions renderOutput;
  std::int32_t viewportDenoiserMode = 0;
  std::int32_t viewportDlssQuality = -1;
  std::string interactiveResolution;
  bool cameraClipping = true;
  CausticsSettings caustics;
  Clipper sectionPlane;
  std::int32_t outputWidth = 0;
  std::int32_t outputHeight = 0;
  std::string outputAspect;
  bool outputAspectLock = false;
  double outputAspectRatio = 0.0;
  std::string environmentSource;
  HostExposure hostExposure;
  bool useHostExposure = false;
  bool interiorScene = false;
  bool exposureStartApplied = false;
  SunLocation sunLocation;
  bool cameraEnvironments = true;
  std::int32_t activeSceneState = -1;
  SceneStateSets stateSets;
  std::optional<StateTransition> stateTransition;
  // The project's animation; the default timeline when the project has none.
  Timeline timeline;
  MotionBlurSettings motionBlur;
  std::string projectFilePath;
};
