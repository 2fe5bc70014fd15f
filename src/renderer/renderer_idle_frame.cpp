// The frame's idle steps: whether this frame is an idle frame, entering and leaving idle refinement,
// the switch to the final path depth, the idle trace's timestamps, the picture kept on screen while
// idle and the snapshot of a capture the idle denoiser asked for.

#include <string>

#include "renderer/frame_decisions.h"
#include "renderer/post_constants.h"
#include "renderer/renderer.h"

void Renderer::decideIdle(FrameDecisions& frame, const CameraState& camera) {
  const bool idleNow = idleImage_.idleEnabled() && idleImageInvalidation(camera, frame.settings,
                                                                        frame.panoramaMode != 0, frame.objectMoved,
                                                                        frame.texturesImproved);
  frame.idle = idleNow;
  if (idleNow == idleImage_.active()) {
    // Resting on: arrived textures blend the accumulation back; otherwise, once a result is shown (and
    // faded in), the two-stage switch may raise the path depth.
    if (idleNow && frame.texturesImproved) {
      const TextureArrivalInputs arrival = textureArrivalInputs();
      const std::uint32_t step = idleTextureBlendStep(arrival);
      accumulation_.offerBlend(step, "textures", arrival.streamingLevel);
    } else if (idleNow && !accumulation_.finalDepthStage() && idleImage_.showing() && !idleImage_.fadePending()) {
      accumulation_.reachFinalDepth();
      if (switches_.idleFinalDepth && framePathDepth(frame.settings.pathDepth) == 3) {
        accumulation_.newEpoch();
        frame.idleTransition = true;
        frame.restartReason = "idle-depth";
      }
    }
    return;
  }
  frame.idleTransition = true;
  if (idleNow) {
    frame.restartReason = "idle-enter";
    accumulation_.enterIdle(!switches_.idleTwoStage, frameCameraState_.cameraChangeCount());
    ensureOidnAuxBuffer();
    if (frame.recording) copyIdleDisplay(true);
    idleImage_.enter(frame.settings, frameCameraState_.cameraChangeCount());
  } else {
    frame.restartReason = idleImage_.idleEnabled() ? "idle-leave:" + idleImage_.leaveReason()
                                                   : std::string("idle-leave:viewer");
    accumulation_.leaveIdle(frame.highQuality);
    idleImage_.leave();
  }
}

// Idle and resting passes time their trace alone: a band's cost is the trace's, not the frame's work
// beside it (a sky bake, uploads, the image passes). So do the moving frames the frame guard sizes.
bool Renderer::traceTimed(const FrameDecisions& frame) const {
  return (frame.idle || frame.resting || (request_.frameGuard && frame.governedMoving)) && frame.recording;
}

void Renderer::beginIdleTrace(FrameDecisions& frame) {
  if (!traceTimed(frame)) return;
  if (switches_.idleFrameMs > 0.0f) ensureIdleTraceQueries();
  if (idleImage_.timestampHeap()) commandList->EndQuery(idleImage_.timestampHeap(), D3D12_QUERY_TYPE_TIMESTAMP, 0);
}

void Renderer::endIdleTrace(const FrameDecisions& frame) {
  ID3D12QueryHeap* const heap = idleImage_.timestampHeap();
  ID3D12Resource* const readback = idleImage_.timestampReadback();
  if (!traceTimed(frame) || !heap || !readback) return;
  commandList->EndQuery(heap, D3D12_QUERY_TYPE_TIMESTAMP, 1);
  commandList->ResolveQueryData(heap, D3D12_QUERY_TYPE_TIMESTAMP, 0, 2, readback, 0);
  idleImage_.timestampsResolved();
}

void Renderer::recordIdleSteps(FrameDecisions& frame) {
  idleImage_.forgetRecordedCapture();
  if (!frame.idle) {
    idleImage_.dropCaptureRequest();
    return;
  }
  if (!frame.recording) return;
  // The picture on screen stays the idle display copy while the view rests. The output texture
  // still holds it when the last list the queue ran was the previous idle frame's and this frame has
  // submitted nothing yet: up to its idle steps an idle frame writes no display pixels (the trace
  // leaves the output alone, and no display pass, denoiser, bloom or glare runs), and any other work
  // on the output runs in a list of its own, which moves the fence on.
  const bool outputHoldsCopy = !frame.highQuality && idleImage_.outputHoldsCopy(fenceValue, rayOutput.Get());
  if (outputHoldsCopy) {
    frameCameraState_.noteShownGeneration(idleImage_.copyGeneration());
  } else {
    copyIdleDisplay(false);
  }
  idleImage_.displayHeldIn(rayOutput.Get());
  const bool completesPass = accumulation_.passEnds(frame.banded());
  if (idleImage_.captureRequested() && idleImage_.auxBuffer() && completesPass) {
    ensureIdleReadback();
    const auto [w, h] = frameOutputSize();
    idleImage_.captureRecorded(idleImage_.readbackMap() && idleImage_.readbackPixels() == std::uint64_t{w} * h);
  }
}

void Renderer::takeIdleSnapshot(FrameDecisions& frame) {
  idleImage_.takeSnapshot(static_cast<std::int32_t>(frame.traceWidth), static_cast<std::int32_t>(frame.traceHeight),
                          accumulation_.sampleCount(), accumulation_.epoch());
}
