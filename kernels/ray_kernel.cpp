// The path-tracing kernel "ray" and its forms ("-shadow", "-oct", "-oct-diffuse" and their
// combinations): unidirectional path tracing with next-event estimation and multiple importance
// sampling, one sample per trace pixel per dispatch, accumulated into the per-pixel buffers.
//
// A thread group is a tile of 8 x 8 trace pixels. Its paths advance together, bounce by bounce: the
// rays of all live paths are traced as one batch (closest hits; the camera rays as packets), then the
// shadow rays of all light samples as another (occlusion). Scattered reads of a bounce (environment
// texels and importance records) are made together, in loops of loads, so that their cache misses
// overlap. Nothing is allocated per ray; what all groups read alike is worked out once per dispatch.
//
// A group's steps (rayKernel): listPixels, prepareGroup and startPaths; then, bounce by bounce,
// traceBounce, listBounce, fogVertices (in fog), escapePaths, shadeHits (each hit: hitSurface,
// addSurfaceLight, shadingPoint, lambertCachedLight, sampleLight, then listLambertVertex or
// scatterFromBsdf), scatterLambertVertices, addEscapedLight, traceShadowRays and listLivePaths; last the
// outputs: the pick record, the light cache's tally, writeDeltaImage or accumulate, writeDenoiserInputs
// and writeDisplay. The steps share the group's records (GroupPaths) and the bounce's list lengths
// (BounceLists).
//
// Which kernel writes the displayed pixel (the ray output, u0), by kind of frame:
//
// | Frame                                   | Kernel          | Reads                          | Writes                       |
// |-----------------------------------------|-----------------|--------------------------------|------------------------------|
// | any                                     | ray             | scene, constants, u1, u2, t27  | u1, u2 (accumulation), u0    |
// |                                         |                 |                                | and u18 (linear) when bound  |
// | bloom, glare, aberration or sharpening  | post-composite  | u18, u19, u20, t27, constants  | u0                           |
// | no denoiser, reduced trace              | ray-tonemap     | u1 (trace size)                | u0 (output size)             |
// | no denoiser, spatial filter, <= 31 spp  | ray-filter      | u1                             | u0                           |
//
// In the frames of ray-tonemap and ray-filter the trace leaves u0 to them (option word bit 8).
// | NRD, DLSS-RR                            | compose/display | denoiser outputs               | u0                           |
//
// The accumulation (u1) is the mean of the samples so far: the new sample has weight 1 / sampleCount,
// so sample count 1 starts afresh and a lower count blends the history back. u2 holds per pixel the
// mean squared luminance (for the variance), the distance and the instance of the first hit; the 32
// bytes after its per-pixel part take the pick result of the pick pixel (instance, triangle, layer, 0,
// depth along the plain pinhole ray).
// Rows outside the band of a banded frame (option word bit 0) are skipped.

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/lighting_settings_record.h"
#include "kernels/trace_constants.h"
#include "kernels/dispatch_context.h"
#include "kernels/kernel_registry.h"
#include "kernels/lambert_scatter.h"
#include "kernels/ray_query.h"
#include "kernels/sample_streams.h"
#include "kernels/trace_caps.h"
#include "kernels/trace_caustics.h"
#include "kernels/trace_clouds.h"
#include "kernels/trace_clip.h"
#include "kernels/trace_fog.h"
#include "kernels/tone_map.h"
#include "kernels/trace_aux.h"
#include "kernels/trace_backplate.h"
#include "kernels/trace_light_cache.h"
#include "kernels/trace_lights.h"
#include "kernels/trace_material_blocks.h"
#include "kernels/trace_nee_visibility.h"
#include "kernels/trace_nrd.h"
#include "kernels/trace_scene.h"
#include "platform/half_float.h"
#include "kernels/camera_lens.h"
#include "kernels/camera_rays.h"
#include "platform/cpu_features.h"
#include "kernels/panorama.h"

namespace kernels {

namespace {

using namespace trace;
using platform::cpu_device::kNoHit;

constexpr std::uint32_t kTile = 8;
constexpr std::uint32_t kGroupPixels = kTile * kTile;
constexpr std::uint32_t kMaxBounces = 32;
constexpr float kInfinity = std::numeric_limits<float>::infinity();
using Float4 = std::array<float, 4>;

TraceRay makeRay(V3 origin, V3 direction, float tMin, float tMax) {
  return TraceRay{{origin.x, origin.y, origin.z}, tMin, {direction.x, direction.y, direction.z}, tMax};
}

// The camera of the frame: the frame constants and the lens settings of the lighting constants.
struct Camera {
  LightingSettings settings;
  Vec3f eye, forward, right, up;
  float tanHalf = 1, aspect = 1;
  bool panorama = false;
  AffineCamera affine;  // the ray of every lens model but the panoramas

  Camera(const FrameBlock& f, const LightingConstants& l) {
    settings = settingsRecord(l);
    eye = {f.eye[0], f.eye[1], f.eye[2]};
    forward = {f.forward[0], f.forward[1], f.forward[2]};
    right = {f.right[0], f.right[1], f.right[2]};
    up = {f.up[0], f.up[1], f.up[2]};
    tanHalf = f.tanHalfFov;
    aspect = f.aspect > 0.0f && std::isfinite(f.aspect) ? f.aspect : 1.0f;
    const float mode = settings.panoramaMode;
    panorama = std::isfinite(mode) && std::lround(std::clamp(mode, 0.0f, 5.0f)) != 0;
    affine.clipNear = std::isfinite(settings.clipNear) ? std::max(0.0f, settings.clipNear) : 0.0f;
    affine.clipFar = std::isfinite(settings.clipFar) ? std::max(0.0f, settings.clipFar) : 0.0f;
    // The lens model's ray is affine in the pixel position: its value at (0, 0) and its steps
    // along x and y serve every pixel.
    const CameraRay at00 = cameraBasis(settings, eye, forward, right, up, tanHalf, aspect, 0.0f, 0.0f);
    const CameraRay at10 = cameraBasis(settings, eye, forward, right, up, tanHalf, aspect, 1.0f, 0.0f);
    const CameraRay at01 = cameraBasis(settings, eye, forward, right, up, tanHalf, aspect, 0.0f, 1.0f);
    auto v3 = [](const Vec3f& v) { return V3{v[0], v[1], v[2]}; };
    affine.origin00 = v3(at00.origin);
    affine.originX = v3(at10.origin) - affine.origin00;
    affine.originY = v3(at01.origin) - affine.origin00;
    affine.direction00 = v3(at00.direction);
    affine.directionX = v3(at10.direction) - affine.direction00;
    affine.directionY = v3(at01.direction) - affine.direction00;
    affine.lensAxis = {at00.forward[0], at00.forward[1], at00.forward[2]};
  }

  // The length of the plain pinhole direction through (x, y) (depth = distance / pinholeLength).
  float pinholeLength(float x, float y, float width, float height) const {
    if (panorama) return 1.0f;
    const float px = x / width * 2.0f - 1.0f, py = y / height * 2.0f - 1.0f;
    const V3 f{forward[0], forward[1], forward[2]}, rt{right[0], right[1], right[2]}, u{up[0], up[1], up[2]};
    return length(f + (rt * px - u * (py / aspect)) * tanHalf);
  }

  // The ray through (x, y) in trace pixels (fractions allowed).
  TraceRay ray(float x, float y, float width, float height) const {
    V3 origin, direction, axis;
    if (panorama) {
      const PanoramaRay p = panoramaRay(settings, x / width, y / height, eye, forward, right, up);
      origin = {p.origin[0], p.origin[1], p.origin[2]};
      direction = {p.direction[0], p.direction[1], p.direction[2]};
      axis = normalize(direction);
    } else {
      const float px = x / width * 2.0f - 1.0f, py = y / height * 2.0f - 1.0f;
      origin = affine.origin00 + affine.originX * px + affine.originY * py;
      direction = affine.direction00 + affine.directionX * px + affine.directionY * py;
      axis = affine.lensAxis;
    }
    direction = normalize(direction);
    const float along = std::max(dot(direction, axis), 1e-4f);
    // A camera that gives no ray sees nothing.
    const bool usable = finite(origin) && finite(direction);
    const float clipNear = affine.clipNear, clipFar = affine.clipFar;
    return makeRay(origin, direction, clipNear > 0.0f ? clipNear / along : 0.0f,
                   !usable ? -1.0f : clipFar > 0.0f ? clipFar / along : kInfinity);
  }

