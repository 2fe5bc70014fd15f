#include "kernels/trace_caps.h"

#include <array>
#include <span>

namespace kernels::trace {

namespace {

constexpr std::uint32_t kBatch = 64;

V3 pointOf(const TraceRay& r, float t) {
  return V3{r.origin[0], r.origin[1], r.origin[2]} + V3{r.direction[0], r.direction[1], r.direction[2]} * t;
}

}  // namespace

void findCutSolids(const SceneView& scene, const RayQuery& query, const ClipSet& clip, bool cameraRays,
                   const TraceRay* rays, TraceHit* hits, const RayCap* caps, const std::uint32_t* live,
                   std::uint32_t liveCount) {
  std::array<std::uint32_t, kBatch> open;
  std::array<int, kBatch> depth;
  std::array<TraceRay, kBatch> probes;
  std::array<TraceHit, kBatch> found;
  std::uint32_t openCount = 0;
  // The rays whose interval starts at a capping plane and whose first hit is a front face.
  for (std::uint32_t k = 0; k < liveCount && openCount < kBatch; ++k) {
    const std::uint32_t i = live[k];
    if (!hits[i].hit() || caps[i].clipper == ClipSet::kNoCap || !scene.frontFace(rays[i], hits[i])) continue;
    open[openCount] = i;
    depth[openCount] = 1;
    probes[openCount] = rays[i];
    probes[openCount].tMin = hits[i].t + 1e-4f * std::max(1.0f, hits[i].t);
    probes[openCount].tMax = caps[i].end;
    ++openCount;
  }
  for (std::uint32_t step = 0; step < kMaxCutSolidSteps && openCount > 0; ++step) {
    query.closest(std::span<const TraceRay>(probes.data(), openCount), std::span<TraceHit>(found.data(), openCount));
    std::uint32_t still = 0;
    for (std::uint32_t j = 0; j < openCount; ++j) {
      const TraceHit& h = found[j];
      if (!h.hit()) continue;
      const std::uint32_t i = open[j];
      const bool removed = clip.limited() && clip.removes(pointOf(rays[i], h.t),
                                                          query.instanceContribution(h.instanceIndex) & 0xffu, cameraRays);
      if (!removed) {
        depth[j] += scene.frontFace(rays[i], h) ? 1 : -1;
        if (depth[j] < 0) {
          hits[i] = h;
          continue;
        }
      }
      TraceRay next = probes[j];
      next.tMin = h.t + 1e-4f * std::max(1.0f, h.t);
      if (next.tMin >= next.tMax) continue;
      open[still] = i;
      depth[still] = depth[j];
      probes[still] = next;
      ++still;
    }
    openCount = still;
  }
}

}  // namespace kernels::trace
