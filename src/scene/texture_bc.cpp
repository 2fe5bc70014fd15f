/*
 * Reads and checks K3BC version 1 caches of block-compressed texture arrays, and tells whether a
 * cache still matches the files it was made from. readCacheFile walks the header, the array table
 * and each layer table, and throws at the first entry that does not fit; it returns offsets and
 * sizes, not the block data. checkSources then compares the size, header bytes and write time
 * recorded per array with the files in the scene folder. File contents are read through readAt,
 * which delivers every byte asked for or throws.
 */
#include "scene/texture_bc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/checked.h"
#include "scene/bytes.h"

namespace texture_bc {

using scene_bytes::loadU32;
using scene_bytes::loadU64;

namespace {
namespace texture_bc_local {
constexpr std::uint64_t kReadPiece = 67108864;  // 64 MiB

bool isPowerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

std::uint32_t log2Of(std::uint32_t v) {
  std::uint32_t r = 0;
  while (v > 1) {
    v >>= 1;
    ++r;
  }
  return r;
}
}  // namespace texture_bc_local
}  // namespace

int CacheFile::findArray(std::uint32_t arrayId) const {
  for (std::size_t i = 0; i < arrays.size(); ++i)
    if (arrays[i].arrayId == arrayId) return static_cast<int>(i);
  return -1;
}

// Takes the result of findArray directly: its -1 for an unknown array gives 0 layers.
std::uint32_t CacheFile::countLayers(int arrayIndex, std::uint32_t format) const {
  if (arrayIndex < 0 || static_cast<std::size_t>(arrayIndex) >= layers.size()) return 0;
  std::uint32_t n = 0;
  for (const LayerEntry& l : layers[static_cast<std::size_t>(arrayIndex)])
    if (l.format == format) ++n;
  return n;
}

// Sums square levels that halve down to one texel, each rounded up to whole 4 x 4 blocks. Size 8
// with 4 mips and 8-byte blocks has 4 + 1 + 1 + 1 = 7 blocks, so 56 bytes. The limit of 32 levels
// keeps the shift below the width of size.
std::uint64_t mipChainSize(std::uint32_t size, std::uint32_t mipCount, std::uint32_t format) {
  const std::uint64_t blockBytes = (format == kFormatBc1 || format == kFormatBc4) ? 8 : 16;
  std::uint64_t total = 0;
  for (std::uint32_t mip = 0; mip < mipCount && mip < 32; ++mip) {
    const std::uint64_t side = std::max<std::uint64_t>(1, size >> mip);
    const std::uint64_t blocks = (side + 3) / 4;
    total += blocks * blocks * blockBytes;
  }
  return total;
}

platform::File openFile(const std::filesystem::path& path) {
  int error = 0;
  std::optional<platform::File> file = platform::File::tryOpen(path, platform::File::Mode::read, error);
  if (!file) throw std::runtime_error("texture_bc: cannot open " + path.string());
  return std::move(*file);
}

void closeHandle(platform::File& file) {
  if (file.isOpen()) file.close();
}

// Reads in pieces of at most 64 MiB, so 150 MiB takes reads of 64, 64 and 22. An exception from
// the file and a short count end in the same error.
void readAt(const platform::File& file, std::uint64_t offset, void* data, std::uint64_t size) {
  auto* out = static_cast<unsigned char*>(data);
  while (size > 0) {
    const std::size_t piece = static_cast<std::size_t>(std::min(size, texture_bc_local::kReadPiece));
    std::size_t got = 0;
    try {
      got = file.readAt(offset, out, piece);
    } catch (const std::exception&) {
      throw std::runtime_error("texture_bc: short read");
    }
    if (got != piece) throw std::runtime_error("texture_bc: short read");
    out += piece;
    offset += piece;
    size -= piece;
  }
}

CacheFile readCacheFile(const std::filesystem::path& path) {
  platform::File file = openFile(path);
  const std::uint64_t fileSize = file.size();
  if (fileSize < 32) throw std::runtime_error("texture_bc: truncated cache");

  unsigned char head[32];
  readAt(file, 0, head, sizeof head);
  CacheFile cache;
  cache.path = path;
  std::memcpy(cache.header.magic.data(), head, 4);
  cache.header.version = loadU32(head + 4);
  cache.header.arrayCount = loadU32(head + 8);
  cache.header.fileSize = loadU64(head + 16);
  // The recorded length must equal the real one, which catches a partly written file. The limit of
  // 8 arrays also bounds the table read next to 768 bytes.
  if (std::memcmp(head, "K3BC", 4) != 0 || cache.header.version != 1 || cache.header.arrayCount < 1 ||
      cache.header.arrayCount > 8 || cache.header.fileSize != fileSize)
    throw std::runtime_error("texture_bc: not a K3BC v1 cache or incomplete file");

  std::vector<unsigned char> table(std::size_t{cache.header.arrayCount} * 96);
  readAt(file, 32, table.data(), table.size());
  for (std::uint32_t a = 0; a < cache.header.arrayCount; ++a) {
    const unsigned char* e = table.data() + std::size_t{a} * 96;
    ArrayEntry entry;
    entry.arrayId = loadU32(e);
    entry.arrayFormat = loadU32(e + 4);
    entry.size = loadU32(e + 8);
    entry.layerCount = loadU32(e + 12);
    entry.mipCount = loadU32(e + 16);
    entry.layerTableOffset = loadU64(e + 24);
    entry.sourceSize = loadU64(e + 48);
    entry.sourceTime = loadU64(e + 56);
    std::memcpy(entry.sourceHeader.data(), e + 64, 16);
    entry.faceChecksum = loadU32(e + 80);
    // Checked before the layer table is allocated, so a corrupt count cannot request more than
    // 65535 entries of 24 bytes. The mip chain must be complete down to one texel: size 1024 needs
    // 11 levels.
    if (!texture_bc_local::isPowerOfTwo(entry.size) || entry.size < 4 || entry.layerCount < 1 || entry.layerCount > 65535 ||
        entry.mipCount != texture_bc_local::log2Of(entry.size) + 1 ||
        !platform::arrayFits(entry.layerTableOffset, entry.layerCount, 24, fileSize))
      throw std::runtime_error("texture_bc: invalid array header");

    std::vector<unsigned char> layerBytes(std::size_t{entry.layerCount} * 24);
    readAt(file, entry.layerTableOffset, layerBytes.data(), layerBytes.size());
    std::vector<LayerEntry> layers(entry.layerCount);
    for (std::uint32_t i = 0; i < entry.layerCount; ++i) {
      const unsigned char* l = layerBytes.data() + std::size_t{i} * 24;
      LayerEntry& layer = layers[i];
      layer.dataOffset = loadU64(l);
      layer.dataSize = loadU32(l + 8);
      layer.format = loadU32(l + 12);
      layer.flags = loadU32(l + 16);
      // An array format of 0 lets each layer choose BC1 or BC3; any other value binds all its
      // layers to that format.
      const bool formatFits = entry.arrayFormat == 0 ? (layer.format == kFormatBc1 || layer.format == kFormatBc3)
                                                     : layer.format == entry.arrayFormat;
      if (!formatFits || layer.dataSize != mipChainSize(entry.size, entry.mipCount, layer.format) ||
          !platform::rangeFits(layer.dataOffset, layer.dataSize, fileSize))
        throw std::runtime_error("texture_bc: invalid layer entry");
    }
    // Both lists grow together, so an index from findArray is valid for layers as well.
    cache.arrays.push_back(entry);
    cache.layers.push_back(std::move(layers));
  }
  // Each layer has block data of its own: ranges that overlap (many layers on one chain) would make a
  // small file stand for any number of resident layers.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const std::vector<LayerEntry>& layers : cache.layers) {
    for (const LayerEntry& layer : layers) ranges.emplace_back(layer.dataOffset, layer.dataOffset + layer.dataSize);
  }
  // Once sorted, comparing neighbours is enough to find any overlap. Ends are exclusive, so chains
  // that touch are accepted.
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].second) throw std::runtime_error("texture_bc: invalid layer entry");
  }
  closeHandle(file);
  return cache;
}