  // The rays through n pixels (x[k], y[k]) in trace pixels, as ray() gives them: in vector lanes, eight
  // at a time where the processor has AVX2, else four (kernels/camera_rays.h), each lane with ray()'s
  // operations in ray()'s order (so the same rays); the rest and the panorama's one at a time.
  void rays(const float* x, const float* y, std::uint32_t n, float width, float height, TraceRay* out) const {
    static const bool eight = platform::processorHasAvx2();
    const std::uint32_t k = panorama ? 0 : affineCameraRays(affine, x, y, n, width, height, out, eight);
    for (std::uint32_t i = k; i < n; ++i) out[i] = ray(x[i], y[i], width, height);
  }
};

// What every form reads of a path before it writes it: made afresh for each path. The plain forms
// start a path with this part alone; the records after it in PathState are written before they are
// read there (or read only by the forms that start the whole record).
struct PathStart {
  V3 throughput{1, 1, 1};
  V3 radiance{};
  float bsdfPdf = 0;      // pdf of the last BSDF sample (solid angle)
  bool delta = true;      // the last bounce was a delta lobe (or the camera)
  bool onlyDelta = true;  // every bounce so far was a delta lobe (none for the camera ray)
  bool alive = true;
  bool viaDelta = false;  // the first scattering was a delta lobe ("-delta" forms)
  float coneWidth = 0;    // width of the path's ray cone at the last vertex (texture footprint)
  float coneSpread = 0;   // its growth per unit of distance
  // Deferred environment reads of this bounce: the escaped ray's texel, the light sample's texel
  // (its pending light waits for the texel's radiance).
  std::uint32_t missTexel = kNoTexel, lightTexel = kNoTexel;
  Medium medium;  // the glass or water the path travels in (kernels/trace_material_blocks.h)
  FogPath fog;    // the fog and aerial perspective it meets (kernels/trace_fog.h)
  float firstDistance = 0;
  std::uint32_t firstInstance = kNoHit;
  std::uint32_t firstTriangle = 0, firstLayer = 0;
};

struct PathState : PathStart {
  // Written before they are read in every form.
  V3 missWeight{};       // the weight of the escaped ray's texel
  V3 pendingLight{};     // the light sample's contribution, added when its shadow ray is clear
  V3 lightDirection{};   // for a light texel of kTexelOfDirection
  std::uint8_t neeStrategy = 0;  // the strategy of the light sample
  // Read only by the forms whose feature is on (they start the whole record).
  CausticPath caustic;  // whether the sun it meets is the photons' (kernels/trace_caustics.h)
  V3 deltaRadiance{};
  NrdFirstHit nrd;      // what the viewport denoiser needs of the first hit
  // The NEE visibility cache: the strategy probabilities of the last vertex and its cell.
  StrategyChoice choice{};
  std::uint32_t neeCell = ~0u;
};

// Storage for a group's records whose constructors do not run: every entry is written before it is
// read (the clearing that making them would cost is a measurable share of a group's time).
template <typename T>
union Unmade {
  Unmade() {}
  T value;
};

V3 at(const TraceRay& r) { return {r.direction[0], r.direction[1], r.direction[2]}; }
V3 originOf(const TraceRay& r) { return {r.origin[0], r.origin[1], r.origin[2]}; }

// The weights of four escaped rays' light against the light strategy, as the kernel's escapedLight
// gives them past the camera ray: 1 after a delta lobe (delta's lanes all ones), else 0 where only
// the light strategy counts, else powerHeuristic(bsdfPdf, lightPdf) with its operations lane by lane
// (0 where the squares' sum is not above 0; that lane's quotient is thrown away).
__m128 escapeWeights4(__m128 bsdfPdf, __m128 lightPdf, __m128 delta, bool lightOnly) {
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 a2 = _mm_mul_ps(bsdfPdf, bsdfPdf), b2 = _mm_mul_ps(lightPdf, lightPdf), sum = _mm_add_ps(a2, b2);
  const __m128 mis = _mm_and_ps(_mm_cmpgt_ps(sum, _mm_setzero_ps()), _mm_div_ps(a2, sum));
  const __m128 w = lightOnly ? _mm_setzero_ps() : mis;
  return _mm_or_ps(_mm_and_ps(delta, one), _mm_andnot_ps(delta, w));
}

// A ray leaving p, pushed off the surface to the side it leaves through.
TraceRay spawn(V3 p, V3 normal, V3 direction, float tMax) {
  return makeRay(leavingOrigin(p, normal, direction), direction, 0.0f, tMax);
}

// Cut-outs: candidates on faces whose colour alpha is below one half are ignored.
bool cutOutFilter(void* user, const CandidateHit& c) {
  return static_cast<const SceneView*>(user)->opaqueAt(c.instanceId, c.primitiveIndex, c.u, c.v);
}

// Closest hits of a batch of rays, each traced only through the intervals that the section cuts
// keep, first interval first. Hits that a clipper limited to some instances removes are passed over
// (at most kMaxPassedOver a ray; the next one is taken as it is).
// With caps, each ray's entry says where its hit's interval starts and ends and by which capping
// clipper's plane it starts (ClipSet::kNoCap when none), and the first interval before it that starts
// at a capping plane and held no surface.
constexpr std::uint32_t kMaxPassedOver = 16;

void closestClipped(const RayQuery& query, const ClipSet& clip, bool cameraRays, const TraceRay* rays, TraceHit* hits,
                    std::uint32_t count, RayCap* caps = nullptr) {
  if (caps) {
    for (std::uint32_t k = 0; k < count; ++k) caps[k].clipper = caps[k].passed.clipper = ClipSet::kNoCap;
  }
  if (!clip.any()) {
    query.closest(std::span<const TraceRay>(rays, count), std::span<TraceHit>(hits, count));
    return;
  }
  std::array<ClipSet::Intervals, kGroupPixels> kept;
  std::array<std::uint32_t, kGroupPixels> next, open, passed;
  std::array<float, kGroupPixels> from;
  std::array<TraceRay, kGroupPixels> packed;
  std::array<TraceHit, kGroupPixels> found;
  std::uint32_t openCount = 0;
  for (std::uint32_t k = 0; k < count; ++k) {
    const TraceRay& r = rays[k];
    kept[k] = clip.kept({r.origin[0], r.origin[1], r.origin[2]}, {r.direction[0], r.direction[1], r.direction[2]},
                        r.tMin, r.tMax, cameraRays);
    hits[k] = TraceHit{};
    hits[k].t = r.tMax;
    next[k] = 0;
    passed[k] = 0;
    from[k] = kept[k].t[0];
    if (kept[k].count > 0) open[openCount++] = k;
  }
  while (openCount > 0) {
    for (std::uint32_t j = 0; j < openCount; ++j) {
      const std::uint32_t k = open[j];
      packed[j] = rays[k];
      packed[j].tMin = from[k];
      packed[j].tMax = kept[k].t[2 * next[k] + 1];
    }
    query.closest(std::span<const TraceRay>(packed.data(), openCount), std::span<TraceHit>(found.data(), openCount));
    std::uint32_t still = 0;
    for (std::uint32_t j = 0; j < openCount; ++j) {
      const std::uint32_t k = open[j];
      const TraceHit& h = found[j];
      if (h.hit()) {
        const bool removed = clip.limited() && passed[k] < kMaxPassedOver &&
                             clip.removes(originOf(rays[k]) + at(rays[k]) * h.t,
                                          query.instanceContribution(h.instanceIndex) & 0xffu, cameraRays);
        if (!removed) {
          hits[k] = h;
          if (caps) {
            caps[k] = {kept[k].capClipper[next[k]], kept[k].t[2 * next[k]], kept[k].t[2 * next[k] + 1],
                       kept[k].capNormal[next[k]]};
          }
          continue;
        }
        // Go on just beyond the removed surface, in the same interval if anything is left of it.
        ++passed[k];
        from[k] = h.t + 1e-4f * std::max(1.0f, h.t);
        if (from[k] < packed[j].tMax) {
          open[still++] = k;
          continue;
        }
      }
      if (caps && caps[k].passed.clipper == ClipSet::kNoCap && kept[k].capClipper[next[k]] != ClipSet::kNoCap) {
        caps[k].passed = {kept[k].capClipper[next[k]], kept[k].t[2 * next[k]], kept[k].t[2 * next[k] + 1],
                          kept[k].capNormal[next[k]]};
      }
      if (++next[k] < kept[k].count) {
        from[k] = kept[k].t[2 * next[k]];
        open[still++] = k;
      }
    }
    openCount = still;
  }
}

// Occlusion of a batch of rays through the kept intervals: blocked when any interval is.
void occludedClipped(const RayQuery& query, const ClipSet& clip, TraceRay* rays, std::uint8_t* blocked,
                     std::uint32_t count) {
  if (!clip.any()) {
    query.occluded(std::span<const TraceRay>(rays, count), std::span<std::uint8_t>(blocked, count));
    return;
  }
  if (clip.limited()) {
    // Which hits count depends on the instance hit: the closest kept one decides.
    std::array<TraceHit, kGroupPixels> found;
    closestClipped(query, clip, false, rays, found.data(), count);
    for (std::uint32_t k = 0; k < count; ++k) blocked[k] = found[k].hit() ? 1 : 0;
    return;
  }
  std::array<ClipSet::Intervals, kGroupPixels> kept;
  std::array<std::uint32_t, kGroupPixels> open;
  std::array<TraceRay, kGroupPixels> packed;
  std::array<std::uint8_t, kGroupPixels> found;
  for (std::uint32_t k = 0; k < count; ++k) {
    const TraceRay& r = rays[k];
    kept[k] = clip.kept({r.origin[0], r.origin[1], r.origin[2]}, {r.direction[0], r.direction[1], r.direction[2]},
                        r.tMin, r.tMax, false);
    blocked[k] = 0;
  }
  for (std::uint32_t interval = 0; interval < ClipSet::kMaxIntervals; ++interval) {
    std::uint32_t openCount = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
      if (blocked[k] || interval >= kept[k].count) continue;
      packed[openCount] = rays[k];
      packed[openCount].tMin = kept[k].t[2 * interval];
      packed[openCount].tMax = kept[k].t[2 * interval + 1];
      open[openCount++] = k;
    }
    if (openCount == 0) break;
    query.occluded(std::span<const TraceRay>(packed.data(), openCount), std::span<std::uint8_t>(found.data(), openCount));
    for (std::uint32_t j = 0; j < openCount; ++j) {
      if (found[j]) blocked[open[j]] = 1;
    }
  }
}

// How light found by BSDF sampling and by light sampling is combined. The plain kernels weigh the two
// with the power heuristic; the comparison forms "strategy-light" and "strategy-bsdf" (no kernel file
// is written for them) use one strategy alone where both could find the light.
enum class Strategy { both, light, bsdf };

constexpr std::uint32_t kMaxShadowLayers = 8;

// Shadow rays of the "-shadow" forms: glass faces whose layer has a shadow record let the ray through,
// tinted by that record; any other hit blocks it. A blocked ray's pending light becomes zero. Geometry
// that the section cuts remove is not there for them either.
void traceTransparentShadows(const SceneView& scene, const RayQuery& query, const ClipSet& clip,
                             std::array<TraceRay, kGroupPixels>& rays, const std::array<std::uint32_t, kGroupPixels>& owner,
                             std::uint32_t count, std::array<PathState, kGroupPixels>& paths,
                             const CausticGrid& caustics) {
  std::array<std::uint32_t, kGroupPixels> open;
  std::array<TraceRay, kGroupPixels> packed;
  std::array<TraceHit, kGroupPixels> found;
  for (std::uint32_t k = 0; k < count; ++k) open[k] = k;
  std::uint32_t openCount = count;
  for (std::uint32_t layer = 0; openCount > 0; ++layer) {
    for (std::uint32_t k = 0; k < openCount; ++k) packed[k] = rays[open[k]];
    closestClipped(query, clip, false, packed.data(), found.data(), openCount);
    std::uint32_t next = 0;
    for (std::uint32_t k = 0; k < openCount; ++k) {
      const std::uint32_t r = open[k];
      PathState& p = paths[owner[r]];
      if (!found[k].hit()) continue;
      V3 tint;
      if (layer + 1 >= kMaxShadowLayers || !scene.shadowTransmission(found[k].instanceId, found[k].primitiveIndex, tint) ||
          (caustics.on() && !caustics.pane(found[k].instanceId))) {
        p.pendingLight = {};
        continue;
      }
      p.pendingLight *= tint;
      if (maxComponent(p.pendingLight) <= 0.0f) continue;
      // Go on just past the glass.
      TraceRay& ray = rays[r];
      const float step = found[k].t + 1e-4f * std::max(1.0f, found[k].t);
      for (int c = 0; c < 3; ++c) ray.origin[c] += ray.direction[c] * step;
      ray.tMax -= step;
      if (ray.tMax > 0.0f) open[next++] = r;
    }
    openCount = next;
  }
}

// What every group of a dispatch reads alike: the views, the lights, the camera, the settings. Made
// once per dispatch, by its first group.
struct RaySetup {
  explicit RaySetup(const DispatchContext& ctx)
      : frame(ctx.constants<FrameBlock>(kFrameConstantsReg)), scene(ctx), lights(ctx, scene),
        camera(frame, scene.lighting()), plate(ctx, scene.lighting(), frame.traceWidth, frame.traceHeight),
        clouds(ctx, scene.lighting()) {
    const LightingConstants& lighting = scene.lighting();
    lights.deferEnvironmentReads(true);
    strategy = ctx.variant("strategy-light")  ? Strategy::light
               : ctx.variant("strategy-bsdf") ? Strategy::bsdf
                                              : Strategy::both;
    pickOnly = ctx.rootConstantIfSet(kPassConstantReg, 0, 0) == kPickOnlyPass;
    transparentShadows = ctx.variant("shadow");
    lowDiscrepancy = ctx.variant("ld");
    deltaPass = ctx.variant("delta");
    if (ctx.variant("clip") || ctx.variant("caus")) clip = ClipSet(ctx.constants<FrameConstants>(kFrameConstantsReg).clip);
    lightCache = LightCache(ctx, frame);
    // With a single light strategy every point picks it: the cache has nothing to choose.
    if (lights.several()) neeVisibility = NeeVisibility(ctx, frame, lighting);
    fogPass = ctx.variant("fogpass");
    if (ctx.variant("fog") || ctx.variant("fogi") || fogPass) fog = FogMedium(lighting, V3{frame.eye[0], frame.eye[1], frame.eye[2]});
    if (ctx.variant("fogi")) inscatter = FogInscatter(ctx, frame.traceWidth, frame.traceHeight);
    caustics = CausticGrid(ctx, false);
    const float depthSetting = lighting.setting(lighting::pathDepth);
    pathDepth = std::isfinite(depthSetting) ? static_cast<std::uint32_t>(std::clamp(std::lround(depthSetting), 1L, 16L)) : 3;
    const float clampSetting = lighting.setting(lighting::maxSecondaryIntensity);
    secondaryClamp = std::isfinite(clampSetting) && clampSetting > 0.0f ? clampSetting : 0.0f;
    if (deltaPass) {
      deltaImage = ctx.bound(kDeltaReg) ? ctx.buffer<Float4>(kDeltaReg) : Buffer<Float4>{};
      return;
    }
    nrd = NrdTargets(ctx, frame, lighting);
    aux = AuxTargets(ctx, lighting);
    accumulation = ctx.bound(kAccumulationReg) ? ctx.buffer<Float4>(kAccumulationReg) : Buffer<Float4>{};
    second = ctx.bound(kAccumulationBReg) ? ctx.buffer<Float4>(kAccumulationBReg) : Buffer<Float4>{};
    // The ray output always gets the displayed pixel, graded as the post data says (the post passes
    // that may follow run only for bloom, glare, aberration and sharpening); the linear radiance also
    // goes to the post input whenever one is bound, for those passes.
    // A frame whose next pass writes the displayed pixels (option word) leaves the ray output alone.
    // A frame that keeps the image shown leaves the post input alone too.
    const std::uint32_t option = lighting.optionWord;
    if (!(option & (kOptionDisplayLater | kOptionDisplayKept))) {
      display = ctx.bound(kRayOutputReg) ? ctx.texture(kRayOutputReg) : Texture2D{};
    }
    postInput = ctx.bound(kPostInputReg) && !(option & kOptionDisplayKept) ? ctx.texture(kPostInputReg) : Texture2D{};
    tone = toneMapParameters(ctx);
  }

