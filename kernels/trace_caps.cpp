#include "kernels/trace_caps.h"

#include <array>
#include <span>

namespace kernels::trace {

namespace {

constexpr std::uint32_t kBatch = 64;

V3 pointOf(const TraceRay& r, float t) {
  return V3{r.origin[0], r.origin[1], r.origin[2]} + V3{r.direction[0], r.direction[1], r.direction[2]} * t;
}

float beyond(float t) { return t + 1e-4f * std::max(1.0f, t); }

// Walks of rays along the faces they pass, each from its own start with its own count of solids
// entered; a walk ends at the first back that leaves more solids than it entered.
struct Walks {
  const SceneView& scene;
  std::array<std::uint32_t, kBatch> ray;
  std::array<int, kBatch> depth;
  std::array<TraceRay, kBatch> probes;
  std::uint32_t count = 0;

  void add(std::uint32_t i, const TraceRay& r, float from, int entered) {
    if (count == kBatch || !(from < r.tMax)) return;
    ray[count] = i;
    depth[count] = entered;
    probes[count] = r;
    probes[count].tMin = from;
    ++count;
  }

  // Calls inside(ray index, the deciding back) for each walk that finds one.
  template <typename Inside>
  void run(const RayQuery& query, const ClipSet& clip, bool cameraRays, const TraceRay* rays, Inside inside) {
    std::array<TraceHit, kBatch> found;
    for (std::uint32_t step = 0; step < kMaxCutSolidSteps && count > 0; ++step) {
      query.closest(std::span<const TraceRay>(probes.data(), count), std::span<TraceHit>(found.data(), count));
      std::uint32_t still = 0;
      for (std::uint32_t j = 0; j < count; ++j) {
        const TraceHit& h = found[j];
        if (!h.hit()) continue;
        const std::uint32_t i = ray[j];
        const bool removed = clip.limited() && clip.removes(pointOf(rays[i], h.t),
                                                            query.instanceContribution(h.instanceIndex) & 0xffu, cameraRays);
        if (!removed) {
          depth[j] += scene.frontFace(rays[i], h) ? 1 : -1;
          if (depth[j] < 0) {
            inside(i, h);
            continue;
          }
        }
        TraceRay next = probes[j];
        next.tMin = beyond(h.t);
        if (next.tMin >= next.tMax) continue;
        ray[still] = i;
        depth[still] = depth[j];
        probes[still] = next;
        ++still;
      }
      count = still;
    }
  }
};

}  // namespace

void findCutSolids(const SceneView& scene, const RayQuery& query, const ClipSet& clip, bool cameraRays,
                   const TraceRay* rays, TraceHit* hits, RayCap* caps, const std::uint32_t* live,
                   std::uint32_t liveCount) {
  // First the rays that passed a capping plane into an interval with no surface in it: the solids
  // beyond its end tell whether the plane's point lies in one of them.
  Walks walks{scene};
  std::array<bool, kBatch> decided{};
  for (std::uint32_t k = 0; k < liveCount && k < kBatch; ++k) {
    const std::uint32_t i = live[k];
    if (caps[i].passed.clipper != ClipSet::kNoCap) walks.add(i, rays[i], caps[i].passed.end, 0);
  }
  walks.run(query, clip, cameraRays, rays, [&](std::uint32_t i, const TraceHit& h) {
    hits[i] = h;
    const RayCap::Interval& p = caps[i].passed;
    caps[i].clipper = p.clipper;
    caps[i].t = p.t;
    caps[i].end = p.end;
    caps[i].normal = p.normal;
    decided[i] = true;
  });
  // Then the rays whose interval starts at a capping plane and whose first hit is a front face.
  walks.count = 0;
  for (std::uint32_t k = 0; k < liveCount && k < kBatch; ++k) {
    const std::uint32_t i = live[k];
    if (decided[i] || !hits[i].hit() || caps[i].clipper == ClipSet::kNoCap || !scene.frontFace(rays[i], hits[i])) {
      continue;
    }
    walks.add(i, rays[i], beyond(hits[i].t), 1);
  }
  walks.run(query, clip, cameraRays, rays, [&](std::uint32_t i, const TraceHit& h) { hits[i] = h; });
}

}  // namespace kernels::trace
