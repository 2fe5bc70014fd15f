// The picture held over a depth restart. When the view comes to rest, its accumulation restarts at
// the resting path depth ("host-edit-depth"): the samples traced at the moving depth are cut short and
// cannot join the new ones. Without the viewport denoiser the first samples of the new accumulation
// would show as a flash of noise, so the picture of the old accumulation stays on screen (and in
// screenshots and captures) until the new one has as many samples; any other restart, a denoised
// frame or an idle frame ends the hold at once.

#include <algorithm>

#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "renderer/frame_decisions.h"
#include "renderer/renderer.h"

namespace {

bool sameTexture(const D3D12_RESOURCE_DESC& a, const D3D12_RESOURCE_DESC& b) {
  return a.Width == b.Width && a.Height == b.Height && a.Format == b.Format;
}

}  // namespace

void Renderer::copyOutputPicture(ComPtr<ID3D12Resource>& picture, bool keep, const char* step, const char* name) {
  const D3D12_RESOURCE_DESC desc = rayOutput->GetDesc();
  if (!picture || !sameTexture(picture->GetDesc(), desc)) {
    if (!keep) return;  // nothing kept at this size
    const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
    throwIfFailed(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST,
                                                  nullptr, IID_PPV_ARGS(picture.ReleaseAndGetAddressOf())),
                  step);
    gpu::setObjectName(picture.Get(), name);
  }
  uavBarrier(nullptr);
  if (keep) {
    transitionResource(rayOutput.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
    commandList->CopyResource(picture.Get(), rayOutput.Get());
    transitionResource(rayOutput.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    return;
  }
  transitionResource(picture.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COPY_SOURCE);
  transitionResource(rayOutput.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_DEST);
  commandList->CopyResource(rayOutput.Get(), picture.Get());
  transitionResource(rayOutput.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  transitionResource(picture.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_COPY_DEST);
}

void Renderer::holdPictureOverRestart(FrameDecisions& frame) {
  const bool undenoised = frame.denoiserKind == 0 && !frame.idle && !frame.highQuality && frame.recording;
  const bool depthRestart = frame.restartReason == "host-edit-depth" && sampleCount == 1;
  if (depthRestart && undenoised && frame.sampleCountAtStart > 1 && rayOutput) {
    // The output still holds the picture of the old accumulation: this frame has traced nothing yet.
    copyOutputPicture(heldPicture, true, "Held picture", "held picture");
    // A restart while an earlier picture is still held keeps the count of that one's samples.
    heldSamples = std::max(heldSamples, frame.sampleCountAtStart);
    return;
  }
  // Anything else that restarts, or a frame that is denoised or idle, shows its own picture.
  if (!frame.restartReason.empty() || !undenoised) heldSamples = 0;
}

void Renderer::restoreHeldPicture(FrameDecisions& frame) {
  if (heldSamples == 0 || !heldPicture || !rayOutput) return;
  if (!sameTexture(heldPicture->GetDesc(), rayOutput->GetDesc())) {
    heldSamples = 0;  // the output was made again at another size
    return;
  }
  // The samples the new accumulation holds whole: a band in the middle of a resting pass has not given
  // every pixel the pass's sample yet.
  const std::uint32_t whole = frame.banded() && idleBands.bandIndex + idleBands.bandsThisFrame < idleBands.bandCount
                                  ? sampleCount - 1
                                  : sampleCount;
  if (whole >= heldSamples) {
    heldSamples = 0;
    return;
  }
  copyOutputPicture(heldPicture, false, "Held picture", "held picture");
}