  // A new path: its cone spreads by the angle one trace pixel spans at the centre of the view.
  static PathState startOfPaths(const Camera& camera, std::uint32_t width, std::uint32_t height) {
    PathState p;
    p.coneSpread = camera.panorama ? 2.0f * kPi / static_cast<float>(width)
                                   : 2.0f * camera.tanHalf / static_cast<float>(std::max(width, height));
    return p;
  }

  FrameBlock frame;
  SceneView scene;
  LightSampler lights;
  Camera camera;
  Backplate plate;
  CloudBackdrop clouds;
  Strategy strategy = Strategy::both;
  bool transparentShadows = false, lowDiscrepancy = false, deltaPass = false;
  bool pickOnly = false;  // the pass only writes the pick record of the frame's pick pixel
  ClipSet clip;
  std::uint32_t pathDepth = 3;
  float secondaryClamp = 0;
  Buffer<Float4> deltaImage, accumulation, second;
  Texture2D display, postInput;
  ToneMapParameters tone;
  NrdTargets nrd;
  AuxTargets aux;
  LightCache lightCache;
  NeeVisibility neeVisibility;
  FogMedium fog;
  bool fogPass = false;
  FogInscatter inscatter;
  CausticGrid caustics;
  Surface blankSurface;  // a default-made surface record, for the hits to start from
  PathState pathStart = startOfPaths(camera, frame.traceWidth, frame.traceHeight);
};

// The pick record after the accumulation's pixels: the first hit's instance, triangle and layer, then
// its depth along the view axis (-1 where the camera ray met nothing).
void writePickRecord(const RaySetup& setup, const Camera& camera, const PathState& p, std::uint32_t x, std::uint32_t y,
                     std::uint32_t width, std::uint32_t height, float jx, float jy) {
  const Buffer<Float4>& second = setup.second;
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels + 1 >= second.size()) return;
  const bool hitSomething = p.firstInstance != kNoHit;
  const float pinhole =
      camera.pinholeLength(x + 0.5f + jx, y + 0.5f + jy, static_cast<float>(width), static_cast<float>(height));
  const float depth = hitSomething ? p.firstDistance / std::max(pinhole, 1e-6f) : -1.0f;
  second.store(pixels, Float4{std::bit_cast<float>(p.firstInstance), std::bit_cast<float>(p.firstTriangle),
                              std::bit_cast<float>(p.firstLayer), 0.0f});
  second.store(pixels + 1, Float4{depth, 0.0f, 0.0f, 0.0f});
}

// The dispatch's switches that the loops over a group's paths test, as values: each step keeps a copy
// in a local (read through a reference, they would be read again after each store to a path, which
// the compiler cannot tell apart from them).
struct Switches {
  Strategy strategy = Strategy::both;
  std::uint32_t pathDepth = 3;
  std::uint32_t sample = 1;  // the frame's sample count, at least 1
  bool lightSampling = false, transparentShadows = false, deltaPass = false;
  bool firstHitRecords = false;  // only the viewport and idle denoisers read what a path keeps of its first hits
  bool cloudsShown = false, causticsOn = false, plateShown = false;
  bool neeOn = false, lightCacheOn = false, clipsLights = false;
  bool capped = false;      // section planes cut: the hits' caps are kept
  bool fog = false;
  bool lambertLit = false;  // the plain Lambert vertices' light samples are made in their batch
};

// Adds a contribution to a path's light (past the camera ray's vertex, clamped to the frame's limit),
// to its delta light in the delta forms and to the denoisers' first-hit record. Its switches are
// values, copied with it, as Switches.
struct AddLight {
  float secondaryClamp = 0;
  bool deltaPass = false, firstHitRecords = false;

  void operator()(PathState& p, V3 contribution, std::uint32_t bounce) const {
    if (!finite(contribution)) return;
    if (secondaryClamp > 0.0f && bounce > 0) {
      const float l = luminance(contribution);
      if (l > secondaryClamp) contribution *= secondaryClamp / l;
    }
    p.radiance += contribution;
    if (deltaPass && p.viaDelta) p.deltaRadiance += contribution;
    if (firstHitRecords) p.nrd.add(bounce, contribution);
  }
};

// A group's paths and the lists of their bounce: the state the kernel's steps share. The records in
// Unmade are written before they are read.
struct GroupPaths {
  explicit GroupPaths(const RaySetup& s)
      : setup(s), width(s.frame.traceWidth), height(s.frame.traceHeight), query(s.scene.query().borrowed()) {}

  const RaySetup& setup;
  std::uint32_t width, height;
  std::array<std::uint32_t, kGroupPixels> px, py;  // the group's pixels: the first count entries
  std::uint32_t count = 0;
  float jx = 0, jy = 0;  // the frame's jitter
  Switches on;
  AddLight add;
  RayQuery query;

  // The paths' light-cache records, made only in the dispatches that use the cache.
  Unmade<std::array<LightCachePath, kGroupPixels>> cacheRecords;
  LightCachePath* cachePaths = nullptr;
  LightCacheTally cacheTally;

  Unmade<std::array<PathState, kGroupPixels>> paths;
  Unmade<std::array<PathSampler, kGroupPixels>> rng;
  std::array<TraceRay, kGroupPixels> rays;
  Unmade<std::array<TraceHit, kGroupPixels>> hits;
  std::array<std::uint32_t, kGroupPixels> live;
  // The live paths' rays packed together, when some have ended.
  std::array<TraceRay, kGroupPixels> packed;
  Unmade<std::array<TraceHit, kGroupPixels>> packedHits;
  // The caps of the hits, kept only when section planes cut.
  std::optional<std::array<RayCap, kGroupPixels>> capRecords, packedCapRecords;
  RayCap* caps = nullptr;
  RayCap* packedCaps = nullptr;

  std::array<TraceRay, kGroupPixels> shadowRays;
  std::array<std::uint8_t, kGroupPixels> blocked;
  std::array<std::uint32_t, kGroupPixels> shadowOf;
  std::array<std::uint32_t, kGroupPixels> readTexels, readOwners, lookupOf, lookupTexels;
  Unmade<std::array<V3, kGroupPixels>> readDirections, readRadiances, environmentDirections;
  std::array<std::array<float, 4>, kGroupPixels> lightNumbers;
  Unmade<std::array<V3, kGroupPixels>> missWeights;  // the weights of the escaped rays' texels
  std::array<std::uint32_t, kGroupPixels> escapeTexels;  // in fog, the texel of each escaped ray's direction
  std::array<std::array<float, 8>, kGroupPixels> bounceDraws;
  std::array<std::uint32_t, kGroupPixels> drawOf;
  std::array<std::uint32_t, kGroupPixels> hitOf, missOf, shadeOf;
  Unmade<std::array<ShadingNormal, kGroupPixels>> shadingNormals;
  // The bounce's plain Lambert vertices (kernels/lambert_scatter.h): their paths, colours, the lengths
  // of the segments that reached them and their roughness.
  LambertBatch lambertBatch;
  std::array<std::uint32_t, kGroupPixels> lambertPaths;
  std::array<float, kGroupPixels> lambertLengths;
  // Where the light sample is the same at every point but for its direction (the environment alone,
  // sampled uniformly) and adds something there, the Lambert vertices' light samples are worked out
  // with their directions, in the batch.
  const LightSample* sameSample = nullptr;
  LambertLight lambertLight;
};
static_assert(kLambertBatch >= kGroupPixels);

// What the steps of one bounce pass on to each other: the lengths of its lists.
struct BounceLists {
  std::uint32_t liveCount = 0;
  std::uint32_t hitCount = 0;    // the paths that hit something (hitOf)
  std::uint32_t escapes = 0;     // the escaped rays whose environment texels are read (readDirections)
  std::uint32_t shadeCount = 0;  // the paths to shade (shadeOf)
  std::uint32_t missCount = 0;   // the paths whose ray left the scene (missOf)
  std::uint32_t missReads = 0;   // without fog, the escaped paths' texel reads (readTexels)
  std::uint32_t shadowCount = 0;
  std::uint32_t lambertCount = 0;
  std::uint64_t goesOn = 0;      // the paths given a ray for the next bounce
};

