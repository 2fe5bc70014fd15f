#pragma once

// A reference decoder of Direct3D block-compressed levels (BC1, BC3, BC4, BC5), for checking what an
// encoder wrote: the blocks back to RGBA8 pixels (red in the low byte).

#include <cstdint>
#include <vector>

namespace testsupport {

// The 16 texels of one block (texel t at row t / 4, column t % 4). Format codes: 1 BC1, 2 BC3, 3 BC5
// (red, green; blue 0), 4 BC4 (red only; green and blue 0). Alpha is 255 where the format has none.
void decodeBcBlock(std::uint8_t format, const std::uint8_t* block, std::uint32_t (&texels)[16]);

// A whole level of width x height pixels from its blocks.
std::vector<std::uint32_t> decodeBcLevel(std::uint8_t format, const std::uint8_t* blocks, std::uint32_t width,
                                         std::uint32_t height);

// Peak signal-to-noise ratio in dB of b against a over the first `channels` bytes of each pixel
// (99 for equal images).
double levelPsnr(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, std::uint32_t channels);

// The values of a BC4 block.
void decodeBc4Values(const std::uint8_t* block, std::uint8_t (&values)[16]);

}  // namespace testsupport
