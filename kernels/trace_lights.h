#pragma once

// Light sampling of the path tracer (next-event estimation): one light strategy is picked per shading
// point among the environment (through its alias table when it has one), the sun (a disc of its
// angular size, in the daylight sky mode), the emissive triangles (the emitter table) and the light
// buffer. Paths that find the same light by BSDF sampling are weighted against it with the power
// heuristic, so both strategies together count every light once.
//
// The sun: direction (cos az cos el, sin az cos el, sin el) from the sun azimuth and elevation,
// angular radius sunRadius degrees; the irradiance it gives a surface facing it is the sun intensity
// times (3.8 - 0.6 w, 3.45, 2.95 + 0.7 w), w = (temperature - 5500) / 3500.

#include <cstdint>

#include "kernels/trace_scene.h"

namespace kernels::trace {

struct LightSample {
  V3 direction;            // unit, from the shading point
  float distance = 0;      // to the light's point; infinite for the environment and the sun
  V3 radiance;             // arriving radiance (or intensity / r^2 for a delta light)
  float pdf = 0;           // solid angle, the choice of the strategy included; 0 for none
  bool delta = false;      // a point light: no BSDF sample can find it
};

class LightSampler {
 public:
  LightSampler(const DispatchContext& ctx, const SceneView& scene);

  bool any() const { return total_ > 0.0f; }
  // One light sample for the point p with geometric normal n (for the side of one-sided emitters).
  LightSample sample(V3 p, float u0, float u1, float u2, float u3) const;

  // What a BSDF-sampled ray that escapes the scene sees: environment and sun disc, and the density
  // with which sample() would have picked that direction.
  V3 escaped(V3 direction, bool cameraRay, float& lightPdf) const;

 private:
  float sunPdf(V3 direction) const;

  const SceneView& scene_;
  float environmentWeight_ = 0, sunWeight_ = 0, total_ = 0;
  bool environmentOn_ = false;
  bool sunOn_ = false;
  bool sunVisibleToCamera_ = true;
  V3 sunDirection_;
  V3 sunRadiance_;
  float sunCosMax_ = 1;
  bool backgroundOverride_ = false;
  V3 background_;
};

}  // namespace kernels::trace
