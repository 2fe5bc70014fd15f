#pragma once

// Scene states: named looks of the scene (a lighting record with light overrides, hidden objects,
// materials and transforms), the state sets that group them per part and combine them by named
// masters, and the reconciliation that makes every scene state exactly what its master names.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/clippers.h"
#include "documents/lighting_settings.h"
#include "documents/material_overrides.h"
#include "documents/viewer_lights.h"

// The parts a state can apply, in their fixed order.
enum class StatePart : int { environment = 0, lights = 1, post = 2, objects = 3, materials = 4 };
inline constexpr int kStatePartCount = 5;
// "environment", "lights", "post", "objects", "materials"
extern const std::array<const char*, kStatePartCount> kStatePartNames;

inline constexpr std::size_t kMaxCategoryStates = 256;
inline constexpr std::size_t kMaxMasterStates = 256;

struct SceneState {
  std::string name;  // 1..128 UTF-16 units
  LightingSettings lighting;
  std::vector<LightOverride> lights;
  // Part flags: which parts the state applies.
  bool environment = true;
  bool lightsPart = true;
  bool post = true;
  bool objectsPart = false;
  bool materialsPart = false;
  std::vector<std::string> hiddenObjects;  // sorted by UTF-16 code units
  std::vector<MaterialOverride> materials;
  std::vector<MaterialAssignment> assignments;
  std::optional<std::vector<ObjectTransform>> objectTransforms;  // absent and empty differ
  std::optional<std::vector<LightTransform>> lightTransforms;

  bool& partFlag(StatePart part);
  bool partFlag(StatePart part) const;
  friend bool operator==(const SceneState&, const SceneState&) = default;
};

struct MasterState {
  std::string name;  // 1..128 UTF-16 units
  // Per part, the name of a category state of that part's list; empty takes nothing for the part.
  std::array<std::string, kStatePartCount> references;

  friend bool operator==(const MasterState&, const MasterState&) = default;
};

struct SceneStateSets {
  // Per part, the category states of that part (names unique within a list), at most 256 each.
  std::array<std::vector<SceneState>, kStatePartCount> categories;
  std::vector<MasterState> masters;  // at most 256, names unique

  std::vector<SceneState>& list(StatePart part) { return categories[static_cast<std::size_t>(part)]; }
  const std::vector<SceneState>& list(StatePart part) const { return categories[static_cast<std::size_t>(part)]; }
  friend bool operator==(const SceneStateSets&, const SceneStateSets&) = default;
};

// Makes the masters match the scene states one to one (splitting states that have no master) and
// rebuilds every scene state from its master. Keeps the number and order of the scene states.
void normalizeSceneStates(SceneStateSets& sets, std::vector<SceneState>& states);

// The steps of the reconciliation.
void splitSceneState(SceneStateSets& sets, const SceneState& state);
std::string uniqueStateName(const std::vector<SceneState>& list, std::string_view base);
void rebuildSceneStates(const SceneStateSets& sets, std::vector<SceneState>& states);
SceneState resolveSceneState(const MasterState& master, const SceneStateSets& sets, const SceneState& state);
void applyStatePart(StatePart part, const SceneState& source, SceneState& target);
