/*
 * Reads scene states and state sets from JSON and reconciles the two, so that a scene state
 * carries the parts its master picks from the category lists. normalizeSceneStates drives the
 * reconciliation: it finds a master for each scene state or makes one with splitSceneState, clears
 * references that lead nowhere, then has rebuildSceneStates resolve the states again. A category
 * state is a whole SceneState with a single part flag set. Masters refer to category states by
 * name, so renaming or removing one affects the masters that name it.
 */
#include <algorithm>
#include <stdexcept>

#include "documents/clippers_json.h"
#include "documents/json_access.h"
#include "documents/lighting_json.h"
#include "documents/material_json.h"
#include "documents/object_lists_json.h"
#include "documents/scene_states_json.h"
#include "documents/viewer_lights_json.h"
#include "platform/text.h"

// Indexed by the integer value of StatePart, so the order must follow the enum. The same words are
// the JSON keys of the category lists and of the references inside a master.
const std::array<const char*, kStatePartCount> kStatePartNames = {"environment", "lights", "post", "objects",
                                                                  "materials"};

namespace {
namespace scene_states_local {

// Every loop over the parts uses this list; a new part must be added here as well as to the names,
// partFlag and applyStatePart.
constexpr std::array<StatePart, kStatePartCount> kAllParts = {StatePart::environment, StatePart::lights,
                                                              StatePart::post, StatePart::objects,
                                                              StatePart::materials};

// A category state with an empty name could not be referenced, because an empty reference means
// that the master takes nothing for that part.
bool isStateName(std::string_view name) {
  const std::size_t units = textLength(name);
  return units >= 1 && units <= kMaxNameLength;
}

// Names are compared exactly, so "Day" and "day" are two states. The pointer leads into the list
// and must not be kept across a push_back, which may move the elements.
const SceneState* findState(const std::vector<SceneState>& list, std::string_view name) {
  const auto it = std::find_if(list.begin(), list.end(), [&](const SceneState& s) { return s.name == name; });
  return it == list.end() ? nullptr : &*it;
}

const MasterState* findMaster(const std::vector<MasterState>& masters, std::string_view name) {
  const auto it = std::find_if(masters.begin(), masters.end(), [&](const MasterState& m) { return m.name == name; });
  return it == masters.end() ? nullptr : &*it;
}

// Changes the flags alone; data of the other parts stays in the record, and applyStatePart ignores
// it when it copies the one part.
void keepOnlyFlag(SceneState& state, StatePart part) {
  for (const StatePart p : kAllParts) state.partFlag(p) = p == part;
}

}  // namespace scene_states_local
}  // namespace

// Returns a reference so that callers can set the flag through it. Materials leaves the switch for
// the final return, which gives every path a result.
bool& SceneState::partFlag(StatePart part) {
  switch (part) {
    case StatePart::environment:
      return environment;
    case StatePart::lights:
      return lightsPart;
    case StatePart::post:
      return post;
    case StatePart::objects:
      return objectsPart;
    case StatePart::materials:
      break;
  }
  return materialsPart;
}

// Reuses the switch above. Casting const away is harmless here because that overload changes
// nothing and the flag is copied out at once.
bool SceneState::partFlag(StatePart part) const { return const_cast<SceneState*>(this)->partFlag(part); }

// --- Reading ---------------------------------------------------------------------------------------

