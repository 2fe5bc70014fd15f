#pragma once

// Small image files whose headers declare huge images: a decoder must refuse them as truncated
// before it takes pixel memory (tests check that in a child whose address space is limited).

#include <cstdint>
#include <string>

namespace testsupport {

// A JPEG of a few hundred bytes whose frame header declares 16384 x 16384 pixels (a 16 x 16 picture
// with its size changed).
std::string tinyHugeJpeg();

// A TIFF of a few hundred bytes: 16384 x 16384 RGB pixels in one Deflate strip of 11 bytes.
std::string tinyHugeTiff();

// Virtual memory of this process now, from /proc/self/status (VmSize, in bytes; 0 when unknown).
std::uint64_t virtualMemoryBytes();

}  // namespace testsupport
