#pragma once

// The BC texture cache file materials.k3bc: texture arrays already compressed to block formats with
// full mip chains. The reader checks the tables (block data is read later by the upload), the
// freshness test compares the cache with its source files, and loadBcTextureCache decides whether
// a scene uses the cache.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"

namespace texture_bc {

inline constexpr std::uint32_t kFormatBc1 = 71;
inline constexpr std::uint32_t kFormatBc3 = 77;
inline constexpr std::uint32_t kFormatBc4 = 80;
inline constexpr std::uint32_t kFormatBc5 = 83;
inline constexpr std::uint32_t kLayerPunchThrough = 4;

struct Header {
  std::array<char, 4> magic{};
  std::uint32_t version = 0;
  std::uint32_t arrayCount = 0;
  std::uint64_t fileSize = 0;
};

struct ArrayEntry {
  std::uint32_t arrayId = 0;  // 1 albedo (from materials.bin), else a surface array (surface-maps.bin)
  std::uint32_t arrayFormat = 0;  // a DXGI format code, or 0: each layer BC1 or BC3
  std::uint32_t size = 0;
  std::uint32_t layerCount = 0;
  std::uint32_t mipCount = 0;
  std::uint64_t layerTableOffset = 0;
  std::uint64_t sourceSize = 0;
  std::uint64_t sourceTime = 0;  // FILETIME
  std::array<std::uint8_t, 16> sourceHeader{};
  std::uint32_t faceChecksum = 0;
};

struct LayerEntry {
  std::uint64_t dataOffset = 0;
  std::uint32_t dataSize = 0;
  std::uint32_t format = 0;
  std::uint32_t flags = 0;
};

struct CacheFile {
  std::filesystem::path path;
  Header header;
  std::vector<ArrayEntry> arrays;
  std::vector<std::vector<LayerEntry>> layers;  // per array, in table order

  // Index of the first array with this id, or -1.
  int findArray(std::uint32_t arrayId) const;
  // How many layers of the array have this format.
  std::uint32_t countLayers(int arrayIndex, std::uint32_t format) const;
};

// Bytes of a full mip chain of a square texture of side size in a block format.
std::uint64_t mipChainSize(std::uint32_t size, std::uint32_t mipCount, std::uint32_t format);

// Opens for reading; throws "texture_bc: cannot open <path>".
platform::File openFile(const std::filesystem::path& path);
void closeHandle(platform::File& file);
// Positioned reads in pieces of at most 64 MiB; throws "texture_bc: short read".
void readAt(const platform::File& file, std::uint64_t offset, void* data, std::uint64_t size);

CacheFile readCacheFile(const std::filesystem::path& path);

// Empty when the cache is current against its source files in the scene folder, else the reason.
std::string checkSources(const CacheFile& cache, const std::filesystem::path& sceneFolder);

// True when the file time of a source equals the recorded one at the precision that the file
// system keeps (a time without a fraction of a second is compared in whole seconds).
bool sameFileTime(std::uint64_t recorded, std::uint64_t current);

}  // namespace texture_bc

// The cache for a scene with this texture size, layer count and face checksum, or none when the
// scene is to use its RGBA8 arrays. Never fails.
std::shared_ptr<texture_bc::CacheFile> loadBcTextureCache(const std::filesystem::path& sceneFolder,
                                                          std::uint32_t textureSize, std::uint32_t layerCount,
                                                          std::uint32_t faceChecksum);
