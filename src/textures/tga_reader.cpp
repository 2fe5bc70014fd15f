// The TGA reader of the texture service's source images (true colour and grey, plain or run-length).

#include <algorithm>
#include <cstddef>

#include "textures/source_image.h"

namespace texsvc {

// Checks the 18-byte header, gathers the pixels in file order (a view into the file for plain
// types, an expanded copy for run-length ones), then writes them as 8-bit RGBA with the top row
// first. The image is written only after the last length check, so a false return leaves it
// untouched and sets just the reason.
bool decodeTga(std::string_view bytes, SourceImage& image, std::string& reason) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  if (bytes.size() < 18) {
    reason = "tga: short";
    return false;
  }
  const std::uint8_t type = byte(2);
  const bool colour = type == 2 || type == 10;
  const bool grey = type == 3 || type == 11;
  if (byte(1) != 0 || (!colour && !grey)) {
    reason = "tga: unsupported type";
    return false;
  }
  // Sizes are little-endian: bytes 0x00 0x04 give 1024.
  const std::uint32_t width = byte(12) | static_cast<std::uint32_t>(byte(13)) << 8;
  const std::uint32_t height = byte(14) | static_cast<std::uint32_t>(byte(15)) << 8;
  const std::uint8_t depth = byte(16);
  if (width == 0 || height == 0 || (grey && depth != 8) || (colour && depth != 24 && depth != 32)) {
    reason = "tga: unsupported depth";
    return false;
  }
  const std::size_t pixelBytes = depth / 8;
  const std::size_t count = static_cast<std::size_t>(width) * height;
  // Byte 0 is the length of the id field after the header, so a length of 10 puts the pixels at
  // offset 28. No colour map has to be skipped, as byte 1 must be 0.
  std::size_t at = 18 + static_cast<std::size_t>(byte(0));

  // The stored pixels in file order, before orientation.
  auto truncated = [&] {
    reason = "tga: truncated";
    return false;
  };
  // Needed before the subtractions below: bytes.size() - at would wrap around if the id field ran
  // past the end.
  if (at > bytes.size()) return truncated();
  std::string_view stored;
  std::string expanded;
  if (type == 2 || type == 3) {
    if ((bytes.size() - at) / pixelBytes < count) return truncated();
    stored = bytes.substr(at, count * pixelBytes);
  } else {
    // A packet of 1 + pixelBytes file bytes gives at most 128 pixels: the file bounds the memory.
    expanded.reserve(std::min(count * pixelBytes, (bytes.size() - at) * 128));
    std::size_t filled = 0;
    while (filled < count) {
      if (at >= bytes.size()) return truncated();
      const std::uint8_t header = byte(at++);
      // The low 7 bits hold the pixel count less one: 0x83 repeats one pixel 4 times, 0x03 is
      // followed by 4 separate pixels. A packet that would overshoot the image is cut to the
      // pixels still missing.
      const std::size_t run = std::min<std::size_t>((header & 0x7Fu) + 1u, count - filled);
      if (header & 0x80u) {
        if (bytes.size() - at < pixelBytes) return truncated();
        for (std::size_t i = 0; i < run; ++i) expanded.append(bytes.substr(at, pixelBytes));
        at += pixelBytes;
      } else {
        if ((bytes.size() - at) / pixelBytes < run) return truncated();
        expanded.append(bytes.substr(at, run * pixelBytes));
        at += run * pixelBytes;
      }
      filled += run;
    }
    stored = expanded;
  }

  const std::uint8_t descriptor = byte(17);
  const bool topFirst = (descriptor & 0x20u) != 0;
  const bool rightToLeft = (descriptor & 0x10u) != 0;
  image.width = width;
  image.height = height;
  image.isFloat = false;
  image.pixelsFloat.clear();
  image.pixels8.assign(count * 4, 0);
  for (std::uint32_t row = 0; row < height; ++row) {
    // Without bit 0x20 the file starts at the bottom row: with height 4, file row 0 goes to y 3.
    const std::uint32_t y = topFirst ? row : height - 1 - row;
    for (std::uint32_t column = 0; column < width; ++column) {
      const std::uint32_t x = rightToLeft ? width - 1 - column : column;
      const auto* in = reinterpret_cast<const std::uint8_t*>(stored.data()) +
                       (static_cast<std::size_t>(row) * width + column) * pixelBytes;
      std::uint8_t* out = image.pixels8.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      if (grey) {
        out[0] = out[1] = out[2] = in[0];
        out[3] = 255;
      } else {
        // The file stores blue, green, red, so the outer two swap places; 24-bit pixels become
        // opaque.
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = pixelBytes == 4 ? in[3] : 255;
      }
    }
  }
  return true;
}

}  // namespace texsvc
