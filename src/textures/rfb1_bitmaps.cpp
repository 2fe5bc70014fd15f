/*
 * Reads the bitmap table of an RFB1 block in memory and describes each bitmap as a mip set,
 * without copying pixels. The header locates the table, each entry is checked against the block's
 * size, and its key is either read from the block or hashed from the entry. The sets point into
 * the caller's bytes, which must therefore outlive them. The result is handed over only when every
 * entry has passed; after a failure the list is empty and the failure text says why.
 */
#include "textures/rfb1_bitmaps.h"

#include <cmath>
#include <cstring>

#include "textures/cache_key.h"

namespace texsvc {
namespace {
namespace rfb1_bitmaps_local {

std::uint32_t u32At(const std::uint8_t* p) {
  // Putting the number together from single bytes reads little-endian data on any host and needs
  // no alignment.
  return p[0] | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t u64At(const std::uint8_t* p) { return u32At(p) | static_cast<std::uint64_t>(u32At(p + 4)) << 32; }

float srgbDecoded(std::uint8_t v) {
  const double x = v / 255.0;
  return static_cast<float>(x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4));
}

bool fail(std::string& failure, const char* text) {
  failure = text;
  return false;
}

}  // namespace rfb1_bitmaps_local
}  // namespace

bool readRfb1Bitmaps(const std::uint8_t* bytes, std::uint64_t size, std::vector<MipSet>& sets, std::string& failure) {
  sets.clear();
  if (size < 64) return rfb1_bitmaps_local::fail(failure, "short");
  if (std::memcmp(bytes, "RFB1", 4) != 0 || rfb1_bitmaps_local::u32At(bytes + 4) != 1) return rfb1_bitmaps_local::fail(failure, "not RFB1 version 1");
  const std::uint64_t materials = rfb1_bitmaps_local::u32At(bytes + 8), count = rfb1_bitmaps_local::u32At(bytes + 12), records = rfb1_bitmaps_local::u32At(bytes + 16);
  const std::uint64_t table = rfb1_bitmaps_local::u64At(bytes + 24);
  const std::uint32_t flags = rfb1_bitmaps_local::u32At(bytes + 36);
  if (count >= 16384 || table > size) return rfb1_bitmaps_local::fail(failure, "bad tables");
  const std::uint64_t entries = 4 * materials + 48 * records;  // below 2^39: no overflow
  // Comparing with what is left of the size, instead of adding up offsets, keeps large values from
  // wrapping round.
  if (entries > size - table || 32 * count > size - table - entries) return rfb1_bitmaps_local::fail(failure, "bad tables");
  const std::uint64_t entryTable = table + entries;
  // Stored keys need 32 bytes for each entry and 32 more for each key. If the flag is set but the
  // room is missing, keys are derived instead of the read failing.
  const bool storedKeys = (flags & 1u) != 0 && size - entryTable >= 64 * count;

  std::vector<MipSet> made;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* e = bytes + entryTable + 32 * i;
    const std::uint32_t kind = rfb1_bitmaps_local::u32At(e), width = rfb1_bitmaps_local::u32At(e + 4), height = rfb1_bitmaps_local::u32At(e + 8), mipCount = rfb1_bitmaps_local::u32At(e + 12);
    const std::uint64_t offset = rfb1_bitmaps_local::u64At(e + 16), payload = rfb1_bitmaps_local::u64At(e + 24);
    if (kind < 1 || kind > 4 || width < 1 || width > 16384 || height < 1 || height > 16384 ||
        mipCount != fullMipCount(width, height) || offset > size || payload > size - offset)
      return rfb1_bitmaps_local::fail(failure, "bad bitmap entry");
    MipSet mips;
    mips.identity.use = bitmap_use::reflection;
    // Kinds 1 to 4 become format values 5 to 8, so this depends on the numbering of bitmap_format.
    mips.identity.format = static_cast<std::uint8_t>(kind + 4);
    mips.identity.transfer = kind == 4 ? 2 : 0;
    if (storedKeys) {
      std::memcpy(mips.identity.key.data(), bytes + entryTable + 32 * count + 32 * i, 32);
    } else {
      // The hashed record is 40 bytes in a fixed layout, and any change to it changes the derived
      // keys. Index and count are written byte by byte to be the same on every host; the index
      // keeps otherwise equal entries apart.
      std::uint8_t record[40];
      std::memcpy(record, "rfb1", 4);
      const std::uint32_t index = static_cast<std::uint32_t>(i), n = static_cast<std::uint32_t>(count);
      for (int b = 0; b < 4; ++b) record[4 + b] = static_cast<std::uint8_t>(index >> (8 * b));
      std::memcpy(record + 8, e, 12);         // kind, width, height
      std::memcpy(record + 20, e + 16, 16);   // payload offset and size
      for (int b = 0; b < 4; ++b) record[36 + b] = static_cast<std::uint8_t>(n >> (8 * b));
      mips.identity.key = sha256(record, sizeof record);
    }
    mips.width = width;
    mips.height = height;
    mips.mipCount = mipCount;
    // Level offsets count from the start of the block, not of the payload, to match data below.
    std::uint64_t at = offset;
    for (std::uint32_t k = 0; k < mipCount; ++k) {
      mips.levelOffsets.push_back(at);
      mips.levelSizes.push_back(mipLevelBytes(mips.identity.format, width, height, k));
      at += mips.levelSizes.back();
    }
    // An exact match also proves that the last level lies inside the block, which the reads for
    // the mean colour depend on.
    if (at - offset != payload) return rfb1_bitmaps_local::fail(failure, "bitmap payload size");
    const std::uint8_t* last = bytes + mips.levelOffsets.back();
    switch (kind) {
      case 1: mips.meanColour = {last[0] / 255.0f, 0.0f, 0.0f, 1.0f}; break;
      case 2: mips.meanColour = {static_cast<float>(last[0] | last[1] << 8) / 65535.0f, 0.0f, 0.0f, 1.0f}; break;
      case 3: mips.meanColour = {last[0] / 255.0f, last[1] / 255.0f, last[2] / 255.0f, last[3] / 255.0f}; break;
      default: mips.meanColour = {rfb1_bitmaps_local::srgbDecoded(last[0]), rfb1_bitmaps_local::srgbDecoded(last[1]), rfb1_bitmaps_local::srgbDecoded(last[2]), last[3] / 255.0f};
    }
    mips.data = bytes;
    mips.mappedSize = size;
    made.push_back(std::move(mips));
  }
  sets = std::move(made);
  return true;
}

}  // namespace texsvc
