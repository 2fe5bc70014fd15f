#pragma once

// The tile table of a reserved resource as copies and kernels read it: one pointer per 64 KiB tile of
// the resource, in the resource's tile order (slice by slice: the standard levels' tiles row by row,
// then the slice's packed tiles). A tile that is not mapped, or mapped to nothing, points at a shared
// tile of zeros that is never written: reads give zeros, and writers drop what falls on it.
//
// Inside a tile of a standard level the elements (texels, or 4 x 4 blocks) lie row by row, a tile's
// width of elements to a row. The packed levels of a slice are laid out one after another as their
// copyable footprints (row pitch and placement alignment as in a buffer) across the slice's packed
// tiles.

#include <atomic>
#include <cstdint>

namespace platform::cpu_device {

inline constexpr std::uint32_t kTileBytes = 65536;

// Where one subresource lies in its resource's tile table.
struct TiledLevel {
  std::uint32_t firstTile = 0;     // a standard level: its first tile; a packed level: the slice's first packed tile
  std::uint32_t widthInTiles = 0;  // a standard level
  std::uint32_t packedOffset = 0;  // a packed level: its first byte within the slice's packed tiles
  std::uint32_t rowPitch = 0;      // a packed level: bytes from one row of elements to the next
  bool packed = false;
};

struct TileTable {
  std::atomic<unsigned char*>* tiles = nullptr;
  const TiledLevel* levels = nullptr;  // one per subresource
  std::uint32_t subresources = 0;
  std::uint32_t elementShift = 0;                // log2 of the bytes of an element
  std::uint32_t tileShiftX = 0, tileShiftY = 0;  // log2 of a tile's width and height in elements (the standard shape)
};

// The 64 KiB of zeros behind every unmapped tile (read-only memory).
unsigned char* zeroTile();
// True for memory of the zero tile, which takes no writes.
inline bool onZeroTile(const unsigned char* p) {
  return reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(zeroTile()) < kTileBytes;
}

// The standard tile shape of an element size: log2 of a tile's width and height in elements
// (1 byte: 256 x 256, 2: 256 x 128, 4: 128 x 128, 8: 128 x 64, 16: 64 x 64).
constexpr std::uint32_t tileShiftX(std::uint32_t elementBytes) { return elementBytes <= 2 ? 8 : elementBytes <= 8 ? 7 : 6; }
constexpr std::uint32_t tileShiftY(std::uint32_t elementBytes) { return elementBytes == 1 ? 8 : elementBytes <= 4 ? 7 : 6; }

// The elements of elementBytes bytes of a standard level: tiles of the standard shape, row by row.
struct StandardLevelTiles {
  std::atomic<unsigned char*>* tiles;
  std::uint32_t firstTile, widthInTiles;
  StandardLevelTiles(const TileTable& t, const TiledLevel& l) : tiles(t.tiles), firstTile(l.firstTile), widthInTiles(l.widthInTiles) {}
  unsigned char* operator()(std::uint32_t x, std::uint32_t y, std::uint32_t elementBytes) const {
    const std::uint32_t sx = tileShiftX(elementBytes), sy = tileShiftY(elementBytes);
    const std::uint32_t tile = firstTile + (y >> sy) * widthInTiles + (x >> sx);
    const std::uint32_t within = (((y & ((1u << sy) - 1)) << sx) + (x & ((1u << sx) - 1))) * elementBytes;
    return tiles[tile].load(std::memory_order_relaxed) + within;
  }
};

// The elements of a packed level: its footprint's rows across the slice's packed tiles.
struct PackedLevelTiles {
  std::atomic<unsigned char*>* tiles;
  std::uint32_t firstTile, packedOffset, rowPitch;
  PackedLevelTiles(const TileTable& t, const TiledLevel& l)
      : tiles(t.tiles), firstTile(l.firstTile), packedOffset(l.packedOffset), rowPitch(l.rowPitch) {}
  std::uint64_t offset(std::uint32_t x, std::uint32_t y, std::uint32_t elementBytes) const {
    return packedOffset + std::uint64_t{y} * rowPitch + std::uint64_t{x} * elementBytes;
  }
  unsigned char* operator()(std::uint32_t x, std::uint32_t y, std::uint32_t elementBytes) const {
    const std::uint64_t at = offset(x, y, elementBytes);
    return tiles[firstTile + static_cast<std::uint32_t>(at >> 16)].load(std::memory_order_relaxed) + (at & (kTileBytes - 1));
  }
};

// The memory of element (x, y) of a level; (x, y) must lie inside the level.
inline unsigned char* elementAt(const TileTable& t, const TiledLevel& l, std::uint32_t x, std::uint32_t y) {
  const std::uint32_t bytes = 1u << t.elementShift;
  return l.packed ? PackedLevelTiles(t, l)(x, y, bytes) : StandardLevelTiles(t, l)(x, y, bytes);
}

// How many elements of row y from x on lie in place in the tile of (x, y).
inline std::uint32_t elementsInTile(const TileTable& t, const TiledLevel& l, std::uint32_t x, std::uint32_t y) {
  if (!l.packed) return (1u << t.tileShiftX) - (x & ((1u << t.tileShiftX) - 1));
  const std::uint64_t offset = PackedLevelTiles(t, l).offset(x, y, 1u << t.elementShift);
  return static_cast<std::uint32_t>((kTileBytes - (offset & (kTileBytes - 1))) >> t.elementShift);
}

}  // namespace platform::cpu_device
