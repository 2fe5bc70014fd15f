#include "gpu/shader_warmup_mode.h"

#include <iostream>

// No kernel pipeline is compiled ahead yet: the mode queues none and is done at once.
int warmShaders() {
  std::cout << "SHADER WARMUP start pipelines=0\n" << std::flush;
  std::cout << "SHADER WARMUP DONE pipelines=0\n" << std::flush;
  return 0;
}
