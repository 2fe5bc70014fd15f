#pragma once

// Fog and aerial perspective in the path tracer ("-fog" forms, and the "-fogi" forms with the fog pass):
// a participating medium of grey extinction in the air of the whole scene, made of two layers.
//
// - Fog (fogEnabled at least 0.5 and fogDistance above 0): extinction 1 / fogDistance (fogDistance is
//   the mean free path, so a slab of thickness d lets exp(-d / fogDistance) through) at and below the
//   height fogHeight; above it the density falls as exp(-(z - fogHeight) / fogFalloff), fogFalloff
//   being a scale height (0: the fog ends sharply at fogHeight). No fog within fogStart of the eye.
//   With a box (fogBoxMax above fogBoxMin on all three axes) only inside the box. Single-scattering
//   albedo fogColor, Henyey-Greenstein phase of anisotropy fogAnisotropy (clamped to -0.95..0.95).
// - Aerial perspective (aerialEnabled at least 0.5 and aerialVisibility above 0): extinction
//   3.912 / aerialVisibility (the distance at which a contrast falls to 2 per cent) at and below the
//   ground z = 0, falling with the scale height aerialHeight above it; isotropic, scattering
//   aerialInscatter of what it removes (white).
//
// Both layers have analytic optical depth along a ray, so transmittance is exact and free flights are
// drawn exactly: each layer's flight by inverting its optical depth, the nearer of the two decides
// (the flight through the sum of two media is the minimum of their flights, and the nearer one's layer
// scatters). A path that scatters takes the layer's albedo, adds next-event estimation of the sun, the
// environment and the lights (the lights scaled by fogLights, 0..100) weighed by multiple importance
// sampling against phase sampling, and goes on along a phase-sampled direction; the shadow rays of
// every vertex carry the transmittance of their segment. The estimate stays unbiased.
//
// Fog mode (lighting constants, kFogMode): bit 0 multiple scattering; bits 1..2 the interactive level
// (0 at rest). A path scatters in the medium at most once without multiple scattering, else at most
// `level` times on interactive frames (no limit at level 0); past that limit its segments are only
// attenuated. Scattering events count as bounces of the path depth (Russian roulette beyond it).

//
// The fog pass ("-fogpass" forms) and the "-fogi" forms that read it, for interactive frames: the
// in-scatter buffer (root u4) holds the fine grid's cells row by row, then the coarse grid's. The fine
// grid has a cell per block of 2^b x 2^b trace pixels (b: the fog word's block exponent), the coarse
// grid one per 2^c x 2^c (c: its coarse exponent). A cell is kFogCellBytes (32) bytes:
//
//   word   content
//   0..2   in-scatter A (RGB f32): what the medium scatters toward the eye along the cell's ray per unit
//          of scattering probability, so that a segment of transmittance T adds A (1 - T)
//   3      distance to the first surface along the cell's ray (f32, infinite when none)
//   4      estimates blended into A (f32; 0: the cell holds none yet)
//   5..7   0
//
// The pass runs one thread per cell, 8 x 8 cells a group, over the fine grid, or over the coarse grid
// when the fog word has its coarse-pass bit. For the ray through the centre of the cell's block it draws
// 2^samples free flights over the segment to the first surface (past glass faces with the through-glass
// bit); where one scatters, it estimates the light scattered there: next-event estimation of the sun,
// the environment and the lights (shadow rays with their transmittance), then a walk on through the
// medium by phase sampling, up to `depth` scattering events in all (escapes see the sky, weighed by
// multiple importance sampling; a walk that meets a surface ends there, the surface's light not
// counted). Their mean over the segment's scattering probability 1 - T is A. With the reuse bit only the
// cells whose (x + y) parity is the fog word's parity bit are traced this frame, and a traced cell that
// held an estimate keeps the mean of the two.
// The "-fogi" trace samples no flight on the camera segment of a path: the path adds A (1 - T) of its
// pixel's fine cell and is attenuated by T. Its later segments do the same with the pixel's coarse cell,
// unless the fog word's secondary-off bit is set: then they are sampled as in "-fog".

#include <array>
#include <cstdint>
#include <limits>

