/*
 * Decodes BC blocks into RGBA8 texels with red in the low byte, and measures how far two images
 * differ. decodeBcLevel walks the blocks of a level and hands each to decodeBcBlock, which
 * combines a colour decoder and a single-channel decoder according to the format number. Both
 * build a small palette from two end points, whose order selects the mode, and then look up each
 * texel's index.
 */
#include "support/bc_decode.h"

#include <array>
#include <cmath>

namespace testsupport {
namespace {

// Repeats the top bits in the low ones, so the full range is reached: 31 becomes 248 | 7 = 255 and
// 16 becomes 132.
std::array<int, 3> expand565(std::uint16_t c) {
  const int r = c >> 11, g = (c >> 5) & 63, b = c & 31;
  return {(r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2)};
}

std::uint32_t pack(int r, int g, int b, int a) {
  return static_cast<std::uint32_t>(r) | static_cast<std::uint32_t>(g) << 8 | static_cast<std::uint32_t>(b) << 16 |
         static_cast<std::uint32_t>(a) << 24;
}

void decodeColours(const std::uint8_t* block, std::uint32_t (&texels)[16]) {
  const auto c0 = static_cast<std::uint16_t>(block[0] | block[1] << 8);
  const auto c1 = static_cast<std::uint16_t>(block[2] | block[3] << 8);
  // The last byte is made unsigned before the shift, as 128 or more would not fit a signed int.
  const std::uint32_t indices = block[4] | block[5] << 8 | block[6] << 16 | static_cast<std::uint32_t>(block[7]) << 24;
  const auto a = expand565(c0), b = expand565(c1);
  std::array<std::uint32_t, 4> palette{};
  palette[0] = pack(a[0], a[1], a[2], 255);
  palette[1] = pack(b[0], b[1], b[2], 255);
  if (c0 > c1) {
    // Adding 1 rounds to the nearest value: channels 1 and 0 give 1 here, where plain division
    // would give 0.
    palette[2] = pack((2 * a[0] + b[0] + 1) / 3, (2 * a[1] + b[1] + 1) / 3, (2 * a[2] + b[2] + 1) / 3, 255);
    palette[3] = pack((a[0] + 2 * b[0] + 1) / 3, (a[1] + 2 * b[1] + 1) / 3, (a[2] + 2 * b[2] + 1) / 3, 255);
  } else {
    palette[2] = pack((a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2, 255);
    palette[3] = 0;
  }
  for (int t = 0; t < 16; ++t) texels[t] = palette[(indices >> (2 * t)) & 3u];
}

}  // namespace

void decodeBc4Values(const std::uint8_t* block, std::uint8_t (&values)[16]) {
  const int e0 = block[0], e1 = block[1];
  std::array<int, 8> palette{e0, e1};
  if (e0 > e1) {
    // Six steps between the end points: 255 and 0 give 219 for entry 2 and 36 for entry 7. In the
    // other mode four steps leave room for exact 0 and 255.
    for (int i = 1; i <= 6; ++i) palette[static_cast<std::size_t>(i + 1)] = ((7 - i) * e0 + i * e1 + 3) / 7;
  } else {
    for (int i = 1; i <= 4; ++i) palette[static_cast<std::size_t>(i + 1)] = ((5 - i) * e0 + i * e1 + 2) / 5;
    palette[6] = 0;
    palette[7] = 255;
  }
  // Indices are 3 bits wide and can cross bytes (texel 5 uses bits 15 to 17), so the six bytes are
  // joined first.
  std::uint64_t bits = 0;
  for (int i = 0; i < 6; ++i) bits |= static_cast<std::uint64_t>(block[2 + i]) << (8 * i);
  for (int t = 0; t < 16; ++t) values[t] = static_cast<std::uint8_t>(palette[(bits >> (3 * t)) & 7u]);
}

void decodeBcBlock(std::uint8_t format, const std::uint8_t* block, std::uint32_t (&texels)[16]) {
  std::uint8_t first[16], second[16];
  switch (format) {
    case 1: decodeColours(block, texels); break;
    case 2:
      decodeBc4Values(block, first);
      decodeColours(block + 8, texels);
      for (int t = 0; t < 16; ++t) texels[t] = (texels[t] & 0x00FFFFFFu) | static_cast<std::uint32_t>(first[t]) << 24;
      break;
    case 3:
      decodeBc4Values(block, first);
      decodeBc4Values(block + 8, second);
      for (int t = 0; t < 16; ++t) texels[t] = pack(first[t], second[t], 0, 255);
      break;
    // Takes any other number as a single channel in red, but decodeBcLevel steps by 8 bytes just
    // for 1 and 4.
    default:
      decodeBc4Values(block, first);
      for (int t = 0; t < 16; ++t) texels[t] = pack(first[t], 0, 0, 255);
      break;
  }
}

std::vector<std::uint32_t> decodeBcLevel(std::uint8_t format, const std::uint8_t* blocks, std::uint32_t width,
                                         std::uint32_t height) {
  const std::uint32_t across = (width + 3) / 4, rows = (height + 3) / 4;
  const std::size_t blockBytes = (format == 1 || format == 4) ? 8 : 16;
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
  for (std::uint32_t by = 0; by < rows; ++by) {
    for (std::uint32_t bx = 0; bx < across; ++bx) {
      std::uint32_t texels[16];
      decodeBcBlock(format, blocks + blockBytes * (by * across + bx), texels);
      for (std::uint32_t t = 0; t < 16; ++t) {
        const std::uint32_t x = 4 * bx + t % 4, y = 4 * by + t / 4;
        // Blocks at the edge can reach past the image: 5 x 5 pixels take 2 x 2 blocks, and the
        // texels outside are dropped.
        if (x < width && y < height) pixels[static_cast<std::size_t>(y) * width + x] = texels[t];
      }
    }
  }
  return pixels;
}

// Needs b at least as long as a. Channels count up from red, so 3 leaves alpha out.
double levelPsnr(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, std::uint32_t channels) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::uint32_t c = 0; c < channels; ++c) {
      // Converts before subtracting, since an unsigned difference would wrap below zero.
      const double d = double((a[i] >> (8 * c)) & 255) - double((b[i] >> (8 * c)) & 255);
      sum += d * d;
    }
  const double mse = sum / (double(a.size()) * channels);
  // Equal images get a fixed 99 in place of a division by zero; an error of 1 in every channel
  // gives about 48.1.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace testsupport
