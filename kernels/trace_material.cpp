/*
 * Evaluates and samples surface reflection and glass refraction in a frame with z along the
 * shading normal. evaluateMaterial and sampleMaterial hand over either to the extension-block
 * versions or to evaluateLobes and sampleLobes. For metal and coated surfaces sampleLobes picks a
 * lobe with u0, draws a direction from u1 and u2, then asks evaluateLobes for the value and
 * density of the whole mixture. Both must take their lobe probabilities from the same helpers, or
 * the weights f / pdf become biased.
 */
#include "kernels/trace_material.h"

#include <array>

#include "kernels/ggx_energy_builtin.h"
#include "kernels/trace_material_blocks.h"
#include "platform/half_float.h"

namespace kernels::trace {

// The peak, at h.z = 1, is 1 / (pi a2): about 1.27 for a = 0.5. With a = 0 it would be 0 / 0,
// hence the kMinAlpha floor in evaluateLobes and sampleLobes.
float ggxD(V3 h, float a) {
  const float a2 = a * a, c2 = h.z * h.z;
  const float d = c2 * (a2 - 1.0f) + 1.0f;
  return a2 / (kPi * d * d);
}

float ggxLambda(V3 w, float a) {
  const float c2 = w.z * w.z;
  // A normalised vector can round to z slightly above 1, which would make t2 negative; along the
  // normal nothing is masked, so 0 is exact.
  if (c2 >= 1.0f) return 0.0f;
  const float t2 = (1.0f - c2) / c2;
  return 0.5f * (std::sqrt(1.0f + a * a * t2) - 1.0f);
}

// A visible normal of the view direction (Heitz 2018).
V3 sampleVisibleNormal(V3 wo, float a, float u1, float u2) {
  const V3 vh = normalize({a * wo.x, a * wo.y, wo.z});
  const float lensq = vh.x * vh.x + vh.y * vh.y;
  const V3 t1 = lensq > 0.0f ? V3{-vh.y, vh.x, 0.0f} / std::sqrt(lensq) : V3{1.0f, 0.0f, 0.0f};
  const V3 t2 = cross(vh, t1);
  const float r = std::sqrt(u1), phi = 2.0f * kPi * u2;
  const float p1 = r * std::cos(phi);
  const float s = 0.5f * (1.0f + vh.z);
  // Squeezes the disc point into the part whose normals face the viewer: vh.z = 1 gives s = 1 and
  // keeps the whole disc, vh.z = 0 gives s = 0.5 and leaves only the half with p2 >= 0.
  const float p2 = (1.0f - s) * std::sqrt(std::max(0.0f, 1.0f - p1 * p1)) + s * r * std::sin(phi);
  const V3 nh = t1 * p1 + t2 * p2 + vh * std::sqrt(std::max(0.0f, 1.0f - p1 * p1 - p2 * p2));
  return normalize({a * nh.x, a * nh.y, std::max(1e-6f, nh.z)});
}

namespace {

V3 schlick(V3 f0, float c) {
  const float m = std::clamp(1.0f - c, 0.0f, 1.0f);
  const float m5 = m * m * m * m * m;
  return f0 + (V3{1, 1, 1} - f0) * m5;
}

V3 reflect(V3 wo) { return {-wo.x, -wo.y, wo.z}; }

}  // namespace

// The reflection Jacobian 1 / (4 dot(wo, h)) cancels the dot product in the visible-normal
// density, and the cosine cancels wi.z in the BRDF's denominator. Value over pdf is thus (1 + lo)
// / (1 + lo + li), at most 1. h stays unwritten when either direction is not above the surface.
float specularLobe(V3 wo, V3 wi, float a, V3& h, float& pdf) {
  pdf = 0.0f;
  if (wo.z <= 0.0f || wi.z <= 0.0f) return 0.0f;
  h = normalize(wo + wi);
  const float d = ggxD(h, a);
  const float lo = ggxLambda(wo, a), li = ggxLambda(wi, a);
  pdf = d / (1.0f + lo) / (4.0f * wo.z);
  return d / (1.0f + lo + li) / (4.0f * wo.z);
}

namespace {

struct MetalWeights {
  V3 msColour;   // Fresnel of the multiple-scattering lobe
  float msScale; // 1 / (pi (1 - E_avg))
  float pMs;     // probability of sampling the multiple-scattering lobe
  float missingO;
};

// fAvg is the cosine-weighted mean of Schlick's Fresnel, whose fifth power averages to 1/21. For
// base 1, fAvg is 1, denom equals eAvg and msColour is 1, so a white metal regains all that single
// scattering loses. Capping pMs at 0.9 leaves the GGX lobe a tenth of the samples.
MetalWeights metalWeights(const Material& m, const GgxEnergy& ggx, float muO) {
  MetalWeights w{};
  w.missingO = ggx.missing(muO, m.alpha);
  const float eAvg = ggx.average(m.alpha);
  const V3 fAvg = m.base + (V3{1, 1, 1} - m.base) * (1.0f / 21.0f);
  const V3 denom = V3{1, 1, 1} - fAvg * (1.0f - eAvg);
  w.msColour = {fAvg.x * fAvg.x * eAvg / denom.x, fAvg.y * fAvg.y * eAvg / denom.y, fAvg.z * fAvg.z * eAvg / denom.z};
  w.msScale = eAvg < 1.0f ? 1.0f / (kPi * (1.0f - eAvg)) : 0.0f;
  w.pMs = w.missingO > 0.0f ? std::clamp(w.missingO, 0.0f, 0.9f) : 0.0f;
  return w;
}

// Seen head on with ior 1.5, white specular and a 0.8 grey base, f = 0.04 and d = 0.768; their
// share 0.0495 is raised to 0.05, so neither lobe is starved of samples.
float coatSpecularProbability(const Material& m, float muO) {
  const float f = fresnelDielectric(muO, m.ior) * luminance(m.specular);
  const float d = (1.0f - fresnelDielectric(muO, m.ior)) * luminance(m.base);
  return f + d > 0.0f ? std::clamp(f / (f + d), 0.05f, 0.95f) : 0.5f;
}

}  // namespace

float GgxEnergy::sample(float mu, float alpha, int channel) const {
  // The scene's own table when it binds one, else the build's compiled-in copy (for the 1 x 1
  // default texel too).
  const bool own = table_.usable() && (table_.width() > 1 || table_.height() > 1);
  const std::uint32_t w = own ? table_.width() : ggx_energy_table::kSize;
  const std::uint32_t hgt = own ? table_.height() : ggx_energy_table::kSize;
  // Texel centres lie at half integers: with width 4, mu = 0.5 gives fx = 1.5, an even blend of
  // texels 1 and 2.
  const float fx = std::clamp(mu * w - 0.5f, 0.0f, static_cast<float>(w - 1));
  const float fy = std::clamp(alpha * hgt - 0.5f, 0.0f, static_cast<float>(hgt - 1));
  const std::uint32_t x0 = static_cast<std::uint32_t>(fx), y0 = static_cast<std::uint32_t>(fy);
  const std::uint32_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, hgt - 1);
  const float tx = fx - x0, ty = fy - y0;
  auto texel = [&](std::uint32_t x, std::uint32_t y) {
    if (!own) return kBuiltinGgxEnergy[2 * (y * w + x) + static_cast<std::uint32_t>(channel)];
    if (table_.format() == DXGI_FORMAT_R32G32B32A32_FLOAT) return table_.load<std::array<float, 4>>(x, y)[channel];
    return platform::halfToFloat(table_.load<std::array<std::uint16_t, 4>>(x, y)[channel]);
  };
  const float top = texel(x0, y0) * (1.0f - tx) + texel(x1, y0) * tx;
  const float bottom = texel(x0, y1) * (1.0f - tx) + texel(x1, y1) * tx;
  return top * (1.0f - ty) + bottom * ty;
}

