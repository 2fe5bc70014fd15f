/*
 * Decodes a layer record's extension block into a surface's material and supplies the BSDF that
 * such a material needs. applyMaterialBlock comes first and sets Material::blocks when a coat,
 * rough glass or a water colour is present. evaluateWithBlocks and sampleWithBlocks then lay the
 * coat over what lies below: the dielectric code here, or evaluateLobes and sampleLobes. Both take
 * their lobe chances from the same helpers, which keeps their pdfs in step. Apart from these,
 * mediumAfter and segmentTransmittance carry a face's absorption along the next path segment.
 */
#include "kernels/trace_material_blocks.h"

#include <array>
#include <bit>
#include <cmath>

namespace kernels::trace {

namespace {

constexpr std::uint32_t kRefractionRough = 0x10, kAbsorption = 0x20, kCoat = 0x40, kSelfIllumination = 0x1000,
                        kWater = 0x200000;
// Words that must lie in the buffer before a flag's words are read; the highest indices used are
// 23, 62 and 190.
constexpr std::uint64_t kCoatWords = 24, kSelfIlluminationWords = 64, kWaterWords = 192;

float word(std::span<const std::uint32_t> block, std::size_t i) { return std::bit_cast<float>(block[i]); }

// std::clamp passes NaN through, so block words are filtered here before they are clamped.
float finiteOr(float v, float fallback) { return std::isfinite(v) ? v : fallback; }
float unit(float v) { return std::clamp(finiteOr(v, 0.0f), 0.0f, 1.0f); }
V3 colourAt(std::span<const std::uint32_t> block, std::size_t i, float high) {
  const auto c = [&](std::size_t k) { return std::clamp(finiteOr(word(block, i + k), 0.0f), 0.0f, high); };
  return {c(0), c(1), c(2)};
}

// A number in [0, 1) from the seed, the train and what it is for.
float seeded(std::uint32_t seed, std::uint32_t train, std::uint32_t what) {
  // Train 0 with what 1 hashes 2, train 1 with what 0 hashes 17, so inputs stay distinct while
  // what is below 16. The hash maps 0 to itself, hence the added 1. Dropping 8 bits leaves 24,
  // which a float holds exactly, so the result cannot round up to 1.
  return static_cast<float>(SampleStream::hash(seed * 0x9E3779B9u ^ SampleStream::hash(train * 16u + what + 1u)) >> 8) *
         (1.0f / 16777216.0f);
}

// The shading normal of a water surface, leaned by the gradient of its waves at p.
V3 waveNormal(std::span<const std::uint32_t> water, V3 p, V3 n) {
  const float strength = std::clamp(finiteOr(word(water, 0), 0.0f), 0.0f, 1000.0f);
  if (!(strength > 0.0f)) return n;
  const float swell = finiteOr(word(water, 1), 0.0f), ripple = finiteOr(word(water, 2), 0.0f);
  const float rippleShare = unit(word(water, 3));
  const float wind = finiteOr(word(water, 4), 0.0f);
  const float spread = (1.0f - unit(word(water, 6))) * 0.5f * kPi;
  const std::uint32_t seed = water[7] & 0xffffu;
  // The surface's own tangents: +x and +y on a level surface.
  V3 t = V3{1, 0, 0} - n * n.x;
  // With n along x the first tangent vanishes (its squared length is 1 - n.x^2), so y takes over.
  if (dot(t, t) < 1e-6f) t = V3{0, 1, 0} - n * n.y;
  t = normalize(t);
  const V3 b = cross(n, t);
  const float x = dot(p, t), y = dot(p, b);
  static constexpr float kScales[4] = {1.0f, 0.63f, 0.41f, 0.27f};
  float gx = 0.0f, gy = 0.0f;
  for (std::uint32_t train = 0; train < 8; ++train) {
    const bool isRipple = train >= 4;
    const float wavelength = (isRipple ? ripple : swell) * kScales[train % 4];
    // Strength 0.4 with ripple share 0.25 gives each swell train 0.4 * 0.75 * 0.5 = 0.15 and each
    // ripple train 0.05.
    const float slope = strength * (isRipple ? rippleShare : 1.0f - rippleShare) * 0.5f;
    // Avoids dividing by a zero wavelength. A skipped train leaves the others unchanged, since
    // their random numbers depend on the train's index and not on a running stream.
    if (!(wavelength > 1e-6f) || !(slope > 0.0f)) continue;
    const float angle = isRipple ? 2.0f * kPi * seeded(seed, train, 0)
                                 : wind + spread * (2.0f * seeded(seed, train, 0) - 1.0f);
    const float dx = std::cos(angle), dy = std::sin(angle);
    const float k = 2.0f * kPi / wavelength;
    // A train of height slope / k * sin(phase) has the gradient slope * cos(phase), so the
    // wavelength does not change its steepness.
    const float c = std::cos(k * (dx * x + dy * y) + 2.0f * kPi * seeded(seed, train, 1));
    gx += slope * c * dx;
    gy += slope * c * dy;
  }
  const V3 bent = normalize(n - t * gx - b * gy);
  return finite(bent) ? bent : n;
}

V3 reflectAbout(V3 w, V3 h) { return h * (2.0f * dot(w, h)) - w; }

// The water colour's diffuse lobe: how often it is sampled, for a view from outside.
float diffuseChance(const Material& m, V3 wo) {
  if (!(wo.z > 0.0f) || !(maxComponent(m.waterColour) > 0.0f)) return 0.0f;
  // The bounds keep a dark water colour sampled and leave the interface at least half of the
  // samples, so dividing by 1 - pd at most doubles a weight.
  return std::clamp(luminance(m.waterColour) * (1.0f - fresnelDielectric(wo.z, m.ior)), 0.05f, 0.5f);
}

bool roughGlass(const Material& m) { return m.refractionAlpha > 0.0f; }

// Glass with a rough surface or a water colour. Only directions above the surface are evaluated: the
// reflection seen from outside (with the water colour's lobe) and the refraction out of the glass.
V3 evaluateDielectric(const Material& m, V3 wo, V3 wi, float& pdf) {
  pdf = 0.0f;
  if (!(wi.z > 0.0f) || wo.z == 0.0f) return {};
  const float a = std::max(m.refractionAlpha, kMinAlpha);
  const float pd = diffuseChance(m, wo);
  V3 f{};
  if (wo.z > 0.0f) {
    if (pd > 0.0f) {
      f += m.waterColour * ((1.0f - fresnelDielectric(wo.z, m.ior)) * (1.0f - fresnelDielectric(wi.z, m.ior)) * wi.z * kInvPi);
      pdf += pd * wi.z * kInvPi;
    }
    // Smooth glass reflects as a delta sample, so evaluation returns the diffuse lobe alone for
    // it.
    if (roughGlass(m)) {
      V3 h;
      float lobePdf = 0.0f;
      const float lobe = specularLobe(wo, wi, a, h, lobePdf);
      const float fresnel = fresnelDielectric(dot(wo, h), m.ior);
      f += V3{1, 1, 1} * (fresnel * lobe);
      // The factors follow the choices in sampleDielectric: not the diffuse lobe, then reflection
      // with chance fresnel.
      pdf += (1.0f - pd) * fresnel * lobePdf;
    }
    return f;
  }
  if (!roughGlass(m)) return {};
  // Out of the glass: wo inside, wi outside; in the frame turned so that wo is up.
  const V3 o = -wo, i = -wi;
  const float etap = 1.0f / m.ior;
  // The microfacet normal that refracts o into i lies along o + etap * i. Once it points up, o and
  // i must fall on opposite sides of it, or no facet joins them.
  V3 h = normalize(i * etap + o);
  if (h.z < 0.0f) h = -h;
  const float oh = dot(o, h), ih = dot(i, h);
  if (!(oh > 0.0f) || !(ih < 0.0f)) return {};
  const float fresnel = fresnelDielectric(oh, etap);
  const float d = ggxD(h, a), lo = ggxLambda(o, a), li = ggxLambda(i, a);
  const float denom = ih + oh / etap;
  if (!(std::abs(denom) > 1e-12f)) return {};
  const float g2 = 1.0f / (1.0f + lo + li), g1 = 1.0f / (1.0f + lo);
  // Density of the visible normal, g1 * d * oh / o.z, times the Jacobian from normal to refracted
  // direction. The returned value over this pdf is g2 / g1. No 1 - pd appears, as diffuseChance is
  // 0 from inside.
  pdf = (1.0f - fresnel) * g1 * d * oh / o.z * std::abs(ih) / (denom * denom);
  // Without the radiance's factor 1 / eta^2, as the smooth glass: it and the eta^2 on the way back
  // out cancel over a solid.
  return V3{1, 1, 1} * ((1.0f - fresnel) * d * g2 * std::abs(ih * oh) / (o.z * denom * denom));
}

// Uses u0 to pick the diffuse lobe, reflection or refraction, and u1 and u2 for the direction.
// Directions that evaluateDielectric covers take weight and pdf from it; the rest leave as delta
// samples weighted here. False means that no path continues.
bool sampleDielectric(const Material& m, V3 wo, float u0, float u1, float u2, BsdfSample& out) {
  out = BsdfSample{};
  if (wo.z == 0.0f) return false;
  const bool outside = wo.z > 0.0f;
  const float etap = outside ? m.ior : 1.0f / m.ior;
  const V3 o = outside ? wo : -wo;
  const float pd = diffuseChance(m, wo);
  // What refraction inward keeps: the glass's colour and what the water body does not send back.
  const V3 inward = m.transmission * (V3{1, 1, 1} - m.waterColour);
  const auto fromEvaluation = [&](V3 wi, bool transmitted) {
    out.wi = wi;
    const V3 f = evaluateDielectric(m, wo, wi, out.pdf);
    if (!(out.pdf > 0.0f)) return false;
    out.weight = f / out.pdf;
    out.transmitted = transmitted;
    return true;
  };
  if (u0 < pd) return fromEvaluation(sampleCosineHemisphere(u1, u2), false);
  // Stretches the rest of u0 back over the unit range so it can decide again: with pd 0.2, 0.6
  // becomes 0.5.
  u0 = (u0 - pd) / (1.0f - pd);
  out.delta = true;
  if (!roughGlass(m)) {
    const float fresnel = fresnelDielectric(o.z, etap);
    if (u0 < fresnel) {
      out.wi = {-wo.x, -wo.y, wo.z};
      out.weight = V3{1, 1, 1} / (1.0f - pd);
      return true;
    }
    const float cosT = std::sqrt(std::max(0.0f, 1.0f - (1.0f - o.z * o.z) / (etap * etap)));
    // Snell's law: entering index 1.5 with wo = (0.6, 0, 0.8) gives x = -0.4 and cosT = sqrt(1 -
    // 0.36 / 2.25), about 0.917.
    out.wi = normalize(V3{-wo.x / etap, -wo.y / etap, outside ? -cosT : cosT});
    out.weight = (outside ? inward : V3{1, 1, 1}) / (1.0f - pd);
    out.transmitted = true;
    return true;
  }
  const float a = std::max(m.refractionAlpha, kMinAlpha);
  const V3 h = sampleVisibleNormal(o, a, u1, u2);
  const float oh = dot(o, h);
  const float fresnel = fresnelDielectric(oh, etap);
  V3 i;
  bool transmitted = false;
  if (u0 < fresnel) {
    i = reflectAbout(o, h);
    if (!(i.z > 0.0f)) return false;
  } else {
    const float sin2T = (1.0f - oh * oh) / (etap * etap);
    if (sin2T >= 1.0f) return false;
    i = o * (-1.0f / etap) + h * (oh / etap - std::sqrt(1.0f - sin2T));
    if (!(i.z < 0.0f)) return false;
    transmitted = true;
  }
  const V3 wi = outside ? i : -i;
  if (wi.z > 0.0f) {
    // Light sampling reaches these too: weighed against it through the evaluation.
    out.delta = false;
    return fromEvaluation(wi, transmitted);
  }
  // Into the glass, or back into it from inside: G2 / G1 of the sampled normal.
  const float lo = ggxLambda(o, a), li = ggxLambda(i, a);
  out.wi = wi;
  // With lo and li both 0.5 the ratio is 1.5 / 2 = 0.75. The Fresnel factor is absent because the
  // choice by u0 cancels it.
  out.weight = (transmitted && outside ? inward : V3{1, 1, 1}) * ((1.0f + lo) / (1.0f + lo + li) / (1.0f - pd));
  out.transmitted = transmitted;
  return true;
}

// Both wrappers below ask this same question, so a sampled direction is evaluated by the matching
// routine.
bool dielectricBelow(const Material& m) {
  return m.lobes == Lobes::glass && (roughGlass(m) || maxComponent(m.waterColour) > 0.0f);
}

V3 evaluateBelow(const Material& m, const GgxEnergy& ggx, V3 wo, V3 wi, float& pdf) {
  return dielectricBelow(m) ? evaluateDielectric(m, wo, wi, pdf) : evaluateLobes(m, ggx, wo, wi, pdf);
}

bool sampleBelow(const Material& m, const GgxEnergy& ggx, V3 wo, float u0, float u1, float u2, BsdfSample& out) {
  return dielectricBelow(m) ? sampleDielectric(m, wo, u0, u1, u2, out) : sampleLobes(m, ggx, wo, u0, u1, u2, out);
}

float coatAlpha(const Material& m) { return std::max(m.coatAlpha, kMinAlpha); }

// The coat's directional albedo from its response, kept between a lower bound of its lobe's and 1.
float coatAlbedo(const Material& m, const GgxEnergy& ggx, float mu) {
  const float x = 1.0f - mu;
  const std::array<float, 4>& r = m.coatResponse;
  const float e = r[0] + x * (r[1] + x * (r[2] + x * r[3]));
  const float low = fresnelDielectric(mu, m.coatIor) * std::clamp(1.0f - ggx.missing(mu, coatAlpha(m)), 0.0f, 1.0f);
  // A NaN from overflowing coefficients fails the comparison and yields the lower bound.
  return std::min(e >= low ? e : low, 1.0f);
}

// Full weight and albedo 0.05 give 0.2. The cap leaves a tenth of the samples to the layers below,
// so 1 / (1 - pc) stays near 10 at most.
float coatChance(const Material& m, float albedo) { return std::clamp(m.coat * (2.0f * albedo + 0.1f), 0.0f, 0.9f); }

V3 belowScale(const Material& m, float albedo) {
  return V3{1, 1, 1} * (1.0f - m.coat) + m.coatColour * (m.coat * (1.0f - albedo));
}

}  // namespace

V3 evaluateWithBlocks(const Material& m, const GgxEnergy& ggx, V3 wo, V3 wi, float& pdf) {
  if (!(m.coat > 0.0f) || !(wo.z > 0.0f)) return evaluateBelow(m, ggx, wo, wi, pdf);
  pdf = 0.0f;
  // Under a coat, directions below the surface come from sampling as delta samples, so they
  // evaluate to nothing with pdf 0.
  if (!(wi.z > 0.0f)) return {};
  const float albedo = coatAlbedo(m, ggx, wo.z), pc = coatChance(m, albedo);
  float belowPdf = 0.0f, coatPdf = 0.0f;
  const V3 below = evaluateBelow(m, ggx, wo, wi, belowPdf);
  V3 h;
  const float lobe = specularLobe(wo, wi, coatAlpha(m), h, coatPdf);
  pdf = pc * coatPdf + (1.0f - pc) * belowPdf;
  return V3{1, 1, 1} * (m.coat * fresnelDielectric(dot(wo, h), m.coatIor) * lobe) + belowScale(m, albedo) * below;
}

bool sampleWithBlocks(const Material& m, const GgxEnergy& ggx, V3 wo, float u0, float u1, float u2, BsdfSample& out) {
  if (!(m.coat > 0.0f) || !(wo.z > 0.0f)) return sampleBelow(m, ggx, wo, u0, u1, u2, out);
  const float albedo = coatAlbedo(m, ggx, wo.z), pc = coatChance(m, albedo);
  if (u0 < pc) {
    out = BsdfSample{};
    out.wi = reflectAbout(wo, sampleVisibleNormal(wo, coatAlpha(m), u1, u2));
    if (!(out.wi.z > 0.0f)) return false;
  } else if (!sampleBelow(m, ggx, wo, (u0 - pc) / (1.0f - pc), u1, u2, out)) {
    return false;
  } else if (out.delta) {
    // evaluateWithBlocks cannot return a delta direction, so its weight is completed here with the
    // coat's filter and the chance of going below.
    out.weight = belowScale(m, albedo) * out.weight / (1.0f - pc);
    return true;
  }
  // Either lobe could have produced this direction, so the weight from sampleBelow is replaced by
  // the full sum over the mixed pdf.
  const V3 f = evaluateWithBlocks(m, ggx, wo, out.wi, out.pdf);
  if (!(out.pdf > 0.0f)) return false;
  out.weight = f / out.pdf;
  return true;
}

void applyMaterialBlock(const Buffer<std::uint32_t>& words, std::span<const std::uint32_t> record, Surface& out) {
  if (record.size() < 25 || record[24] < 1024u) return;
  const std::uint64_t first = std::uint64_t{record[24] >> 10} * 4, size = words.size();
  if (first >= size) return;
  // At least 1, since first is below size, so the flags can be read. A block cut short by the
  // buffer's end loses the features that do not fit.
  const std::uint64_t held = std::min<std::uint64_t>(size - first, kWaterWords);
  const std::span<const std::uint32_t> block = words.span(first, held);
  const std::uint32_t flags = block[0];
  Material& m = out.material;
  if ((flags & kCoat) && held >= kCoatWords) {
    m.coat = unit(word(block, 2));
    const float ior = word(block, 7);
    m.coatIor = ior > 1.0f && std::isfinite(ior) ? ior : 1.6f;
    m.coatColour = colourAt(block, 8, 1.0f);
    const float roughness = unit(word(block, 11));
    m.coatAlpha = roughness * roughness;
    for (std::size_t k = 0; k < 4; ++k) m.coatResponse[k] = finiteOr(word(block, 20 + k), 0.0f);
  }
  if ((flags & kRefractionRough) && held >= kCoatWords) {
    const float roughness = unit(word(block, 15));
    m.refractionAlpha = roughness * roughness;
  }
  if ((flags & kAbsorption) && held >= kCoatWords) m.absorption = colourAt(block, 16, 1e30f);
  if ((flags & kSelfIllumination) && held >= kSelfIlluminationWords && !(record[7] & 1u)) {
    m.selfIllumination = colourAt(block, 60, 1e30f);
  }
  // Has to follow the other flags: it turns the face into glass and replaces the absorption read
  // for 0x20.
  if ((flags & kWater) && held >= kWaterWords) {
    m.lobes = Lobes::glass;
    m.water = true;
    m.waterColour = colourAt(block, 184, 1.0f);
    m.absorption = colourAt(block, 188, 1e30f);
    const std::span<const std::uint32_t> water = block.subspan(176, 16);
    // Needs position and shading normal already set in out. Indices now count from 176, so
    // water[7] is word 183.
    out.shadingNormal = waveNormal(water, out.position, out.shadingNormal);
  }
  // Depends on the final lobes, so it comes last. Absorption and self-illumination alone leave it
  // false, as neither enters the BSDF functions above.
  m.blocks = m.coat > 0.0f || (m.lobes == Lobes::glass && (m.refractionAlpha > 0.0f || maxComponent(m.waterColour) > 0.0f));
}

V3 segmentTransmittance(const Medium& medium, const Surface& s, bool front, float t) {
  const V3 a = medium.absorption;
  if (!(maxComponent(a) > 0.0f) || !(t > 0.0f)) return {1, 1, 1};
  if (!medium.open && (front || s.material.lobes != Lobes::glass)) return {1, 1, 1};
  // Absorption 0.5 over a length of 2 leaves exp(-1), about 0.37.
  return {std::exp(-a.x * t), std::exp(-a.y * t), std::exp(-a.z * t)};
}

Medium mediumAfter(const Surface& s, V3 wi) {
  // Tested against s.normal, not the shadingNormal that waves lean. A reflection that stays inside
  // the glass also passes this test and keeps the medium.
  if (s.material.lobes != Lobes::glass || !(dot(wi, s.normal) < 0.0f)) return {};
  return {s.material.absorption, s.material.water};
}

}  // namespace kernels::trace
