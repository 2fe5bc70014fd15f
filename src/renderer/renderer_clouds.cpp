// The renderer's cloud layer as this version has it: the layer is clear (renderer/cloud_layer.h), so
// there is no backdrop to bake, and the GPU cloud bake is not available; the sky is the sky bake's.

#include "renderer/renderer.h"

std::int32_t Renderer::cloudStateCode() const {
  return (backdropComplete ? 1 : 0) + (cloudGpuBakeDone ? 2 : 0);
}

void Renderer::pollCloudBackdrop(const LightingSettings&) {}

bool Renderer::bakeCloudsGpu(const LightingSettings&, const std::array<float, 24>&, bool) { return false; }
