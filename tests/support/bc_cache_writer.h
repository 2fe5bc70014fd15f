#pragma once

// Writes materials.k3bc fixtures (the K3BC layout): a 32-byte header, the array table at offset 32,
// then per array its layer table and the layers' block data (zero bytes of the exact mip-chain
// size). Overrides build damaged files.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct BcLayerSpec {
  std::uint32_t format = 71;
  std::uint32_t flags = 0;
  std::optional<std::uint32_t> dataSizeOverride;
  std::optional<std::uint64_t> dataOffsetOverride;
};

struct BcArraySpec {
  std::uint32_t id = 1;
  std::uint32_t format = 0;
  std::uint32_t size = 4;
  std::optional<std::uint32_t> mipCountOverride;  // else log2(size) + 1
  std::vector<BcLayerSpec> layers{BcLayerSpec{}};
  std::optional<std::uint32_t> layerCountOverride;
  std::optional<std::uint64_t> layerTableOffsetOverride;
  std::uint64_t sourceSize = 0;
  std::uint64_t sourceTime = 0;
  std::array<std::uint8_t, 16> sourceHeader{};
  std::uint32_t faceChecksum = 0;
};

struct BcCacheSpec {
  std::string magic = "K3BC";
  std::uint32_t version = 1;
  std::vector<BcArraySpec> arrays{BcArraySpec{}};
  std::optional<std::uint32_t> arrayCountOverride;
  std::optional<std::uint64_t> fileSizeOverride;
  bool patternedData = false;  // layer data bytes from bcDataByte instead of zeros
  // Block data by array and layer, in place of zeros or the pattern where given and not empty.
  std::vector<std::vector<std::string>> layerData;
};

// The byte at an offset of the data of layer `layer` of array `array` in a patterned cache.
std::uint8_t bcDataByte(std::size_t array, std::size_t layer, std::uint64_t offset);

// Bytes of a full mip chain of side size, mip count mips, in a block format (8-byte blocks for 71
// and 80, else 16).
std::uint64_t bcMipChainBytes(std::uint32_t size, std::uint32_t mips, std::uint32_t format);

std::string buildBcCache(const BcCacheSpec& spec);

// Records the source file's size, time and first 16 bytes in the array entry, as the compressor does.
void recordBcSource(BcArraySpec& array, const std::filesystem::path& source);

}  // namespace testsupport
