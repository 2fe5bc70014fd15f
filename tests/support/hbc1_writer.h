#pragma once

// Texture cache files ("HBC1") written field by field, for the cache tests and the fuzz seeds: by
// default a valid file with its levels laid out as the cache writes them (each level 16-byte aligned,
// zero padding) and filled with a counting pattern; every field can be set to anything.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct Hbc1Level {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

struct Hbc1Spec {
  std::string magic = "HBC1";
  std::uint32_t version = 1;
  std::uint32_t dxgiFormat = 61;  // R8_UNORM
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint32_t mipCount = 1;
  std::uint32_t use = 3;  // grey
  std::uint32_t transfer = 0;
  float gamma = 1.0f;
  std::uint32_t channel = 0;
  std::uint32_t maxEdge = 0;
  std::uint32_t flags = 0;
  std::array<std::uint8_t, 32> key{};
  std::array<float, 4> meanColour{0.5f, 0.0f, 0.0f, 1.0f};
  std::string encoderId = "texsvc1-bc_codec-cpu-3";
  // The levels' sizes in bytes (the table's sizes); empty: the right sizes for the format and size.
  std::vector<std::uint64_t> levelSizes;
  // Table offsets; empty: laid out from 128 + 16 x levels, each rounded up to 16.
  std::vector<std::uint64_t> levelOffsets;
  // Bytes per block (block formats) or pixel, for the default level sizes.
  std::uint32_t unitBytes = 1;
  bool blockCompressed = false;
};

// The file's bytes; the file ends at the end of the last level rounded up to 16 (at least 128 and the
// table).
std::string hbc1File(const Hbc1Spec& spec);

}  // namespace testsupport
