#pragma once

// What a camera changes besides the view: its four scene-state names (its own, else its group's), the
// scene states they match resolved into one lighting, light-override list, hidden-object list and
// material-override list, and the camera's or its group's environment and exposure overrides.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/camera_bookmark.h"
#include "documents/lighting_settings.h"
#include "documents/material_overrides.h"
#include "documents/scene_states.h"
#include "documents/viewer_lights.h"

// The parts of a scene state as bits.
inline constexpr std::uint32_t kEnvironmentPart = 1;
inline constexpr std::uint32_t kLightsPart = 2;
inline constexpr std::uint32_t kPostPart = 4;
inline constexpr std::uint32_t kObjectsPart = 8;
inline constexpr std::uint32_t kMaterialsPart = 16;

// The state slots of a camera: sceneState, lightingState, layoutState, materialsState.
using CameraStateNames = std::array<std::string, 4>;
// The parts each slot may take.
inline constexpr std::array<std::uint32_t, 4> kSlotParts = {31, 7, 8, 16};

// One matched slot: the scene state's index, the parts it gives and the slot.
struct SceneStateMatch {
  std::int32_t state = -1;
  std::uint32_t parts = 0;
  std::int32_t slot = 0;

  friend bool operator==(const SceneStateMatch&, const SceneStateMatch&) = default;
};

// The camera's scene states resolved into one result.
struct ResolvedSceneState {
  LightingSettings lighting;
  std::vector<LightOverride> lights;
  std::optional<std::vector<std::string>> hiddenObjects;
  std::optional<std::vector<MaterialOverride>> materials;
  std::uint32_t mask = 0;  // the parts taken from any state
};

// The part flags of a state as a mask.
std::uint32_t sceneStateParts(const SceneState& state);

// The first group whose name equals the camera's group ignoring case; none without a group name.
const CameraGroup* findCameraGroup(const CameraBookmark& camera, const std::vector<CameraGroup>& groups);

// The index of the state with exactly this name (UTF-16 code units), or -1; an empty name never matches.
std::int32_t findSceneStateByName(const std::vector<SceneState>& states, std::string_view name);

// The camera's four names, empty slots filled from its group unless its sceneState covers them.
CameraStateNames resolveCameraStateNames(const CameraBookmark& camera, const std::vector<CameraGroup>& groups,
                                         const std::vector<SceneState>& states);

// The slots with a found state and parts in common with the slot, in slot order.
std::vector<SceneStateMatch> matchSceneStates(const CameraStateNames& names, const std::vector<SceneState>& states);

// Applies the state's environment, post and lights parts, as its own flags say.
void applySceneStateParts(const SceneState& state, LightingSettings& lighting, std::vector<LightOverride>& lights);

// Copies the camera's (else its group's) environment and exposure overrides into the target.
void applyCameraEnvironment(const CameraBookmark& camera, const std::vector<CameraGroup>& groups,
                            LightingSettings& target);