SceneState readSceneState(const platform::Json& object) {
  SceneState state;
  state.name = platform::getString(object, "name");
  if (!scene_states_local::isStateName(state.name)) refuse("Invalid scene state name");
  state.lighting = readLightingSettings(platform::getObject(object, "lighting"));
  if (const platform::Json* lights = platform::findArray(object, "lights")) state.lights = readLightOverrides(*lights);
  // The fallbacks repeat the defaults in the struct: the first three parts are on, objects and
  // materials are off.
  state.environment = platform::getBool(object, "environment", true);
  state.lightsPart = platform::getBool(object, "lightsPart", true);
  state.post = platform::getBool(object, "post", true);
  state.objectsPart = platform::getBool(object, "objectsPart", false);
  state.materialsPart = platform::getBool(object, "materialsPart", false);
  if (const platform::Json* hidden = platform::findArray(object, "hiddenObjects")) {
    state.hiddenObjects = readObjectKeyList(*hidden);
    // UTF-16 order differs from plain byte order: U+1F600 starts with the unit D83D and sorts
    // before U+FF5E, while its UTF-8 bytes sort after. The generated equality compares lists
    // position by position, so the same keys must be in the same order to count as equal.
    std::sort(state.hiddenObjects.begin(), state.hiddenObjects.end(),
              [](const std::string& a, const std::string& b) { return platform::utf16Compare(a, b) < 0; });
  }
  if (const platform::Json* materials = platform::findArray(object, "materials")) {
    state.materials = readMaterialOverrides(*materials);
  }
  if (const platform::Json* assignments = platform::findArray(object, "assignments")) {
    state.assignments = readMaterialAssignments(*assignments);
  }
  if (const platform::Json* transforms = platform::findArray(object, "objectTransforms")) {
    // A temporary set lets the shared normalizer work on the object transforms alone. The optional
    // is assigned only when the array is present, which keeps "absent" distinct from an empty
    // list.
    TransformSet set;
    set.objects = readObjectTransforms(*transforms);
    normalizeTransformSet(set);
    state.objectTransforms = std::move(set.objects);
  }
  if (const platform::Json* transforms = platform::findArray(object, "lightTransforms")) {
    TransformSet set;
    set.lights = readLightTransforms(*transforms);
    normalizeTransformSet(set);
    state.lightTransforms = std::move(set.lights);
  }
  return state;
}

SceneStateSets readSceneStateSets(const platform::Json& object) {
  SceneStateSets sets;
  for (const StatePart part : scene_states_local::kAllParts) {
    const char* key = kStatePartNames[static_cast<std::size_t>(part)];
    if (!platform::hasKey(object, key)) continue;
    const platform::Json& array = platform::getArray(object, key);
    const std::size_t count = platform::arraySize(array);
    // The count is checked before the first element is read.
    if (count > kMaxCategoryStates) refuse("Too many category states");
    std::vector<SceneState>& list = sets.list(part);
    for (std::size_t i = 0; i < count; ++i) {
      SceneState state = readSceneState(platform::objectAt(array, i));
      if (scene_states_local::findState(list, state.name) != nullptr) refuse("Duplicate category state name");
      // The list decides the flag, not the document: a state in the "post" list that also says
      // environment is true ends up with post alone.
      scene_states_local::keepOnlyFlag(state, part);
      list.push_back(std::move(state));
    }
  }
  if (platform::hasKey(object, "masters")) {
    const platform::Json& array = platform::getArray(object, "masters");
    const std::size_t count = platform::arraySize(array);
    if (count > kMaxMasterStates) refuse("Too many scene states");
    for (std::size_t i = 0; i < count; ++i) {
      const platform::Json& element = platform::objectAt(array, i);
      MasterState master;
      master.name = platform::getString(element, "name");
      if (!scene_states_local::isStateName(master.name)) refuse("Invalid scene state name");
      if (scene_states_local::findMaster(sets.masters, master.name) != nullptr) refuse("Duplicate scene state name");
      for (const StatePart part : scene_states_local::kAllParts) {
        const std::size_t p = static_cast<std::size_t>(part);
        // A missing reference reads as empty, which is allowed here, so only the upper length
        // limit is tested.
        master.references[p] = platform::getString(element, kStatePartNames[p], "");
        if (textLength(master.references[p]) > kMaxNameLength) refuse("Invalid category state reference");
      }
      sets.masters.push_back(std::move(master));
    }
  }
  return sets;
}

// --- Reconciliation --------------------------------------------------------------------------------

std::string uniqueStateName(const std::vector<SceneState>& list, std::string_view base) {
  // The cut applies even when the full name is free, and leaves 8 of the 128 units for a space and
  // a number.
  const std::string cut = platform::utf16Truncate(base, 120);
  if (scene_states_local::findState(list, cut) == nullptr) return cut;
  // With "Day" and "Day 2" in the list, the base "Day" gives "Day 3". The loop ends because a
  // finite list cannot hold every number.
  for (std::size_t n = 2;; ++n) {
    std::string candidate = cut + " " + platform::formatUInt(n);
    if (scene_states_local::findState(list, candidate) == nullptr) return candidate;
  }
}

