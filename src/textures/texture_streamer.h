#pragma once

// The texture streamer (tiled textures within a video-memory budget). Not built in this version: making
// one fails, so the scene's textures are uploaded whole.

#include <cstdint>
#include <stdexcept>

struct ID3D12Device;
struct ID3D12CommandQueue;

namespace texture_streaming {

// What the scene build hands the streamer.
struct StreamerOptions {
  std::uint32_t textureRecordCount = 0;
  std::int32_t albedoArray = -1;
  std::int32_t surfaceArray = -1;
  std::int32_t secondSurfaceArray = -1;
  std::uint32_t levelDrop = 0;
};

class Streamer {
 public:
  // Throws "texture streaming is not built in this version".
  Streamer(ID3D12Device* device, ID3D12CommandQueue* queue, const StreamerOptions& options,
           std::uint64_t dedicatedVideoMemory);
  // The bytes of the allocated tile heaps.
  std::uint64_t heapBytes() const { return 0; }
};

}  // namespace texture_streaming
