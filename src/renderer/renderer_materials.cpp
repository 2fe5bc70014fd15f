// Reflection bitmaps: the kernels read none.

#include "renderer/renderer.h"

void Renderer::uploadReflectionBitmaps(const Asset& /*asset*/) {}
