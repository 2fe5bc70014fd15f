#pragma once

// A small BC1 block compressor for fixture textures: each 4 x 4 block takes the two texels farthest
// apart along the block's brightest-minus-darkest axis as its end points (RGB 5:6:5) and every texel
// the nearest of the four palette colours. Good enough for smooth and striped test images; not a
// quality encoder.

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// One 8-byte BC1 block of 16 RGBA8 texels (row after row; red in the low byte).
std::string encodeBc1Block(const std::uint32_t (&texels)[16]);

// The full mip chain of a square RGBA8 image (side a power of two, at least 4), every level the box
// filter of the one above, as BC1 blocks: level after level, block rows in order.
std::string encodeBc1MipChain(const std::vector<std::uint32_t>& rgba, std::uint32_t size);

// The RGBA8 colour of one texel of a BC1 block, as a sampler decodes it.
std::uint32_t decodeBc1Texel(const std::string& block, std::uint32_t x, std::uint32_t y);

}  // namespace testsupport
