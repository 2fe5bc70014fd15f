// Writes the kernel file of every built-in kernel into the folder given as the only argument.

#include <cstdio>
#include <fstream>
#include <iostream>

#include "kernels/kernel_registry.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: write_kernel_files FOLDER\n";
    return 2;
  }
  const std::string folder = argv[1];
  for (const kernels::KernelFile& file : kernels::builtInKernelFiles()) {
    const std::string path = folder + "/" + file.fileName;
    const std::string temporary = path + ".tmp";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << file.text;
      if (!out) {
        std::cerr << "Cannot write " << temporary << "\n";
        return 1;
      }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
      std::cerr << "Cannot rename " << temporary << "\n";
      return 1;
    }
  }
  return 0;
}
