// The frame's world offset and live scene step: the reference instance moved by the world offset, then
// the top-level updates of the live edits recorded on the frame's command list.

#include "renderer/frame_decisions.h"
#include "renderer/renderer.h"

void Renderer::applyWorldOffset(FrameDecisions& frame, const std::array<float, 3>& offset) {
  if (const std::optional<std::array<float, 3>> change = frameCameraState_.moveWorldOffset(offset)) {
    frame.objectMoved = true;
    frame.offsetChange = *change;
    moveReferenceInstance();
  }
  if (frame.recording) recordLiveAccelerationUpdates();
}

void Renderer::moveReferenceInstance() {
  if (referenceInstance >= instanceDescs.size()) return;
  const D3D12_RAYTRACING_INSTANCE_DESC d =
      accelerationScenes.moveReference(referenceInstance, instanceDescs[referenceInstance], frameCameraState_.worldOffset());
  instanceDescs[referenceInstance].Transform[0][3] = d.Transform[0][3];
  instanceDescs[referenceInstance].Transform[1][3] = d.Transform[1][3];
  instanceDescs[referenceInstance].Transform[2][3] = d.Transform[2][3];
}
