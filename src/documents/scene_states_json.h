#pragma once

// Readers of scene states and of the state-set document. They raise a std::runtime_error with a
// full-sentence message at the first invalid value; the readers of the lighting record, light and
// material overrides, object lists and transforms raise their own.

#include "documents/scene_states.h"
#include "platform/json.h"

SceneState readSceneState(const platform::Json& object);
// The value of `stateSets`: the five category lists and `masters`, each when present. References
// are not looked up here (normalizeSceneStates does that).
SceneStateSets readSceneStateSets(const platform::Json& object);
