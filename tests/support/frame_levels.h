#pragma once

// What the program-run tests read from captured frames.

#include <cstddef>
#include <filesystem>

#include "platform/imaging.h"

namespace testsupport {

// The mean of the colour channels of a captured frame, 0..255.
inline double meanLevel(const std::filesystem::path& png) {
  const platform::DecodedImage image = platform::decodeImageFile(png);
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4, n += 3) {
    sum += image.pixels[i] + image.pixels[i + 1] + image.pixels[i + 2];
  }
  return n ? sum / static_cast<double>(n) : 0.0;
}

}  // namespace testsupport
