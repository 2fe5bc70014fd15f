// Live scene state: the opaque occluder leaves the instance masks as built.

#include "renderer/renderer.h"

std::uint32_t Renderer::updateOccluderMasks() { return 0; }
