// The post phase of a frame: bloom, glare and the composite outside idle frames, the exposure meter
// of a metered frame, and after the frame's wait the meter's reading folded into the exposure offset.

#include "kernels/bindings.h"
#include "renderer/frame_decisions.h"
#include "renderer/renderer.h"

void Renderer::recordPostPasses(FrameDecisions& frame) {
  if (!frame.recording) return;
  if (!frame.idle) recordBloomAndGlare(frame.settings);

  // The meter: a frame that shows the beauty image outside high quality, not in the middle of a
  // band pass, and only once its buffers exist.
  frame.metered = postChain.histogram() &&
                  exposureMeasurementDue(postChain.meterEnabled(), frame.highQuality, stills_.elements().selected) &&
                  !frame.midPass;
  if (!frame.metered) return;
  const bool banded = frame.banded();
  if (banded) {
    // While the frame traces in bands the meter reads constants of its own, without the band.
    ID3D12Resource* constants = postChain.meterConstants(postChainHost());
    const std::array<std::uint8_t, 624> own = meterFrameConstants(traceBindings_.lightingConstants());
    updateConstantBuffer(constants, own.data(), own.size());
    commandList->SetComputeRootConstantBufferView(kernels::kRootLightingConstants, constants->GetGPUVirtualAddress());
  }
  recordExposureMeter(frame.traceWidth, frame.traceHeight);
  if (banded) {
    commandList->SetComputeRootConstantBufferView(kernels::kRootLightingConstants,
                                                  traceBindings_.lightingConstantBuffer()->GetGPUVirtualAddress());
  }
}

void Renderer::takeExposureReading(const FrameDecisions& frame) {
  // A band-traced frame's reading counts only once its pass has come round to the first band.
  if (frame.metered && (!frame.banded() || accumulation_.bands().bandIndex == 0)) {
    const double dt = postChain.readingTimeStep(frame.banded(), frameCameraState_.frameTimeStep());
    applyExposureReading(readExposureHistogram(), dt, frame.idle);
  }
  figures_.noteExposure(postChain.exposureApplies(), postChain.exposure().offset);
}
