#pragma once

// Writes the companion files that share the 16-byte header (magic, record count, record size or
// entry count, face checksum): material-optics.bin, material-emission.bin, material-shadows.bin,
// material-reflection.bin, material-bsdf.bin, material-composite.bin and material-texgraph.bin.

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

std::string buildCompanion(const std::string& magic, std::uint32_t count, std::uint32_t size, std::uint32_t checksum,
                           const std::vector<std::uint32_t>& payloadWords, std::size_t extraBytes = 0);

}  // namespace testsupport