float fresnelDielectric(float cosI, float eta) {
  cosI = std::clamp(cosI, 0.0f, 1.0f);
  const float sin2T = (1.0f - cosI * cosI) / (eta * eta);
  // Total internal reflection: leaving glass of ior 1.5 at cosI = 0.5, sin2T is 0.75 * 2.25 =
  // 1.69.
  if (sin2T >= 1.0f) return 1.0f;
  const float cosT = std::sqrt(1.0f - sin2T);
  const float rs = (cosI - eta * cosT) / (cosI + eta * cosT);
  const float rp = (eta * cosI - cosT) / (eta * cosI + cosT);
  return 0.5f * (rs * rs + rp * rp);
}

V3 evaluateMaterial(const Material& m, const GgxEnergy& ggx, V3 wo, V3 wi, float& pdf) {
  return m.blocks ? evaluateWithBlocks(m, ggx, wo, wi, pdf) : evaluateLobes(m, ggx, wo, wi, pdf);
}

bool sampleMaterial(const Material& m, const GgxEnergy& ggx, V3 wo, float u0, float u1, float u2, BsdfSample& out) {
  return m.blocks ? sampleWithBlocks(m, ggx, wo, u0, u1, u2, out) : sampleLobes(m, ggx, wo, u0, u1, u2, out);
}

