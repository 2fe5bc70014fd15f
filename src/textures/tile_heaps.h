#pragma once

// Tile heaps shared in form by the texture streamer and the texture service: 64 MiB heaps of 1024
// tiles of 64 KiB, each with a free list that hands out 0, 1, 2 and so on, and the mapping of a level's
// tiles onto a reserved texture.

#include <cstdint>
#include <vector>

#include "platform/d3d12/com.h"
#include "platform/d3d12/d3d12.h"

namespace texture_tiles {

inline constexpr std::uint64_t kTileBytes = 65536;
inline constexpr std::uint32_t kTilesPerHeap = 1024;

struct TileRef {
  std::uint32_t heap = 0;
  std::uint32_t tile = 0;  // 0..1023
};

// The heaps (null: a released heap whose index may be reused) and their free lists, side by side.
using Heaps = std::vector<ComPtr<ID3D12Heap>>;
using FreeLists = std::vector<std::vector<std::uint32_t>>;

// Takes n tiles in heap order, each from the end of its heap's free list; while fewer are free, a new
// heap (named `name`) goes into the first empty heap index (or a new one) with a full free list and
// leaves `emptyHeaps`. False, with nothing taken, when a heap cannot be created.
bool takeTiles(ID3D12Device* device, Heaps& heaps, FreeLists& freeTiles, std::vector<std::uint32_t>& emptyHeaps, std::uint64_t n,
               std::vector<TileRef>& out, const char* name);

// Maps tile k of `tiles` to tile firstTile + k of a standard level (widthInTiles across), one mapping
// call per heap in order of first appearance, one tile per range.
void mapTiles(ID3D12CommandQueue* queue, ID3D12Resource* resource, UINT subresource, std::uint32_t widthInTiles,
              std::uint32_t firstTile, const std::vector<TileRef>& tiles, const Heaps& heaps);

}  // namespace texture_tiles
