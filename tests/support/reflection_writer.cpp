/*
 * Builds two binary files in memory as byte strings, filling them with predictable content so that
 * a reader's output can be checked byte by byte. For the first, payloads are gathered before the
 * header is written, because the header holds the offset of the tables behind them. Overrides and
 * extra bytes change what the file claims or its length, never the payloads themselves.
 */
#include "support/reflection_writer.h"

#include "support/byte_writer.h"

namespace testsupport {

std::array<std::uint32_t, 12> rfbRecord(std::uint32_t bitmap) {
  return {bitmap, 1, 0, 0, 0x3F800000, 0x3F000000, 0, 0, 0x40000000, 0, 0x3E800000, 0};
}

namespace {
std::uint32_t texelBytes(std::uint32_t format) { return format == 1 ? 1 : format == 2 ? 2 : 4; }
// Halves the longer side down to 1: 4x2 gives 4, 2, 1, so 3 levels. A zero size still counts one.
std::uint32_t fullMips(std::uint32_t w, std::uint32_t h) {
  std::uint32_t side = w > h ? w : h, mips = 1;
  while (side > 1) {
    side >>= 1;
    ++mips;
  }
  return mips;
}
}  // namespace

// Each side is clamped to 1 as it shrinks: 4x2 in format 4 takes 32 + 8 + 4 = 44 bytes.
std::uint64_t rfbPayloadBytes(const RfbBitmap& b) {
  std::uint64_t total = 0;
  for (std::uint32_t m = 0; m < fullMips(b.width, b.height); ++m) {
    const std::uint64_t w = (b.width >> m) ? (b.width >> m) : 1, h = (b.height >> m) ? (b.height >> m) : 1;
    total += w * h * texelBytes(b.format);
  }
  return total;
}

std::uint8_t rfbPayloadByte(std::size_t bitmap, std::uint64_t offset) {
  return static_cast<std::uint8_t>((offset * 31 + bitmap * 7) & 0xFF);
}

std::string buildReflectionBitmaps(const RfbSpec& spec) {
  ByteWriter payloads;
  std::vector<std::uint64_t> offsets;
  for (std::size_t i = 0; i < spec.bitmaps.size(); ++i) {
    // Offsets count from the start of the file, so they include the 64-byte header.
    offsets.push_back(64 + payloads.size());
    const std::uint64_t bytes = rfbPayloadBytes(spec.bitmaps[i]);
    for (std::uint64_t k = 0; k < bytes; ++k) payloads.u8(rfbPayloadByte(i, k));
  }
  const std::uint64_t tableOffset = 64 + payloads.size();
  ByteWriter w;
  w.bytes("RFB1").u32(1).u32(spec.layerCount).u32(static_cast<std::uint32_t>(spec.bitmaps.size()))
      .u32(static_cast<std::uint32_t>(spec.records.size())).u32(spec.checksum).u64(tableOffset)
      .u32(spec.floor).u32(spec.flags).zeros(24);
  w.bytes(payloads.str());
  for (auto v : spec.layerTable) w.u32(v);
  for (const auto& r : spec.records)
    for (auto v : r) w.u32(v);
  for (std::size_t i = 0; i < spec.bitmaps.size(); ++i) {
    const RfbBitmap& b = spec.bitmaps[i];
    // An override alters only this entry; the payload keeps its computed length.
    w.u32(b.format).u32(b.width).u32(b.height).u32(b.mipsOverride.value_or(fullMips(b.width, b.height)))
        .u64(offsets[i]).u64(b.sizeOverride.value_or(rfbPayloadBytes(b)));
  }
  // With flag bit 0 the content keys follow all the entries, in entry order: bitmap i's key is 32 bytes
  // of the value i + 1.
  if (spec.flags & 1u)
    for (std::size_t i = 0; i < spec.bitmaps.size(); ++i)
      for (int k = 0; k < 32; ++k) w.u8(static_cast<std::uint8_t>(i + 1));
  w.zeros(spec.extraBytes);
  return w.str();
}

std::string buildReflectionMaps(const RfmSpec& spec) {
  ByteWriter w;
  w.bytes(spec.magic.substr(0, 4)).u32(spec.layerCount).u32(spec.maps).u32(spec.size).u32(spec.checksum).u32(16).zeros(8);
  for (std::uint32_t layer = 0; layer < spec.layerCount; ++layer) {
    // Layers without an assignment get zeros, so the table always has layerCount rows of 16 bytes.
    const auto a = layer < spec.assignments.size() ? spec.assignments[layer] : std::array<std::uint32_t, 2>{0, 0};
    w.u32(a[0]).u32(a[1]).u32(0).u32(0);
  }
  // Widened before multiplying, so a large size cannot wrap at 32 bits.
  const std::uint64_t halfs = std::uint64_t{spec.size} * spec.size * 4;
  for (std::uint32_t m = 0; m < spec.maps; ++m)
    for (std::uint64_t i = 0; i < halfs; ++i) w.u16(spec.value ? spec.value(m, i) : std::uint16_t{0x3800});
  w.zeros(spec.extraBytes);
  return w.str();
}

}  // namespace testsupport
