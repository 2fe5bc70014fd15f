/*
 * Builds the bytes of a K3BC cache in memory from a spec. A first pass works out where each layer
 * table and data block will lie, and a second writes them in that same order, so both must use the
 * same sizes or the stored offsets point elsewhere. Most overrides change a stored field alone,
 * while those for mip count and data size also change how much data is written. recordBcSource
 * fills an array's source fields and so has to run before the build.
 */
#include "support/bc_cache_writer.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "platform/files.h"
#include "support/byte_writer.h"

namespace testsupport {

std::uint64_t bcMipChainBytes(std::uint32_t size, std::uint32_t mips, std::uint32_t format) {
  const std::uint64_t block = (format == 71 || format == 80) ? 8 : 16;
  std::uint64_t total = 0;
  for (std::uint32_t m = 0; m < mips; ++m) {
    std::uint64_t side = size >> m;
    // Keeps one block for levels past side 1, which an overridden mip count can ask for.
    if (side == 0) side = 1;
    const std::uint64_t blocks = (side + 3) / 4;
    total += blocks * blocks * block;
  }
  return total;
}

namespace {
std::uint32_t fullMips(std::uint32_t size) {
  std::uint32_t mips = 1;
  while (size > 1) {
    size >>= 1;
    ++mips;
  }
  return mips;
}
}  // namespace

// Neighbouring layers differ by 17 modulo 251 at each offset, and the period of 251 does not line
// up with blocks of 8 or 16 bytes, so shifted or swapped data is noticed.
std::uint8_t bcDataByte(std::size_t array, std::size_t layer, std::uint64_t offset) {
  return static_cast<std::uint8_t>((offset * 131 + layer * 17 + array * 71 + 1) % 251);
}

std::string buildBcCache(const BcCacheSpec& spec) {
  const std::size_t arrayCount = spec.arrays.size();
  // Layout: header, array table, then per array: layer table, layer data.
  std::uint64_t cursor = 32 + 96 * arrayCount;
  std::vector<std::uint64_t> tableOffsets, dataStarts;
  for (const BcArraySpec& a : spec.arrays) {
    // With one array of one layer the table lies at 32 + 96 = 128 and the data at 128 + 24 = 152.
    tableOffsets.push_back(cursor);
    cursor += 24 * a.layers.size();
    dataStarts.push_back(cursor);
    const std::uint32_t mips = a.mipCountOverride.value_or(fullMips(a.size));
    for (const BcLayerSpec& l : a.layers) cursor += l.dataSizeOverride.value_or(
        static_cast<std::uint32_t>(bcMipChainBytes(a.size, mips, l.format)));
  }
  const std::uint64_t total = cursor;

  ByteWriter w;
  w.bytes(spec.magic.substr(0, 4)).u32(spec.version)
      .u32(spec.arrayCountOverride.value_or(static_cast<std::uint32_t>(arrayCount))).u32(0)
      .u64(spec.fileSizeOverride.value_or(total)).zeros(8);
  for (std::size_t i = 0; i < arrayCount; ++i) {
    const BcArraySpec& a = spec.arrays[i];
    // The fields and padding of an entry must add up to the 96 bytes reserved for it above.
    w.u32(a.id).u32(a.format).u32(a.size)
        .u32(a.layerCountOverride.value_or(static_cast<std::uint32_t>(a.layers.size())))
        .u32(a.mipCountOverride.value_or(fullMips(a.size))).zeros(4)
        .u64(a.layerTableOffsetOverride.value_or(tableOffsets[i])).zeros(16)
        .u64(a.sourceSize).u64(a.sourceTime);
    for (auto b : a.sourceHeader) w.u8(b);
    w.u32(a.faceChecksum).zeros(12);
  }
  for (std::size_t i = 0; i < arrayCount; ++i) {
    const BcArraySpec& a = spec.arrays[i];
    const std::uint32_t mips = a.mipCountOverride.value_or(fullMips(a.size));
    std::uint64_t data = dataStarts[i];
    std::vector<std::uint64_t> sizes;
    for (const BcLayerSpec& l : a.layers) {
      const std::uint32_t bytes =
          l.dataSizeOverride.value_or(static_cast<std::uint32_t>(bcMipChainBytes(a.size, mips, l.format)));
      // An overridden offset goes into the table alone; the data stays at its running position.
      w.u64(l.dataOffsetOverride.value_or(data)).u32(bytes).u32(l.format).u32(l.flags).zeros(4);
      data += bytes;
      sizes.push_back(bytes);
    }
    for (std::size_t layer = 0; layer < sizes.size(); ++layer) {
      const std::string given =
          i < spec.layerData.size() && layer < spec.layerData[i].size() ? spec.layerData[i][layer] : std::string();
      if (!given.empty()) {
        w.bytes(given.substr(0, static_cast<std::size_t>(sizes[layer])));
        // The minimum keeps the subtraction from wrapping when the given data is longer. For a
        // size of 8, 5 given bytes get 3 zeros and 12 are cut to 8.
        w.zeros(static_cast<std::size_t>(sizes[layer] - std::min<std::uint64_t>(sizes[layer], given.size())));
      } else if (spec.patternedData) {
        for (std::uint64_t o = 0; o < sizes[layer]; ++o) w.u8(bcDataByte(i, layer, o));
      } else {
        w.zeros(static_cast<std::size_t>(sizes[layer]));
      }
    }
  }
  return w.str();
}

void recordBcSource(BcArraySpec& array, const std::filesystem::path& source) {
  std::ifstream in(source, std::ios::binary);
  if (!in) throw std::runtime_error("no source " + source.string());
  // Starts as zeros, so a source shorter than 16 bytes leaves the rest of the header 0.
  char head[16] = {};
  in.read(head, 16);
  for (int i = 0; i < 16; ++i) array.sourceHeader[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(head[i]);
  array.sourceSize = std::filesystem::file_size(source);
  array.sourceTime = platform::lastWriteFileTime(source).value_or(0);
}

}  // namespace testsupport
