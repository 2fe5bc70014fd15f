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
  std::uint64_t heapBytes() const { return 0; }  // bytes of the tile heaps allocated so far

  // What the video-memory accounting and adaptation read. This build streams nothing, so every figure
  // is 0; the texture cap is kept as given.
  // Resident tiles (64 KiB each) as colour and surface bytes; count (when asked): the units whose first
  // field is empty.
  void memoryTotals(std::uint64_t& colourBytes, std::uint64_t& surfaceBytes, std::uint32_t* count) const {
    colourBytes = surfaceBytes = 0;
    if (count) *count = 0;
  }
  // Allocation sizes of the texture arrays (and the extra resource) in a default heap, or elsewhere.
  std::uint64_t textureBytes(bool /*defaultHeap*/) const { return 0; }
  struct Stats {
    std::uint64_t fullBytes = 0;  // every texture at full size
  };
  Stats stats() const { return {}; }
  // Bytes of resident tiles over all units plus the base tiles.
  std::uint64_t residentBytes() const { return 0; }
  // Bytes resident in layers marked unused, beyond their base.
  std::uint64_t unusedLayerBytes() const { return 0; }
  // The texture cap in bytes (-1 none): the streamer keeps its residency within it.
  void setTextureCap(std::int64_t bytes) { textureCap_ = bytes; }
  std::int64_t textureCap() const { return textureCap_; }
  struct ReleaseFigures {
    std::uint64_t releasedTotal = 0;  // bytes
    std::uint32_t compactedHeaps = 0;
    std::uint64_t residentTiles = 0;
    double releaseMaxMs = 0.0;
    double compactMaxMs = 0.0;
  };
  ReleaseFigures releaseFigures() const { return {}; }
  // The idle delay after which unused layers release their tiles, and the bytes released per step.
  void setIdleRelease(double delayMs, std::uint64_t stepBytes) {
    idleReleaseMs_ = delayMs;
    releaseStepBytes_ = stepBytes;
  }
  double currentBias() const { return 0.0; }
  // One byte per material layer, non-zero for a layer no visible mesh uses. Every layer below the layer
  // count keeps the time (steady clock, ms) at which it first became unused, or -1 while in use; an empty
  // list clears the times.
  void setUnusedLayers(const std::vector<std::uint8_t>& unused);
  const std::vector<double>& unusedSince() const { return unusedSince_; }

  // An empty streamer: no arrays, nothing resident, layerCount layers.
  Streamer() = default;
  explicit Streamer(std::uint32_t layerCount) : layerCount_(layerCount) {}

 private:
  std::uint32_t layerCount_ = 0;
  std::vector<double> unusedSince_;
  std::int64_t textureCap_ = -1;
  double idleReleaseMs_ = 0.0;
  std::uint64_t releaseStepBytes_ = 0;
};

}  // namespace texture_streaming