#include "kernels/bindings.h"
#include "kernels/dispatch_context.h"
#include "kernels/kernel_registry.h"
#include "kernels/trace_constants.h"
#include "kernels/trace_lights.h"
#include "kernels/trace_math.h"
#include "kernels/trace_nee_visibility.h"
#include "platform/d3d12/ray_tracing.h"

namespace kernels::trace {

using platform::cpu_device::TraceHit;
using platform::cpu_device::TraceRay;

// Henyey-Greenstein phase value for the cosine between the travel direction and the scattered one.
float henyeyGreenstein(float g, float cosTheta);
// A scattered direction around the travel direction d, drawn from the phase; pdf gets its density.
V3 sampleHenyeyGreenstein(float g, V3 d, float u1, float u2, float& pdf);

class FogMedium {
 public:
  static constexpr int kNone = -1, kFog = 0, kAerial = 1;

  FogMedium() = default;
  FogMedium(const LightingConstants& lighting, V3 eye);

  bool on() const { return layers_[0].on || layers_[1].on; }
  // Optical depth and transmittance of o + t d (d unit) over t in [t0, t1]; t1 may be infinite.
  float opticalDepth(V3 o, V3 d, float t0, float t1) const;
  float transmittance(V3 o, V3 d, float t0, float t1) const;
  float transmittance(const TraceRay& r) const;
  // A free flight over [t0, t1]: the layer that scatters first (kNone when the ray gets through) and
  // where.
  struct Flight {
    int layer = kNone;
    float t = 0;
  };
  Flight sampleFlight(V3 o, V3 d, float t0, float t1, float uFog, float uAerial) const;

  V3 albedo(int layer) const { return layers_[layer == kAerial ? 1 : 0].albedo; }
  float anisotropy(int layer) const { return layers_[layer == kAerial ? 1 : 0].g; }
  float lightScale() const { return lightScale_; }
  // Scattering events a path may have in the medium.
  std::uint32_t maxScatters() const { return maxScatters_; }

 private:
  struct Layer {
    bool on = false;
    float sigma = 0;       // extinction at full density
    float top = 0;         // full density at and below this height
    float scale = 0;       // scale height of the fall above it; 0: none above
    bool box = false;
    V3 lo, hi;
    float start = 0;       // no medium within this distance of the eye
    V3 albedo{1, 1, 1};
    float g = 0;
  };
  // The parts of [t0, t1] where the layer has medium (the box, outside the start sphere): up to two.
  int intervals(const Layer& l, V3 o, V3 d, float t0, float t1, float* out) const;
  float layerDepth(const Layer& l, V3 o, V3 d, float t0, float t1) const;
  // The t in [a, b] where the layer's depth from a reaches tau, or infinity.
  float invertDepth(const Layer& l, float z0, float dz, float a, float b, float tau) const;

  std::array<Layer, 2> layers_{};
  V3 eye_;
  float lightScale_ = 1;
  std::uint32_t maxScatters_ = 1;
};

// The in-scatter cells of the fog pass as the "-fogi" trace reads them.
class FogInscatter {
 public:
  FogInscatter() = default;
  FogInscatter(const DispatchContext& ctx, std::uint32_t traceWidth, std::uint32_t traceHeight);
  bool on() const { return on_; }
  // The segments after the camera's take the coarse cells too.
  bool secondary() const { return secondary_; }
  // A of the fine (camera segment) or coarse cell of trace pixel (x, y).
  V3 at(std::uint32_t x, std::uint32_t y, bool camera) const;

