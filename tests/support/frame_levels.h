#pragma once

// What the program-run tests read from captured frames.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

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

// The frames a run kept in the folder ("frame-NNNNNN.png"), in the order they were drawn; a file that a
// stopped run was still writing (a temporary name) is left out.
inline std::vector<std::filesystem::path> capturedFrames(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> frames;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("frame-") && entry.path().extension() == ".png") frames.push_back(entry.path());
  }
  std::sort(frames.begin(), frames.end());
  return frames;
}

}  // namespace testsupport
