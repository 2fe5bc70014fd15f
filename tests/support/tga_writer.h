#pragma once

// TGA files for the texture service's source reader: the 18-byte header, an image id and the pixel
// bytes exactly as given (plain pixels or run-length packets).

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct TgaSpec {
  std::string imageId;
  int imageIdLength = -1;  // the header's id length; -1 for the length of imageId
  std::uint8_t colourMapType = 0;
  std::uint8_t type = 2;  // 2 true colour, 3 grey, 10 and 11 their run-length forms
  std::uint16_t width = 1;
  std::uint16_t height = 1;
  std::uint8_t depth = 24;
  std::uint8_t descriptor = 0;  // bit 5: top row first; bit 4: right to left
  std::vector<std::uint8_t> pixels;
};

std::string tgaFile(const TgaSpec& spec);

}  // namespace testsupport
