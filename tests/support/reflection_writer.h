#pragma once

// Writes reflection-bitmaps.bin (RFB1: header, bitmap payloads, layer table, records, bitmap
// entries) and reflection-maps.bin (RFM1 / RFM2: header, assignments, RGBA half-float maps).

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct RfbBitmap {
  std::uint32_t format = 4;
  std::uint32_t width = 4;
  std::uint32_t height = 4;
  std::optional<std::uint32_t> mipsOverride;
  std::optional<std::uint64_t> sizeOverride;
};

struct RfbSpec {
  std::uint32_t layerCount = 1;  // N + 1
  std::uint32_t checksum = 0;
  std::vector<std::uint32_t> layerTable;  // N + 1 values
  std::vector<std::array<std::uint32_t, 12>> records;
  std::vector<RfbBitmap> bitmaps;
  std::uint32_t floor = 0;
  std::uint32_t flags = 0;
  std::size_t extraBytes = 0;
};

// A record naming a bitmap, with finite values.
std::array<std::uint32_t, 12> rfbRecord(std::uint32_t bitmap);
// Bytes of a bitmap's full mip chain.
std::uint64_t rfbPayloadBytes(const RfbBitmap& b);
// The payload byte at an offset within bitmap i.
std::uint8_t rfbPayloadByte(std::size_t bitmap, std::uint64_t offset);
std::string buildReflectionBitmaps(const RfbSpec& spec);

struct RfmSpec {
  std::string magic = "RFM1";
  std::uint32_t layerCount = 1;  // N + 1
  std::uint32_t checksum = 0;
  std::uint32_t size = 1;
  std::uint32_t maps = 1;
  std::vector<std::array<std::uint32_t, 2>> assignments;  // r, d per layer
  std::function<std::uint16_t(std::uint32_t map, std::uint64_t half)> value;  // default 0x3800 (0.5)
  std::size_t extraBytes = 0;
};
std::string buildReflectionMaps(const RfmSpec& spec);

}  // namespace testsupport
