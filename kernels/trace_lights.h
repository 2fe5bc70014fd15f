#pragma once

// Light sampling of the path tracer (next-event estimation). Per shading point one strategy is picked,
// each present one with the same chance, among: the environment (through its alias table when it has
// one, else uniformly over the sphere), the sun (a disc of its angular size, in every sky mode while
// its intensity is above 0), the emissive triangles (by area through the emitter table) and the light buffer (the light
// tree, then the directional lights and the lights outside the tree). Paths that find the environment,
// the sun or an emissive triangle by BSDF sampling are weighted against the light strategy with the
// power heuristic, so the two count every such light once. The analytic lights of the light buffer are
// not geometry that rays can hit: they are reached by light sampling alone.
//
// The sun: direction (cos az cos el, sin az cos el, sin el) from the sun azimuth and elevation,
// angular radius sunRadius degrees; the irradiance it gives a surface facing it is the sun intensity
// times (3.8 - 0.6 w, 3.45, 2.95 + 0.7 w), w = (temperature - 5500) / 3500.
// Light-buffer lights, scaled by the local light gain: spheres, rectangles, discs and cylinders emit
// the radiance colour x intensity from their surface (one side of rectangles and discs unless
// two-sided); a point light gives the irradiance colour x intensity / r^decay at distance r (times its
// spot cone, smooth between the outer and inner cosines, or its IES profile: vertical angle 0 along the
// light's direction, horizontal angle 0 along its tangent); a directional light gives the irradiance
// colour x intensity, spread over its angular radius.

#include <array>
#include <cstdint>

#include "kernels/trace_cloud_shadow.h"
#include "kernels/trace_scene.h"

namespace kernels::trace {

struct LightSample {
  V3 direction;           // unit, from the shading point
  float distance = 0;     // to the light's point; infinite for the environment and the sun
  V3 radiance;            // arriving radiance (for a delta light: the irradiance it gives)
  float pdf = 0;          // solid angle, the choice of the strategy included; 0 for none
  bool onlyByLight = false;  // no BSDF sample can find this light: weight 1
  bool castsShadow = true;
  // Deferred environment read (kTexelOfDirection: the direction's texel): radiance is 1 until
  // multiplied.
  std::uint32_t environmentTexel = kNoTexel;
  std::uint8_t strategy = 0;  // the strategy that made it (LightStrategy)
};

// A light sample's contribution to path i: added at once when the light casts no shadow, else held
// as the path's pending light while its shadow ray (made by shadowRay()) joins the batch.
template <typename Path, typename Add, typename ShadowRay>
void queueLightSample(Path& p, std::uint32_t i, const LightSample& ls, V3 contribution, std::uint32_t bounce,
                      ShadowRay shadowRay, TraceRay* shadowRays, std::uint32_t* shadowOf, std::uint32_t& shadowCount,
                      Add& add) {
  if (!ls.castsShadow) {
    add(p, contribution, bounce + 1);
    return;
  }
  p.pendingLight = contribution;
  p.neeStrategy = ls.strategy;
  p.lightTexel = ls.environmentTexel;
  p.lightDirection = ls.direction;
  shadowRays[shadowCount] = shadowRay();
  shadowOf[shadowCount++] = i;
}

// The light strategies in the order of a strategy choice's probabilities.
enum LightStrategy : std::uint8_t { kEnvironmentLight = 0, kSunLight = 1, kEmitterLight = 2, kBufferLight = 3 };
inline constexpr std::uint32_t kLightStrategies = 4;
// The probabilities with which a shading point picks each strategy (0 for absent ones; they sum to 1).
using StrategyChoice = std::array<float, kLightStrategies>;

class LightSampler {
 public:
  LightSampler(const DispatchContext& ctx, const SceneView& scene);

