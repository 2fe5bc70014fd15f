#pragma once

// Reading GPU resources of a test Renderer back to the CPU after the recorded work has run: a buffer's
// bytes, or one texture subresource's rows packed (row size as the footprint gives it, so a
// block-compressed level comes back as its block rows, a 3-D one slice after slice).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/d3d12/d3d12.h"
#include "renderer/renderer.h"

namespace test_support {

// Submits what the renderer's list holds, then copies the resource (in state `state`) to a readback
// buffer; the list is open again afterwards.
inline std::vector<unsigned char> readBack(Renderer& r, ID3D12Resource* resource, D3D12_RESOURCE_STATES state,
                                           std::uint32_t subresource = 0) {
  const D3D12_RESOURCE_DESC desc = resource->GetDesc();
  const bool buffer = desc.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER;
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint{};
  UINT rows = 1;
  UINT64 rowSize = desc.Width;
  UINT64 total = desc.Width;
  if (!buffer) r.device->GetCopyableFootprints(&desc, subresource, 1, 0, &footprint, &rows, &rowSize, &total);
  ComPtr<ID3D12Resource> readback;
  r.createBuffer(readback, total, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false);
  r.submitAndWait();
  r.resetCommandList();
  r.transitionResource(resource, state, D3D12_RESOURCE_STATE_COPY_SOURCE);
  if (buffer) {
    r.commandList->CopyBufferRegion(readback.Get(), 0, resource, 0, desc.Width);
  } else {
    D3D12_TEXTURE_COPY_LOCATION destination{};
    destination.pResource = readback.Get();
    destination.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    destination.PlacedFootprint = footprint;
    D3D12_TEXTURE_COPY_LOCATION source{};
    source.pResource = resource;
    source.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    source.SubresourceIndex = subresource;
    r.commandList->CopyTextureRegion(&destination, 0, 0, 0, &source, nullptr);
  }
  r.transitionResource(resource, D3D12_RESOURCE_STATE_COPY_SOURCE, state);
  r.submitAndWait();
  r.resetCommandList();
  void* mapped = nullptr;
  EXPECT_EQ(readback->Map(0, nullptr, &mapped), S_OK);
  // A 3-D subresource comes back slice after slice.
  const UINT slices = buffer ? 1 : std::max<UINT>(1, footprint.Footprint.Depth);
  std::vector<unsigned char> bytes(static_cast<std::size_t>(rowSize * rows * slices));
  const UINT64 pitch = buffer ? rowSize : footprint.Footprint.RowPitch;
  for (UINT y = 0; y < rows * slices; ++y)
    std::memcpy(bytes.data() + y * rowSize, static_cast<unsigned char*>(mapped) + y * pitch,
                static_cast<std::size_t>(rowSize));
  readback->Unmap(0, nullptr);
  return bytes;
}

}  // namespace test_support