// The group's pixels inside the trace and the band (in a pick pass, the pick pixel alone, in the first
// group). False when there are none.
bool listPixels(GroupPaths& t, GroupId g) {
  const FrameBlock& frame = t.setup.frame;
  const LightingConstants& lighting = t.setup.scene.lighting();
  const std::uint32_t width = t.width, height = t.height;
  std::uint32_t rowBegin = 0, rowEnd = height;
  if (lighting.optionWord & 1u) {
    rowBegin = lighting.bandStart >> 16;
    rowEnd = std::min(height, lighting.bandEnd >> 16);
  }
  std::uint32_t count = 0;
  const bool pickOnly = t.setup.pickOnly;
  if (pickOnly) {
    const std::uint32_t x = frame.pickPixel & 0xFFFFu, y = frame.pickPixel >> 16;
    if (g.x != 0 || g.y != 0 || frame.pickPixel == kNoPixel || x >= width || y >= height) return false;
    t.px[0] = x;
    t.py[0] = y;
    count = 1;
  }
  for (std::uint32_t y = g.y * kTile; !pickOnly && y < (g.y + 1) * kTile && y < height; ++y) {
    if (y < rowBegin || y >= rowEnd) continue;
    for (std::uint32_t x = g.x * kTile; x < (g.x + 1) * kTile && x < width; ++x) {
      t.px[count] = x;
      t.py[count] = y;
      ++count;
    }
  }
  t.count = count;
  return count > 0;
}

// The dispatch's switches, the group's records that depend on them, and the Lambert vertices' shared
// light sample.
void prepareGroup(GroupPaths& t) {
  const RaySetup& setup = t.setup;
  const LightSampler& lights = setup.lights;
  Switches& on = t.on;
  on.strategy = setup.strategy;
  on.pathDepth = setup.pathDepth;
  on.sample = std::max<std::uint32_t>(setup.frame.sampleCount, 1);
  on.lightSampling = lights.any();
  on.transparentShadows = setup.transparentShadows;
  on.deltaPass = setup.deltaPass;
  on.firstHitRecords = setup.nrd.active() || setup.aux.active();
  on.cloudsShown = setup.clouds.shown();
  on.causticsOn = setup.caustics.on();
  on.plateShown = setup.plate.shown();
  on.neeOn = setup.neeVisibility.on();
  on.lightCacheOn = setup.lightCache.on();
  on.clipsLights = setup.clip.clipsLights();
  on.capped = setup.clip.any();
  on.fog = setup.fog.on();
  t.add = AddLight{setup.secondaryClamp, on.deltaPass, on.firstHitRecords};
  t.query.setNonOpaqueFilter(cutOutFilter, const_cast<SceneView*>(&setup.scene));
  if (on.lightCacheOn) {
    t.cachePaths = t.cacheRecords.value.data();
    for (std::uint32_t i = 0; i < kGroupPixels; ++i) t.cachePaths[i].count = 0;
  }
  if (on.capped) {
    t.capRecords.emplace(), t.packedCapRecords.emplace();
    t.caps = t.capRecords->data();
    t.packedCaps = t.packedCapRecords->data();
  }
  const LightSample* const same = on.lightSampling && !on.neeOn ? lights.sameSample() : nullptr;
  t.sameSample = same;
  on.lambertLit = same && !std::isfinite(same->distance) && same->castsShadow && same->pdf > 0.0f &&
                  maxComponent(same->radiance) > 0.0f && (same->onlyByLight || on.strategy != Strategy::bsdf);
  if (on.lambertLit) {
    t.lambertLight.pdf = same->pdf;
    t.lambertLight.radiance[0] = same->radiance.x;
    t.lambertLight.radiance[1] = same->radiance.y;
    t.lambertLight.radiance[2] = same->radiance.z;
    t.lambertLight.weighed = !(same->onlyByLight || on.strategy == Strategy::light);
  }
}

// The camera rays of the group's pixels and their paths' first records and samplers; all paths live.
void startPaths(GroupPaths& t) {
  const RaySetup& setup = t.setup;
  const FrameBlock& frame = setup.frame;
  const std::uint32_t count = t.count, width = t.width, height = t.height;
  const std::uint32_t sample = t.on.sample;
  // The tile's earlier means, read at the end, are asked for now: by then they have arrived.
  if (sample > 1 && !t.on.deltaPass) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t index = std::uint64_t{t.py[i]} * width + t.px[i];
      setup.accumulation.prefetch(index);
      setup.second.prefetch(index);
      setup.aux.prefetch(index);
    }
  }
  const float jx = std::isfinite(frame.jitter[0]) ? frame.jitter[0] : 0.0f;
  const float jy = std::isfinite(frame.jitter[1]) ? frame.jitter[1] : 0.0f;
  t.jx = jx;
  t.jy = jy;
  std::array<float, kGroupPixels> cameraX, cameraY;
  for (std::uint32_t i = 0; i < count; ++i) {
    cameraX[i] = t.px[i] + 0.5f + jx;
    cameraY[i] = t.py[i] + 0.5f + jy;
  }
  setup.camera.rays(cameraX.data(), cameraY.data(), count, static_cast<float>(width), static_cast<float>(height),
                    t.rays.data());
  // The forms with fog, the delta trace, the NEE visibility cache or the caustic photons read the
  // whole path record; the others only what PathStart holds and, for the denoisers, the first-hit
  // record (nothing else of the path is read before it is written there).
  const bool wholeRecords = setup.fog.on() || setup.deltaPass || setup.neeVisibility.on() || setup.caustics.on();
  // Each path starts as a copy of the dispatch's record: sixteen-byte moves, where a record made in
  // place is written field by field.
  const PathState& start = setup.pathStart;
  std::array<PathState, kGroupPixels>& paths = t.paths.value;
  if (wholeRecords) {
    for (std::uint32_t i = 0; i < count; ++i) paths[i] = start;
  } else if (t.on.firstHitRecords) {
    for (std::uint32_t i = 0; i < count; ++i) {
      static_cast<PathStart&>(paths[i]) = start;
      paths[i].nrd = start.nrd;
    }
  } else {
    for (std::uint32_t i = 0; i < count; ++i) static_cast<PathStart&>(paths[i]) = start;
  }
  // The seed in a local: read through the setup, it would be read again after each store to a sampler,
  // and the samplers' shared part of the hash with it.
  const std::uint32_t seed = frame.jitterIndex;
  const bool lowDiscrepancy = setup.lowDiscrepancy;
  std::array<PathSampler, kGroupPixels>& rng = t.rng.value;
  for (std::uint32_t i = 0; i < count; ++i) {
    rng[i] = PathSampler(t.py[i] * width + t.px[i], sample, seed, lowDiscrepancy);
    t.live[i] = i;
  }
}

// The closest hits of the live paths' rays (the camera rays as packets), with their caps and the
// solids the section planes cut.
void traceBounce(GroupPaths& t, std::uint32_t liveCount, std::uint32_t bounce) {
  const ClipSet& clip = t.setup.clip;
  const bool capped = t.on.capped;
  std::array<TraceHit, kGroupPixels>& hits = t.hits.value;
  RayCap* const caps = t.caps;
  t.query.setCoherent(bounce == 0);
  if (liveCount == t.count) {
    // Every path is still live (as at the camera rays): the rays are traced where they are.
    closestClipped(t.query, clip, bounce == 0, t.rays.data(), hits.data(), t.count, caps);
  } else {
    for (std::uint32_t k = 0; k < liveCount; ++k) t.packed[k] = t.rays[t.live[k]];
    closestClipped(t.query, clip, bounce == 0, t.packed.data(), t.packedHits.value.data(), liveCount, t.packedCaps);
    for (std::uint32_t k = 0; k < liveCount; ++k) {
      hits[t.live[k]] = t.packedHits.value[k];
      if (capped) caps[t.live[k]] = t.packedCaps[k];
    }
  }
  if (capped) findCutSolids(t.setup.scene, t.query, clip, bounce == 0, t.rays.data(), hits.data(), caps, t.live.data(), liveCount);
}

// The lists of the bounce, in one loop: the paths that hit, the escaped rays' directions for their
// environment texels and, without fog, the paths whose ray left the scene (missOf, the escaped rays'
// list) and the ones to shade. In fog those two are made after the fog's vertices. Then the bounce's
// numbers and what the light samples and the escaped rays read of the environment.
void listBounce(GroupPaths& t, BounceLists& b, std::uint32_t bounce) {
  const SceneView& scene = t.setup.scene;
  const bool fog = t.on.fog;
  const std::array<TraceHit, kGroupPixels>& hits = t.hits.value;
  std::array<V3, kGroupPixels>& readDirections = t.readDirections.value;
  // Whether a ray hit is as good as a coin toss: the lists are made without branches on it.
  std::uint32_t hitCount = 0, escapes = 0, shadeCount = 0;
  for (std::uint32_t k = 0; k < b.liveCount; ++k) {
    const std::uint32_t i = t.live[k];
    const bool hit = hits[i].hit(), usable = !(t.rays[i].tMax < 0.0f);
    t.hitOf[hitCount] = i;
    hitCount += hit ? 1 : 0;
    readDirections[escapes] = at(t.rays[i]);
    t.readOwners[escapes] = i;
    t.missOf[escapes] = i;
    escapes += !hit && usable ? 1 : 0;
    t.shadeOf[shadeCount] = i;
    shadeCount += hit && usable ? 1 : 0;
    if (!usable && !fog) t.paths.value[i].alive = false;
  }
  b.hitCount = hitCount;
  b.escapes = b.missCount = escapes;
  b.shadeCount = shadeCount;
  // The surfaces of the hits are asked for now, over the list of hits (whether a ray hit would be
  // a branch the processor guesses wrong half the time).
  for (std::uint32_t k = 0; k < hitCount; ++k) scene.prefetchSurface(hits[t.hitOf[k]]);
  // The bounce's numbers, drawn for every hit before the shading. The environment's importance
  // records that the light samples will pick are read here, in one loop, so that their misses
  // overlap (or, for an environment sampled uniformly, their directions are worked out).
  PathSampler::bounceNumbers(t.rng.value.data(), t.hitOf.data(), hitCount, bounce, t.bounceDraws.data());
  // Dimensions: the light's direction pair, the choice of light and the last one of the light
  // sample, then the BSDF's direction pair and its choice of lobe. Path hitOf[k] finds its numbers
  // at drawOf[hitOf[k]] = k.
  for (std::uint32_t k = 0; k < hitCount; ++k) {
    const std::array<float, 8>& d = t.bounceDraws[k];
    t.lightNumbers[k] = {d[2], d[0], d[1], d[3]};
    t.drawOf[t.hitOf[k]] = k;
  }
  if (t.on.lightSampling) {
    t.setup.lights.prepareEnvironmentSamples(t.lightNumbers.data(), t.hitOf.data(), hitCount,
                                             t.environmentDirections.value.data());
  }
  // The environment texels of the escaped rays, together.
  scene.environmentTexels(readDirections.data(), t.readTexels.data(), escapes);
  if (fog) {
    for (std::uint32_t k = 0; k < escapes; ++k) t.escapeTexels[t.readOwners[k]] = t.readTexels[k];
  }
}

