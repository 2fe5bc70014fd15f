// Camera selection (the view, the camera's scene states, lens and environment, and the lighting
// transition they start), the home camera, and the services of the frame loop that the pick,
// wheel-settling and video-export work fills in as it arrives.

#include <algorithm>
#include <cmath>
#include <iostream>

#include "app/player_app.h"
#include "documents/camera_json.h"
#include "platform/text.h"

namespace player {

namespace {
namespace player_app_views_local {

// The panorama mode rounded half away from zero and held to 0..5 (NaN counts as 0).
int panoramaModeOf(float value) {
  const double mode = std::round(static_cast<double>(value));
  if (!(mode > 0.0)) return 0;
  return mode > 5.0 ? 5 : static_cast<int>(mode);
}

}  // namespace player_app_views_local
}  // namespace

ResolvedSceneState PlayerApp::applySceneState(const CameraStateNames& names, const std::vector<SceneState>& states,
                                              const LightingSettings& settings,
                                              const std::vector<LightOverride>& lights) const {
  ResolvedSceneState result;
  result.lighting = settings;
  result.lights = lights;
  for (const SceneStateMatch& match : matchSceneStates(names, states)) {
    SceneState state = states[static_cast<std::size_t>(match.state)];
    state.environment = state.environment && (match.parts & kEnvironmentPart) != 0;
    state.lightsPart = state.lightsPart && (match.parts & kLightsPart) != 0;
    state.post = state.post && (match.parts & kPostPart) != 0;
    applySceneStateParts(state, result.lighting, result.lights);
    if ((match.parts & kObjectsPart) != 0) result.hiddenObjects = state.hiddenObjects;
    if ((match.parts & kMaterialsPart) != 0) result.materials = state.materials;
    result.mask |= match.parts;
  }
  return result;
}

void PlayerApp::selectCamera(std::int32_t index, const std::string& source) {
  if (index < 0 || static_cast<std::size_t>(index) >= project.cameras.size() || !renderer) return;
  const CameraBookmark& bookmark = project.cameras[static_cast<std::size_t>(index)];
  const CameraStateNames names = resolveCameraStateNames(bookmark, project.cameraGroups, project.sceneStates);
  const bool anyState = std::any_of(names.begin(), names.end(), [](const std::string& n) { return !n.empty(); });

  // What is on screen now is where a transition starts.
  const LightingState shown = blendLightingSettings();
  const float azimuthBefore = lighting.sunAzimuth;
  const float elevationBefore = lighting.sunElevation;

  // The previous camera's own environment and look give way to the lighting from before it.
  bool lightingChanged = false;
  if (cameraLightingSaved) {
    copyFieldGroup(lighting, cameraLightingBase, environmentFieldGroup);
    copyFieldGroup(lighting, cameraLightingBase, postFieldGroup);
    copyFieldGroup(lighting, cameraLightingBase, physicalExposureFields);
    cameraLightingSaved = false;
    lightingChanged = true;
  }

  if (anyState) {
    ResolvedSceneState resolved = applySceneState(names, project.sceneStates, lighting, lightOverrides);
    lighting = resolved.lighting;
    if ((resolved.mask & kLightsPart) != 0) {
      lightOverrides = std::move(resolved.lights);
      handLightOverrides(lightOverrides);
    }
    if (resolved.materials) {
      materialOverrides = std::move(*resolved.materials);
      handMaterialOverrides(materialOverrides);
    }
    if (resolved.hiddenObjects) applyHiddenObjects(*resolved.hiddenObjects);
  }
  if (anyState || lightingChanged) {
    sunBaselineAzimuth = lighting.sunAzimuth;
    sunBaselineElevation = lighting.sunElevation;
  }

  navigation.camera = bookmark.view;
  navigation.camera.explicitVectors = false;
  freeViewStarted = false;
  lighting.fieldOfView = bookmark.fieldOfView;
  navigation.fieldOfView = bookmark.fieldOfView;
  if (bookmark.hasLens) {
    lensToSettings(bookmark.lens, lighting);
  } else {
    // A camera without lens values is seen as the project publishes it: a 360 camera before it must
    // not leave its panorama or stereo layout behind.
    lighting.panoramaMode = publishedLighting.panoramaMode;
    lighting.stereoLayout = publishedLighting.stereoLayout;
    lighting.stereoEyeDistance = publishedLighting.stereoEyeDistance;
    lighting.stereoTopMerge = publishedLighting.stereoTopMerge;
    lighting.stereoBottomMerge = publishedLighting.stereoBottomMerge;
    lighting.stereoPoleMethod = publishedLighting.stereoPoleMethod;
  }
  if (bookmark.depthOfField.hasDof) applyCameraLens(bookmark.depthOfField, lighting);

  const bool savedView = static_cast<std::size_t>(index) >= projectCameraCount;
  const CameraGroup* group = findCameraGroup(bookmark, project.cameraGroups);
  if ((project.cameraEnvironments || savedView) && (bookmark.viewOverrides.any() || (group && group->viewOverrides.any()))) {
    cameraLightingBase = lighting;
    cameraLightingSaved = true;
    applyCameraEnvironment(bookmark, project.cameraGroups, lighting);
    lightingChanged = true;
    // A saved view keeps the reference of before, so that its stored sun counts as moved.
    if (!savedView) {
      sunBaselineAzimuth = lighting.sunAzimuth;
      sunBaselineElevation = lighting.sunElevation;
    }
  }

  if (anyState || lightingChanged) startMoodTransition(shown);

  panoramaViewing = player_app_views_local::panoramaModeOf(lighting.panoramaMode) != 0;
  if (panoramaViewing) {
    panoramaFieldOfView = 80.0f;
    uiState.statusLine = "360 view: drag to look around, mouse wheel to zoom";
    toggleWalkMode(false, "360 view");
  } else {
    walkFromCamera();
  }

  uiState.currentStrip = -1;
  for (std::size_t i = stripCameras.size(); i-- > 0;) {
    if (stripCameras[i] == index) {
      uiState.currentStrip = static_cast<std::int32_t>(i);
      break;
    }
  }

  std::cout << "PLAYER CAMERA index=" + platform::formatInt(index) + " name=" + platform::logSafe(bookmark.name) +
                   " source=" + platform::logSafe(source) + "\n"
            << std::flush;
  if (lighting.sunAzimuth != azimuthBefore || lighting.sunElevation != elevationBefore) {
    std::cout << "PLAYER SUN camera azimuth=" + platform::formatGeneral(lighting.sunAzimuth, 6) +
                     " elevation=" + platform::formatGeneral(lighting.sunElevation, 6) +
                     " moved=" + (sunMoved() ? "1" : "0") + "\n"
              << std::flush;
  }
  writeEvent(eventLog, "camera",
             {EventField::fromInt("index", index), EventField::fromText("name", bookmark.name),
              EventField::fromText("source", source)});
  if (window) window->invalidate(false);
}

std::int32_t PlayerApp::findHomeCamera() const {
  // The manifest's home camera is a position in its camera list; the entry names the project camera.
  if (openedPackage) {
    const k3pkg::Manifest& manifest = openedPackage->manifest;
    if (manifest.homeCamera >= 0 && static_cast<std::size_t>(manifest.homeCamera) < manifest.cameras.size()) {
      return manifest.cameras[static_cast<std::size_t>(manifest.homeCamera)].index;
    }
  }
  for (std::size_t i = 0; i < project.cameras.size(); ++i) {
    if (project.cameras[i].name.rfind("[Home]", 0) == 0) return static_cast<std::int32_t>(i);
  }
  return -1;
}

bool PlayerApp::sunIsMovable() const {
  if (!renderer || !openedPackage || !playerFeatures.moveSun) return false;
  const float sky = lighting.skyMode < 0.0f ? 0.0f : (lighting.skyMode > 2.0f ? 2.0f : lighting.skyMode);
  return lighting.sunIntensity > 0.0f || std::lround(sky) == 1;
}

}  // namespace player