V3 evaluateLobes(const Material& m, const GgxEnergy& ggx, V3 wo, V3 wi, float& pdf) {
  pdf = 0.0f;
  if (wo.z <= 0.0f || wi.z <= 0.0f) return {};
  const float a = std::max(m.alpha, kMinAlpha);
  switch (m.lobes) {
    case Lobes::diffuse:
      return lambertLobe(m.base, wi, pdf);
    case Lobes::metal: {
      V3 h;
      float specPdf = 0.0f;
      const float spec = specularLobe(wo, wi, a, h, specPdf);
      const MetalWeights w = metalWeights(m, ggx, wo.z);
      // Over all wi, (1 - E) cos integrates to pi (1 - E_avg), which msScale divides out, so the
      // lobe returns missingO times its colour.
      const float ms = w.missingO * ggx.missing(wi.z, a) * w.msScale * wi.z;
      pdf = (1.0f - w.pMs) * specPdf + w.pMs * wi.z * kInvPi;
      return schlick(m.base, dot(wo, h)) * spec + w.msColour * ms;
    }
    case Lobes::coated: {
      V3 h;
      float specPdf = 0.0f;
      const float spec = specularLobe(wo, wi, a, h, specPdf);
      const float pSpec = coatSpecularProbability(m, wo.z);
      pdf = pSpec * specPdf + (1.0f - pSpec) * wi.z * kInvPi;
      // Light crosses the coat twice, in and out: head on with ior 1.5 this keeps 0.96 * 0.96 =
      // 0.92.
      const float diffuse = (1.0f - fresnelDielectric(wo.z, m.ior)) * (1.0f - fresnelDielectric(wi.z, m.ior));
      return m.specular * (fresnelDielectric(dot(wo, h), m.ior) * spec) + m.base * (diffuse * wi.z * kInvPi);
    }
    case Lobes::glass:
    case Lobes::mirror:
      return {};
  }
  return {};
}

bool sampleLobes(const Material& m, const GgxEnergy& ggx, V3 wo, float u0, float u1, float u2, BsdfSample& out) {
  out = BsdfSample{};
  if (m.lobes == Lobes::glass) {
    // wo.z < 0: the path arrives from inside.
    const bool entering = wo.z > 0.0f;
    const float eta = entering ? m.ior : 1.0f / m.ior;
    const float cosI = std::abs(wo.z);
    const float f = fresnelDielectric(cosI, eta);
    out.delta = true;
    // Choosing reflection with probability f cancels the Fresnel factor, leaving weight 1. Under
    // total internal reflection f is 1, so a u0 below 1 never reaches the refraction.
    if (u0 < f) {
      out.wi = reflect(wo);
      out.weight = {1, 1, 1};
      return true;
    }
    const float sin2T = (1.0f - cosI * cosI) / (eta * eta);
    const float cosT = std::sqrt(std::max(0.0f, 1.0f - sin2T));
    out.wi = normalize(V3{-wo.x / eta, -wo.y / eta, entering ? -cosT : cosT});
    out.weight = entering ? m.transmission : V3{1, 1, 1};
    out.transmitted = true;
    return true;
  }
  // Glass has to come before this test, since its paths may arrive from below; for the other lobes
  // that ends the path.
  if (wo.z <= 0.0f) return false;
  if (m.lobes == Lobes::mirror) {
    out.wi = reflect(wo);
    out.weight = m.specular;
    out.delta = true;
    return true;
  }
  // Cosine sampling is the Lambert lobe's own density: the weight is the colour.
  if (m.lobes == Lobes::diffuse) return sampleLambert(m.base, u1, u2, out);
  const float a = std::max(m.alpha, kMinAlpha);
  bool cosine = true;
  if (m.lobes == Lobes::metal) {
    cosine = u0 < metalWeights(m, ggx, wo.z).pMs;
  } else if (m.lobes == Lobes::coated) {
    // A low u0 picks the coat here but the cosine lobe for metal, matching the pdf mixes in
    // evaluateLobes.
    cosine = u0 >= coatSpecularProbability(m, wo.z);
  }
  if (cosine) {
    out.wi = sampleCosineHemisphere(u1, u2);
  } else {
    const V3 h = sampleVisibleNormal(wo, a, u1, u2);
    out.wi = h * (2.0f * dot(wo, h)) - wo;
  }
  if (out.wi.z <= 0.0f) return false;
  const V3 f = evaluateLobes(m, ggx, wo, out.wi, out.pdf);
  // Negated so that a NaN pdf is rejected as well.
  if (!(out.pdf > 0.0f)) return false;
  out.weight = f / out.pdf;
  return true;
}

}  // namespace kernels::trace
