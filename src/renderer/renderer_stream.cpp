// The streamed scene of an asset without meshes: its state is made once per renderer.

#include "renderer/renderer.h"

struct StreamSceneState {};

void Renderer::buildStreamStart() { streamScene = std::make_shared<StreamSceneState>(); }
