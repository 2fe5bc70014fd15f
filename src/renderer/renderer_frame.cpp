// The frame of the renderer as the loop drives it, and the switches the scene hand-over sets.

#include <stdexcept>

#include "renderer/renderer.h"

void Renderer::draw(const CameraState&, const std::array<float, 3>&, const LightingSettings&) {
  // The image itself comes with the frame pipeline; the frame is presented as it stands.
  ++accumulatedSamples;
  ++framesPresented;
  latencyWaitDone = false;
}

void Renderer::setDenoiserEnabled(bool on) { denoiserEnabled_ = on; }

void Renderer::setAdaptiveSettings(const AdaptiveSettings& settings) {
  if (settings == adaptiveSettings_) return;
  adaptiveSettings_ = settings;
}

void Renderer::applyMaterialOverrides(const std::vector<MaterialOverride>& overrides, bool) {
  materialOverrides_ = overrides;
}

void Renderer::setViewerLights(const std::vector<ViewerLight>& lights, bool) {
  if (lights.size() > 256) throw std::runtime_error("Too many viewer lights (at most 256).");
  viewerLights_ = lights;
}

void applyLightOverrides(Renderer& renderer, const std::vector<LightOverride>& overrides, bool) {
  renderer.lightOverrides = overrides;
}
