#pragma once

// The arrays of an opened materials.k3bc on the GPU: the number of top mips to drop so that a set of
// arrays fits a memory budget, the upload of one array in batches through one staging buffer (BC1
// layers turned into BC3 where the array must be uniform) into textures of at most 2048 layers, and
// the views of those textures. The uploads run on their own list, fence and event on the given queue
// and return only when the GPU has finished.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/d3d12/d3d12.h"
#include "scene/texture_bc.h"

namespace texture_bc {

struct UploadContext {
  ID3D12Device* device = nullptr;
  ID3D12CommandQueue* queue = nullptr;
  std::uint64_t stagingBudget = 256ull << 20;  // upper bound of the staging buffer in bytes
};

// One uploaded array; empty (no textures, zero counts) when nothing was uploaded.
struct GpuArray {
  ComPtr<ID3D12Resource> texture;              // the first chunk
  std::vector<ComPtr<ID3D12Resource>> chunks;  // one per 2048 layers, the first is texture
  DXGI_FORMAT viewFormat = DXGI_FORMAT_UNKNOWN;
  std::uint32_t size = 0;    // width and height of the first kept mip
  std::uint32_t layers = 0;  // layers uploaded
  std::uint32_t mips = 0;    // mips kept
  std::uint64_t allocatedBytes = 0;
  std::uint64_t bytesRead = 0;
  double readMs = 0.0;  // reading, converting and filling the staging buffer
  double gpuMs = 0.0;   // from recording the copies to the end of the wait
};

// The albedo upload: the albedo array; the second array and the layer index list stay empty.
struct AlbedoUpload {
  GpuArray albedo;
  GpuArray second;
  std::vector<std::uint32_t> layerIndex;
};

struct FormatLayers {
  DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
  std::uint32_t layers = 0;
};

// How many top mips to drop so that the arrays (chunks of 2048 layers, sized by the device) fit the
// budget, never going to a top size at or below minSize.
std::uint32_t mipSkipForBudget(ID3D12Device* device, const std::vector<FormatLayers>& arrays, std::uint32_t topSize,
                               std::uint64_t budget, std::uint32_t minSize);

// Uploads the listed layers (all, in order, without a list) of one array of the cache.
GpuArray uploadArray(const UploadContext& context, const CacheFile& cache, int arrayIndex, std::uint32_t dropMips,
                     bool forceBc3, const std::optional<std::vector<std::uint32_t>>& layerList = std::nullopt);

// The albedo array (id 1): mode 0 as one BC3 array, mode 2 as one BC1 array (every layer must be BC1).
AlbedoUpload uploadAlbedoArrays(const UploadContext& context, const CacheFile& cache, int mode,
                                std::uint32_t dropMips);

// The Texture2DArray view of chunk i of the array, or a null view when there is no such chunk.
void writeArraySrv(ID3D12Device* device, const GpuArray& array, D3D12_CPU_DESCRIPTOR_HANDLE handle,
                   std::uint32_t chunk);

// The same operations under the names the scene build uses.
using TextureArrayRecord = GpuArray;

inline std::uint32_t bcLayout(ID3D12Device* device, const std::vector<FormatLayers>& arrays, std::uint32_t edge,
                              std::uint64_t budget, std::uint32_t minEdge) {
  return mipSkipForBudget(device, arrays, edge, budget, minEdge);
}

inline TextureArrayRecord uploadSingleBc1(const UploadContext& context, const CacheFile& cache, int mode,
                                          std::uint32_t dropMips) {
  return uploadAlbedoArrays(context, cache, mode, dropMips).albedo;
}

}  // namespace texture_bc
