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
  if (!on) {
    exposureMeter_ = false;
    autoExposureActive = false;
    return;
  }
  ensureExposureMeter();
  const bool wasOn = exposureMeter_;
  exposureMeter_ = true;
  if (!wasOn) exposure.hasReading = false;
}

void Renderer::ensureExposureMeter() {
  // A renderer without a device (no GPU object yet) has nothing to meter with.
  if (exposureHistogram || !device) return;
  createBuffer(exposureHistogram, kExposureHistogramBytes, D3D12_HEAP_TYPE_DEFAULT,
               D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true);
  createBuffer(exposureHistogramReadback, kExposureHistogramBytes, D3D12_HEAP_TYPE_READBACK,
               D3D12_RESOURCE_STATE_COPY_DEST, false);
  if (!uavHeap) return;
  D3D12_UNORDERED_ACCESS_VIEW_DESC view{};
  view.Format = DXGI_FORMAT_UNKNOWN;
  view.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
  view.Buffer = {0, static_cast<UINT>(kExposureHistogramEntries), 4, 0, D3D12_BUFFER_UAV_FLAG_NONE};
  device->CreateUnorderedAccessView(exposureHistogram.Get(), nullptr, &view, uavCpuDescriptor(postDescriptorBase + 5));
}

float Renderer::readExposureHistogram() {
  if (!exposureHistogramReadback) return std::numeric_limits<float>::quiet_NaN();
  const D3D12_RANGE readRange{0, static_cast<SIZE_T>(kExposureHistogramBytes)};
  void* mapped = nullptr;
  throwIfFailed(exposureHistogramReadback->Map(0, &readRange, &mapped), "Exposure histogram readback");
  ExposureHistogram histogram{};
  std::memcpy(histogram.data(), mapped, kExposureHistogramBytes);
  const D3D12_RANGE written{0, 0};
  exposureHistogramReadback->Unmap(0, &written);
  return exposureFromHistogram(histogram);
}

LightingSettings& Renderer::effectiveLightingSettings(LightingSettings& out, const LightingSettings& frame) const {
  out = frame;
  if (!cameraClippingEnabled()) {
    out.clipNear = 0.0f;
    out.clipFar = 0.0f;
  }
  if (exposureMeter_ && exposure.hasReading) out.exposure = std::clamp(out.exposure + exposure.offset, -24.0f, 24.0f);
  return out;
}

std::uint32_t Renderer::kernelFeatureFlags() const {
  KernelFeatureState state;
  // The viewport denoiser counts as off in a frame of denoiser kind 0, as every idle frame is.
  state.auxiliaryOutput = auxiliaryOutput && auxiliaryBufferReady && !upscaler->exists() && viewportDenoiser_->frameKind() == 0;
  state.elementShown = elements.selected;
  state.postActive = postActive;
  state.samplerOption = kernelOptionWord();
  state.deepNeeLevel = deepNeeLevel();
  state.depthRangeReadback = depthRangeReadbackDue(elements, denoiserEnabled());
  state.textureStreamer = textureStreamer != nullptr;
  return kernelFeatureWord(state);
}

PostConstants Renderer::fillPostConstants(const LightingSettings& settings, std::uint32_t lightCount,
                                          std::uint32_t environmentWord, bool cloudsInSky) {
  return ::fillPostConstants(settings, lightCount, environmentWord, cloudsInSky);
}

double Renderer::elapsedMs() const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - creationTime_);
  return static_cast<double>(ns.count()) / 1'000'000.0;
}

bool isGpuSafeMode() { return gpuSafeMode(); }
