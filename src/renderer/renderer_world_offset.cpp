// The frame's world offset and live scene step: the reference instance moved by the world offset, then
// the top-level updates of the live edits recorded on the frame's command list.

#include "renderer/frame_decisions.h"
#include "renderer/renderer.h"

void Renderer::applyWorldOffset(FrameDecisions& frame, const std::array<float, 3>& offset) {
  for (int i = 0; i < 3; ++i) {
    if (!(offset[i] == worldOffset[i])) frame.objectMoved = true;  // unordered compares count as different
  }
  if (frame.objectMoved) {
    for (int i = 0; i < 3; ++i) frame.offsetChange[i] = worldOffset[i] - offset[i];
    worldOffset = offset;
    moveReferenceInstance();
  }
  if (frame.recording) recordLiveAccelerationUpdates();
}

void Renderer::moveReferenceInstance() {
  const std::uint32_t reference = sceneInstances.referenceInstance();
  if (reference >= sceneInstances.count()) return;
  const D3D12_RAYTRACING_INSTANCE_DESC d =
      accelerationScenes.moveReference(reference, sceneInstances.desc(reference), worldOffset);
  sceneInstances.setTranslation(reference, d);
}