  bool any() const { return strategies_ > 0; }
  // More than one strategy: the choice between them can depend on the point.
  bool several() const { return strategies_ > 1; }
  bool present(std::uint32_t strategy) const { return strategy < kLightStrategies && (presentMask_ >> strategy & 1u); }
  // Each present strategy with the same chance: what sample() without a choice does.
  const StrategyChoice& uniformChoice() const { return uniformChoice_; }
  // One light sample for the point p. environmentDirection: where prepareEnvironmentSamples put the
  // direction of these numbers, or null.
  LightSample sample(V3 p, float u0, float u1, float u2, float u3, const V3* environmentDirection = nullptr) const {
    // The environment as the only light, sampled uniformly with its read deferred: every sample is
    // the same but for its direction, drawn beforehand.
    if (uniformOnly_ && environmentDirection) {
      LightSample s = uniformSample_;
      s.direction = *environmentDirection;
      return s;
    }
    return sampleAny(p, u0, u1, u2, u3, environmentDirection);
  }
  // The sample that sample() without a choice gives every point but for its direction (the one
  // prepareEnvironmentSamples drew), when it is so; else null.
  const LightSample* sameSample() const { return uniformOnly_ ? &uniformSample_ : nullptr; }
  // The same with the strategy picked by the given probabilities (pdf includes them).
  LightSample sample(V3 p, float u0, float u1, float u2, float u3, const StrategyChoice& choice,
                     const V3* environmentDirection = nullptr) const;
  // Gets ready for the light samples of n paths at once, numbers[k] = {u0, u1, u2, u3} being path
  // paths[k]'s: reads the environment's importance records that sample() will read, so that their
  // cache misses overlap, or, where the environment is sampled uniformly, works out the directions it
  // would draw into directions[paths[k]], four at a time and without branches (bit for bit
  // sampleUniformSphere's).
  void prepareEnvironmentSamples(const std::array<float, 4>* numbers, const std::uint32_t* paths, std::uint32_t n,
                                 V3* directions) const;

  // What a BSDF-sampled ray from origin that escapes the scene sees (environment and sun disc, the
  // sun through the clouds' shadow at origin) and the density with which sample() would have picked
  // that direction.
  V3 escaped(V3 origin, V3 direction, bool cameraRay, float& lightPdf) const;
  // The same without the environment map's radiance, whose texel is returned for a
  // later read; kNoTexel when the map plays no part. mapTexel: the direction's
  // SceneView::environmentTexel, worked out beforehand (for a batch of rays at once).
  V3 escapedDeferred(V3 origin, V3 direction, bool cameraRay, std::uint32_t mapTexel, float& lightPdf,
                     std::uint32_t& texel, const StrategyChoice* choice = nullptr) const {
    // Without the sun and with the environment sampled uniformly, the light adds nothing here and its
    // density is the same in every direction.
    if (escapeUniform(cameraRay)) {
      texel = mapTexel;
      lightPdf = choice ? (*choice)[kEnvironmentLight] * uniformEnvironmentPdf_ : uniformEscapePdf_;
      return {};
    }
    return escapedAny(origin, direction, cameraRay, mapTexel, lightPdf, texel, choice);
  }
  // Whether escapedDeferred, for every ray of the kind (camera rays or not), gives no light, the
  // direction's map texel and a density that depends on the direction not at all: then the density
  // is uniformEscapePdf() without a choice, else the choice's environment share times
  // uniformEnvironmentPdf().
  bool escapeUniform(bool cameraRay) const { return uniformEscape_ && !(cameraRay && backgroundOverride_); }
  float uniformEscapePdf() const { return uniformEscapePdf_; }
  float uniformEnvironmentPdf() const { return uniformEnvironmentPdf_; }
  // Light samples whose environment reads are deferred (LightSample::environmentTexel).
  void deferEnvironmentReads(bool defer);
  // The density with which sample() picks the point q of an emissive triangle of the given normal and
  // area-measure, seen from p.
  float emitterPdf(V3 p, V3 q, V3 normal, const StrategyChoice* choice = nullptr) const;

  // The sun: whether it shines, the unit direction towards it, the cosine of its angular radius, the
  // radiance of its disc as a ray from origin that meets it sees (0 off the disc; through the clouds'
  // shadow at origin), and the irradiance it gives a surface facing it above the clouds' shadow.
  bool sunOn() const { return sunOn_; }
  V3 sunDirection() const { return sunDirection_; }
  float sunCosMax() const { return sunCosMax_; }
  V3 sunSeen(V3 origin, V3 direction) const {
    return sunPdf(direction) > 0.0f ? sunRadiance_ * cloudShadow_.at(origin) : V3{};
  }
  V3 sunIrradiance() const { return sunRadiance_ * (2.0f * kPi * sunOneMinusCos_); }
  // The share of the sun that the clouds' shadow lets through at p.
  float sunThroughClouds(V3 p) const { return cloudShadow_.at(p); }

