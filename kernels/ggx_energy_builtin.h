#pragma once

// The build's GGX energy table compiled into the kernels: the texels of "ggx-energy.bin" (the same
// generator, kernels/ggx_energy_table.h), channels R and G as floats, texel (x, y) at 2 (64 y + x).
// The kernels use it where the scene binds no table of its own (the 1 x 1 default texel).

#include "kernels/ggx_energy_table.h"

namespace kernels::trace {

extern const float kBuiltinGgxEnergy[ggx_energy_table::kSize * ggx_energy_table::kSize * 2];

}  // namespace kernels::trace
