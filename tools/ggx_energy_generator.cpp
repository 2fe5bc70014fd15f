// Writes the GGX energy table file of the kernel folder: usage "ggx-energy-generator <output file>".
// The table's meaning is kernels/ggx_energy_table.h; the file is the header (magic "GGE1", size,
// channel count, CRC-32 of the data) and 64 x 64 texels of four half floats.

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

namespace {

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
    const std::vector<std::uint16_t> halfs = ggx_energy_table::tableTexels();
    std::string data(halfs.size() * 2, '\0');
    for (std::size_t i = 0; i < halfs.size(); ++i) {
      data[2 * i] = static_cast<char>(halfs[i] & 0xFF);
      data[2 * i + 1] = static_cast<char>(halfs[i] >> 8);
    }
    std::string file;
    appendWord(file, 0x31454747u);  // "GGE1"
    appendWord(file, ggx_energy_table::kSize);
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
