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

void AuxTargets::write(std::uint64_t i, std::uint32_t sample, V3 albedo, V3 normal) const {
  if (i >= half_) return;
  const V3 a = finiteOrZero(albedo), n = finiteOrZero(normal);
  if (sample <= 1) {
    buffer_.store(i, Float4{a.x, a.y, a.z, 1.0f});
    buffer_.store(half_ + i, Float4{n.x, n.y, n.z, 0.0f});
    return;
  }
  const float w = 1.0f / static_cast<float>(sample);
  const Float4 oldA = buffer_.load(i), oldN = buffer_.load(half_ + i);
  buffer_.store(i, Float4{oldA[0] + (a.x - oldA[0]) * w, oldA[1] + (a.y - oldA[1]) * w, oldA[2] + (a.z - oldA[2]) * w, 1.0f});
  buffer_.store(half_ + i,
                Float4{oldN[0] + (n.x - oldN[0]) * w, oldN[1] + (n.y - oldN[1]) * w, oldN[2] + (n.z - oldN[2]) * w, 0.0f});
}

}  // namespace kernels::trace
