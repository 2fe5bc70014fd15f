#pragma once

// The second UV channel, shading normals, scene lights, environment map with its importance
// table, and the per-layer caustics modes.

#include "scene/asset.h"
#include "scene/scene_load_state.h"

void loadSecondUv(Asset& asset, SceneLoadState& state);
void loadShadingNormals(Asset& asset, SceneLoadState& state);
void loadSceneLights(Asset& asset, SceneLoadState& state);
void loadEnvironment(Asset& asset);
void loadCausticsModes(Asset& asset, SceneLoadState& state);