// Equal times match, and so do times within the same second when the current one has no fraction:
// recorded 123456789 matches current 120000000, both second 12. The reverse does not match,
// because the current time then carries a fraction.
bool sameFileTime(std::uint64_t recorded, std::uint64_t current) {
  if (recorded == current) return true;
  constexpr std::uint64_t kTicksPerSecond = 10000000;
  const bool wholeSeconds = current % kTicksPerSecond == 0;
  return wholeSeconds && recorded / kTicksPerSecond == current / kTicksPerSecond;
}

// Returns the first mismatch as text, or an empty text when all arrays match. It throws instead
// when a source cannot be opened or has fewer than 16 bytes.
std::string checkSources(const CacheFile& cache, const std::filesystem::path& sceneFolder) {
  for (const ArrayEntry& entry : cache.arrays) {
    const bool albedo = entry.arrayId == 1;
    const std::string name = albedo ? "materials.bin" : "surface-maps.bin";
    const std::filesystem::path source = sceneFolder / name;
    std::error_code ec;
    if (!std::filesystem::exists(source, ec)) return "missing " + name;

    platform::File file = openFile(source);
    unsigned char head[16];
    readAt(file, 0, head, sizeof head);
    const std::uint64_t size = file.size();
    if (size != entry.sourceSize) {
      const std::uint64_t n = loadU32(head + (albedo ? 4 : 8));
      // A source cut down to its 16-byte header and 16 bytes per record is accepted if it was
      // larger before: 10 records give 176 bytes. Its header and time must still match below.
      const bool payloadsDropped = size == 16 + 16 * n && size < entry.sourceSize;
      if (!payloadsDropped) return name + " size changed";
    }
    if (std::memcmp(head, entry.sourceHeader.data(), 16) != 0) return name + " header changed";
    const std::optional<std::uint64_t> time = platform::lastWriteFileTime(source);
    // A write time that cannot be read counts as modified.
    if (!time || !sameFileTime(entry.sourceTime, *time)) return name + " modified after compression";
  }
  return {};
}

}  // namespace texture_bc