 private:
  bool on_ = false, secondary_ = false;
  Buffer<std::array<float, 8>> cells_;
  std::uint32_t block_ = 0, coarse_ = 0, fineWidth_ = 0, fineCells_ = 0, coarseWidth_ = 0;
};

// The fog pass over one group of cells: rays[k] is the ray through the centre of the group's k-th cell
// (row by row, 8 a row; cells outside the grid are skipped), as cellRays gives them.
void fogPassCells(const DispatchContext& ctx, GroupId g, const SceneView& scene, const LightSampler& lights,
                  const FogMedium& fog, const std::array<TraceRay, 64>& rays);

template <typename CameraRay>
void fogPassGroup(const DispatchContext& ctx, GroupId g, const SceneView& scene, const LightSampler& lights,
                  const FogMedium& fog, std::uint32_t traceWidth, std::uint32_t traceHeight, CameraRay cameraRay) {
  const std::uint32_t word = ctx.rootConstant(kPassConstantReg);
  const std::uint32_t shift = (word & fog_word::kCoarsePass) ? (word >> fog_word::kCoarseShift) & 7u
                                                            : (word >> fog_word::kBlockShift) & 3u;
  const float block = static_cast<float>(1u << shift);
  std::array<TraceRay, 64> rays{};
  for (std::uint32_t k = 0; k < 64; ++k) {
    const float x = static_cast<float>(g.x * 8 + k % 8) * block + 0.5f * block;
    const float y = static_cast<float>(g.y * 8 + k / 8) * block + 0.5f * block;
    rays[k] = cameraRay(std::min(x, static_cast<float>(traceWidth) - 0.5f), std::min(y, static_cast<float>(traceHeight) - 0.5f));
  }
  fogPassCells(ctx, g, scene, lights, fog, rays);
}

// What a path keeps of the medium between bounces.
struct FogPath {
  std::uint8_t scatters = 0;  // scattering events so far
  bool atMedium = false;      // this bounce's vertex is in the medium (the surface hit is not shaded)
  bool fromMedium = false;    // the ray of this bounce leaves a medium vertex
  float emitterScale = 1;     // what light from an emissive face met by this bounce's ray counts
  // What the camera ray's own light at its end counts (the emission of its hit, the sky where it
  // leaves): its transmittance, added in every sample whether the ray scatters or not.
  float endLight = 1;
};

// The medium along one bounce's rays of a batch of paths, before their hits are shaded. Each live path
// (index live[k]) whose ray (rays[i], hit hits[i]) scatters in the medium gets its medium vertex: the
// layer's albedo, a light sample (its shadow ray appended to shadowRays, owner to shadowOf, its
// contribution pending, or added at once by add when it casts no shadow) and the phase-sampled ray of
// the next bounce in rays[i]; FogPath::atMedium tells the shading to pass it over. Paths past their
// scattering limit are attenuated over the segment instead. strategy: 0 both strategies weighed,
// 1 light samples alone, 2 phase samples alone (where both can find the light). Returns the new
// shadow count. A camera ray that scatters before its hit still records the hit as the path's first
// (the viewport denoiser's guides, the depth and the pick see the surface behind the fog).
// The light the camera ray meets itself at its end (the emission of its hit, the sky) is added with
// the segment's transmittance T in every sample: a camera ray that gets through has FogPath::endLight
// T for the shading to apply, one that scatters adds it here, from its hit's surface or through
// escaped (i, weight), which adds the light of the path's camera ray leaving the scene. The
// viewport denoiser passes that light by undenoised: were it added only by the rays that get through,
// each sample would have all of it or none.
// With the fog pass's cells (pass on), the segments it serves take their in-scatter from the pixel's
// cell (px, py: the paths' trace pixels) instead.
template <typename Path, typename Sampler, typename Add, typename Escaped>
std::uint32_t fogBounce(const FogMedium& fog, const SceneView& scene, const LightSampler& lights,
                        const NeeVisibility& nee, int strategy, std::uint32_t bounce, std::uint32_t pathDepth, const std::uint32_t* live,
                        std::uint32_t liveCount, Path* paths, Sampler* rng, TraceRay* rays, const TraceHit* hits,
                        TraceRay* shadowRays, std::uint32_t* shadowOf, std::uint32_t shadowCount, Add add,
                        Escaped escaped, const FogInscatter& pass, const std::uint32_t* px, const std::uint32_t* py) {
  const bool lightSampling = lights.any();
  const bool fromPass = pass.on() && (bounce == 0 || pass.secondary());
  for (std::uint32_t k = 0; k < liveCount; ++k) {
    const std::uint32_t i = live[k];
    Path& p = paths[i];
    FogPath& f = p.fog;
    f.atMedium = false;
    f.emitterScale = f.fromMedium ? fog.lightScale() : 1.0f;
    f.fromMedium = false;
    f.endLight = 1.0f;
    TraceRay& ray = rays[i];
    if (ray.tMax < 0.0f) continue;
    const V3 o{ray.origin[0], ray.origin[1], ray.origin[2]}, d{ray.direction[0], ray.direction[1], ray.direction[2]};
    const float end = hits[i].hit() ? hits[i].t : ray.tMax;
    if (fromPass) {
      const float t = fog.transmittance(o, d, ray.tMin, end);
      add(p, p.throughput * pass.at(px[i], py[i], bounce == 0) * (1.0f - t), bounce);
      p.throughput *= t;
      continue;
    }
    if (f.scatters >= fog.maxScatters()) {
      p.throughput *= fog.transmittance(o, d, ray.tMin, end);
      continue;
    }
    const float uFog = rng[i].uniform(), uAerial = rng[i].uniform();
    const FogMedium::Flight flight = fog.sampleFlight(o, d, ray.tMin, end, uFog, uAerial);
    const float cameraEnd = bounce == 0 ? fog.transmittance(o, d, ray.tMin, end) : 1.0f;
    if (flight.layer == FogMedium::kNone) {
      f.endLight = cameraEnd;
      continue;
    }

    // A medium vertex.
    if (bounce == 0 && hits[i].hit()) {
      Surface s;
      if (scene.surface(ray, hits[i], s, p.coneSpread * hits[i].t)) {
        p.nrd.atHit(0, s, d, hits[i].t);
        p.firstDistance = hits[i].t;
        p.firstInstance = hits[i].instanceId;
        p.firstTriangle = s.triangle;
        p.firstLayer = s.layer;
        if (dot(s.normal, d) < 0.0f) {
          const V3 own = s.material.selfIllumination + (s.material.emissive ? s.material.emission : V3{});
          add(p, p.throughput * own * cameraEnd, bounce);
        }
      }
    } else if (bounce == 0) {
      escaped(i, cameraEnd);
    }
    const V3 x = o + d * flight.t;
    const float g = fog.anisotropy(flight.layer);
    f.atMedium = true;
    f.fromMedium = true;
    ++f.scatters;
    p.throughput *= fog.albedo(flight.layer);
    p.coneWidth += p.coneSpread * flight.t;
    p.coneSpread += 1.0f;
    if (nee.on()) {
      p.neeCell = ~0u;
      p.choice = nee.choice(~0u, lights);
    }
    if (lightSampling) {
      const float u0 = rng[i].uniform(), u1 = rng[i].uniform(), u2 = rng[i].uniform(), u3 = rng[i].uniform();
      const LightSample ls = nee.on() ? lights.sample(x, u0, u1, u2, u3, p.choice) : lights.sample(x, u0, u1, u2, u3);
      if (ls.pdf > 0.0f && maxComponent(ls.radiance) > 0.0f && (ls.onlyByLight || strategy != 2)) {
        const float phase = henyeyGreenstein(g, dot(d, ls.direction));
        const float w = (ls.onlyByLight || strategy == 1) ? 1.0f : powerHeuristic(ls.pdf, phase);
        const bool local = ls.strategy == kEmitterLight || ls.strategy == kBufferLight;
        const V3 contribution = p.throughput * ls.radiance * (phase * w / ls.pdf * (local ? fog.lightScale() : 1.0f));
        queueLightSample(p, i, ls, contribution, bounce, [&] {
          return TraceRay{{x.x, x.y, x.z}, 0.0f, {ls.direction.x, ls.direction.y, ls.direction.z}, ls.distance * 0.999f};
        }, shadowRays, shadowOf, shadowCount, add);
      }
    }
    // The next direction.
    const float v1 = rng[i].uniform(), v2 = rng[i].uniform();
    float pdf = 0.0f;
    const V3 wi = sampleHenyeyGreenstein(g, d, v1, v2, pdf);
    p.bsdfPdf = pdf;
    p.delta = false;
    p.onlyDelta = false;
    if (bounce == 0) p.viaDelta = false;
    p.alive = pathGoesOn(p.throughput, bounce + 1 >= pathDepth, [&] { return rng[i].uniform(); });
    if (!p.alive) continue;
    ray = TraceRay{{x.x, x.y, x.z}, 0.0f, {wi.x, wi.y, wi.z}, std::numeric_limits<float>::infinity()};
  }
  return shadowCount;
}

}  // namespace kernels::trace
