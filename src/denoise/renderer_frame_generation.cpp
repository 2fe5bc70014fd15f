// Frame generation as this version has it: no presenter and no feature; the present copy goes through
// the renderer's staging texture.

#include "gpu/failure.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "renderer/renderer.h"

void Renderer::releaseFrameGeneration() {}

ID3D12Resource* Renderer::presentThroughStaging() {
  if (!presentStaging && device) {
    const D3D12_RESOURCE_DESC desc = d3d12::texture2DDesc(DXGI_FORMAT_R8G8B8A8_UNORM, width(), height(), 1, 1,
                                                          D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
    throwIfFailed(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                                  D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                                  IID_PPV_ARGS(presentStaging.ReleaseAndGetAddressOf())),
                  "Present staging");
  }
  return presentStaging.Get();
}
