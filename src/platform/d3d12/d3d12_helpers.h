#pragma once

// Small builders of the descriptions that most calls need: a buffer, a 2-D texture, heap properties
// of one type; and a few recorded steps that many callers share.

#include <utility>

#include "platform/d3d12/d3d12.h"

namespace d3d12 {

// Dimension buffer, width bytes, one row, row-major, format unknown, one sample.
inline D3D12_RESOURCE_DESC bufferDesc(UINT64 width, D3D12_RESOURCE_FLAGS flags = D3D12_RESOURCE_FLAG_NONE) {
  D3D12_RESOURCE_DESC d{};
  d.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  d.Alignment = 0;
  d.Width = width;
  d.Height = 1;
  d.DepthOrArraySize = 1;
  d.MipLevels = 1;
  d.Format = DXGI_FORMAT_UNKNOWN;
  d.SampleDesc = {1, 0};
  d.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  d.Flags = flags;
  return d;
}

inline D3D12_RESOURCE_DESC texture2DDesc(DXGI_FORMAT format, UINT64 width, UINT height, std::uint16_t arraySize = 1,
                                         std::uint16_t mipLevels = 1,
                                         D3D12_RESOURCE_FLAGS flags = D3D12_RESOURCE_FLAG_NONE) {
  D3D12_RESOURCE_DESC d{};
  d.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  d.Width = width;
  d.Height = height;
  d.DepthOrArraySize = arraySize;
  d.MipLevels = mipLevels;
  d.Format = format;
  d.SampleDesc = {1, 0};
  d.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  d.Flags = flags;
  return d;
}

// Only the type set: page property and memory pool unknown, node masks 0.
inline D3D12_HEAP_PROPERTIES heapProperties(D3D12_HEAP_TYPE type) {
  D3D12_HEAP_PROPERTIES h{};
  h.Type = type;
  return h;
}

// Records copies of consecutive subresources of a texture, starting at subresource 0, from an upload
// buffer laid out by the given footprints (one per subresource).
inline void copyFootprintsToTexture(ID3D12GraphicsCommandList* list, ID3D12Resource* texture, ID3D12Resource* upload,
                                    const D3D12_PLACED_SUBRESOURCE_FOOTPRINT* footprints, std::uint32_t count) {
  for (std::uint32_t s = 0; s < count; ++s) {
    D3D12_TEXTURE_COPY_LOCATION destination{};
    destination.pResource = texture;
    destination.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    destination.SubresourceIndex = s;
    D3D12_TEXTURE_COPY_LOCATION source{};
    source.pResource = upload;
    source.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    source.PlacedFootprint = footprints[s];
    list->CopyTextureRegion(&destination, 0, 0, 0, &source, nullptr);
  }
}

// A copy location: the buffer laid out by the footprint.
inline D3D12_TEXTURE_COPY_LOCATION placedCopyLocation(ID3D12Resource* buffer,
                                                      const D3D12_PLACED_SUBRESOURCE_FOOTPRINT& footprint) {
  D3D12_TEXTURE_COPY_LOCATION location{};
  location.pResource = buffer;
  location.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  location.PlacedFootprint = footprint;
  return location;
}

// A copy location: subresource 0 of the texture.
inline D3D12_TEXTURE_COPY_LOCATION firstSubresourceLocation(ID3D12Resource* texture) {
  D3D12_TEXTURE_COPY_LOCATION location{};
  location.pResource = texture;
  location.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  location.SubresourceIndex = 0;
  return location;
}

// Records a UAV barrier on the resource (null: on every resource).
inline void uavBarrier(ID3D12GraphicsCommandList* list, ID3D12Resource* resource) {
  D3D12_RESOURCE_BARRIER barrier{};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
  barrier.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
  barrier.UAV.pResource = resource;
  list->ResourceBarrier(1, &barrier);
}

// Records a transition of every subresource of the resource.
inline void transition(ID3D12GraphicsCommandList* list, ID3D12Resource* resource, D3D12_RESOURCE_STATES before,
                       D3D12_RESOURCE_STATES after) {
  D3D12_RESOURCE_BARRIER barrier{};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
  barrier.Transition = {resource, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, before, after};
  list->ResourceBarrier(1, &barrier);
}

// Records a copy of a whole image (in COMMON) into a target of the same shape (in targetState): both
// move to their copy states and back.
inline void copyImage(ID3D12GraphicsCommandList* list, ID3D12Resource* target, D3D12_RESOURCE_STATES targetState,
                      ID3D12Resource* image) {
  D3D12_RESOURCE_BARRIER barriers[2]{};
  barriers[0].Type = barriers[1].Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barriers[0].Transition = {target, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, targetState, D3D12_RESOURCE_STATE_COPY_DEST};
  barriers[1].Transition = {image, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, D3D12_RESOURCE_STATE_COMMON,
                            D3D12_RESOURCE_STATE_COPY_SOURCE};
  list->ResourceBarrier(2, barriers);
  list->CopyResource(target, image);
  for (D3D12_RESOURCE_BARRIER& b : barriers) std::swap(b.Transition.StateBefore, b.Transition.StateAfter);
  list->ResourceBarrier(2, barriers);
}

}  // namespace d3d12
