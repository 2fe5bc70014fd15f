// Writes the kernel file of every built-in kernel into the folder given as the only argument.

#include <iostream>

#include "kernels/kernel_registry.h"
#include "kernels/tools/replace_file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: write_kernel_files FOLDER\n";
    return 2;
  }
  const std::string folder = argv[1];
  for (const kernels::KernelFile& file : kernels::builtInKernelFiles()) {
    if (!replaceFile(folder + "/" + file.fileName, file.text)) return 1;
  }
  return 0;
}
