// The frame of the renderer as the loop drives it, and the switches the scene hand-over sets.

#include <stdexcept>

#include "gpu/failure.h"
#include "platform/clock.h"
#include "renderer/renderer.h"

namespace {

// The refresh interval of the display a synchronised present waits for.
constexpr std::chrono::nanoseconds kRefreshInterval{16666667};

}  // namespace

void Renderer::draw(const CameraState&, const std::array<float, 3>&, const LightingSettings&) {
  // The image itself comes with the frame pipeline; the frame is presented as it stands, which a
  // removed device refuses.
  if (device) gpu::throwIfDeviceRemoved(device.Get(), "Present");
  if (vsync) {
    // A synchronised present waits for the display's next refresh after the previous one.
    const std::chrono::steady_clock::time_point now = platform::steadyNow();
    const std::chrono::steady_clock::time_point due = lastPresent_ + kRefreshInterval;
    if (due > now) platform::passTime(due - now);
    lastPresent_ = due > now ? due : now;
  }
  presentFrame("Present");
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

void Renderer::setEmissionOverrideTable(std::map<std::uint32_t, std::array<float, 4>> table) {
  if (table == emissionScaleTable) return;  // float comparison: a NaN never equals
  emissionScaleTable = std::move(table);
  applyMaterialOverrides(std::vector<MaterialOverride>(materialOverrides_), false);
}
