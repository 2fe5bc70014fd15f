#pragma once

// The scattering functions of the path tracer, in the local frame of the shading normal (+Z): Lambert,
// GGX microfacet reflection (height-correlated Smith masking, visible-normal sampling) with the
// multiple-scattering lobe of the GGX energy table, conductors, a dielectric coat over a diffuse base,
// smooth dielectrics (refraction and Fresnel) and delta mirrors.

#include <array>
#include <cstdint>

#include "kernels/dispatch_context.h"
#include "kernels/trace_math.h"

namespace kernels::trace {

// The GGX energy table as the kernels read it: R = 1 - E(mu, alpha), G = the cosine-weighted average
// of E. Where the scene binds no table, or the 1 x 1 default texel, the build's compiled-in table
// (kernels/ggx_energy_builtin.h) stands in, so that every GGX lobe keeps its multiply scattered energy.
class GgxEnergy {
 public:
  GgxEnergy() = default;
  explicit GgxEnergy(const Texture2D& table) : table_(table) {}
  // 1 - E(mu, alpha) and E_avg(alpha), bilinear in texel centres, clamped at the edges.
  float missing(float mu, float alpha) const { return sample(mu, alpha, 0); }
  float average(float alpha) const { return sample(0.5f, alpha, 1); }

 private:
  float sample(float mu, float alpha, int channel) const;
  Texture2D table_;
};

enum class Lobes : std::uint8_t {
  diffuse,  // Lambert
  coated,   // Lambert under a dielectric GGX coat
  metal,    // GGX conductor
  glass,    // smooth dielectric
  mirror,   // delta mirror
};

struct Material {
  Lobes lobes = Lobes::diffuse;
  V3 base{0.8f, 0.8f, 0.8f};      // diffuse albedo, or the conductor's colour at normal incidence
  V3 specular{1.0f, 1.0f, 1.0f};  // reflection colour of coat and mirror
  V3 transmission{1.0f, 1.0f, 1.0f};
  V3 emission{};
  float alpha = 0.25f;  // GGX width
  float ior = 1.5f;     // coat or glass
  bool emissive = false;
  // What the layer's extension block adds (kernels/trace_material_blocks.h).
  float coat = 0;                        // weight of the clear coat over the lobes above; 0 none
  float coatAlpha = 0;                   // its GGX width
  float coatIor = 1.6f;
  V3 coatColour{1.0f, 1.0f, 1.0f};       // what light keeps on its way through the coat
  std::array<float, 4> coatResponse{};   // the coat's directional albedo, a cubic in 1 - cos
  float refractionAlpha = 0;             // GGX width of a rough glass surface; 0 smooth
  V3 absorption{};                       // per unit of length inside the glass (Beer's law)
  V3 selfIllumination{};                 // radiance no light sampling knows of
  V3 waterColour{};                      // what the water body returns of the light let in
  bool water = false;                    // a water surface: its absorption fills the space behind it
  bool blocks = false;                   // the BSDF of the blocks applies (coat, rough glass, water colour)
};

struct BsdfSample {
  V3 wi;        // local
  V3 weight;    // f cos / pdf
  float pdf = 0;  // solid angle; 0 for a delta lobe
  bool delta = false;
  bool transmitted = false;
};

// The Lambert lobe: its f cos at wi (above) with the pdf of cosine sampling, and a cosine sample of it
// (false when the sample lies in the surface's plane).
inline V3 lambertLobe(V3 base, V3 wi, float& pdf) {
  pdf = wi.z * kInvPi;
  return base * (wi.z * kInvPi);
}
inline bool sampleLambert(V3 base, float u1, float u2, BsdfSample& out) {
  out.wi = sampleCosineHemisphere(u1, u2);
  out.pdf = out.wi.z * kInvPi;
  if (!(out.pdf > 0.0f)) return false;
  out.weight = base;
  return true;
}
// A plain Lambert material: no other lobe and no extension block.
inline bool plainLambert(const Material& m) { return m.lobes == Lobes::diffuse && !m.blocks; }

// What evaluateBsdf and sampleBsdf do for the materials other than plain Lambert.
V3 evaluateMaterial(const Material& m, const GgxEnergy& ggx, V3 wo, V3 wi, float& pdf);
bool sampleMaterial(const Material& m, const GgxEnergy& ggx, V3 wo, float u0, float u1, float u2, BsdfSample& out);

// f(wo, wi) cos(wi) of the non-delta lobes and the pdf with which sampleBsdf picks wi. Plain Lambert,
// the most common surface, is worked out where it is asked for.
inline V3 evaluateBsdf(const Material& m, const GgxEnergy& ggx, V3 wo, V3 wi, float& pdf) {
  if (!plainLambert(m)) return evaluateMaterial(m, ggx, wo, wi, pdf);
  pdf = 0.0f;
  if (wo.z <= 0.0f || wi.z <= 0.0f) return {};
  return lambertLobe(m.base, wi, pdf);
}
// Samples an incoming direction; false when the path ends (absorbed or below the surface).
inline bool sampleBsdf(const Material& m, const GgxEnergy& ggx, V3 wo, float u0, float u1, float u2, BsdfSample& out) {
  if (!plainLambert(m)) return sampleMaterial(m, ggx, wo, u0, u1, u2, out);
  out = BsdfSample{};
  if (wo.z <= 0.0f) return false;
  return sampleLambert(m.base, u1, u2, out);
}
// True when every lobe of the material is a delta lobe (light sampling cannot help).
inline bool onlyDelta(const Material& m) { return (m.lobes == Lobes::glass || m.lobes == Lobes::mirror) && !m.blocks; }
// The lobes of the material alone, without what its extension block adds (evaluateBsdf and
// sampleBsdf add it).
V3 evaluateLobes(const Material& m, const GgxEnergy& ggx, V3 wo, V3 wi, float& pdf);
bool sampleLobes(const Material& m, const GgxEnergy& ggx, V3 wo, float u0, float u1, float u2, BsdfSample& out);

// GGX pieces shared with the lobes of the extension blocks: the normal distribution, Smith's lambda
// and a visible normal of the view direction (wo.z > 0).
float ggxD(V3 h, float alpha);
float ggxLambda(V3 w, float alpha);
V3 sampleVisibleNormal(V3 wo, float alpha, float u1, float u2);
// A GGX reflection lobe's f cos (for Fresnel 1) at wo, wi (both above), its half vector h and the pdf
// of its visible-normal sampling.
float specularLobe(V3 wo, V3 wi, float alpha, V3& h, float& pdf);
inline constexpr float kMinAlpha = 0.002f;

// Fresnel reflectance of an unpolarised dielectric interface; cosI > 0 on the side of eta = n_t / n_i.
float fresnelDielectric(float cosI, float eta);

}  // namespace kernels::trace
