// The fog pass and the in-scatter cells that the "-fogi" trace reads (layout: kernels/trace_fog.h).

#include <cmath>
#include <limits>

#include "kernels/trace_fog.h"
#include "kernels/trace_material.h"

namespace kernels::trace {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
// Bounds the closest-hit queries a cell spends looking for its segment's end when glass is passed
// through.
constexpr std::uint32_t kMaxGlassLayers = 4;

// Rounds up so that a partly covered block at the right or bottom edge still has a cell: 1921
// pixels at shift 2 give (1921 + 3) >> 2 = 481 cells.
std::uint32_t cellsOver(std::uint32_t pixels, std::uint32_t shift) { return (pixels + (1u << shift) - 1) >> shift; }

V3 originOf(const TraceRay& r) { return {r.origin[0], r.origin[1], r.origin[2]}; }
V3 directionOf(const TraceRay& r) { return {r.direction[0], r.direction[1], r.direction[2]}; }
TraceRay rayFrom(V3 o, V3 d, float tMax) { return TraceRay{{o.x, o.y, o.z}, 0.0f, {d.x, d.y, d.z}, tMax}; }

// The environment's part of a light sample whose read was deferred.
V3 sampledRadiance(const SceneView& scene, const LightSample& ls) {
  // Without a texel the sample's radiance is already complete. Otherwise it is only a factor, to
  // be multiplied by the radiance of the texel, which may itself have to be looked up from the
  // direction.
  if (ls.environmentTexel == kNoTexel) return ls.radiance;
  const std::uint32_t texel =
      ls.environmentTexel == kTexelOfDirection ? scene.environmentTexel(ls.direction) : ls.environmentTexel;
  return ls.radiance * scene.environmentRadiance(texel);
}

// The light scattered toward -d at x by the layer: next-event estimation and a walk on through the
// medium for up to depth scattering events, per unit of the layer's albedo.
V3 scatteredAt(const SceneView& scene, const LightSampler& lights, const FogMedium& fog, V3 x, V3 d, int layer,
               std::uint32_t depth, SampleStream& rng) {
  const RayQuery& query = scene.query();
  // beta starts at one because the caller multiplies in the albedo of the first vertex; the
  // albedos of later vertices are applied where the walk moves on.
  V3 radiance{}, beta{1, 1, 1};
  float g = fog.anisotropy(layer);
  for (std::uint32_t event = 0; event < depth; ++event) {
    if (lights.any()) {
      const float u0 = rng.uniform(), u1 = rng.uniform(), u2 = rng.uniform(), u3 = rng.uniform();
      const LightSample ls = lights.sample(x, u0, u1, u2, u3);
      if (ls.pdf > 0.0f) {
        const float phase = henyeyGreenstein(g, dot(d, ls.direction));
        // Stopping at 0.999 of the distance keeps the light's own surface from counting as its
        // occluder. The same ray then gives the transmittance of the segment.
        const TraceRay shadow = rayFrom(x, ls.direction, ls.distance * 0.999f);
        if (phase > 0.0f && (!ls.castsShadow || !query.occluded(shadow))) {
          const float w = ls.onlyByLight ? 1.0f : powerHeuristic(ls.pdf, phase);
          // Only emitter and buffer lights take the fog's light scale; what the other strategies
          // find is left as it is.
          const bool local = ls.strategy == kEmitterLight || ls.strategy == kBufferLight;
          radiance += beta * sampledRadiance(scene, ls) *
                      (phase * w / ls.pdf * fog.transmittance(shadow) * (local ? fog.lightScale() : 1.0f));
        }
      }
    }
    if (event + 1 >= depth) break;
    float pdf = 0.0f;
    const V3 wi = sampleHenyeyGreenstein(g, d, rng.uniform(), rng.uniform(), pdf);
    // The surface hit bounds the free flight, so the walk cannot scatter behind a wall.
    const TraceHit hit = query.closest(rayFrom(x, wi, kInfinity));
    const float end = hit.hit() ? hit.t : kInfinity;
    const float uFog = rng.uniform(), uAerial = rng.uniform();
    const FogMedium::Flight flight = fog.sampleFlight(x, wi, 0.0f, end, uFog, uAerial);
    // The ray got through the medium. If it also left the scene it adds the sky, at full weight
    // when no light sampling could have found it too; if it met a surface the walk ends and adds
    // nothing.
    if (flight.layer == FogMedium::kNone) {
      if (!hit.hit()) {
        float lightPdf = 0.0f;
        const V3 sky = lights.escaped(x, wi, false, lightPdf);
        radiance += beta * sky * (lights.any() ? powerHeuristic(pdf, lightPdf) : 1.0f);
      }
      break;
    }
    x = x + wi * flight.t;
    d = wi;
    // The new vertex may lie in the other layer, so both albedo and anisotropy are taken from the
    // layer that decided this flight.
    beta *= fog.albedo(flight.layer);
    g = fog.anisotropy(flight.layer);
    // A black albedo leaves nothing for later events to carry.
    if (!(maxComponent(beta) > 0.0f)) break;
  }
  return radiance;
}

}  // namespace

