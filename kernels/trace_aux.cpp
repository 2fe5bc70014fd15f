#include "kernels/trace_aux.h"

#include <cmath>

namespace kernels::trace {
namespace {

V3 finiteOrZero(V3 v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) ? v : V3{};
}

}  // namespace

AuxTargets::AuxTargets(const DispatchContext& ctx, const LightingConstants& lighting) {
  if (!(lighting.u(lighting::kFeatureFlags) & kFeatureAuxiliary) || !ctx.bound(kAuxiliaryReg)) return;
  buffer_ = ctx.buffer<Float4>(kAuxiliaryReg);
  half_ = buffer_.size() / 2;
  active_ = half_ > 0;
}

void AuxTargets::blend(const AuxPixel& p, std::uint32_t sample, const Float4& oldA, const Float4& oldN) const {
  const V3 a = finiteOrZero(p.albedo), n = finiteOrZero(p.normal);
  if (sample <= 1) {
    buffer_.store(p.index, Float4{a.x, a.y, a.z, 1.0f});
    buffer_.store(half_ + p.index, Float4{n.x, n.y, n.z, 0.0f});
    return;
  }
  const float w = 1.0f / static_cast<float>(sample);
  buffer_.store(p.index, Float4{oldA[0] + (a.x - oldA[0]) * w, oldA[1] + (a.y - oldA[1]) * w, oldA[2] + (a.z - oldA[2]) * w, 1.0f});
  buffer_.store(half_ + p.index,
                Float4{oldN[0] + (n.x - oldN[0]) * w, oldN[1] + (n.y - oldN[1]) * w, oldN[2] + (n.z - oldN[2]) * w, 0.0f});
}

}  // namespace kernels::trace