  // The lights of the light buffer as photons leave them (the local light gain included).
  struct Emitting {
    enum Kind : std::uint8_t { none, surface, point, directional };
    Kind kind = none;
    V3 position;          // surface: the point picked; point: the light's position
    V3 normal;            // surface: the normal there; directional: the unit direction towards the light
    float area = 0;       // surface: the light's area (the point's density is 1 / area)
    float cosMax = 1;     // directional: the cosine of its angular radius (1: a single direction)
    float decay = 2;      // point: the exponent of the distance in the irradiance it gives
    bool twoSided = false;
    V3 emitted;           // surface: radiance; point: intensity before its cone; directional: irradiance
    std::uint32_t index = 0;
  };
  std::uint32_t lightCount() const { return lightCount_; }
  // Light index: a point of it picked uniformly from u1, u2. Kind none for a light that emits nothing
  // or casts no shadows (its light reaches every point by light sampling already).
  Emitting emitting(std::uint32_t index, float u1, float u2) const;
  // What the light sends from the point along the unit direction: radiance of a surface (0 behind a
  // one-sided one), intensity of a point light (its spot cone or IES profile applied); 0 for others.
  V3 emittedAlong(const Emitting& light, V3 direction) const;

 private:
  bool deferEnvironment_ = false;
  bool uniformEnvironment_ = false;  // the environment is on and sampled uniformly over the sphere
  // What stays the same for the whole dispatch when the environment is sampled uniformly: its
  // density, the one of an escaped ray's direction (uniformEscape_: no sun) without a choice, and
  // (uniformOnly_: its deferred reads and no other light) a light sample but for its direction.
  float uniformEnvironmentPdf_ = 0, uniformEscapePdf_ = 0;
  bool uniformEscape_ = false, uniformOnly_ = false;
  LightSample uniformSample_;
  LightSample sampleAny(V3 p, float u0, float u1, float u2, float u3, const V3* environmentDirection) const;
  V3 escapedAny(V3 origin, V3 direction, bool cameraRay, std::uint32_t mapTexel, float& lightPdf, std::uint32_t& texel,
                const StrategyChoice* choice) const;
  float sunPdf(V3 direction) const;
  LightSample sampleEnvironmentLight(float u1, float u2, float u3, float share, const V3* direction) const;
  LightSample sampleSunLight(V3 p, float u1, float u2, float share) const;
  LightSample sampleEmitter(V3 p, float u0, float u1, float u2) const;
  LightSample sampleLightBuffer(V3 p, float u0, float u1, float u2, float u3) const;
  LightSample sampleLight(std::uint32_t index, V3 p, float u1, float u2) const;
  float iesFactor(const std::array<std::uint32_t, 24>& light, V3 toPoint) const;
  float pointFactor(const std::array<std::uint32_t, 24>& light, V3 toPoint) const;
  std::uint32_t lightWord(std::uint64_t floatIndex) const;

  const SceneView& scene_;
  int strategies_ = 0;
  std::uint32_t presentMask_ = 0;  // bit k: strategy k is present
  StrategyChoice uniformChoice_{};
  bool environmentOn_ = false;
  bool sunOn_ = false;
  bool sunVisibleToCamera_ = true;
  V3 sunDirection_;
  Frame sunFrame_;  // around sunDirection_, for drawing directions on the disc
  V3 sunRadiance_;
  float sunCosMax_ = 1;
  float sunOneMinusCos_ = 0;  // 1 - sunCosMax_, without the rounding of the cosine
  CloudShadow cloudShadow_;
  bool backgroundOverride_ = false;
  V3 background_;
  // Emissive triangles.
  Buffer<std::array<std::uint32_t, 20>> emitters_;
  std::uint32_t emitterCount_ = 0;
  float emitterArea_ = 0;
  // The light buffer.
  Buffer<std::array<std::uint32_t, 24>> lights_;
  std::uint32_t lightCount_ = 0, outsideTree_ = 0, treeLights_ = 0, interior_ = 0, directional_ = 0;
  float localGain_ = 1;
  int lightGroups_ = 0;
};

}  // namespace kernels::trace
