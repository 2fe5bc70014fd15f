// The BC texture cache and the texture service: the cache is not uploaded (the scene build then takes
// the RGBA8 payloads) and no texture service runs.

#include "renderer/renderer.h"

bool Renderer::uploadBcTextureCache(const Asset& /*asset*/, std::vector<std::uint32_t>& /*table*/) { return false; }

void Renderer::startTextureService(const Asset& /*asset*/) { textureService.reset(); }
