/*
 * Builds a cache file in memory from a spec. Level sizes are settled first, offsets follow from
 * them, and both fix the buffer's length before a single byte is written. Fields then go to fixed
 * positions in the first 128 bytes, followed by a table of 16 bytes per level and the level data.
 */
#include "support/hbc1_writer.h"

#include <algorithm>
#include <cstring>

namespace testsupport {
namespace {

void put32(std::string& b, std::size_t at, std::uint32_t v) {
  // Lowest byte first whatever the host's byte order: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}
void put64(std::string& b, std::size_t at, std::uint64_t v) {
  put32(b, at, static_cast<std::uint32_t>(v));
  put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}
void putFloat(std::string& b, std::size_t at, float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  put32(b, at, bits);
}

}  // namespace

std::string hbc1File(const Hbc1Spec& spec) {
  std::vector<std::uint64_t> sizes = spec.levelSizes;
  if (sizes.empty()) {
    for (std::uint32_t i = 0; i < spec.mipCount; ++i) {
      const std::uint64_t w = std::max<std::uint32_t>(1, spec.width >> i), h = std::max<std::uint32_t>(1, spec.height >> i);
      // Partial blocks count as whole ones: 5 x 5 pixels at 8 bytes per block give 2 x 2 blocks,
      // 32 bytes.
      sizes.push_back(spec.blockCompressed ? ((w + 3) / 4) * ((h + 3) / 4) * spec.unitBytes : w * h * spec.unitBytes);
    }
  }
  std::vector<std::uint64_t> offsets = spec.levelOffsets;
  std::uint64_t end = 128 + 16 * sizes.size();
  if (offsets.empty()) {
    std::uint64_t next = end;
    for (const std::uint64_t size : sizes) {
      offsets.push_back(next);
      // With sizes 10 and 3 the table ends at 160, so the levels start at 160 and 176 and the file
      // ends at 192.
      next = (next + size + 15) / 16 * 16;
    }
    end = next;
  } else {
    for (std::size_t k = 0; k < offsets.size() && k < sizes.size(); ++k) end = std::max(end, (offsets[k] + sizes[k] + 15) / 16 * 16);
  }
  std::string b(end, '\0');
  std::memcpy(b.data(), spec.magic.data(), std::min<std::size_t>(4, spec.magic.size()));
  put32(b, 4, spec.version);
  put32(b, 8, spec.dxgiFormat);
  put32(b, 12, spec.width);
  put32(b, 16, spec.height);
  put32(b, 20, spec.mipCount);
  put32(b, 24, spec.use);
  put32(b, 28, spec.transfer);
  putFloat(b, 32, spec.gamma);
  put32(b, 36, spec.channel);
  put32(b, 40, spec.maxEdge);
  put32(b, 44, spec.flags);
  std::copy(spec.key.begin(), spec.key.end(), b.begin() + 48);
  for (std::size_t c = 0; c < 4; ++c) putFloat(b, 80 + 4 * c, spec.meanColour[c]);
  std::memcpy(b.data() + 96, spec.encoderId.data(), std::min<std::size_t>(32, spec.encoderId.size()));
  for (std::size_t k = 0; k < sizes.size() && k < offsets.size(); ++k) {
    put64(b, 128 + 16 * k, offsets[k]);
    put64(b, 128 + 16 * k + 8, sizes[k]);
    for (std::uint64_t i = 0; i < sizes[k] && offsets[k] + i < b.size(); ++i)
      b[offsets[k] + i] = static_cast<char>((k * 37 + i) & 0xFF);
  }
  return b;
}

}  // namespace testsupport
