#pragma once

// The clouds' shadow in the trace: while bit 1 of the cloud state (lighting constants) is set, the
// GPU cloud bake's shadow map (bindings.h, kCloudShadowReg) dims the sun at every point by the map's
// value where the point's sun ray meets the cloud base: P.xy + sun.xy x (base - P.z) / max(0.03, sun.z),
// read bilinearly and clamped at the map's edges (kernels/cloud_bake.h gives the map's layout). The
// factor applies alike to the sun's light samples and to the sun seen by BSDF samples and by camera
// rays, so the two strategies stay in balance; the frame then leaves the sun intensity undimmed, and
// the clouds are not counted twice.

#include "kernels/dispatch_context.h"
#include "kernels/trace_constants.h"
#include "kernels/trace_math.h"

namespace kernels::trace {

class CloudShadow {
 public:
  CloudShadow() = default;
  CloudShadow(const DispatchContext& ctx, const LightingConstants& lighting, V3 sunDirection);

  bool on() const { return on_; }
  // The fraction of the sun that reaches the point, 0..1 (1 when the shadow is off).
  float at(V3 p) const;

 private:
  bool on_ = false;
  Texture2D map_;
  V3 sun_;
  float sz_ = 1, originX_ = 0, originY_ = 0, inverseExtent_ = 0, base_ = 0;
};

}  // namespace kernels::trace
