/*
 * Turns the state names of a camera into changes of lighting and lights. Names are settled first:
 * resolveCameraStateNames fills the gaps from the group, and matchSceneStates looks each name up
 * and cuts the state's parts to those its slot may take. The two apply functions then copy whole
 * field groups into settings that the caller owns. Nothing is kept between calls, and a name that
 * finds no state is skipped without an error.
 */
#include "navigation/camera_states.h"

#include "platform/text.h"

std::uint32_t sceneStateParts(const SceneState& state) {
  return (state.environment ? kEnvironmentPart : 0u) | (state.lightsPart ? kLightsPart : 0u) |
         (state.post ? kPostPart : 0u) | (state.objectsPart ? kObjectsPart : 0u) |
         (state.materialsPart ? kMaterialsPart : 0u);
}

const CameraGroup* findCameraGroup(const CameraBookmark& camera, const std::vector<CameraGroup>& groups) {
  if (camera.group.empty()) return nullptr;
  for (const CameraGroup& group : groups) {
    // The result points into groups, so it holds only while that vector is unchanged.
    if (platform::equalsIgnoreCase(group.name, camera.group)) return &group;
  }
  return nullptr;
}

std::int32_t findSceneStateByName(const std::vector<SceneState>& states, std::string_view name) {
  if (name.empty()) return -1;
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (states[i].name == name) return static_cast<std::int32_t>(i);
  }
  return -1;
}

CameraStateNames resolveCameraStateNames(const CameraBookmark& camera, const std::vector<CameraGroup>& groups,
                                         const std::vector<SceneState>& states) {
  CameraStateNames names = {camera.sceneState, camera.lightingState, camera.layoutState, camera.materialsState};
  CameraStateNames defaults;
  if (const CameraGroup* group = findCameraGroup(camera, groups)) {
    defaults = {group->sceneState, group->lightingState, group->layoutState, group->materialsState};
  }
  // Only the camera's own sceneState can cover a slot, not one inherited from the group. A name
  // without a state covers nothing, so the group still fills the gaps.
  const std::int32_t covering = findSceneStateByName(states, camera.sceneState);
  const std::uint32_t covered = covering >= 0 ? sceneStateParts(states[static_cast<std::size_t>(covering)]) : 0u;
  for (std::size_t slot = 0; slot < names.size(); ++slot) {
    // A covering state with environment and post has parts 1 | 4 = 5. That meets the lighting
    // slot's 7, so the group's lightingState stays out; the layout slot's 8 shares no bit with 5
    // and takes the group's name.
    if (!names[slot].empty() || defaults[slot].empty() || (covered & kSlotParts[slot]) != 0) continue;
    names[slot] = defaults[slot];
  }
  return names;
}

std::vector<SceneStateMatch> matchSceneStates(const CameraStateNames& names, const std::vector<SceneState>& states) {
  std::vector<SceneStateMatch> matches;
  for (std::size_t slot = 0; slot < names.size(); ++slot) {
    if (names[slot].empty()) continue;
    const std::int32_t index = findSceneStateByName(states, names[slot]);
    if (index < 0) continue;
    const std::uint32_t parts = sceneStateParts(states[static_cast<std::size_t>(index)]) & kSlotParts[slot];
    if (parts != 0) matches.push_back(SceneStateMatch{index, parts, static_cast<std::int32_t>(slot)});
  }
  return matches;
}

void applySceneStateParts(const SceneState& state, LightingSettings& lighting, std::vector<LightOverride>& lights) {
  if (state.environment) copyFieldGroup(lighting, state.lighting, environmentFieldGroup);
  if (state.post) copyFieldGroup(lighting, state.lighting, postFieldGroup);
  if (state.lightsPart) {
    // The list is replaced, not merged: an empty list in the state removes the previous overrides.
    lights = state.lights;
    lighting.localLightGain = state.lighting.localLightGain;
  }
}

void applyCameraEnvironment(const CameraBookmark& camera, const std::vector<CameraGroup>& groups,
                            LightingSettings& target) {
  const CameraGroup* group = findCameraGroup(camera, groups);
  const ViewOverrides* groupOverrides = group ? &group->viewOverrides : nullptr;
  // Environment and post are chosen separately, so a camera with only its own environment still
  // takes post from its group.
  const CameraEnvironment* environment = camera.viewOverrides.environment ? &*camera.viewOverrides.environment
                                         : groupOverrides && groupOverrides->environment
                                             ? &*groupOverrides->environment
                                             : nullptr;
  if (environment) copyFieldGroup(target, environment->lighting, environmentFieldGroup);
  const LightingSettings* post = camera.viewOverrides.post ? &*camera.viewOverrides.post
                                 : groupOverrides && groupOverrides->post ? &*groupOverrides->post
                                                                          : nullptr;
  if (post) {
    copyFieldGroup(target, *post, postFieldGroup);
    copyFieldGroup(target, *post, physicalExposureFields);
  }
}