FogInscatter::FogInscatter(const DispatchContext& ctx, std::uint32_t traceWidth, std::uint32_t traceHeight) {
  // An early return leaves on_ false, and fogBounce then samples free flights instead of reading
  // cells.
  if (!ctx.bound(kFogInscatterReg) || !ctx.bound(kPassConstantReg)) return;
  cells_ = ctx.buffer<std::array<float, 8>>(kFogInscatterReg);
  const std::uint32_t word = ctx.rootConstant(kPassConstantReg);
  block_ = (word >> fog_word::kBlockShift) & 3u;
  coarse_ = (word >> fog_word::kCoarseShift) & 7u;
  fineWidth_ = cellsOver(traceWidth, block_);
  fineCells_ = fineWidth_ * cellsOver(traceHeight, block_);
  coarseWidth_ = cellsOver(traceWidth, coarse_);
  secondary_ = (word & fog_word::kSecondaryOff) == 0;
  // Both grids must fit, summed in 64 bits. For 1920 x 1080 with block exponent 1 and coarse
  // exponent 3 that is 960 x 540 + 240 x 135 = 550800 cells.
  on_ = cells_.size() >= std::uint64_t{fineCells_} + std::uint64_t{coarseWidth_} * cellsOver(traceHeight, coarse_);
}

V3 FogInscatter::at(std::uint32_t x, std::uint32_t y, bool camera) const {
  // Must match the index fogPassCells stores to. With 1920 x 1080 and exponents 1 and 3, pixel
  // (13, 9) reads fine cell 4 * 960 + 6 = 3846, or coarse cell 518400 + 1 * 240 + 1 = 518641.
  const std::uint64_t index = camera ? std::uint64_t{y >> block_} * fineWidth_ + (x >> block_)
                                     : fineCells_ + std::uint64_t{y >> coarse_} * coarseWidth_ + (x >> coarse_);
  if (index >= cells_.size()) return {};
  const std::array<float, 8> cell = cells_.load(index);
  const V3 a{cell[0], cell[1], cell[2]};
  // A non-finite cell reads as no in-scatter, so it cannot spread into the path's radiance; the
  // caller still attenuates the segment.
  return finite(a) ? a : V3{};
}