// The light that path i's ray leaving the scene meets besides the environment map's, whose texel
// (from mapTexel, the texel of the ray's direction) goes to texel for a later read with the others;
// w, the scale on entry, becomes the weight of both. Inlined into its callers: most rays of a
// bounce may escape.
[[gnu::always_inline]] inline V3 escapedLight(const GroupPaths& t, const Switches& on, PathState& p, std::uint32_t i,
                                              std::uint32_t bounce, std::uint32_t mapTexel, std::uint32_t& texel,
                                              float& w) {
  const RaySetup& setup = t.setup;
  const TraceRay& ray = t.rays[i];
  const V3 dir = at(ray);
  float lightPdf = 0.0f;
  V3 le = setup.lights.escapedDeferred(originOf(ray), dir, bounce == 0, mapTexel, lightPdf, texel,
                                       on.neeOn ? &p.choice : nullptr);
  // The clouds, the photons' sun and the backplate only where the frame has them.
  if (on.cloudsShown) le += setup.clouds.escaped(dir, p.onlyDelta, texel);
  if (on.causticsOn) le = le - photonCarried(setup.caustics, p.caustic, setup.lights, originOf(ray), dir);
  if (bounce == 0 && on.plateShown) le = setup.plate.over(le, t.px[i] + 0.5f + t.jx, t.py[i] + 0.5f + t.jy);
  if (!p.delta && on.lightSampling && bounce > 0) {
    w *= on.strategy == Strategy::light  ? 0.0f
         : on.strategy == Strategy::bsdf ? 1.0f
                                         : powerHeuristic(p.bsdfPdf, lightPdf);
  }
  return le;
}

// The light of path i's ray leaving the scene (in fog) times scale, its texel and weight kept in the
// path.
[[gnu::always_inline]] inline void escapeInFog(GroupPaths& t, const Switches& on, const AddLight& add, PathState& p,
                                               std::uint32_t i, std::uint32_t bounce, float scale) {
  float w = scale;
  const V3 le = escapedLight(t, on, p, i, bounce, t.escapeTexels[i], p.missTexel, w);
  add(p, p.throughput * le * w, bounce);
  p.missWeight = p.throughput * w;
}

// The fog's vertices of the bounce (scattering, its light samples, the paths it ends), then the lists
// of the paths whose ray left the scene and of the ones that hit, each in their order (paths that
// scattered in the fog before their hit are done).
void fogVertices(GroupPaths& t, BounceLists& b, std::uint32_t bounce) {
  const RaySetup& setup = t.setup;
  const Switches on = t.on;
  const AddLight add = t.add;
  std::array<PathState, kGroupPixels>& paths = t.paths.value;
  b.shadowCount = fogBounce(setup.fog, setup.scene, setup.lights, setup.neeVisibility, static_cast<int>(on.strategy), bounce,
                            on.pathDepth, t.live.data(), b.liveCount, paths.data(), t.rng.value.data(), t.rays.data(),
                            t.hits.value.data(), t.shadowRays.data(), t.shadowOf.data(), b.shadowCount, add,
                            [&](std::uint32_t i, float weight) { escapeInFog(t, on, add, paths[i], i, bounce, weight); },
                            setup.inscatter, t.px.data(), t.py.data());
  std::uint32_t missCount = 0, shadeCount = 0;
  for (std::uint32_t k = 0; k < b.liveCount; ++k) {
    const std::uint32_t i = t.live[k];
    PathState& p = paths[i];
    const bool open = !p.fog.atMedium, usable = !(t.rays[i].tMax < 0.0f), hit = t.hits.value[i].hit();
    t.missOf[missCount] = i;
    missCount += open && usable && !hit ? 1 : 0;
    t.shadeOf[shadeCount] = i;
    shadeCount += open && usable && hit ? 1 : 0;
    if (open && !usable) p.alive = false;
  }
  b.missCount = missCount;
  b.shadeCount = shadeCount;
}

// Without fog, escaped path i is done: the environment texel it reads after the shading is listed in
// place over readTexels and readOwners (entry missReads <= its own), with its weight.
[[gnu::always_inline]] inline void listEscaped(GroupPaths& t, BounceLists& b, std::uint32_t i, std::uint32_t texel,
                                               V3 weight) {
  t.readTexels[b.missReads] = texel;
  t.readOwners[b.missReads] = i;
  t.missWeights.value[b.missReads] = weight;
  b.missReads += texel != kNoTexel ? 1 : 0;
  t.paths.value[i].alive = false;
}

// Without fog, where the escaped rays meet no light but the map's and the light strategy's density is
// the same in every direction, escapedLight gives each of them its map texel, no light to add and a
// weight in which only the path's last BSDF density (and its strategy choice) varies: the weights are
// worked out four at a time, then the reads listed as escapePaths lists them.
void escapeUniformly(GroupPaths& t, const Switches& on, const AddLight& add, BounceLists& b, std::uint32_t bounce) {
  const LightSampler& lights = t.setup.lights;
  std::array<PathState, kGroupPixels>& paths = t.paths.value;
  const std::uint32_t missCount = b.missCount;
  const bool weighed = on.lightSampling && bounce > 0 && on.strategy != Strategy::bsdf;
  const bool lightOnly = on.strategy == Strategy::light;
  const bool neeOn = on.neeOn;
  const float escapePdf = lights.uniformEscapePdf(), environmentPdf = lights.uniformEnvironmentPdf();
  const V3* const oneColour = t.setup.scene.oneColourRadiance();
  for (std::uint32_t k = 0; k < missCount; k += 4) {
    const std::uint32_t n = std::min(missCount - k, 4u);
    alignas(16) std::array<float, 4> weights{1.0f, 1.0f, 1.0f, 1.0f};
    if (weighed) {
      // Lanes past the last escaped path repeat it; their weights are not read.
      alignas(16) std::array<float, 4> bsdfPdfs, lightPdfs;
      alignas(16) std::array<std::int32_t, 4> deltas;
      for (std::uint32_t j = 0; j < 4; ++j) {
        const PathState& p = paths[t.missOf[k + std::min(j, n - 1)]];
        bsdfPdfs[j] = p.bsdfPdf;
        lightPdfs[j] = neeOn ? p.choice[kEnvironmentLight] * environmentPdf : escapePdf;
        deltas[j] = p.delta ? -1 : 0;
      }
      const __m128 delta = _mm_castsi128_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(deltas.data())));
      _mm_store_ps(weights.data(), escapeWeights4(_mm_load_ps(bsdfPdfs.data()), _mm_load_ps(lightPdfs.data()), delta, lightOnly));
    }
    if (oneColour) {
      // A map of one colour: the escaped paths' light is added now, as the read after the shading
      // would add it (every texel has that colour, and nothing adds to an escaped path in between).
      for (std::uint32_t j = 0; j < n; ++j) {
        PathState& p = paths[t.missOf[k + j]];
        add(p, p.throughput * weights[j] * *oneColour, bounce);
        p.alive = false;
      }
      continue;
    }
    for (std::uint32_t j = 0; j < n; ++j) {
      const std::uint32_t i = t.missOf[k + j];
      listEscaped(t, b, i, t.readTexels[k + j], paths[i].throughput * weights[j]);
    }
  }
}

// The paths whose ray left the scene: the light they meet, and the environment texels they read after
// the shading (in fog kept in the path, without fog listed).
void escapePaths(GroupPaths& t, BounceLists& b, std::uint32_t bounce) {
  const Switches on = t.on;
  const AddLight add = t.add;
  std::array<PathState, kGroupPixels>& paths = t.paths.value;
  const std::uint32_t missCount = b.missCount;
  if (on.fog) {
    for (std::uint32_t k = 0; k < missCount; ++k) {
      PathState& p = paths[t.missOf[k]];
      escapeInFog(t, on, add, p, t.missOf[k], bounce, p.fog.endLight);
      p.alive = false;
    }
  } else if (t.setup.lights.escapeUniform(bounce == 0) && !on.cloudsShown && !on.causticsOn && !(bounce == 0 && on.plateShown)) {
    escapeUniformly(t, on, add, b, bounce);
  } else {
    // Without fog the escaped paths are missOf's, and readTexels[k] is the texel of missOf[k]'s
    // direction. The paths' own miss texel and weight stay unused, and so does their fog record (only
    // the fog's bounces make the light at a ray's end count other than one).
    for (std::uint32_t k = 0; k < missCount; ++k) {
      const std::uint32_t i = t.missOf[k];
      PathState& p = paths[i];
      std::uint32_t texel = kNoTexel;
      float w = 1.0f;
      const V3 le = escapedLight(t, on, p, i, bounce, t.readTexels[k], texel, w);
      // Where the escaped ray meets no light but the map's, its contribution is zero (or not finite),
      // which adds nothing to sums that start at +0.
      if (le.x != 0.0f || le.y != 0.0f || le.z != 0.0f) add(p, p.throughput * le * w, bounce);
      listEscaped(t, b, i, texel, p.throughput * w);
    }
  }
}

// The cap on the capping plane through which path i's ray came into a solid, in place of the inside
// face it hit: its point, its normal facing the ray and its material. Returns the cap's distance.
float capSurface(const GroupPaths& t, std::uint32_t i, const PathState& p, Surface& s) {
  const RayCap& rayCap = t.caps[i];
  const ClipSet::Cap& cap = t.setup.clip.cap(rayCap.clipper);
  const TraceRay& ray = t.rays[i];
  const V3 dir = at(ray);
  const float hitT = rayCap.t;
  s.position = originOf(ray) + dir * hitT;
  s.normal = s.shadingNormal = dot(rayCap.normal, dir) > 0.0f ? -rayCap.normal : rayCap.normal;
  if (!cap.objectMaterial) {
    s.material = Material{};
    s.material.base = cap.colour;
    if (cap.layer != 0) {
      // The layer's texture on the plane, in a frame of the plane's own.
      const V3 n = rayCap.normal;
      const V3 tangent = normalize(cross(std::abs(n.z) < 0.9f ? V3{0, 0, 1} : V3{1, 0, 0}, n)), b = cross(n, tangent);
      s.u = dot(s.position, tangent) / cap.scale;
      s.v = dot(s.position, b) / cap.scale;
      const float w = (p.coneWidth + p.coneSpread * hitT) / cap.scale;
      t.setup.scene.capMaterial(cap.layer, cap.colour, s, UvFootprint{w, 0, 0, w});
    }
  }
  s.material.emissive = false;
  return hitT;
}

