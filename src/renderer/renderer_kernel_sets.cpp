// The renderer's pipelines and optional kernel families (renderer/kernel_sets.h), on its device.

#include <string>

#include "renderer/renderer.h"

// Hands pipeline loading, readiness checks and the requests for optional kernel families on to
// kernelSets_, with the renderer's device wherever the call takes one. The bool results tell the
// caller whether the kernels can be used now, and wait is passed through as given. Choosing the
// light-cache kernels is the one call with a decision of its own: it picks the variant's file part
// and message and may force a wait.
ComPtr<ID3D12PipelineState> Renderer::loadPipeline(const std::filesystem::path& kernelPath) {
  return kernelSets_.loadPipeline(device.Get(), kernelPath);
}

bool Renderer::isPipelineReady(const std::filesystem::path& kernelPath) {
  return kernelSets_.isPipelineReady(device.Get(), kernelPath);
}

bool Renderer::ensureAtmosphereKernels(bool wait) { return kernelSets_.ensureAtmosphere(device.Get(), wait); }

bool Renderer::ensureSamplerKernels(bool wait) { return kernelSets_.ensureSampler(device.Get(), wait); }

bool Renderer::ensureClipperKernels(bool wait) { return kernelSets_.ensureClipper(device.Get(), wait); }

bool Renderer::ensureFogPassKernels(bool wait) { return kernelSets_.ensureFogPass(device.Get(), wait); }

bool Renderer::selectLightCacheKernels(int variant, bool finalRender) {
  // The variant also picks the slot in lightCache, so a value outside 0 and 1 is turned down
  // before any slot or name is formed.
  if (variant < 0 || variant > 1) return false;
  const std::string part = variant == 0 ? "-lc" : "-lc-ld";
  const KernelSets::FamilyRequest request = kernelSets_.traceFamily(
      part, "LIGHT CACHE",
      variant == 0 ? "): the viewport traces without the light cache" : "): samples 2+ keep the -lc kernels");
  // A registry that does not serve this renderer would never finish a background compile: load here.
  const bool wait = finalRender || !kernelSets_.registryServes(device.Get());
  return kernelSets_.requestFamily(device.Get(), lightCache.kernelSlot(variant), kernelSets_.familyKey(), request,
                                   wait);
}

bool Renderer::featureKernel(int variantIndex, int type, bool wait) {
  return kernelSets_.featureKernel(device.Get(), variantIndex, type, wait);
}

void Renderer::queueHmrTwins() { kernelSets_.queueHmrTwins(); }

ID3D12PipelineState* Renderer::hmrTwin(ID3D12PipelineState* pipeline, bool wait) {
  return kernelSets_.hmrTwin(device.Get(), pipeline, wait);
}
