// Ray queries over the acceleration structures of one or two registers.

#include "kernels/ray_query.h"

#include <algorithm>
#include <vector>

namespace kernels {

namespace cd = platform::cpu_device;

std::shared_ptr<const cd::AccelerationStructure> RayQuery::structureAt(const DispatchContext& ctx, Reg reg) {
  if (!ctx.bound(reg)) return nullptr;
  const D3D12_GPU_VIRTUAL_ADDRESS address = ctx.accelerationStructure(reg);
  if (address == 0) return nullptr;
  cd::ResourceMemory memory;
  std::uint64_t offset = 0;
  if (ctx.state().memoryAt(address, memory, offset) && memory.base) {
    auto found = cd::accelerationStructureAt(memory.base + offset);
    if (found && cd::isTopLevel(*found)) return found;
  }
  ctx.fault("register " + registerName(reg) + " holds no top-level acceleration structure");
  return nullptr;
}

RayQuery::RayQuery(const DispatchContext& ctx, Reg reg) : structure_(structureAt(ctx, reg)) {
  if (structure_) records_ = cd::instanceRecords(*structure_);
}

RayQuery::RayQuery(const DispatchContext& ctx, Reg reg, Reg secondReg)
    : structure_(structureAt(ctx, reg)), second_(structureAt(ctx, secondReg)) {
  // With only the second structure bound it serves as the whole scene; its hits still say which
  // structure they came from. A second structure that holds nothing (no moving instances) is left
  // out, so that no ray is tested against it.
  if (structure_ && second_ && cd::holdsNothing(*second_)) second_ = nullptr;
  if (structure_ && second_) pair_ = cd::pairOf(*structure_, *second_);
  if (structure_) records_ = cd::instanceRecords(*structure_);
  if (second_) secondRecords_ = cd::instanceRecords(*second_);
}

void RayQuery::closestOfBoth(std::span<const TraceRay> rays, std::span<TraceHit> hits) const {
  const std::size_t n = std::min(rays.size(), hits.size());
  if (structure_) {
    cd::traceClosest(*structure_, options_, rays.data(), hits.data(), n);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      hits[i] = TraceHit{};
      hits[i].t = rays[i].tMax;
    }
  }
  if (!second_ || n == 0) return;
  // The second structure only needs to find what lies nearer than the first one's hit.
  thread_local std::vector<TraceRay> shortened;
  thread_local std::vector<TraceHit> found;
  // (The trace writes every ray's result, hit or miss, so the results need no clearing first.)
  shortened.resize(std::max(shortened.size(), n));
  found.resize(std::max(found.size(), n));
  for (std::size_t i = 0; i < n; ++i) {
    shortened[i] = rays[i];
    if (hits[i].hit()) shortened[i].tMax = std::min(shortened[i].tMax, hits[i].t);
  }
  cd::traceClosest(*second_, secondOptions(), shortened.data(), found.data(), n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!found[i].hit() || (hits[i].hit() && found[i].t >= hits[i].t)) continue;
    hits[i] = found[i];
    hits[i].instanceIndex |= kSecondStructure;
  }
}

void RayQuery::occludedOfBoth(std::span<const TraceRay> rays, std::span<std::uint8_t> blocked) const {
  const std::size_t n = std::min(rays.size(), blocked.size());
  if (structure_) {
    cd::traceOccluded(*structure_, options_, rays.data(), blocked.data(), n);
  } else {
    std::fill_n(blocked.begin(), n, std::uint8_t{0});
  }
  if (!second_ || n == 0) return;
  // The second structure only needs the rays that the first one leaves open.
  thread_local std::vector<TraceRay> open;
  thread_local std::vector<std::uint8_t> second;
  open.resize(std::max(open.size(), n));
  second.resize(std::max(second.size(), n));
  for (std::size_t i = 0; i < n; ++i) {
    open[i] = rays[i];
    if (blocked[i]) open[i].tMax = -1.0f, open[i].tMin = 0.0f;
  }
  cd::traceOccluded(*second_, secondOptions(), open.data(), second.data(), n);
  for (std::size_t i = 0; i < n; ++i) blocked[i] = static_cast<std::uint8_t>(blocked[i] | second[i]);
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

}  // namespace kernels