// The surface that the k-th shaded path's ray hit (or the cap it came through), the light the path
// lost on its way there inside glass or water, and what it keeps of its first hit. False when the hit
// has no surface.
bool hitSurface(GroupPaths& t, const Switches& on, std::uint32_t k, std::uint32_t bounce, Surface& s, bool& front,
                float& hitT) {
  const std::uint32_t i = t.shadeOf[k];
  PathState& p = t.paths.value[i];
  const TraceRay& ray = t.rays[i];
  const TraceHit& hit = t.hits.value[i];
  const V3 dir = at(ray);
  if (!t.setup.scene.surface(ray, hit, s, p.coneWidth + p.coneSpread * hit.t, &t.shadingNormals.value[k])) return false;
  front = dot(s.normal, dir) < 0.0f;
  hitT = hit.t;
  if (on.capped && !front && t.caps[i].clipper != ClipSet::kNoCap) {
    // Inside a solid where the ray came through a capping plane: the cap on that plane.
    hitT = capSurface(t, i, p, s);
    front = true;
  }
  // Only a path inside glass or water loses light on its way (elsewhere the factor is one).
  if (maxComponent(p.medium.absorption) > 0.0f) p.throughput *= segmentTransmittance(p.medium, s, front, hitT);
  if (on.firstHitRecords) p.nrd.atHit(bounce, s, dir, hitT);
  if (bounce == 0) {
    p.firstDistance = hitT;
    p.firstInstance = hit.instanceId;
    p.firstTriangle = s.triangle;
    p.firstLayer = s.layer;
  }
  return true;
}

// The light a front face sends back along path i's ray: its emission (weighed against the light
// strategy past the camera ray and a delta lobe) and its self-illumination, which BSDF samples alone
// find (most surfaces have none).
void addSurfaceLight(const GroupPaths& t, const Switches& on, const AddLight& add, PathState& p, std::uint32_t i,
                     const Surface& s, bool front, std::uint32_t bounce) {
  if (!front) return;
  if (s.material.emissive) {
    float w = 1.0f;
    if (!p.delta && bounce > 0 && on.lightSampling) {
      w = on.strategy == Strategy::light  ? 0.0f
          : on.strategy == Strategy::bsdf ? 1.0f
                                          : powerHeuristic(p.bsdfPdf, t.setup.lights.emitterPdf(originOf(t.rays[i]), s.position, s.normal,
                                                                                                 on.neeOn ? &p.choice : nullptr));
    }
    add(p, p.throughput * s.material.emission * (w * p.fog.emitterScale * p.fog.endLight), bounce);
  }
  const V3& glow = s.material.selfIllumination;
  if (glow.x != 0.0f || glow.y != 0.0f || glow.z != 0.0f) add(p, p.throughput * glow * p.fog.endLight, bounce);
}

// The shading frame of a hit: two-sided surfaces face the arriving ray; glass keeps its outside.
struct ShadingPoint {
  V3 n;            // the geometric normal on the ray's side
  V3 frameNormal;  // the normal of the shading frame
  Frame shading;   // made only for the vertices shaded one at a time
  V3 wo;           // the direction back along the ray, in the frame
  bool noMedium;   // the path travels in no glass or water
  // A plain Lambert vertex outside any medium: it reads only the cosine about its shading normal here
  // (wo's z); its batch makes its frame.
  bool batched;
};

ShadingPoint shadingPoint(const PathState& p, const Surface& s, V3 dir, bool front) {
  ShadingPoint sp;
  sp.n = s.normal;
  V3 ns = s.shadingNormal;
  if (s.material.lobes != Lobes::glass && !front) {
    sp.n = -sp.n;
    ns = -ns;
  }
  sp.noMedium = !p.medium.open && p.medium.absorption.x == 0.0f && p.medium.absorption.y == 0.0f &&
                p.medium.absorption.z == 0.0f;
  sp.batched = plainLambert(s.material) && sp.noMedium;
  sp.frameNormal = ns;
  float cosine = dot(-dir, ns);
  if (s.material.lobes != Lobes::glass && cosine <= 0.0f) {
    sp.frameNormal = sp.n;
    cosine = dot(-dir, sp.n);
  }
  sp.wo = V3{0.0f, 0.0f, cosine};
  if (!sp.batched) {
    sp.shading = Frame(sp.frameNormal);
    sp.wo = sp.shading.toLocal(-dir);
  }
  return sp;
}

// The light cache at plain Lambert vertices (a coat would make what they send back depend on the view)
// and the light of the frame's caustic photons there. True when the path ends into the cache.
bool lambertCachedLight(GroupPaths& t, const Switches& on, const AddLight& add, PathState& p, std::uint32_t i,
                        const Surface& s, V3 n, float hitT, std::uint32_t bounce) {
  if (s.material.lobes != Lobes::diffuse || s.material.blocks) return false;
  if (on.lightCacheOn) {
    V3 cached;
    if (lightCacheVertex(t.setup.lightCache, t.cachePaths[i], s.position, n, bounce, p.coneWidth + p.coneSpread * hitT,
                         p.radiance, p.throughput, !on.deltaPass, cached, t.cacheTally)) {
      add(p, p.throughput * cached, bounce + 1);
      p.alive = false;
      return true;
    }
  }
  if (on.causticsOn) add(p, p.throughput * s.material.base * kInvPi * t.setup.caustics.irradiance(s.position, n), bounce + 1);
  return false;
}

// Next-event estimation at path i's vertex (with the NEE visibility cache's strategy probabilities
// where it is on): the light sample's contribution waits in the path for its shadow ray. The batched
// Lambert vertices of a shared light sample get theirs in their batch.
void sampleLight(GroupPaths& t, const Switches& on, const AddLight& add, BounceLists& b, PathState& p, std::uint32_t i,
                 const Surface& s, const ShadingPoint& sp, std::uint32_t bounce) {
  const RaySetup& setup = t.setup;
  const LightSampler& lights = setup.lights;
  const NeeVisibility& neeVisibility = setup.neeVisibility;
  if (on.neeOn) {
    p.neeCell = neeVisibility.at(bounce) ? neeVisibility.cell(s.position, sp.n, !on.deltaPass) : ~0u;
    p.choice = neeVisibility.choice(p.neeCell, lights);
  }
  if (!on.lightSampling || onlyDelta(s.material) || (sp.batched && on.lambertLit)) return;
  const std::array<float, 4>& l = t.lightNumbers[t.drawOf[i]];
  const V3* direction = &t.environmentDirections.value[i];
  const LightSample ls = on.neeOn ? lights.sample(s.position, l[0], l[1], l[2], l[3], p.choice, direction)
                                  : lights.sample(s.position, l[0], l[1], l[2], l[3], direction);
  const bool lightClipped =
      on.clipsLights && std::isfinite(ls.distance) && setup.clip.removesLight(s.position + ls.direction * ls.distance);
  if (lightClipped || !(ls.pdf > 0.0f) || !(dot(ls.direction, sp.n) > 0.0f) || !(maxComponent(ls.radiance) > 0.0f) ||
      !(ls.onlyByLight || on.strategy != Strategy::bsdf)) {
    return;
  }
  float bsdfPdf = 0.0f;
  const V3 wi = sp.batched ? V3{0.0f, 0.0f, dot(ls.direction, sp.frameNormal)} : sp.shading.toLocal(ls.direction);
  const V3 f = evaluateBsdf(s.material, setup.scene.ggx(), sp.wo, wi, bsdfPdf);
  if (!(maxComponent(f) > 0.0f)) return;
  const float w = (ls.onlyByLight || on.strategy == Strategy::light) ? 1.0f : powerHeuristic(ls.pdf, bsdfPdf);
  const V3 contribution = p.throughput * f * ls.radiance * (w / ls.pdf);
  const V3 n = sp.n;
  queueLightSample(p, i, ls, contribution, bounce, [&] { return spawn(s.position, n, ls.direction, ls.distance * 0.999f); },
                   t.shadowRays.data(), t.shadowOf.data(), b.shadowCount, add);
}

// A plain Lambert vertex outside any medium goes into the bounce's batch, which draws the next
// directions of all of them together. False when the ray arrived below its shading frame (the path
// ends).
bool listLambertVertex(GroupPaths& t, BounceLists& b, const PathState& p, std::uint32_t i, const Surface& s,
                       const ShadingPoint& sp, float hitT) {
  if (sp.wo.z <= 0.0f) return false;
  const std::uint32_t j = b.lambertCount++;
  t.lambertPaths[j] = i;
  t.lambertLengths[j] = hitT;
  LambertBatch& lb = t.lambertBatch;
  lb.cr[j] = s.material.base.x, lb.cg[j] = s.material.base.y, lb.cb[j] = s.material.base.z;
  lb.alpha[j] = s.material.alpha;
  lb.tr[j] = p.throughput.x, lb.tg[j] = p.throughput.y, lb.tb[j] = p.throughput.z;
  if (t.on.lambertLit) {
    const V3& l = t.environmentDirections.value[i];
    lb.lx[j] = l.x, lb.ly[j] = l.y, lb.lz[j] = l.z;
  }
  const V3 frameNormal = sp.frameNormal, n = sp.n;
  lb.nx[j] = frameNormal.x, lb.ny[j] = frameNormal.y, lb.nz[j] = frameNormal.z;
  lb.gx[j] = n.x, lb.gy[j] = n.y, lb.gz[j] = n.z;
  lb.px[j] = s.position.x, lb.py[j] = s.position.y, lb.pz[j] = s.position.z;
  lb.sx[j] = s.normal.x, lb.sy[j] = s.normal.y, lb.sz[j] = s.normal.z;
  lb.u1[j] = t.bounceDraws[t.drawOf[i]][4];
  lb.u2[j] = t.bounceDraws[t.drawOf[i]][5];
  return true;
}

// What a path keeps of the direction it scattered into but its throughput: the sample's pdf and kind,
// the caustic record (a plain Lambert vertex, a photon generator's surface), and its cone over the
// segment that reached the vertex, which goes on through delta lobes and widens by spread at the
// others.
inline void keepVertex(PathState& p, bool causticsOn, std::uint32_t bounce, float pdf, bool delta, bool lambert,
                       bool generator, float length, float spread) {
  p.bsdfPdf = pdf;
  p.delta = delta;
  p.onlyDelta = p.onlyDelta && delta;
  if (causticsOn) p.caustic.atVertex(lambert, delta, generator);
  if (bounce == 0) p.viaDelta = delta;
  p.coneWidth += p.coneSpread * length;
  if (!delta) p.coneSpread += spread;
}

// The next direction of path i from its BSDF, the medium it enters, its throughput and the Russian
// roulette past the path's depth. False when the path ends at the vertex.
bool scatterFromBsdf(GroupPaths& t, const Switches& on, PathState& p, std::uint32_t i, const Surface& s,
                     const ShadingPoint& sp, float hitT, std::uint32_t bounce) {
  const RaySetup& setup = t.setup;
  BsdfSample sample;
  const std::array<float, 8>& bn = t.bounceDraws[t.drawOf[i]];
  if (!sampleBsdf(s.material, setup.scene.ggx(), sp.wo, bn[6], bn[4], bn[5], sample)) return false;
  const V3 wi = renormalize(sp.shading.toWorld(sample.wi));
  if (!sample.transmitted && s.material.lobes != Lobes::glass && dot(wi, sp.n) <= 0.0f) return false;  // below the geometric surface
  // Only glass changes the medium, or leaves one (the plain case keeps the empty medium as it is).
  if (s.material.lobes == Lobes::glass || !sp.noMedium) p.medium = mediumAfter(s, wi);
  p.throughput *= sample.weight;
  keepVertex(p, on.causticsOn, bounce, sample.pdf, sample.delta, plainLambert(s.material),
             setup.caustics.role(t.hits.value[i].instanceId) == 1, hitT,
             std::sqrt(std::max(s.material.alpha, 0.0f)) + (s.material.lobes == Lobes::diffuse ? 0.5f : 0.0f));
  std::array<PathSampler, kGroupPixels>& rng = t.rng.value;
  if (!pathGoesOn(p.throughput, bounce + 1 >= on.pathDepth, [&] { return rng[i].uniform(); })) return false;
  t.rays[i] = spawn(s.position, s.normal, wi, kInfinity);
  return true;
}

