/*
 * Compresses RGBA8 texels into BC1 blocks, singly or as a whole mip chain, and decodes single
 * texels again. The encoder picks indices against the same palette() that the decoder uses for
 * blocks whose first end point is larger, so a change there moves both together. Encoded blocks
 * either have the larger end point first or have equal end points with all indices 0, so none of
 * them uses the transparent index. Alpha is ignored on the way in.
 */
#include "support/bc1_blocks.h"

#include <algorithm>
#include <array>
#include <utility>

#include "support/byte_writer.h"

namespace testsupport {

namespace {

int channel(std::uint32_t texel, int c) { return static_cast<int>((texel >> (8 * c)) & 0xFFu); }

// Adding half the divisor rounds to the nearest step: 128 becomes (128 * 31 + 127) / 255 = 16, and
// 255 becomes 31.
std::uint16_t to565(std::uint32_t texel) {
  const auto r = static_cast<std::uint16_t>((channel(texel, 0) * 31 + 127) / 255);
  const auto g = static_cast<std::uint16_t>((channel(texel, 1) * 63 + 127) / 255);
  const auto b = static_cast<std::uint16_t>((channel(texel, 2) * 31 + 127) / 255);
  return static_cast<std::uint16_t>(r << 11 | g << 5 | b);
}

std::array<int, 3> from565(std::uint16_t c) {
  const int r = (c >> 11) & 31, g = (c >> 5) & 63, b = c & 31;
  return {(r * 255 + 15) / 31, (g * 255 + 31) / 63, (b * 255 + 15) / 31};
}

// The four colours of a block whose first end point is above the second.
std::array<std::array<int, 3>, 4> palette(std::uint16_t c0, std::uint16_t c1) {
  // The order is fixed by the format: indices 0 and 1 are the end points, 2 lies nearer the first
  // and 3 nearer the second. For 255 and 0 they are 170 and 85.
  const std::array<int, 3> a = from565(c0), b = from565(c1);
  std::array<std::array<int, 3>, 4> p{a, b, {}, {}};
  for (int k = 0; k < 3; ++k) {
    p[2][static_cast<std::size_t>(k)] = (2 * a[static_cast<std::size_t>(k)] + b[static_cast<std::size_t>(k)]) / 3;
    p[3][static_cast<std::size_t>(k)] = (a[static_cast<std::size_t>(k)] + 2 * b[static_cast<std::size_t>(k)]) / 3;
  }
  return p;
}

int distance2(std::uint32_t texel, const std::array<int, 3>& colour) {
  int d = 0;
  for (int k = 0; k < 3; ++k) {
    const int e = channel(texel, k) - colour[static_cast<std::size_t>(k)];
    d += e * e;
  }
  return d;
}

}  // namespace

std::string encodeBc1Block(const std::uint32_t (&texels)[16]) {
  // End points: the darkest and the brightest texel (by the sum of the channels).
  int lo = 0, hi = 0;
  auto weight = [&](int i) { return channel(texels[i], 0) + channel(texels[i], 1) + channel(texels[i], 2); };
  for (int i = 1; i < 16; ++i) {
    // Strict comparisons keep the first of equal texels, so a flat block leaves both at texel 0.
    if (weight(i) < weight(lo)) lo = i;
    if (weight(i) > weight(hi)) hi = i;
  }
  std::uint16_t c0 = to565(texels[hi]), c1 = to565(texels[lo]);
  // The larger value must come first to select the four-colour mode. Brightness does not ensure
  // that: cyan outweighs red but packs to 0x07FF against 0xF800, so the two are swapped.
  if (c0 < c1) std::swap(c0, c1);
  std::uint32_t indices = 0;
  // Equal end points select the three-colour mode, where index 3 is transparent; leaving all
  // indices 0 gives the end point's colour.
  if (c0 != c1) {
    const auto colours = palette(c0, c1);
    for (int i = 0; i < 16; ++i) {
      std::uint32_t best = 0;
      for (std::uint32_t k = 1; k < 4; ++k) {
        if (distance2(texels[i], colours[k]) < distance2(texels[i], colours[best])) best = k;
      }
      indices |= best << (2 * i);
    }
  }
  ByteWriter w;
  w.u16(c0).u16(c1).u32(indices);
  return w.str();
}

// Needs size * size texels in rgba. Size 8 gives 4 + 1 + 1 + 1 blocks, 56 bytes.
std::string encodeBc1MipChain(const std::vector<std::uint32_t>& rgba, std::uint32_t size) {
  std::string out;
  std::vector<std::uint32_t> level = rgba;
  for (std::uint32_t side = size;; side /= 2) {
    const std::uint32_t blocks = (side + 3) / 4;
    for (std::uint32_t by = 0; by < blocks; ++by) {
      for (std::uint32_t bx = 0; bx < blocks; ++bx) {
        std::uint32_t texels[16];
        for (std::uint32_t i = 0; i < 16; ++i) {
          // Levels below 4 x 4 repeat their texels over the block.
          const std::uint32_t x = std::min(bx * 4 + i % 4, side - 1), y = std::min(by * 4 + i / 4, side - 1);
          texels[i] = level[std::size_t{y} * side + x];
        }
        out += encodeBc1Block(texels);
      }
    }
    // Stops before halving, since a side of 0 would follow.
    if (side == 1) break;
    const std::uint32_t half = side / 2;
    std::vector<std::uint32_t> next(std::size_t{half} * half);
    for (std::uint32_t y = 0; y < half; ++y) {
      for (std::uint32_t x = 0; x < half; ++x) {
        std::uint32_t texel = 0;
        for (int c = 0; c < 4; ++c) {
          int sum = 0;
          for (std::uint32_t k = 0; k < 4; ++k) {
            sum += channel(level[std::size_t{2 * y + k / 2} * side + 2 * x + k % 2], c);
          }
          // Adding 2 rounds the mean of the four texels; the largest sum, 1020, still gives 255.
          texel |= static_cast<std::uint32_t>((sum + 2) / 4) << (8 * c);
        }
        next[std::size_t{y} * half + x] = texel;
      }
    }
    level = std::move(next);
  }
  return out;
}

std::uint32_t decodeBc1Texel(const std::string& block, std::uint32_t x, std::uint32_t y) {
  // Goes through unsigned char because a signed char of 128 or more would spread its sign over the
  // higher bytes.
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(block[i])); };
  const auto c0 = static_cast<std::uint16_t>(byte(0) | byte(1) << 8);
  const auto c1 = static_cast<std::uint16_t>(byte(2) | byte(3) << 8);
  const std::uint32_t indices = byte(4) | byte(5) << 8 | byte(6) << 16 | byte(7) << 24;
  const std::uint32_t index = (indices >> (2 * (y * 4 + x))) & 3u;
  std::array<int, 3> colour;
  // The order of the end points is the mode switch; equal ones count as the three-colour mode,
  // with index 2 halfway between them.
  if (c0 > c1) {
    colour = palette(c0, c1)[index];
  } else {
    const std::array<int, 3> a = from565(c0), b = from565(c1);
    if (index == 3) return 0;  // transparent black
    colour = index == 0 ? a : index == 1 ? b : std::array<int, 3>{(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2};
  }
  return static_cast<std::uint32_t>(colour[0]) | static_cast<std::uint32_t>(colour[1]) << 8 |
         static_cast<std::uint32_t>(colour[2]) << 16 | 0xFF000000u;
}

}  // namespace testsupport
