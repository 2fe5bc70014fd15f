// Ray queries over the acceleration structure of a register.

#include "kernels/ray_query.h"

#include <algorithm>

namespace kernels {

namespace cd = platform::cpu_device;

RayQuery::RayQuery(const DispatchContext& ctx, Reg reg) {
  if (!ctx.bound(reg)) return;
  const D3D12_GPU_VIRTUAL_ADDRESS address = ctx.accelerationStructure(reg);
  if (address == 0) return;
  cd::ResourceMemory memory;
  std::uint64_t offset = 0;
  if (ctx.state().memoryAt(address, memory, offset) && memory.base) {
    auto found = cd::accelerationStructureAt(memory.base + offset);
    if (found && cd::isTopLevel(*found)) {
      structure_ = std::move(found);
      return;
    }
  }
  ctx.fault("register " + registerName(reg) + " holds no top-level acceleration structure");
}

void RayQuery::closest(std::span<const TraceRay> rays, std::span<TraceHit> hits) const {
  const std::size_t n = std::min(rays.size(), hits.size());
  if (!structure_) {
    for (std::size_t i = 0; i < n; ++i) {
      hits[i] = TraceHit{};
      hits[i].t = rays[i].tMax;
    }
    return;
  }
  cd::traceClosest(*structure_, options_, rays.data(), hits.data(), n);
}

void RayQuery::occluded(std::span<const TraceRay> rays, std::span<std::uint8_t> blocked) const {
  const std::size_t n = std::min(rays.size(), blocked.size());
  if (!structure_) {
    std::fill_n(blocked.begin(), n, std::uint8_t{0});
    return;
  }
  cd::traceOccluded(*structure_, options_, rays.data(), blocked.data(), n);
}

TraceHit RayQuery::closest(const TraceRay& ray) const {
  TraceHit hit;
  closest(std::span<const TraceRay>(&ray, 1), std::span<TraceHit>(&hit, 1));
  return hit;
}

bool RayQuery::occluded(const TraceRay& ray) const {
  std::uint8_t blocked = 0;
  occluded(std::span<const TraceRay>(&ray, 1), std::span<std::uint8_t>(&blocked, 1));
  return blocked != 0;
}

const float* RayQuery::objectToWorld(std::uint32_t instanceIndex) const {
  return structure_ ? cd::instanceTransform(*structure_, instanceIndex) : nullptr;
}

}  // namespace kernels