// The k-th shaded path's vertex: its surface and the light it sends back, the light cache, the light
// sample and the next direction (a plain Lambert vertex's in the batch after the bounce's others).
void shadeHit(GroupPaths& t, const Switches& on, const AddLight& add, BounceLists& b, std::uint32_t k,
              std::uint32_t bounce) {
  const std::uint32_t i = t.shadeOf[k];
  PathState& p = t.paths.value[i];
  Surface s = t.setup.blankSurface;
  bool front = false;
  float hitT = 0.0f;
  if (!hitSurface(t, on, k, bounce, s, front, hitT)) {
    p.alive = false;
    return;
  }
  addSurfaceLight(t, on, add, p, i, s, front, bounce);
  const ShadingPoint sp = shadingPoint(p, s, at(t.rays[i]), front);
  if (lambertCachedLight(t, on, add, p, i, s, sp.n, hitT, bounce)) return;
  sampleLight(t, on, add, b, p, i, s, sp, bounce);
  const bool goesOn = sp.batched ? listLambertVertex(t, b, p, i, s, sp, hitT) : scatterFromBsdf(t, on, p, i, s, sp, hitT, bounce);
  if (!goesOn) {
    p.alive = false;
    return;
  }
  if (!sp.batched) b.goesOn |= std::uint64_t{1} << i;
}

// The bounce's hits, shaded in their order.
void shadeHits(GroupPaths& t, BounceLists& b, std::uint32_t bounce) {
  const Switches on = t.on;
  const AddLight add = t.add;
  t.setup.scene.shadingNormals(t.hits.value.data(), t.shadeOf.data(), b.shadeCount, t.shadingNormals.value.data());
  for (std::uint32_t k = 0; k < b.shadeCount; ++k) shadeHit(t, on, add, b, k, bounce);
}

// The plain Lambert vertices: their directions and rays together (and their light samples), then what
// each path keeps of its vertex, as scatterFromBsdf keeps it for the other materials.
void scatterLambertVertices(GroupPaths& t, BounceLists& b, std::uint32_t bounce) {
  const bool lambertLit = t.on.lambertLit, causticsOn = t.on.causticsOn;
  const std::uint32_t pathDepth = t.on.pathDepth;
  const LambertBatch& lb = t.lambertBatch;
  scatterLambert(t.lambertBatch, b.lambertCount, lambertLit ? &t.lambertLight : nullptr);
  // The light sample's fields that every vertex shares, as locals (read through the pointer, they
  // would be read again after each store to a path).
  const LightSample* const sameSample = t.sameSample;
  const float sameReach = lambertLit ? sameSample->distance * 0.999f : 0.0f;
  const std::uint8_t sameStrategy = lambertLit ? sameSample->strategy : 0;
  const std::uint32_t sameTexel = lambertLit ? sameSample->environmentTexel : kNoTexel;
  std::array<PathState, kGroupPixels>& paths = t.paths.value;
  std::array<PathSampler, kGroupPixels>& rng = t.rng.value;
  for (std::uint32_t k = 0; k < b.lambertCount; ++k) {
    const std::uint32_t i = t.lambertPaths[k];
    PathState& p = paths[i];
    if (lambertLit) {
      // queueLightSample's record and shadow ray, written for every vertex (whether the sample adds
      // anything is a coin toss) and listed where it does: only the listed paths' records are read.
      // These shadow rays come after the bounce's others; each is traced on its own (the batch is
      // not coherent), so their place in the list changes nothing.
      const V3 direction{lb.lx[k], lb.ly[k], lb.lz[k]};
      p.pendingLight = {lb.qr[k], lb.qg[k], lb.qb[k]};
      p.neeStrategy = sameStrategy;
      p.lightTexel = sameTexel;
      p.lightDirection = direction;
      t.shadowRays[b.shadowCount] = makeRay({lb.hx[k], lb.hy[k], lb.hz[k]}, direction, 0.0f, sameReach);
      t.shadowOf[b.shadowCount] = i;
      b.shadowCount += lb.lit[k];
    }
    if (!lb.goesOn[k]) {
      p.alive = false;
      continue;
    }
    // scatterFromBsdf's record, with the throughput's product and (short of the path's depth, where no
    // roulette is played) pathGoesOn's test from the batch.
    p.throughput = {lb.kr[k], lb.kg[k], lb.kb[k]};
    keepVertex(p, causticsOn, bounce, lb.pdf[k], false, true, false, t.lambertLengths[k], lb.spread[k]);
    const bool roulette = bounce + 1 >= pathDepth;
    if (roulette ? !pathGoesOn(p.throughput, true, [&] { return rng[i].uniform(); }) : !lb.flows[k]) {
      p.alive = false;
      continue;
    }
    t.rays[i] = makeRay({lb.ox[k], lb.oy[k], lb.oz[k]}, {lb.wx[k], lb.wy[k], lb.wz[k]}, 0.0f, kInfinity);
    b.goesOn |= std::uint64_t{1} << i;
  }
}

// The environment reads of the escaped rays, together. Without fog they were listed with their
// weights as the paths escaped; in fog the paths that scattered in it may have escaped too.
void addEscapedLight(GroupPaths& t, const BounceLists& b, std::uint32_t bounce) {
  const AddLight add = t.add;
  std::array<PathState, kGroupPixels>& paths = t.paths.value;
  std::array<V3, kGroupPixels>& readRadiances = t.readRadiances.value;
  const bool fog = t.on.fog;
  std::uint32_t readCount = b.missReads;
  if (fog) {
    for (std::uint32_t k = 0; k < b.liveCount; ++k) {
      const PathState& p = paths[t.live[k]];
      t.readTexels[readCount] = p.missTexel;
      t.readOwners[readCount] = t.live[k];
      readCount += p.missTexel != kNoTexel ? 1 : 0;
    }
  }
  t.setup.scene.environmentRadiances(t.readTexels.data(), readRadiances.data(), readCount);
  if (fog) {
    for (std::uint32_t k = 0; k < readCount; ++k) {
      PathState& p = paths[t.readOwners[k]];
      add(p, p.missWeight * readRadiances[k], bounce);
      p.missTexel = kNoTexel;
    }
  } else {
    for (std::uint32_t k = 0; k < readCount; ++k) add(paths[t.readOwners[k]], t.missWeights.value[k] * readRadiances[k], bounce);
  }
}

// The shadow rays of the bounce's light samples: a blocked sample's light becomes zero (through glass
// with a shadow record in the "-shadow" forms, tinted), the NEE visibility cache counts them, the
// samples' environment reads are made together and each path gets its sample's light.
void traceShadowRays(GroupPaths& t, const BounceLists& b, std::uint32_t bounce) {
  const RaySetup& setup = t.setup;
  const SceneView& scene = setup.scene;
  const std::uint32_t shadowCount = b.shadowCount;
  std::array<PathState, kGroupPixels>& paths = t.paths.value;
  if (setup.fog.on())
    for (std::uint32_t k = 0; k < shadowCount; ++k) paths[t.shadowOf[k]].pendingLight *= setup.fog.transmittance(t.shadowRays[k]);
  if (shadowCount == 0) return;
  const AddLight add = t.add;
  t.query.setCoherent(false);
  if (t.on.transparentShadows) {
    traceTransparentShadows(scene, t.query, setup.clip, t.shadowRays, t.shadowOf, shadowCount, paths, setup.caustics);
  } else {
    occludedClipped(t.query, setup.clip, t.shadowRays.data(), t.blocked.data(), shadowCount);
    for (std::uint32_t k = 0; k < shadowCount; ++k) {
      if (t.blocked[k]) paths[t.shadowOf[k]].pendingLight = {};
    }
  }
  if (setup.neeVisibility.on() && !t.on.deltaPass) {
    for (std::uint32_t k = 0; k < shadowCount; ++k) {
      const PathState& p = paths[t.shadowOf[k]];
      setup.neeVisibility.record(p.neeCell, p.neeStrategy, maxComponent(p.pendingLight) > 0.0f);
    }
  }
  // The light samples' environment reads, together: blocked samples need none. Samples that
  // know only their direction get their texels together first.
  std::uint32_t lightReads = 0, lookups = 0;
  // Whether a shadow ray was blocked is a coin toss too: these lists are made without branches.
  std::array<V3, kGroupPixels>& readDirections = t.readDirections.value;
  std::array<V3, kGroupPixels>& readRadiances = t.readRadiances.value;
  for (std::uint32_t k = 0; k < shadowCount; ++k) {
    PathState& p = paths[t.shadowOf[k]];
    const bool read = p.lightTexel != kNoTexel && maxComponent(p.pendingLight) > 0.0f;
    t.readTexels[lightReads] = p.lightTexel;
    t.readOwners[lightReads] = t.shadowOf[k];
    readDirections[lookups] = p.lightDirection;
    t.lookupOf[lookups] = lightReads;
    lookups += read && p.lightTexel == kTexelOfDirection ? 1 : 0;
    lightReads += read ? 1 : 0;
    p.lightTexel = kNoTexel;
  }
  scene.environmentTexels(readDirections.data(), t.lookupTexels.data(), lookups);
  for (std::uint32_t k = 0; k < lookups; ++k) t.readTexels[t.lookupOf[k]] = t.lookupTexels[k];
  scene.environmentRadiances(t.readTexels.data(), readRadiances.data(), lightReads);
  for (std::uint32_t k = 0; k < lightReads; ++k) paths[t.readOwners[k]].pendingLight *= readRadiances[k];
  for (std::uint32_t k = 0; k < shadowCount; ++k) {
    PathState& p = paths[t.shadowOf[k]];
    add(p, p.pendingLight, bounce + 1);
  }
}

// The paths still live after the bounce, in their order (without fog the ones given a ray, in fog the
// ones alive); returns their count.
std::uint32_t listLivePaths(GroupPaths& t, const BounceLists& b) {
  std::uint32_t next = 0;
  if (t.on.fog) {
    for (std::uint32_t k = 0; k < b.liveCount; ++k) {
      const std::uint32_t i = t.live[k];
      t.live[next] = i;
      next += t.paths.value[i].alive ? 1 : 0;
    }
  } else {
    for (std::uint64_t m = b.goesOn; m != 0; m &= m - 1) t.live[next++] = static_cast<std::uint32_t>(std::countr_zero(m));
  }
  return next;
}

