#pragma once

// Caps of solids inside cut solids ("-clip" forms). A ray that enters what a clipper keeps through a
// capping plane sees a cap when the plane's point lies inside a solid. When its first hit there is
// the front of a face, the point may still lie inside a solid that holds the one it meets (a sphere
// inside a box, both cut): the ray goes on, counting each front it passes as entering a solid and each
// back as leaving one; the first back that leaves more solids than it has entered belongs to the solid
// the point lies in, and becomes the ray's hit, so that the ray sees that solid's cap on the plane.
// The count runs on past the end of the kept interval, since a solid goes on whole beyond a cut: so
// an interval that holds no surface at all (a slab between two planes, thinner than the solid it
// cuts) still shows the cap at its capping plane when the faces beyond its end say the plane's point
// lies inside a solid. Hits that a clipper limited to instances removes are passed over. A ray that
// meets no such back within kMaxCutSolidSteps faces keeps its first hit.

#include <cstdint>

#include "kernels/trace_clip.h"
#include "kernels/trace_scene.h"

namespace kernels::trace {

inline constexpr std::uint32_t kMaxCutSolidSteps = 8;

// For the live paths' rays (indices `live`, each below 64), with their hits and their intervals' caps;
// a ray that finds its plane's point inside a solid through the interval it passed gets that
// interval's cap.
void findCutSolids(const SceneView& scene, const RayQuery& query, const ClipSet& clip, bool cameraRays,
                   const TraceRay* rays, TraceHit* hits, RayCap* caps, const std::uint32_t* live,
                   std::uint32_t liveCount);

}  // namespace kernels::trace
