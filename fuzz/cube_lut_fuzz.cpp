// Colour LUTs in the Cube text format: parsing and packing. A refusal is a std::runtime_error; an
// accepted LUT has exactly the entries its size asks for, finite, and a domain that is not empty.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "fuzz_support.h"
#include "renderer/cube_lut.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const CubeLut lut = parseCubeLut(fuzzsupport::asText(data, size));
    const std::uint64_t n = static_cast<std::uint64_t>(lut.size);
    const std::uint64_t entries = lut.dimension == 1 ? n : n * n * n;
    if (lut.entries.size() != 3 * entries) std::abort();
    for (float v : lut.entries) {
      if (!std::isfinite(v)) std::abort();
    }
    for (int c = 0; c < 3; ++c) {
      if (!(lut.domainMaximum[c] > lut.domainMinimum[c])) std::abort();
    }
    if (packCubeLut(lut).size() != 4 * (3 + entries)) std::abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
