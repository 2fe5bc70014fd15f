// The frame's NRD path: the denoiser kind of the frame, and after the trace the denoiser's passes over
// the trace and the compose kernel that writes the displayed pixels from its outputs.

#include <cmath>
#include <cstring>

#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/frame_decisions.h"
#include "renderer/render_elements.h"
#include "renderer/renderer.h"

namespace {
namespace renderer_nrd_pass_local {

std::uint32_t groupsOf(std::uint32_t pixels) { return (pixels + 7) / 8; }

}  // namespace renderer_nrd_pass_local
}  // namespace

void Renderer::chooseDenoiser(FrameDecisions& frame) {
  frame.denoiserKind = 0;
  // 1. DLSS Ray Reconstruction carries the frame when it may and its feature is ready.
  std::uint32_t rw = 0, rh = 0;
  frame.dlssRr = !frame.idle && frame.panoramaMode == 0 && dlssRrUsableThisFrame() && ensureDlssRr(rw, rh);
  if (frame.dlssRr) frame.dlssRenderSize = {rw, rh};
  // The output changed size: the NRD instance and the per-pixel buffers are made again at the new one,
  // whichever denoiser carries the frame (the trace writes those buffers for Ray Reconstruction's
  // inputs pass too).
  if (frame.viewportDenoiser && viewportDenoiser_->kind() != 0) {
    const auto [outW, outH] = frameOutputSize();
    const NrdDenoiser& nrd = *viewportDenoiser_->nrd();
    if (nrd.width() != outW || nrd.height() != outH) {
      const NrdOptions options = viewportDenoiser_->options();
      viewportDenoiser_->dropNrd();
      enableNrd(options.bypass, options.fixedFrameDuration, options.thirdFlag);
    }
  }
  // 2. The kind; 3. the standby step.
  if (frame.viewportDenoiser && frame.dlssRr) {
    frame.denoiserKind = 3;
  } else if (frame.viewportDenoiser && viewportDenoiser_->kind() != 0) {
    frame.denoiserKind = viewportDenoiser_->options().bypass ? 2 : 1;
  }
  releaseDenoisersForStandby(frame.dlssRr, frame.highQuality);
}

void Renderer::holdRestingDenoiser(FrameDecisions& frame) {
  const auto [outW, outH] = frameOutputSize();
  const bool still = (frame.denoiserKind == 1 || frame.denoiserKind == 2) && !frame.moving && !frame.idle &&
                     !frame.highQuality && frame.panoramaMode == 0 && !frame.fsrUsed && frame.traceWidth == outW &&
                     frame.traceHeight == outH && !frame.resetHistoryForSettings && !frame.traceSizeChanged &&
                     !frame.bigMove && elementRange(stills_.elements()) == 0;
  // The accumulation of a view already at rest starts again (the switch to the resting path depth):
  // the denoiser's history starts again with it, or the image kept later would hold the samples of the
  // depth before.
  const RestingFrames::DenoiserHold hold =
      resting_.holdDenoiser(still, accumulation_.sampleCount(), frame.settings, postChain.exposure().offset);
  frame.denoiserRestartsAtRest = hold.restartsAtRest;
  if (!hold.hold) return;
  frame.denoiserKind = 0;
  frame.denoiserHeld = true;
}

void Renderer::recordNrdPasses(FrameDecisions& frame) {
  const std::uint32_t tw = frame.traceWidth, th = frame.traceHeight;
  if (!frame.moving) {
    resting_.denoisedAtRest(frame.settings, postChain.exposure().offset);
  }
  uavBarrier(nullptr);
  NrdDenoiser& nrd = *viewportDenoiser_->nrd();
  const double poolMs = nrd.ensureTexturePools();
  if (poolMs > 0.0) platform::writeLogLine("STANDBY NRD pools restored ms=" + platform::formatInt(std::llround(poolMs)));
  viewportDenoiser_->noteNrdUse(denoiserSession_.clockMs());
  if (frame.fsrUsed) upscaler->noteUse(viewportDenoiser_->lastNrdUseMs());

  const kernels::NrdCamera camera = kernels::nrdCamera(traceBindings_.frameConstants().frame);
  const bool reset = frame.resetHistoryForSettings || frame.traceSizeChanged || frame.bigMove || frame.denoiserRestartsAtRest;
  nrd.dispatch(commandList.Get(), camera.worldToView.data(), camera.viewToClip.data(), accumulation_.frameJitter().data(), reset, tw, th);
  if (timestampQueries) commandList->EndQuery(timestampQueries.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 3);

  // The compose kernel on the shared bindings (the denoiser's passes set their own), over the trace;
  // a reduced trace is brought to the output by the upscaler, or else composed again, scaled over it.
  recordBindings(frame, false);
  commandList->SetPipelineState(viewportDenoiser_->resources().compose.Get());
  commandList->SetComputeRoot32BitConstant(kernels::kRootPassConstant, kernels::kComposeOnly, 0);
  commandList->Dispatch(renderer_nrd_pass_local::groupsOf(tw), renderer_nrd_pass_local::groupsOf(th), 1);
  if (frame.fsrUsed) {
    recordFsrPasses(frame);
  } else if (frame.reduced) {
    const auto [outW, outH] = frameOutputSize();
    uavBarrier(nullptr);
    commandList->SetComputeRoot32BitConstant(kernels::kRootPassConstant, kernels::kComposeAndScale, 0);
    commandList->Dispatch(renderer_nrd_pass_local::groupsOf(outW), renderer_nrd_pass_local::groupsOf(outH), 1);
  }
}
