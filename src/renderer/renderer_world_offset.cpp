// The frame's world offset and live scene step: the reference instance moved by the world offset, then
// the top-level updates of the live edits recorded on the frame's command list.

#include <algorithm>
#include <cstring>

#include "gpu/failure.h"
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
  if (referenceInstance >= instanceDescs.size()) return;
  const auto it = std::lower_bound(dynamicInstances.begin(), dynamicInstances.end(), referenceInstance);
  const bool dynamic = it != dynamicInstances.end() && *it == referenceInstance &&
                       static_cast<std::size_t>(it - dynamicInstances.begin()) < dynamicDescs.size();
  const std::size_t row = dynamic ? static_cast<std::size_t>(it - dynamicInstances.begin()) : 0;
  D3D12_RAYTRACING_INSTANCE_DESC d = dynamic ? dynamicDescs[row] : instanceDescs[referenceInstance];
  for (int a = 0; a < 3; ++a) d.Transform[a][3] = referenceBaseTranslation[a] + worldOffset[a];
  instanceDescs[referenceInstance].Transform[0][3] = d.Transform[0][3];
  instanceDescs[referenceInstance].Transform[1][3] = d.Transform[1][3];
  instanceDescs[referenceInstance].Transform[2][3] = d.Transform[2][3];
  if (!dynamic || !dynamicDescBuffer) return;
  dynamicDescs[row] = d;
  void* mapped = nullptr;
  throwIfFailed(dynamicDescBuffer->Map(0, nullptr, &mapped), "Tree transform");
  std::memcpy(static_cast<unsigned char*>(mapped) + 64 * row, &d, 64);
  const D3D12_RANGE written{64 * row, 64 * row + 64};
  dynamicDescBuffer->Unmap(0, &written);
  dynamicTlasDirty = true;
}
