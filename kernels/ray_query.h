#pragma once

// Ray queries of the kernels: rays traced against the top-level acceleration structure bound at a
// register (a root SRV or a table SRV of an acceleration structure), or against two of them at once
// (the static scene and the structure of the moving instances), as one scene. A kernel traces the rays of its
// thread group together (closest hits, or occlusion): coherent batches as packets of the library's
// native width, others ray by ray; single rays are traced the same way. Committed hits give the instance (index and 24-bit InstanceID), the
// geometry and primitive index, the barycentrics and the distance. Triangles that are not opaque go
// through the query's filter, when it has one, before they may be committed.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>

#include "kernels/dispatch_context.h"
#include "platform/d3d12/ray_tracing.h"

namespace kernels {

using platform::cpu_device::CandidateHit;
using platform::cpu_device::NonOpaqueFilter;
using platform::cpu_device::TraceHit;
using platform::cpu_device::TraceRay;

class RayQuery {
 public:
  // The structure of the register. A null view (or an unbound register) makes a query whose rays all
  // miss; a view of memory that holds no top-level structure is a fault of the dispatch, and the
  // query's rays miss.
  RayQuery(const DispatchContext& ctx, Reg reg);
  // Both structures as one scene: a ray's closest hit is the nearer of the two, and a ray is occluded
  // when either blocks it. Hits in the second structure carry kSecondStructure in their instance
  // index (their InstanceID is as the instance record gives it).
  RayQuery(const DispatchContext& ctx, Reg reg, Reg secondReg);

  static constexpr std::uint32_t kSecondStructure = platform::cpu_device::kSecondOfPair;

  // A copy that takes no share in owning the structures, for options of its own while this query
  // lives on: making it writes no reference count, which the threads of a dispatch would otherwise
  // all write at once.
  RayQuery borrowed() const {
    RayQuery copy;
    copy.structure_ = {std::shared_ptr<const platform::cpu_device::AccelerationStructure>(), structure_.get()};
    copy.second_ = {std::shared_ptr<const platform::cpu_device::AccelerationStructure>(), second_.get()};
    copy.pair_ = {std::shared_ptr<const platform::cpu_device::TracePair>(), pair_.get()};
    copy.options_ = options_;
    copy.records_ = records_;
    copy.secondRecords_ = secondRecords_;
    return copy;
  }

  bool usable() const { return structure_ != nullptr; }

  // Ray flags (platform::cpu_device::RayFlags) and the instance inclusion mask of later traces.
  void setRayFlags(std::uint32_t flags) { options_.rayFlags = flags; }
  void setInstanceMask(std::uint32_t mask) { options_.instanceMask = mask & 0xffu; }
  // Rays of a batch start close together and point alike (camera rays): traced as packets.
  void setCoherent(bool coherent) { options_.coherent = coherent; }
  void setNonOpaqueFilter(NonOpaqueFilter filter, void* user) {
    options_.filter = filter;
    options_.user = user;
  }

  // The closest accepted hit of every ray; hits.size() must be rays.size().
  void closest(std::span<const TraceRay> rays, std::span<TraceHit> hits) const {
    if (pair_) {
      platform::cpu_device::traceClosest(*pair_, options_, rays.data(), hits.data(), std::min(rays.size(), hits.size()));
    } else if (structure_ && !second_) {
      platform::cpu_device::traceClosest(*structure_, options_, rays.data(), hits.data(), std::min(rays.size(), hits.size()));
    } else {
      closestOfBoth(rays, hits);
    }
  }
  // Any accepted hit (the first one found ends the search): whether each ray is blocked.
  void occluded(std::span<const TraceRay> rays, std::span<std::uint8_t> blocked) const {
    if (pair_) {
      platform::cpu_device::traceOccluded(*pair_, options_, rays.data(), blocked.data(),
                                          std::min(rays.size(), blocked.size()));
    } else if (structure_ && !second_) {
      platform::cpu_device::traceOccluded(*structure_, options_, rays.data(), blocked.data(),
                                          std::min(rays.size(), blocked.size()));
    } else {
      occludedOfBoth(rays, blocked);
    }
  }

  TraceHit closest(const TraceRay& ray) const;
  bool occluded(const TraceRay& ray) const;

  // The object-to-world transform (3 x 4, row-major) of a committed hit's instance (the hit's
  // instance index, of either structure); null when the query has no such structure or the index
  // lies outside it.
  const float* objectToWorld(std::uint32_t instanceIndex) const {
    const platform::cpu_device::InstanceRecords& r = recordsOf(instanceIndex);
    const std::uint32_t i = instanceIndex & ~kSecondStructure;
    return i < r.count ? r.transforms + i * r.stride : nullptr;
  }
  // The InstanceContributionToHitGroupIndex of a committed hit's instance; 0 as for objectToWorld's null.
  std::uint32_t instanceContribution(std::uint32_t instanceIndex) const {
    const platform::cpu_device::InstanceRecords& r = recordsOf(instanceIndex);
    const std::uint32_t i = instanceIndex & ~kSecondStructure;
    return i < r.count ? r.contributions[i * r.stride] : 0;
  }

 private:
  static std::shared_ptr<const platform::cpu_device::AccelerationStructure> structureAt(const DispatchContext& ctx,
                                                                                        Reg reg);

  RayQuery() = default;

  // closest and occluded with two structures traced apart, or none.
  void closestOfBoth(std::span<const TraceRay> rays, std::span<TraceHit> hits) const;
  void occludedOfBoth(std::span<const TraceRay> rays, std::span<std::uint8_t> blocked) const;

  // The records of the structure a hit's instance index names (kNoHit names no instance of the
  // second structure).
  const platform::cpu_device::InstanceRecords& recordsOf(std::uint32_t instanceIndex) const {
    return (instanceIndex & kSecondStructure) ? secondRecords_ : records_;
  }

  // The second structure (the moving instances) is small beside the scene: most rays pass it by.
  platform::cpu_device::TraceOptions secondOptions() const {
    platform::cpu_device::TraceOptions o = options_;
    o.boundsTest = true;
    return o;
  }

  std::shared_ptr<const platform::cpu_device::AccelerationStructure> structure_;
  std::shared_ptr<const platform::cpu_device::AccelerationStructure> second_;
  // Both structures as one, when the device has combined them: each ray is traced once.
  std::shared_ptr<const platform::cpu_device::TracePair> pair_;
  platform::cpu_device::TraceOptions options_;
  // The instance records of the two structures (read for every hit; none where there is no structure).
  platform::cpu_device::InstanceRecords records_, secondRecords_;
};

}  // namespace kernels
