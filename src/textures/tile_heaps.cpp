/*
 * Hands out tiles from a growing set of D3D12 heaps and points the tiles of a reserved texture at
 * them. takeTiles appends heap and tile index pairs to the caller's list, and mapTiles turns such
 * a list into queue calls. Both find a heap by its index, so a heap must keep its index while a
 * TileRef names it.
 */
#include "textures/tile_heaps.h"

#include <algorithm>

#include "gpu/diagnostics.h"
#include "platform/d3d12/d3d12_helpers.h"

namespace texture_tiles {

// All the heaps needed are created before the first tile is taken, which is why a failure leaves
// `out` unchanged. Heaps made before the failing one stay, with full free lists.
bool takeTiles(ID3D12Device* device, Heaps& heaps, FreeLists& freeTiles, std::vector<std::uint32_t>& emptyHeaps, std::uint64_t n,
               std::vector<TileRef>& out, const char* name) {
  // Every list is counted, so the list of a null heap must be empty, or its tiles would be handed
  // out.
  std::uint64_t free = 0;
  for (const std::vector<std::uint32_t>& list : freeTiles) free += list.size();
  // With 100 tiles free and n = 2000, two heaps are added: 1124, then 2148 free.
  while (free < n) {
    const D3D12_HEAP_DESC desc{std::uint64_t{kTilesPerHeap} * kTileBytes, d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT),
                               kTileBytes, D3D12_HEAP_FLAG_ALLOW_ONLY_NON_RT_DS_TEXTURES};
    ComPtr<ID3D12Heap> heap;
    if (!device || FAILED(device->CreateHeap(&desc, IID_PPV_ARGS(heap.GetAddressOf())))) return false;
    gpu::setObjectName(heap.Get(), name);
    auto slot = std::find_if(heaps.begin(), heaps.end(), [](const ComPtr<ID3D12Heap>& p) { return !p; });
    // Taken before the vectors grow, which would invalidate `slot`. With no empty index this is
    // the old size, the index of the element added below.
    const auto index = static_cast<std::uint32_t>(slot - heaps.begin());
    if (slot == heaps.end()) {
      heaps.emplace_back();
      freeTiles.emplace_back();
    }
    heaps[index] = std::move(heap);
    std::vector<std::uint32_t>& list = freeTiles[index];
    list.resize(kTilesPerHeap);
    // Filled from 1023 down to 0, so that taking from the back gives tile 0 first.
    for (std::uint32_t i = 0; i < kTilesPerHeap; ++i) list[i] = kTilesPerHeap - 1 - i;
    std::erase(emptyHeaps, index);
    free += kTilesPerHeap;
  }
  std::uint64_t left = n;
  for (std::uint32_t i = 0; i < heaps.size() && left > 0; ++i) {
    std::vector<std::uint32_t>& list = freeTiles[i];
    while (left > 0 && !list.empty()) {
      out.push_back({i, list.back()});
      list.pop_back();
      --left;
    }
  }
  return true;
}

void mapTiles(ID3D12CommandQueue* queue, ID3D12Resource* resource, UINT subresource, std::uint32_t width,
              std::uint32_t firstTile, const std::vector<TileRef>& tiles, const Heaps& heaps) {
  std::vector<std::uint32_t> order;  // heaps in order of first appearance
  for (const TileRef& t : tiles)
    if (std::find(order.begin(), order.end(), t.heap) == order.end()) order.push_back(t.heap);
  // UpdateTileMappings takes a single heap, so tiles from different heaps need separate calls.
  for (const std::uint32_t heap : order) {
    std::vector<D3D12_TILED_RESOURCE_COORDINATE> at;
    std::vector<UINT> starts;
    for (std::uint32_t k = 0; k < tiles.size(); ++k) {
      if (tiles[k].heap != heap) continue;
      // With width 4 and firstTile 6, k = 3 is tile 9 of the level, at x 1, y 2.
      at.push_back({(firstTile + k) % width, (firstTile + k) / width, 0, subresource});
      starts.push_back(tiles[k].tile);
    }
    const std::vector<D3D12_TILE_REGION_SIZE> sizes(at.size(), D3D12_TILE_REGION_SIZE{1, FALSE, 0, 0, 0});
    const std::vector<D3D12_TILE_RANGE_FLAGS> flags(at.size(), D3D12_TILE_RANGE_FLAG_NONE);
    const std::vector<UINT> ones(at.size(), 1);
    queue->UpdateTileMappings(resource, static_cast<UINT>(at.size()), at.data(), sizes.data(), heaps[heap].Get(),
                              static_cast<UINT>(at.size()), flags.data(), starts.data(), ones.data(),
                              D3D12_TILE_MAPPING_FLAG_NONE);
  }
}

}  // namespace texture_tiles
