// Writes the C++ source of the GGX energy table that the kernels carry compiled in
// (kernels/ggx_energy_builtin.h): usage "write_ggx_energy_source <output file>". The texels are the
// ones of the table file, decoded from their halves, so both give the kernels the same values.

#include <charconv>
#include <iostream>
#include <string>
#include <vector>

#include "kernels/ggx_energy_table.h"
#include "kernels/tools/replace_file.h"
#include "platform/half_float.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: write_ggx_energy_source <output file>\n";
    return 2;
  }
  const std::vector<std::uint16_t> halfs = ggx_energy_table::tableTexels();
  std::string text =
      "// Written by write_ggx_energy_source from kernels/ggx_energy_table.h; not to be edited.\n\n"
      "#include \"kernels/ggx_energy_builtin.h\"\n\n"
      "namespace kernels::trace {\n\n"
      "const float kBuiltinGgxEnergy[ggx_energy_table::kSize * ggx_energy_table::kSize * 2] = {\n";
  for (std::size_t texel = 0; texel < halfs.size() / 4; ++texel) {
    for (std::size_t channel = 0; channel < 2; ++channel) {
      char number[32];
      const auto result = std::to_chars(number, number + sizeof number, platform::halfToFloat(halfs[4 * texel + channel]),
                                        std::chars_format::scientific);
      text += "    " + std::string(number, result.ptr) + "f,\n";
    }
  }
  text += "};\n\n}  // namespace kernels::trace\n";
  if (!replaceFile(argv[1], text)) return 1;
  return 0;
}
