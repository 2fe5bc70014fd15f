#pragma once

// Colour look-up tables in the Cube LUT text format: the reader with its error texts and the packed
// block the composite kernel reads from the post data.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

struct CubeLut {
  std::int32_t size = 0;       // 0 until a size line is read
  std::int32_t dimension = 3;  // 1 after a LUT_1D_SIZE line
  std::array<float, 3> domainMinimum{0.0f, 0.0f, 0.0f};
  std::array<float, 3> domainMaximum{1.0f, 1.0f, 1.0f};
  std::vector<float> entries;  // red, green, blue per entry, in file order
};

// The largest LUT file read.
inline constexpr std::uint64_t kMaxCubeLutFileBytes = 268'435'456;

// Reads the file; throws "Cannot open LUT <path>", "LUT file is too large" or a parse error.
CubeLut readCubeLut(const std::filesystem::path& path);

// Parses the text of a cube file. Throws "LUT has more than one size line", "LUT_1D_SIZE must be
// 2..65536", "LUT_3D_SIZE must be 2..128", "Invalid <keyword>", "LUT data before LUT_3D_SIZE", "LUT
// contains a non-finite value", "LUT has no LUT_3D_SIZE / LUT_1D_SIZE", "LUT entry count does not
// match its size" or "LUT domain is empty".
CubeLut parseCubeLut(std::string_view text);

// The LUT block in floats, four per 16-byte element: (size, dimension, 0, 0), (domain minimum, 0),
// (domain maximum, 0), then (red, green, blue, 0) per entry.
std::vector<float> packCubeLut(const CubeLut& lut);
