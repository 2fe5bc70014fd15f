/*
 * Derives what a frame's kernels and post passes use from the renderer's current state: lighting
 * settings adjusted for clipping and metered exposure, and the kernel feature word. The exposure
 * meter itself lives in the post chain, to which the meter calls are passed on.
 */
#include <algorithm>
#include <cstring>
#include <limits>

#include "denoise/denoiser_choice.h"
#include "documents/lighting_settings.h"
#include "gpu/failure.h"
#include "renderer/post_constants.h"
#include "renderer/process_switches.h"
#include "renderer/renderer.h"

void Renderer::setExposureMeterEnabled(bool on) {
  if (!on) figures_.exposureOff();
  postChain.setMeterEnabled(postChainHost(), on);
}

void Renderer::ensureExposureMeter() { postChain.ensureMeter(postChainHost()); }

float Renderer::readExposureHistogram() { return postChain.readHistogram(); }

LightingSettings& Renderer::effectiveLightingSettings(LightingSettings& out, const LightingSettings& frame) const {
  // Changes go into the caller's copy, so the frame's own settings keep the exposure without the
  // meter's offset and repeated calls do not add it twice.
  out = frame;
  if (!cameraClippingEnabled()) {
    out.clipNear = 0.0f;
    out.clipFar = 0.0f;
  }
  // The sum is clamped, not the offset: 20 plus 6 gives 24.
  if (postChain.exposureApplies()) out.exposure = std::clamp(out.exposure + postChain.exposure().offset, -24.0f, 24.0f);
  return out;
}

std::uint32_t Renderer::kernelFeatureFlags() const {
  KernelFeatureState state;
  // The viewport denoiser counts as off in a frame of denoiser kind 0, as every idle frame is.
  state.auxiliaryOutput = auxiliaryOutput_ && auxiliaryBufferReady_ && !upscaler_->exists() && viewportDenoiser_->frameKind() == 0;
  state.elementShown = stills_.elements().selected;
  state.postActive = postChain.active();
  state.samplerOption = kernelOptionWord();
  state.deepNeeLevel = deepNeeLevel();
  state.depthRangeReadback = depthRangeReadbackDue(stills_.elements(), denoiserEnabled());
  state.textureStreamer = sceneTextures_.streamer() != nullptr;
  return kernelFeatureWord(state);
}

PostConstants Renderer::fillPostConstants(const LightingSettings& settings, std::uint32_t lightCount,
                                          std::uint32_t environmentWord, bool cloudsInSky) {
  // The leading :: picks the free function; without it the member would call itself without end.
  return ::fillPostConstants(settings, lightCount, environmentWord, cloudsInSky);
}

double Renderer::elapsedMs() const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - creationTime_);
  return static_cast<double>(ns.count()) / 1'000'000.0;
}

bool isGpuSafeMode() { return gpuSafeMode(); }