// The delta forms trace the frame a second time for the viewport denoiser: their image (u3) gets the
// sample's light that arrived through a delta lobe at the first hit (mirrors, glass); the accumulation
// and the displayed pixel stay the main trace's.
void writeDeltaImage(const GroupPaths& t) {
  const Buffer<Float4>& deltaImage = t.setup.deltaImage;
  for (std::uint32_t i = 0; i < t.count; ++i) {
    const std::uint64_t index = std::uint64_t{t.py[i]} * t.width + t.px[i];
    const V3 d = finite(t.paths.value[i].deltaRadiance) ? t.paths.value[i].deltaRadiance : V3{};
    if (index < deltaImage.size()) deltaImage.store(index, Float4{d.x, d.y, d.z, 1.0f});
  }
}

using PixelMeans = std::array<std::array<float, 3>, kGroupPixels>;

// The accumulation (the new means and moments, the idle denoiser's albedo and normal), the pick record
// at the pick pixel and the post input; means gets the pixels' new means.
void accumulate(GroupPaths& t, PixelMeans& means) {
  const RaySetup& setup = t.setup;
  const std::uint32_t count = t.count, width = t.width, height = t.height, sample = t.on.sample;
  const std::array<PathState, kGroupPixels>& paths = t.paths.value;
  const Texture2D& postInput = setup.postInput;
  const float weight = 1.0f / static_cast<float>(sample);
  // The tile's earlier means first (asked for at the start), in a loop of loads only: what is not in
  // the cache yet misses together.
  std::array<Float4, kGroupPixels> oldMeans;
  std::array<float, kGroupPixels> oldMoments;
  // The idle denoiser's means of the first hit's albedo and normal (which the path keeps from its
  // first bounce on) are read in the same loop.
  const AuxTargets& aux = setup.aux;
  std::array<Float4, kGroupPixels> oldAlbedos, oldNormals;
  // The views in place: the loops keep their pointers in registers (read through the setup, they would
  // be read again after each store).
  const std::span<Float4> meanView = setup.accumulation.whole(), momentView = setup.second.whole();
  if (sample > 1) {
    // A short loop: the more pixels the processor's window of instructions holds, the more of their
    // misses overlap. Every fourth pixel first: four pixels of a row share a cache line, so in the
    // first pass each load meets a line of its own.
    const std::span<const Float4> albedos = aux.albedoMeans(), normals = aux.normalMeans();
    for (std::uint32_t first = 0; first < 4; ++first) {
      for (std::uint32_t i = first; i < count; i += 4) {
        const std::uint64_t index = std::uint64_t{t.py[i]} * width + t.px[i];
        if (index < meanView.size()) oldMeans[i] = meanView[index];
        if (index < momentView.size()) oldMoments[i] = momentView[index][0];
        if (index < albedos.size()) {
          oldAlbedos[i] = albedos[index];
          oldNormals[i] = normals[index];
        }
      }
    }
  }
  if (aux.active()) {
    aux.write(count, sample, [&](std::uint32_t i) { return AuxPixel{std::uint64_t{t.py[i]} * width + t.px[i], paths[i].nrd.albedo, paths[i].nrd.normal}; },
              oldAlbedos.data(), oldNormals.data());
  }
  const std::uint32_t pickPixel = setup.frame.pickPixel;
  for (std::uint32_t i = 0; i < count; ++i) {
    const PathState& p = paths[i];
    const V3 s = finite(p.radiance) ? p.radiance : V3{};
    const std::uint64_t index = std::uint64_t{t.py[i]} * width + t.px[i];
    Float4 mean{s.x, s.y, s.z, 1.0f};
    if (index < meanView.size()) {
      if (sample > 1) {
        const Float4& old = oldMeans[i];
        for (int c = 0; c < 3; ++c) mean[c] = old[c] + (mean[c] - old[c]) * weight;
      }
      meanView[index] = mean;
    }
    if (index < momentView.size()) {
      const float l2 = luminance(s) * luminance(s);
      float moment = l2;
      if (sample > 1) moment = oldMoments[i] + (l2 - oldMoments[i]) * weight;
      momentView[index] = Float4{moment, p.firstInstance == kNoHit ? 0.0f : p.firstDistance,
                                 std::bit_cast<float>(p.firstInstance), 0.0f};
    }
    if (pickPixel == t.px[i] + 65536u * t.py[i]) writePickRecord(setup, setup.camera, p, t.px[i], t.py[i], width, height, t.jx, t.jy);
    means[i] = {mean[0], mean[1], mean[2]};
    if (postInput.usable() && t.px[i] < postInput.width() && t.py[i] < postInput.height()) {
      storeDisplay(postInput, t.px[i], t.py[i], {}, means[i]);
    }
  }
}

// The viewport denoiser's inputs. A camera ray that met no surface is not denoised: in fog its light
// varies from sample to sample, so the pixel gets its accumulated mean.
void writeDenoiserInputs(const GroupPaths& t, const PixelMeans& means) {
  const RaySetup& setup = t.setup;
  const std::array<PathState, kGroupPixels>& paths = t.paths.value;
  for (std::uint32_t i = 0; i < t.count; ++i) {
    const V3 mean{means[i][0], means[i][1], means[i][2]};
    setup.nrd.write(t.px[i], t.py[i], paths[i].radiance, paths[i].nrd, setup.fog.on() ? mean : paths[i].radiance);
  }
}

// The displayed pixels: float outputs take the tone-mapped linear value, the others the encoded pixel.
void writeDisplay(const GroupPaths& t, const PixelMeans& means) {
  const RaySetup& setup = t.setup;
  const Texture2D& display = setup.display;
  const std::uint32_t count = t.count;
  const auto& px = t.px;
  const auto& py = t.py;
  const bool floatOutput =
      display.format() == DXGI_FORMAT_R16G16B16A16_FLOAT || display.format() == DXGI_FORMAT_R32G32B32A32_FLOAT;
  std::array<std::array<std::uint8_t, 4>, kGroupPixels> encoded{};
  if (!floatOutput) {
    displayPixels(setup.tone, means.data(), px.data(), py.data(), count, display.width(), display.height(), encoded.data());
  }
  const DXGI_FORMAT format = display.format();
  if (format == DXGI_FORMAT_R8G8B8A8_UNORM || format == DXGI_FORMAT_R8G8B8A8_UNORM_SRGB ||
      format == DXGI_FORMAT_R8G8B8A8_TYPELESS || format == DXGI_FORMAT_B8G8R8A8_UNORM) {
    // Eight-bit pixels go out a row of the tile at a time.
    const bool swap = format == DXGI_FORMAT_B8G8R8A8_UNORM;
    std::array<std::uint32_t, kTile> row;
    for (std::uint32_t i = 0; i < count;) {
      std::uint32_t n = 1;
      while (i + n < count && n < kTile && py[i + n] == py[i] && px[i + n] == px[i] + n) ++n;
      // Pixels beyond the output's edge are left out, as one at a time.
      const std::uint32_t inside =
          px[i] >= display.width() || py[i] >= display.height() ? 0 : std::min(n, display.width() - px[i]);
      for (std::uint32_t k = 0; k < inside; ++k) {
        const std::array<std::uint8_t, 4>& e = encoded[i + k];
        row[k] = std::bit_cast<std::uint32_t>(swap ? std::array<std::uint8_t, 4>{e[2], e[1], e[0], e[3]} : e);
      }
      display.storeRow(px[i], py[i], row.data(), inside);
      i += n;
    }
    return;
  }
  const LightingConstants& lighting = setup.scene.lighting();
  for (std::uint32_t i = 0; i < count; ++i) {
    if (px[i] >= display.width() || py[i] >= display.height()) continue;
    storeDisplay(display, px[i], py[i], encoded[i], floatOutput ? toneMap(lighting, means[i]) : std::array<float, 3>{});
  }
}

void rayKernel(const DispatchContext& ctx, GroupId g) {
  // The dispatch's constants and views are worked out once, by its first group.
  const RaySetup& setup = ctx.shared<RaySetup>();
  if (ctx.faulted()) return;
  const std::uint32_t width = setup.frame.traceWidth, height = setup.frame.traceHeight;
  if (width == 0 || height == 0) return;
  const GroupFeedback textureFeedback(setup.scene.streamed());  // streamed textures
  if (setup.fogPass) {
    return fogPassGroup(ctx, g, setup.scene, setup.lights, setup.fog, width, height, [&](float x, float y) {
      return setup.camera.ray(x, y, static_cast<float>(width), static_cast<float>(height));
    });
  }
  GroupPaths t(setup);
  if (!listPixels(t, g)) return;
  prepareGroup(t);
  startPaths(t);

  // The paths advance together, bounce by bounce.
  std::uint32_t liveCount = t.count;
  for (std::uint32_t bounce = 0; liveCount > 0 && bounce < kMaxBounces; ++bounce) {
    BounceLists b;
    b.liveCount = liveCount;
    traceBounce(t, liveCount, bounce);
    listBounce(t, b, bounce);
    if (t.on.fog) fogVertices(t, b, bounce);
    escapePaths(t, b, bounce);
    shadeHits(t, b, bounce);
    scatterLambertVertices(t, b, bounce);
    addEscapedLight(t, b, bounce);
    traceShadowRays(t, b, bounce);
    liveCount = listLivePaths(t, b);
  }

  if (setup.pickOnly) return writePickRecord(setup, setup.camera, t.paths.value[0], t.px[0], t.py[0], width, height, t.jx, t.jy);
  if (t.on.lightCacheOn) {
    if (!t.on.deltaPass) {
      for (std::uint32_t i = 0; i < t.count; ++i) lightCacheFinish(setup.lightCache, t.cachePaths[i], t.paths.value[i].radiance, t.cacheTally);
    }
    t.cacheTally.flush(setup.lightCache);
  }
  if (t.on.deltaPass) return writeDeltaImage(t);
  PixelMeans means;
  accumulate(t, means);
  if (setup.nrd.active()) writeDenoiserInputs(t, means);
  if (setup.display.usable()) writeDisplay(t, means);
}

}  // namespace

// This file and the trace sources it calls are compiled twice: for plain x86-64, and for x86-64-v3
// (AVX2, FMA, BMI2), where the compiler vectorises more of the shading and fuses multiply-adds. The
// second copy is linked with all its functions private but this entry (src/CMakeLists.txt), and the
// registry takes it when the processor runs it. Unmangled, so the build can name it.
extern "C" void rayKernelX86_64V3(const DispatchContext& ctx, GroupId g);

#if defined(HALVANE_TRACE_COPY_X86_64_V3)

extern "C" void rayKernelX86_64V3(const DispatchContext& ctx, GroupId g) { rayKernel(ctx, g); }

#else

KernelFunction traceKernelBuild(bool x86_64V3) {
#if defined(HALVANE_TRACE_HAS_X86_64_V3)
  return x86_64V3 ? rayKernelX86_64V3 : rayKernel;
#else
  return x86_64V3 ? nullptr : rayKernel;
#endif
}

void addTraceKernels(std::vector<KernelInfo>& kernels) {
  const KernelFunction newer = traceKernelBuild(true);
  kernels.push_back({"ray", newer && platform::processorHasX86_64V3() ? newer : rayKernel, {kTile, kTile, 1},
                     kShadowForms | kOctForms | kDeltaForms | kSamplerForms | kLightCacheForms | kFogForms | kCausticForms});
}

#endif

}  // namespace kernels
