/*
 * Splits the bound auxiliary buffer into equal halves, albedo means before normal means, or stays
 * inactive and empty.
 */
#include "kernels/trace_aux.h"

namespace kernels::trace {

AuxTargets::AuxTargets(const DispatchContext& ctx, const LightingConstants& lighting) {
  if (!(lighting.featureFlags & kFeatureAuxiliary) || !ctx.bound(kAuxiliaryReg)) return;
  buffer_ = ctx.buffer<Float4>(kAuxiliaryReg);
  half_ = buffer_.size() / 2;
  active_ = half_ > 0;
}

}  // namespace kernels::trace
