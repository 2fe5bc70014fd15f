#pragma once

// Extension records: layered-BSDF records, composite materials and texture-graph rows. BSDF
// records and composite entries go to extensionRecords (16-byte units placed after the layer
// records); the layer records point at them by position.

#include "scene/asset.h"
#include "scene/scene_load_state.h"

void loadBsdfRecords(Asset& asset, SceneLoadState& state);
void loadCompositeRecords(Asset& asset, SceneLoadState& state);
void loadTextureGraph(Asset& asset, SceneLoadState& state);
