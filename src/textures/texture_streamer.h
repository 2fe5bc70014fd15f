#pragma once

// The texture streamer: keeps only the mips of the BC cache's arrays that the frames ask for resident
// in tiled arrays. This build has no streamer: the constructor throws, so the scene build uploads
// whole arrays.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/d3d12/d3d12.h"
#include "scene/texture_bc_upload.h"

namespace texture_streaming {

struct StreamerOptions {
  std::shared_ptr<const texture_bc::CacheFile> cache;
  std::uint32_t textureRecordCount = 0;  // records of the texture table
  int albedoArray = -1;
  DXGI_FORMAT albedoFormat = DXGI_FORMAT_UNKNOWN;
  int surfaceArray = -1;        // normal array, or -1
  int secondSurfaceArray = -1;  // roughness array, or -1
  std::vector<std::uint32_t> surfaceLayers;  // the compacted surface layers
  std::vector<std::uint8_t> wholeLayers;     // one flag per albedo layer: keep the whole chain resident
  std::uint32_t levelDrop = 0;
};

class Streamer {
 public:
  // Throws std::runtime_error when streaming cannot start.
  Streamer(ID3D12Device* device, ID3D12CommandQueue* queue, const StreamerOptions& options,
           std::uint64_t dedicatedVideoMemory);

  texture_bc::TextureArrayRecord albedoArray() const { return {}; }
  texture_bc::TextureArrayRecord surfaceArray() const { return {}; }
  texture_bc::TextureArrayRecord secondSurfaceArray() const { return {}; }
  ID3D12Resource* residencyBuffer() const { return nullptr; }  // one word per texture-table record
  ID3D12Resource* feedbackBuffer() const { return nullptr; }   // two words per unit
  std::uint32_t unitCount() const { return 0; }
  std::uint64_t heapBytes() const { return 0; }
};

}  // namespace texture_streaming
