// Writes the GGX energy table file of the kernel folder: usage "ggx-energy-generator <output file>".
// The table's meaning is kernels/ggx_energy_table.h; the file is the header (magic "GGE1", size,
// channel count, CRC-32 of the data) and 64 x 64 texels of four half floats.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "kernels/ggx_energy_table.h"
#include "package/crc32.h"
#include "platform/files.h"
#include "platform/half_float.h"

namespace {

constexpr std::uint32_t kSamples = 4096;
constexpr std::uint16_t kSmallestPositiveHalf = 0x0001;

void appendWord(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ggx-energy-generator <output file>\n";
    return 2;
  }
  try {
    using namespace ggx_energy_table;
    std::vector<std::uint16_t> halfs(static_cast<std::size_t>(kSize) * kSize * 4);
    for (int y = 0; y < kSize; ++y) {
      const double alpha = texelAlpha(y);
      std::vector<double> albedo(kSize);
      double average = 0.0;
      for (int x = 0; x < kSize; ++x) {
        albedo[static_cast<std::size_t>(x)] = std::clamp(directionalAlbedo(texelCosine(x), alpha, kSamples), 0.0, 1.0);
        average += 2.0 * albedo[static_cast<std::size_t>(x)] * texelCosine(x) / kSize;
      }
      std::uint16_t averageHalf = platform::floatToHalf(static_cast<float>(std::clamp(average, 0.0, 1.0)));
      if (averageHalf == 0) averageHalf = kSmallestPositiveHalf;
      for (int x = 0; x < kSize; ++x) {
        std::uint16_t* texel = &halfs[(static_cast<std::size_t>(y) * kSize + static_cast<std::size_t>(x)) * 4];
        texel[0] = platform::floatToHalf(static_cast<float>(1.0 - albedo[static_cast<std::size_t>(x)]));
        texel[1] = averageHalf;
        texel[2] = 0x0000;
        texel[3] = 0x3C00;
      }
    }
    std::string data(halfs.size() * 2, '\0');
    for (std::size_t i = 0; i < halfs.size(); ++i) {
      data[2 * i] = static_cast<char>(halfs[i] & 0xFF);
      data[2 * i + 1] = static_cast<char>(halfs[i] >> 8);
    }
    std::string file;
    appendWord(file, 0x31454747u);  // "GGE1"
    appendWord(file, kSize);
    appendWord(file, 4);
    appendWord(file, k3pkg::crc32Buffer(data.data(), data.size()));
    file += data;
    platform::writeFileAtomically(argv[1], file);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "ggx-energy-generator: " << e.what() << "\n";
    return 1;
  }
}