// Works cell by cell: finds the end of the ray's segment, averages the light scattered at sampled
// flights, divides by the scattering probability and stores the result, blended with the old one
// under reuse. Cells it skips keep what they held.
void fogPassCells(const DispatchContext& ctx, GroupId g, const SceneView& scene, const LightSampler& lights,
                  const FogMedium& fog, const std::array<TraceRay, 64>& rays) {
  if (!ctx.bound(kFogInscatterReg)) return;
  const Buffer<std::array<float, 8>> cells = ctx.buffer<std::array<float, 8>>(kFogInscatterReg);
  const FrameBlock frame = ctx.constants<FrameBlock>(kFrameConstantsReg);
  const std::uint32_t word = ctx.rootConstant(kPassConstantReg);
  if (ctx.faulted()) return;
  const bool coarsePass = (word & fog_word::kCoarsePass) != 0, reuse = (word & fog_word::kReuse) != 0;
  const std::uint32_t parity = word & fog_word::kParity;
  // Both exponents are needed in either pass, because the coarse cells start after the whole fine
  // grid.
  const std::uint32_t block = (word >> fog_word::kBlockShift) & 3u, coarse = (word >> fog_word::kCoarseShift) & 7u;
  // A depth field of 0 still gives one scattering event. The two-bit sample field gives 1, 2, 4 or
  // 8 flights.
  const std::uint32_t depth = std::max<std::uint32_t>((word >> fog_word::kDepthShift) & 15u, 1u);
  const std::uint32_t samples = 1u << ((word >> fog_word::kSamplesShift) & 3u);
  const bool throughGlass = (word & fog_word::kThroughGlass) != 0;
  const std::uint32_t shift = coarsePass ? coarse : block;
  const std::uint32_t gridWidth = cellsOver(frame.traceWidth, shift), gridHeight = cellsOver(frame.traceHeight, shift);
  const std::uint64_t first =
      coarsePass ? std::uint64_t{cellsOver(frame.traceWidth, block)} * cellsOver(frame.traceHeight, block) : 0;
  const RayQuery& query = scene.query();

  for (std::uint32_t k = 0; k < 64; ++k) {
    const std::uint32_t cx = g.x * 8 + k % 8, cy = g.y * 8 + k / 8;
    if (cx >= gridWidth || cy >= gridHeight) continue;
    // Cell (2, 3) has the sum 5, so it is traced only when the parity bit is 1.
    if (reuse && ((cx + cy) & 1u) != parity) continue;
    const std::uint64_t index = first + std::uint64_t{cy} * gridWidth + cx;
    if (index >= cells.size()) continue;
    const TraceRay& ray = rays[k];
    if (!(ray.tMax >= ray.tMin)) {
      // An empty or NaN ray interval stores an estimate count of 0, so a later reuse frame does
      // not blend with this cell.
      cells.store(index, {0, 0, 0, kInfinity, 0, 0, 0, 0});
      continue;
    }
    const V3 o = originOf(ray), d = directionOf(ray);
    // The segment to the first surface (past glass with the through-glass bit).
    float end = ray.tMax;
    TraceRay probe = ray;
    for (std::uint32_t layer = 0; layer < kMaxGlassLayers; ++layer) {
      const TraceHit hit = query.closest(probe);
      if (!hit.hit()) break;
      end = hit.t;
      Surface s;
      if (!throughGlass || !scene.surface(probe, hit, s) || s.material.lobes != Lobes::glass) break;
      // Steps past the glass face so that the next query does not find it again. The step grows
      // with distance to stay above float rounding: 1e-4 up to t = 1, 0.005 at t = 50.
      probe.tMin = hit.t + 1e-4f * std::max(1.0f, hit.t);
      // No opaque surface is known yet; a further hit overwrites this.
      end = ray.tMax;
    }
    // Taken over the same segment as the flights below, so 1 - t is the chance that one of them
    // scatters.
    const float t = fog.transmittance(o, d, ray.tMin, end);
    SampleStream rng(static_cast<std::uint32_t>(index), frame.sampleCount, frame.jitterIndex ^ (coarsePass ? 0x5bd1e995u : 0u));
    V3 sum{};
    for (std::uint32_t n = 0; n < samples; ++n) {
      const float uFog = rng.uniform(), uAerial = rng.uniform();
      const FogMedium::Flight flight = fog.sampleFlight(o, d, ray.tMin, end, uFog, uAerial);
      // A flight that gets through adds nothing but still counts in the divisor below.
      if (flight.layer == FogMedium::kNone) continue;
      sum += fog.albedo(flight.layer) * scatteredAt(scene, lights, fog, o + d * flight.t, d, flight.layer, depth, rng);
    }
    const float scattering = 1.0f - t;
    // With 4 flights, t = 0.75 and one flight bringing 2, A is 2 / (4 * 0.25) = 2, and a reader
    // gets its share back through its own 1 - T. Where almost nothing scatters, the division would
    // blow up noise, so zero is stored.
    V3 a = scattering > 1e-6f ? sum * (1.0f / (static_cast<float>(samples) * scattering)) : V3{};
    if (!finite(a)) a = {};
    float blended = 1.0f;
    if (reuse) {
      const std::array<float, 8> old = cells.load(index);
      if (old[4] > 0.0f && finite(V3{old[0], old[1], old[2]})) {
        // An equal mean halves the weight of older estimates at each visit: 4, then 2, then 5
        // gives 3, then 4. The count is only stored and does not set the weight.
        a = (a + V3{old[0], old[1], old[2]}) * 0.5f;
        blended = std::min(old[4] + 1.0f, 1e6f);
      }
    }
    cells.store(index, {a.x, a.y, a.z, end, blended, 0, 0, 0});
  }
}

}  // namespace kernels::trace
