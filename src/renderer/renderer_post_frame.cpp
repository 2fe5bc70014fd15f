// The post phase of a frame: bloom, glare and the composite outside idle frames, the exposure meter
// of a metered frame, and after the frame's wait the meter's reading folded into the exposure offset.

#include <chrono>

#include "kernels/bindings.h"
#include "platform/clock.h"
#include "renderer/frame_decisions.h"
#include "renderer/renderer.h"

void Renderer::recordPostPasses(FrameDecisions& frame) {
  if (!frame.recording) return;
  if (!frame.idle) recordBloomAndGlare(frame.settings);

  // The meter: a frame that shows the beauty image outside high quality, not in the middle of a
  // band pass, and only once its buffers exist.
  frame.metered = exposureHistogram && exposureMeasurementDue(exposureMeter_, frame.highQuality, elements.selected) &&
                  !frame.midPass;
  if (!frame.metered) return;
  const bool banded = frame.banded();
  if (banded) {
    // While the frame traces in bands the meter reads constants of its own, without the band.
    if (!meterConstants) {
      createBuffer(meterConstants, 768, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false,
                   "exposure meter constants");
    }
    const std::array<std::uint8_t, 624> own = meterFrameConstants(lightingConstants);
    updateConstantBuffer(meterConstants.Get(), own.data(), own.size());
    commandList->SetComputeRootConstantBufferView(kernels::kRootLightingConstants, meterConstants->GetGPUVirtualAddress());
  }
  recordExposureMeter(frame.traceWidth, frame.traceHeight);
  if (banded) {
    commandList->SetComputeRootConstantBufferView(kernels::kRootLightingConstants,
                                                  lightingConstantBuffer->GetGPUVirtualAddress());
  }
}

void Renderer::takeExposureReading(const FrameDecisions& frame) {
  // A band-traced frame's reading counts only once its pass has come round to the first band.
  if (frame.metered && (!frame.banded() || idleBands.bandIndex == 0)) {
    double dt = frameTimeStep;
    if (frame.banded()) {
      const std::chrono::steady_clock::time_point now = platform::steadyNow();
      dt = lastMeterTime == std::chrono::steady_clock::time_point{}
               ? meterBandTimeStep(1000.0)
               : meterBandTimeStep(std::chrono::duration<double, std::milli>(now - lastMeterTime).count());
      lastMeterTime = now;
    } else {
      lastMeterTime = {};
    }
    applyExposureReading(readExposureHistogram(), dt, frame.idle);
  }
  autoExposureActive = exposureMeter_ && exposure.hasReading;
  autoExposureValue = exposure.offset;
}