// Appends a master without looking for one of the same name, so the caller must check first. The
// state must not live inside sets, since the appends can move those elements while it is still
// being read.
void splitSceneState(SceneStateSets& sets, const SceneState& state) {
  MasterState master;
  master.name = state.name;
  for (const StatePart part : scene_states_local::kAllParts) {
    // A part whose flag is off gets no category state, and its reference stays empty.
    if (!state.partFlag(part)) continue;
    std::vector<SceneState>& list = sets.list(part);
    if (list.size() >= kMaxCategoryStates) continue;  // a full list leaves the part unreferenced
    SceneState category = state;
    category.name = uniqueStateName(list, state.name);
    scene_states_local::keepOnlyFlag(category, part);
    // The name must be copied before the move below, which leaves category.name unspecified.
    master.references[static_cast<std::size_t>(part)] = category.name;
    list.push_back(std::move(category));
  }
  sets.masters.push_back(std::move(master));
}

// Replaces the part's data and does not merge it: an empty list or absent transforms in the source
// also wipe what the target had.
void applyStatePart(StatePart part, const SceneState& source, SceneState& target) {
  switch (part) {
    case StatePart::environment:
      copyFieldGroup(target.lighting, source.lighting, environmentFieldGroup);
      break;
    case StatePart::lights:
      target.lights = source.lights;
      // This one lighting field belongs to the lights part, although it is stored in the lighting
      // record.
      target.lighting.localLightGain = source.lighting.localLightGain;
      target.lightTransforms = source.lightTransforms;
      break;
    case StatePart::post:
      copyFieldGroup(target.lighting, source.lighting, postFieldGroup);
      break;
    case StatePart::objects:
      target.hiddenObjects = source.hiddenObjects;
      target.objectTransforms = source.objectTransforms;
      break;
    case StatePart::materials:
      target.materials = source.materials;
      target.assignments = source.assignments;
      break;
  }
  target.partFlag(part) = true;
}

SceneState resolveSceneState(const MasterState& master, const SceneStateSets& sets, const SceneState& state) {
  // Starting from the state's own copy means that a part the master does not name keeps its data.
  // With only a post reference, hiddenObjects survives while objectsPart is off.
  SceneState resolved = state;
  resolved.name = master.name;
  // All flags are cleared first, so that only parts actually applied below end up on; a reference
  // that finds nothing leaves its part off.
  for (const StatePart part : scene_states_local::kAllParts) resolved.partFlag(part) = false;
  for (const StatePart part : scene_states_local::kAllParts) {
    const std::string& reference = master.references[static_cast<std::size_t>(part)];
    if (reference.empty()) continue;
    if (const SceneState* source = scene_states_local::findState(sets.list(part), reference)) applyStatePart(part, *source, resolved);
  }
  return resolved;
}

void rebuildSceneStates(const SceneStateSets& sets, std::vector<SceneState>& states) {
  // The result is built aside because the lookups still read the old states. Its order is that of
  // the masters, which normalizeSceneStates has already put in scene state order.
  std::vector<SceneState> rebuilt;
  rebuilt.reserve(sets.masters.size());
  for (const MasterState& master : sets.masters) {
    // A master without its scene state has nothing to resolve against (normalizeSceneStates never
    // leaves one).
    if (const SceneState* state = scene_states_local::findState(states, master.name)) {
      rebuilt.push_back(resolveSceneState(master, sets, *state));
    }
  }
  states = std::move(rebuilt);
}

void normalizeSceneStates(SceneStateSets& sets, std::vector<SceneState>& states) {
  std::vector<MasterState> masters;
  masters.reserve(states.size());
  for (const SceneState& state : states) {
    if (const MasterState* existing = scene_states_local::findMaster(sets.masters, state.name)) {
      // Copied at once, because a later splitSceneState may grow sets.masters and invalidate the
      // pointer.
      masters.push_back(*existing);
    } else {
      splitSceneState(sets, state);
      // splitSceneState appends its master last, so back() is the one just made for this state.
      masters.push_back(sets.masters.back());
    }
  }
  for (MasterState& master : masters) {
    for (const StatePart part : scene_states_local::kAllParts) {
      std::string& reference = master.references[static_cast<std::size_t>(part)];
      // A reference to a category state that is no longer in its list is emptied, so the stored
      // masters agree with what the rebuild can apply.
      if (!reference.empty() && scene_states_local::findState(sets.list(part), reference) == nullptr) reference.clear();
    }
  }
  // Masters without a scene state drop out here, while their category states stay in the lists.
  // This must come before the rebuild, which walks sets.masters.
  sets.masters = std::move(masters);
  rebuildSceneStates(sets, states);
}
